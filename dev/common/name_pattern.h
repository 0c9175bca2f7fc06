#pragma once

#include <string_view>

namespace veltrin::dev {

// A test names one object exactly, or by its end ("*/photo.jpg.enc"): an object's full key holds
// a backup name the test cannot know before the run.
inline bool matches_name(std::string_view pattern, std::string_view name) {
  return pattern.starts_with('*') ? name.ends_with(pattern.substr(1)) : pattern == name;
}

}  // namespace veltrin::dev
