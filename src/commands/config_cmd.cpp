/*
 * Lets the caller replace and read the file-backup schedule held by the app's backup scheduler. An
 * update is decoded from JSON into a plain input struct, turned into a ScheduleConfig through
 * limited_schedule, logged, and then moved into the scheduler. Decoding stops at the first bad
 * value and returns its error text, so a rejected input leaves the scheduler as it was. Reading
 * takes the scheduler's current schedule and needs no arguments.
 */
#include "commands/config_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "scheduler/backup_scheduler.h"
#include "util/logging.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::commands::config_cmd"};

// Holds the values as sent, before limited_schedule has seen them. The defaults never reach the
// scheduler, because read_update_input fails unless all six fields are set.
struct UpdateScheduleInput {
  std::vector<std::string> source_folders;
  bool schedule_enabled = false;
  std::string schedule_freq;
  std::uint32_t schedule_hour = 0;
  std::uint32_t schedule_minute = 0;
  std::uint32_t interval_minutes = 0;
};

// The order is a contract: a key's position is the index set_field switches on and also its place
// in the array form. Moving a key here without changing set_field would store values in the wrong
// fields.
constexpr std::array<std::string_view, 6> kInputKeys = {"sourceFolders",  "scheduleEnabled",
                                                        "scheduleFreq",   "scheduleHour",
                                                        "scheduleMinute", "intervalMinutes"};

// The narrowing cast relies on the upper bound passed to json_to_unsigned, the largest 32-bit
// value.
std::expected<std::uint32_t, std::string> to_u32(const Json& value) {
  auto n = json_to_unsigned(value, 0xffffffffu, "u32");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}

// Sets field `index` of the input from `value`.
std::expected<void, std::string> set_field(UpdateScheduleInput& input, std::size_t index,
                                           const Json& value) {
  std::expected<void, std::string> ok;
  switch (index) {
    case 0: {
      auto folders = json_to_text_list(value);
      if (!folders) return std::unexpected(folders.error());
      input.source_folders = std::move(*folders);
      return ok;
    }
    case 1: {
      auto enabled = json_to_boolean(value);
      if (!enabled) return std::unexpected(enabled.error());
      input.schedule_enabled = *enabled;
      return ok;
    }
    case 2: {
      auto freq = json_to_text(value);
      if (!freq) return std::unexpected(freq.error());
      input.schedule_freq = std::move(*freq);
      return ok;
    }
    // Indexes 3, 4 and 5 share the number conversion and differ only in their target: index 4
    // writes schedule_minute, and whatever is above it lands in interval_minutes. A seventh key
    // would therefore need a case of its own.
    default: {
      auto n = to_u32(value);
      if (!n) return std::unexpected(n.error());
      (index == 3   ? input.schedule_hour
       : index == 4 ? input.schedule_minute
                    : input.interval_minutes) = *n;
      return ok;
    }
  }
}

// The object form (all six keys, others ignored) or an array of exactly six values.
std::expected<UpdateScheduleInput, std::string> read_update_input(const Json& value) {
  UpdateScheduleInput input;
  if (value.is_array()) {
    // Both length checks come before the loop, so value[i] stays inside the array. Four values,
    // for example, fail with "invalid length 4" before any field is set.
    if (value.size() < kInputKeys.size()) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct UpdateScheduleInput with 6 elements", value.size()));
    }
    if (value.size() > kInputKeys.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    for (std::size_t i = 0; i < kInputKeys.size(); ++i) {
      if (auto r = set_field(input, i, value[i]); !r) return std::unexpected(r.error());
    }
    return input;
  }
  if (!value.is_object()) {
    return std::unexpected(invalid_type_text(value, "struct UpdateScheduleInput"));
  }
  // Keys are looked up in table order, not in the order sent, so the error names the first problem
  // by that order. With both scheduleHour and sourceFolders absent, the message is about
  // sourceFolders.
  for (std::size_t i = 0; i < kInputKeys.size(); ++i) {
    const auto it = value.find(kInputKeys[i]);
    if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kInputKeys[i]));
    if (auto r = set_field(input, i, *it); !r) return std::unexpected(r.error());
  }
  return input;
}

// Only the frequency and the numbers, with the enabled flag, pass through limited_schedule; the
// folder list is attached afterwards exactly as it was sent.
ScheduleConfig to_schedule(UpdateScheduleInput input) {
  ScheduleConfig schedule =
      limited_schedule(input.schedule_enabled, input.schedule_freq, input.schedule_hour,
                       input.schedule_minute, input.interval_minutes);
  schedule.source_folders = std::move(input.source_folders);
  return schedule;
}

CommandResult update_backup_schedule(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(input, (args.record<UpdateScheduleInput>("input", read_update_input)));
  ScheduleConfig schedule = to_schedule(std::move(input));
  // Logged before the hand-over because the schedule is moved from below. The entry shows the
  // values limited_schedule returned, which may differ from those the page sent.
  kLog.info("Backup schedule updated", {{"enabled", schedule.schedule_enabled},
                                        {"freq", frequency_text(schedule.schedule_freq)},
                                        {"hour", schedule.schedule_hour},
                                        {"minute", schedule.schedule_minute},
                                        {"folders", dump_json(Json(schedule.source_folders))}});
  app.state.backup_scheduler->update(std::move(schedule));
  return Json();
}

// The schedule is dumped to text and that text is wrapped as a JSON string, so the caller has to
// parse the result once more to get the object.
CommandResult get_backup_schedule(const CommandArgs&, AppContext& app) {
  return Json(dump_json(schedule_to_json(app.state.backup_scheduler->current())));
}

}  // namespace

void register_config_commands(CommandRegistry& registry) {
  (void)registry.add(
      {"update_backup_schedule", Runs::on_runtime, FailureForm::text, update_backup_schedule});
  (void)registry.add(
      {"get_backup_schedule", Runs::on_runtime, FailureForm::text, get_backup_schedule});
}

}  // namespace veltrin
