#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace veltrin::dev {

struct WrittenFile {
  std::uint64_t size = 0;  // of the whole file
  std::string sha256;      // of the whole file, lower-case hex
};

// Appends `count` pseudo-random bytes to the file open for reading and writing at `fd`: the same
// bytes for the same seed and database. They are AES-CTR's key stream, so that a GiB costs about
// a second, most of it hashing. What the file held before is hashed too.
std::expected<WrittenFile, std::string> append_backup_bytes(int fd, std::uint64_t count,
                                                            std::uint64_t seed,
                                                            std::string_view database);

}  // namespace veltrin::dev
