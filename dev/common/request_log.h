#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include "util/json.h"

namespace veltrin::dev {

// The requests a stand-in saw, for tests to read, newest last. Only the newest kLimit are kept:
// a benchmark of 100,000 files makes hundreds of thousands, and the stand-ins must not grow with
// them. Safe to use from the server's threads at once.
class RequestLog {
 public:
  static constexpr std::size_t kLimit = 5'000;

  void add(Json entry);
  Json all() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<Json> entries_;
};

}  // namespace veltrin::dev
