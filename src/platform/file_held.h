#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/file_io.h"

namespace veltrin::platform {

// Windows refuses to open a file another program still writes (sharing violations 32 and 33);
// Linux lets anyone open anything. Here a read lease stands in for that test: the kernel grants
// it only while no process has the file open for writing.
struct HeldOpenError {
  bool still_held = false;  // another program has it open for writing
  std::string text;
};

inline constexpr std::string_view kNotARegularFile = "不是普通文件";

// The file opened for reading, or why not. Anything but a regular file (a FIFO, a device) is
// refused with kNotARegularFile and never waited on.
std::expected<UniqueFd, HeldOpenError> open_unless_held(const std::filesystem::path& path);

// Whether some process has the file open for writing. Unknown when this user cannot open it, or
// when the kernel grants no lease on it (a file of another owner: a server that runs as its own
// account). not_a_file: the path is no regular file (a FIFO, a device), so nothing of ours.
enum class Writers { none, writing, unknown, not_a_file };
Writers file_writers(const std::filesystem::path& path);

}  // namespace veltrin::platform
