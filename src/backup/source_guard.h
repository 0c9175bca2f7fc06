#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/file_io.h"

namespace veltrin {

// Size and modification time of a source as its metadata showed them at one moment.
struct SourceSnapshot {
  std::uint64_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanoseconds = 0;

  bool operator==(const SourceSnapshot&) const = default;
};

// A source file open for reading during an upload. Windows keeps writers out by opening it
// shared for reading only; Linux has no such mode, so the upload compares the metadata with the
// snapshot of the last guard run before it reads each part: no part is ever encrypted twice with
// different content.
class SourceFile {
 public:
  static std::expected<SourceFile, std::string> open(const std::filesystem::path& path);

  explicit SourceFile(UniqueFd fd) : fd_(std::move(fd)) {}
  SourceFile(SourceFile&&) = default;
  SourceFile& operator=(SourceFile&&) = default;
  virtual ~SourceFile() = default;

  // The metadata now, kept as the snapshot. Virtual so that tests can change the file right after.
  virtual std::expected<SourceSnapshot, std::string> take_snapshot();
  // The last one taken; nullopt before the first.
  const std::optional<SourceSnapshot>& snapshot() const { return snapshot_; }
  // "源文件内容已变化，请重新创建备份" when the size or the modification time moved.
  std::expected<void, std::string> unchanged_since(const SourceSnapshot& snapshot) const;

  std::expected<void, std::string> seek_start();
  // From the current position; 0 at the end of the file.
  std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buffer);
  // From `offset`, leaving the position alone; 0 at or past the end.
  std::expected<std::size_t, std::string> read_at(std::uint64_t offset,
                                                  std::span<std::uint8_t> buffer) const;

  int fd() const { return fd_.get(); }

 private:
  std::expected<SourceSnapshot, std::string> metadata() const;

  UniqueFd fd_;
  std::optional<SourceSnapshot> snapshot_;
};

inline constexpr std::string_view kSourceHashMissing = "旧续传任务缺少源文件校验，请重新创建备份";
inline constexpr std::string_view kSourceSizeChanged = "源文件大小已变化，请重新创建备份";
inline constexpr std::string_view kSourceContentChanged = "源文件内容已变化，请重新创建备份";

// Proves that `source` still has `expected_size` bytes and, when `expected_hash` is not empty,
// exactly that lower-case hex SHA-256; `hash_required` (parts already sent) refuses an empty one.
// Returns the content's hex SHA-256 with the file at offset 0 and its snapshot taken; blocks on
// the file for as long as one full read takes. Failures are the texts above or the system's own.
std::expected<std::string, std::string> check_source_unchanged(std::string_view expected_hash,
                                                               std::uint64_t expected_size,
                                                               SourceFile& source,
                                                               bool hash_required);

}  // namespace veltrin
