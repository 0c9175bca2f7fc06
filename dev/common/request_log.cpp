/*
 * Keeps a bounded queue of JSON entries behind a mutex and hands out copies.
 */
#include "common/request_log.h"

#include <utility>

namespace veltrin::dev {

void RequestLog::add(Json entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  // One entry in, at most one out: 5,001 goes back to 5,000.
  if (entries_.size() > kLimit) entries_.pop_front();
}

Json RequestLog::all() const {
  std::lock_guard lock(mutex_);
  Json list = Json::array();
  for (const Json& entry : entries_)
    list.push_back(entry);
  return list;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace veltrin::dev
