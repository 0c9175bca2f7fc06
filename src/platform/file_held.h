#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/file_io.h"

namespace veltrin::platform {

// Windows refuses to open a file another program still writes (sharing violations 32 and 33);
// Linux lets anyone open anything. Here a read lease stands in for that test: the kernel grants
// it only while no process has the file open for writing.
struct HeldOpenError {
  bool still_held = false;  // another program has it open for writing
  std::string text;
};

// The file opened for reading, or why not.
std::expected<UniqueFd, HeldOpenError> open_unless_held(const std::filesystem::path& path);

// Whether some process has the file open for writing. Unknown when this user cannot open it, or
// when the kernel grants no lease on it (a file of another owner: a server that runs as its own
// account).
enum class Writers { none, writing, unknown };
Writers file_writers(const std::filesystem::path& path);

}  // namespace veltrin::platform
