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

// What BACKUP writes: AES-CTR's key stream as it is, which does not compress (as a compressed
// backup does not), 8 KiB pages of table rows shaped from it, which compress as a database's, or
// zeros, as the unused pages of a new database, which compress to almost nothing.
enum class BackupContent { random, pages, empty };

// Appends `count` pseudo-random bytes to the file open for reading and writing at `fd`: the same
// bytes for the same seed, database and content. Built on AES-CTR's key stream, so that a GiB
// costs about a second, most of it hashing. What the file held before is hashed too.
std::expected<WrittenFile, std::string> append_backup_bytes(
    int fd, std::uint64_t count, std::uint64_t seed, std::string_view database,
    BackupContent content = BackupContent::random);

}  // namespace veltrin::dev
