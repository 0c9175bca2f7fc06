#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace veltrin::log {

// The text when it fits in `limit` bytes; otherwise as much of its start as leaves room for
// "…(<N> bytes)" (N the text's size) and, when the text ends in one, a line break, cut between
// UTF-8 sequences. A limit too small for that note gives the note alone.
std::string cut_record(std::string_view text, std::uint64_t limit);

// A file that never grows past `cap` bytes: when the next text would take it over the cap, the
// file is deleted and begun again empty, so no older file is kept. A file already at or over the
// cap when opened is deleted first. A text longer than a quarter of the cap is cut to that size
// (its start, then "…(<N> bytes)" and its line break), so that one huge record neither wipes
// the records before it nor leaves a file over the cap, and its start still says what failed.
// Not thread-safe; CappedFileSink adds the lock.
class CappedFile {
 public:
  // The longest text written whole, for a file of that cap.
  static constexpr std::uint64_t record_limit(std::uint64_t cap) { return cap / 4; }

  // Creates the parent folder when it is missing.
  static std::expected<CappedFile, std::string> open(std::filesystem::path path, std::uint64_t cap);

  CappedFile(CappedFile&& other) noexcept;
  CappedFile& operator=(CappedFile&& other) noexcept;
  CappedFile(const CappedFile&) = delete;
  CappedFile& operator=(const CappedFile&) = delete;
  ~CappedFile();

  // Writes straight to the system, unbuffered, so a crash loses no accepted text.
  std::expected<void, std::string> append(std::string_view text);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t cap() const { return cap_; }

 private:
  CappedFile(std::filesystem::path path, std::uint64_t cap, int fd)
      : path_(std::move(path)), cap_(cap), fd_(fd) {}
  std::expected<void, std::string> reopen();
  std::expected<void, std::string> start_over();
  void close();

  std::filesystem::path path_;
  std::uint64_t cap_;
  int fd_;
};

// spdlog sink over a CappedFile. Every record reaches the system as it is written, so flushing
// has nothing left to do. Write failures are reported to spdlog, whose logger catches them.
class CappedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static std::expected<std::shared_ptr<CappedFileSink>, std::string> open(
      std::filesystem::path path, std::uint64_t cap);

  explicit CappedFileSink(CappedFile file) : file_(std::move(file)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  CappedFile file_;
};

}  // namespace veltrin::log
