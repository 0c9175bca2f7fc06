/*
 * Holds the commands in an ordered map, so a pointer handed out by find stays valid while further
 * commands are added.
 */
#include "app/command_registry.h"

namespace veltrin {

std::expected<void, std::string> CommandRegistry::add(CommandSpec spec) {
  if (commands_.contains(spec.name)) {
    return std::unexpected("command registered twice: " + spec.name);
  }
  // Copied out first, because the call below moves the whole spec away.
  std::string name = spec.name;
  commands_.emplace(std::move(name), std::move(spec));
  return {};
}

const CommandSpec* CommandRegistry::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

}  // namespace veltrin
