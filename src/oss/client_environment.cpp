/*
 * Reads the storage client's overrides from environment variables and keeps them for the life of
 * the process. Variables that are unset or empty leave the defaults in place, and timeouts are
 * adjusted through the scale read here.
 */
#include "oss/client_environment.h"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "util/logging.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::oss"};

std::optional<std::string> non_empty_variable(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The whole text must be a number, so "1.5x" is refused. `from_chars` also accepts "inf" and
// "nan", which the finite check then rejects.
std::optional<double> positive_decimal(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::chrono::milliseconds ClientEnvironment::scaled(std::chrono::milliseconds timeout) const {
  const double scaled = static_cast<double>(timeout.count()) * timeout_scale;
  // Rounding could give zero, so the result is at least 1 ms: 100 ms at a scale of 0.001 is 0.1,
  // rounds to 0 and is raised to 1.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(scaled)));
}

ClientEnvironment read_client_environment() {
  ClientEnvironment env;
  if (auto domain = non_empty_variable("VELTRIN_STORAGE_DOMAIN")) env.storage_domain = *domain;
  env.connect_to = non_empty_variable("VELTRIN_CONNECT_TO");
  env.ca_file = non_empty_variable("VELTRIN_CA_FILE");
  if (auto scale = non_empty_variable("VELTRIN_TIMEOUT_SCALE")) {
    if (auto value = positive_decimal(*scale)) {
      env.timeout_scale = *value;
    } else {
      kLog.warn("ignoring VELTRIN_TIMEOUT_SCALE, not a positive decimal", {{"value", *scale}});
    }
  }
  return env;
}

// The first call reads the environment, and concurrent first calls wait for it; variables changed
// afterwards have no effect.
const ClientEnvironment& client_environment() {
  static const ClientEnvironment env = read_client_environment();
  return env;
}

}  // namespace veltrin
