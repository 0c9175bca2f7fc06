#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "sqlserver/wire_bytes.h"
#include "util/json.h"

namespace veltrin::dev::tds {

// The options a client's PRELOGIN carried; absent ones stay empty.
struct PreloginRequest {
  std::optional<std::string> version;  // "major.minor.build.subbuild" of the client library
  std::optional<std::uint8_t> encryption;
  std::optional<std::string> instance;
  std::optional<std::uint32_t> thread_id;
  std::optional<std::uint8_t> mars;
  bool trace_id = false;
  std::optional<std::uint8_t> fedauth_required;
  bool nonce = false;
};

std::expected<PreloginRequest, std::string> parse_prelogin(std::span<const std::uint8_t> payload);

Json prelogin_json(const PreloginRequest& request);

// VERSION, ENCRYPTION, INSTOPT, THREADID (empty, as servers send it) and MARS (off).
Bytes prelogin_answer(std::uint8_t encryption, bool instance_valid);

}  // namespace veltrin::dev::tds
