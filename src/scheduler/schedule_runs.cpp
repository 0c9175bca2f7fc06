/*
 * Remembers when each key last ran, as Unix milliseconds in a map behind a mutex, and mirrors the
 * map to a JSON file if it was given a path. The file is read once, on construction; after that
 * the map leads and each record() rewrites the file whole. Trouble with the file is logged, and
 * the map carries on in memory.
 */
#include "scheduler/schedule_runs.h"

#include "util/atomic_file.h"
#include "util/file_io.h"
#include "util/json.h"
#include "util/logging.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::scheduler"};

}  // namespace

ScheduleRuns::ScheduleRuns(std::optional<std::filesystem::path> file) : file_(std::move(file)) {
  if (!file_) return;
  auto text = read_file_if_present(*file_);
  // No file yet is the normal first start, so it passes without a warning.
  if (text && !*text) return;
  // A read error is turned into a failed parse, so one check covers both.
  auto json =
      text ? parse_json(**text) : std::expected<Json, std::string>(std::unexpected(text.error()));
  if (!json || !json->is_object()) {
    kLog.warn("ignoring unreadable schedule runs", {{"path", file_->string()}});
    return;
  }
  for (const auto& [key, value] : json->items()) {
    // Entries of another type are skipped one by one; the next record() then leaves them out of
    // the file.
    if (value.is_number_integer()) runs_[key] = value.get<std::int64_t>();
  }
}

std::optional<ScheduleRuns::Clock::time_point> ScheduleRuns::last_run(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(key);
  if (it == runs_.end()) return std::nullopt;
  return Clock::time_point(std::chrono::milliseconds(it->second));
}

void ScheduleRuns::record(std::string_view key, Clock::time_point when) {
  // Held through the write as well, so files are saved in the order the map changed.
  std::lock_guard lock(mutex_);
  runs_[std::string(key)] =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  if (!file_) return;
  Json json = Json::object();
  for (const auto& [name, millis] : runs_)
    json[name] = millis;
  // Ignored because a folder that is still missing makes the write below fail, and that is logged.
  std::error_code ignored;
  std::filesystem::create_directories(file_->parent_path(), ignored);
  if (auto written = write_file_atomic(*file_, dump_json_pretty(json)); !written) {
    kLog.warn("failed to save schedule runs", {{"error", written.error()}});
  }
}

}  // namespace veltrin
