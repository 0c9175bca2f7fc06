#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/request_log.h"
#include "util/json.h"

namespace veltrin::dev {

// The log line of one connection, filled in as the connection goes, readable at any moment.
class ConnectionRecord {
 public:
  ConnectionRecord(std::uint64_t id, std::uint64_t generation, std::string peer);

  void set(std::string_view member, Json value);
  // Appends to the array member (made on first use).
  void append(std::string_view member, Json value);
  Json snapshot() const;
  std::uint64_t generation() const { return generation_; }

 private:
  const std::uint64_t generation_;
  mutable std::mutex mutex_;
  Json line_;
};

// One line per connection, oldest first: the closed ones (the newest RequestLog::kLimit of
// them) and those still open, so a test sees what a connection did without waiting for it to end.
class ConnectionLog {
 public:
  std::shared_ptr<ConnectionRecord> open(std::string peer);
  // Keeps the final line and prints it to the stand-in's log.
  void close(const std::shared_ptr<ConnectionRecord>& record);
  Json all() const;
  // Forgets every line, including those of connections still open.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<ConnectionRecord>> open_;
  RequestLog closed_;
};

}  // namespace veltrin::dev
