#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backup/source_guard.h"
#include "crypto/digest.h"

namespace veltrin {

// The second full read of a source, the one that proves at the end of its upload that it is what
// the first read hashed. It runs beside the upload, always behind the parts' own reads: a byte
// that changed before its part was read is read changed here too, so the proof holds as if the
// read had waited for the last part.
class SourceRecheck {
 public:
  SourceRecheck(const SourceFile& source, std::uint64_t expected_size);
  SourceRecheck(const SourceRecheck&) = delete;
  SourceRecheck& operator=(const SourceRecheck&) = delete;
  // Stops the check's thread and waits for it.
  ~SourceRecheck() = default;

  // The parts' reads have passed `offset`: the check may read up to there.
  void read_up_to(std::uint64_t offset);
  // Reads the rest and one byte more. The content's hex SHA-256, or kSourceSizeChanged when the
  // source holds more than expected, kSourceContentChanged when it holds less, or the system's
  // text of a failed read.
  std::expected<std::string, std::string> finish();

 private:
  void run(const std::stop_token& stop);
  // Waits until there is something to read; false once the check is to end.
  bool wait_for_more(const std::stop_token& stop, std::uint64_t& allowed, bool& finishing);

  const SourceFile& source_;
  const std::uint64_t expected_size_;
  Sha256 hash_;
  std::uint64_t read_ = 0;  // the check's thread only, until it ends
  std::optional<std::string> failure_;

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t allowed_ = 0;
  bool finishing_ = false;
  bool ended_ = false;
  std::jthread thread_;  // last: it uses everything above
};

}  // namespace veltrin
