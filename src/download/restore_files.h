#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/stream_format.h"
#include "util/atomic_file.h"
#include "util/file_io.h"

namespace veltrin {

// A downloaded object on disk, read at any offset. Its size is taken once, when it is opened.
class FileByteSource final : public ByteSource {
 public:
  enum class OpenStep { open, metadata };
  struct OpenFailure {
    OpenStep step;
    std::string text;
  };
  static std::expected<FileByteSource, OpenFailure> open(const std::filesystem::path& path);

  std::uint64_t size() const override { return size_; }
  // A read past the end fails with "failed to fill whole buffer".
  std::expected<void, std::string> read(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  FileByteSource(UniqueFd fd, std::filesystem::path path, std::uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}
  UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t size_;
};

// Restored plaintext going to a file: made afresh when an attempt begins, readable by the owner
// only while it is written, given the usual mode of a new file and synced when it finishes,
// removed when an attempt is reset. `mode` is that usual mode, for callers that read it once for
// many files (reading the umask costs a read of /proc).
class FileRecordSink final : public RecordSink {
 public:
  explicit FileRecordSink(std::filesystem::path path, mode_t mode = usual_file_mode())
      : path_(std::move(path)), mode_(mode) {}

  std::expected<void, std::string> begin() override;
  std::expected<void, std::string> write(std::span<const std::uint8_t> plaintext) override;
  std::expected<void, std::string> finish() override;
  std::expected<void, std::string> reset() override;

 private:
  std::expected<void, std::string> flush();
  void note_written(std::size_t bytes);
  std::filesystem::path path_;
  mode_t mode_;
  UniqueFd fd_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // writeback asked for up to here
};

}  // namespace veltrin
