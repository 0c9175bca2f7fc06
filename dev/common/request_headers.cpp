/*
 * Turns the HTTP library's header list into one JSON object.
 */
#include "common/request_headers.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace veltrin::dev {

Json headers_json(const httplib::Headers& headers) {
  Json out = Json::object();
  for (const auto& [name, value] : headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;  // the library's own notes, not sent by the client
    }
    std::string lower = name;
    // The lambda takes unsigned char because std::tolower is undefined for negative values.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // "Accept: a" followed by "accept: b" ends as {"accept": "a, b"}.
    if (out.contains(lower)) {
      out[lower] = out[lower].get<std::string>() + ", " + value;
    } else {
      out[lower] = value;
    }
  }
  return out;
}

}  // namespace veltrin::dev
