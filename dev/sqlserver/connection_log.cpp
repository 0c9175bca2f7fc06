/*
 * Keeps one JSON line per connection, filled in through a shared ConnectionRecord while the
 * connection lives and moved to the closed lines when it ends. Each record carries the generation
 * it was opened in, and clear() raises the log's own, which is how it drops lines of connections
 * still open. Where both locks are held, the log's is taken before the record's.
 */
#include "sqlserver/connection_log.h"

#include <algorithm>

#include "util/logging.h"

namespace veltrin::dev {
namespace {

const log::Logger kLog{"veltrin_dev::sqlserver"};

}  // namespace

ConnectionRecord::ConnectionRecord(std::uint64_t id, std::uint64_t generation, std::string peer)
    : generation_(generation), line_(Json{{"id", id}, {"peer", std::move(peer)}, {"open", true}}) {}

void ConnectionRecord::set(std::string_view member, Json value) {
  std::lock_guard lock(mutex_);
  line_[std::string(member)] = std::move(value);
}

void ConnectionRecord::append(std::string_view member, Json value) {
  std::lock_guard lock(mutex_);
  Json& list = line_[std::string(member)];
  // A new member starts as null and becomes an array here; a value of another type set earlier is
  // replaced.
  if (!list.is_array()) list = Json::array();
  list.push_back(std::move(value));
}

Json ConnectionRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  return line_;
}

std::shared_ptr<ConnectionRecord> ConnectionLog::open(std::string peer) {
  std::lock_guard lock(mutex_);
  auto record = std::make_shared<ConnectionRecord>(next_id_++, generation_, std::move(peer));
  open_.push_back(record);
  return record;
}

void ConnectionLog::close(const std::shared_ptr<ConnectionRecord>& record) {
  record->set("open", false);
  Json line = record->snapshot();
  kLog.info("connection", {{"line", dump_json(line)}});
  // Taken only after the record's own calls are done. Removing and keeping happen under one lock,
  // so all() finds the line in one list or the other, not in both or neither.
  std::lock_guard lock(mutex_);
  std::erase(open_, record);
  // A connection opened in generation 0 and closed after a clear() is still printed, but not kept.
  if (record->generation() == generation_) closed_.add(std::move(line));
}

Json ConnectionLog::all() const {
  std::vector<Json> lines;
  {
    std::lock_guard lock(mutex_);
    for (const Json& line : closed_.all())
      lines.push_back(line);
    for (const auto& record : open_) {
      if (record->generation() == generation_) lines.push_back(record->snapshot());
    }
  }
  // Closed lines come in order of closing, so sorting by id restores the order of opening.
  std::ranges::sort(lines, {}, [](const Json& line) { return line["id"].get<std::uint64_t>(); });
  Json out = Json::array();
  for (Json& line : lines)
    out.push_back(std::move(line));
  return out;
}

void ConnectionLog::clear() {
  std::lock_guard lock(mutex_);
  ++generation_;
  closed_.clear();
}

}  // namespace veltrin::dev
