#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "app/command_args.h"
#include "util/json.h"

namespace veltrin::harness {

// {"id": N, "cmd": "<name>", "args": {...}} or, for a raw byte payload,
// {"id": N, "cmd": "<name>", "bytes": "<base64>"}. A missing "args" is an empty object.
struct Request {
  Json id;
  std::string command;
  Payload payload;
};

std::expected<Request, std::string> parse_request(std::string_view line);

Json reply_line(const Json& id, bool ok, const Json& value);

}  // namespace veltrin::harness
