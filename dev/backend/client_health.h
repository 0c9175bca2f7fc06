#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/json.h"

namespace veltrin::dev {

// How the service judges an installation from its newest heartbeat: "offline" once the beat is
// `offline_after` old, "attention" when the beat reports a problem, else "normal". The issues
// are the problems, in the page's words, whatever the health.
struct ClientHealth {
  std::string health;
  std::vector<std::string> issues;
};

ClientHealth judge_client(const Json& report, std::chrono::seconds age,
                          std::chrono::seconds offline_after);

}  // namespace veltrin::dev
