#include "app/startup.h"

#include <algorithm>

#include "app/logging.h"

namespace veltrin {
namespace {
const log::Logger kLog{"veltrin"};
}

bool is_autostart_launch(std::span<const std::string> arguments) {
  return std::ranges::find(arguments, std::string_view("--autostart")) != arguments.end();
}

void ensure_autostart_enabled(const platform::AutostartEntry& autostart) {
  const auto enabled = autostart.is_enabled();
  if (!enabled) {
    kLog.warn("failed to inspect autostart status", {{"error", enabled.error()}});
    return;
  }
  if (*enabled) return;
  if (auto r = autostart.enable(); !r)
    kLog.warn("failed to enable autostart", {{"error", r.error()}});
}

}  // namespace veltrin
