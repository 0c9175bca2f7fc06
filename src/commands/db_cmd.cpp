/*
 * Manages the stored database sources and keeps the database scheduler in step with them. Each
 * command finds the app data folder first and works on the sources stored there, so nothing is
 * cached between calls. The commands that change a source write to storage first and only then
 * call reload_db_schedules, which reads the schedules back and passes them on. Failures travel as
 * text wrapped in JSON.
 */
#include "commands/db_cmd.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "db/db_scheduler.h"
#include "db/db_source.h"
#include "db/mssql_client.h"
#include "platform/folders.h"

namespace veltrin {
namespace {

CommandResult fail(std::string text) {
  return std::unexpected(Json(std::move(text)));
}

// Whatever the platform call reports, the caller sees only the text "unknown path".
std::expected<std::filesystem::path, std::string> data_folder() {
  auto folder = platform::roaming_app_data_dir();
  if (!folder) return std::unexpected(std::string("unknown path"));
  return *folder;
}

// Hands the scheduler the sources as stored now. Serialised, so that of two changes made at once
// the scheduler ends with the list both of them wrote rather than an older one read in between.
// A file it cannot load leaves every timer as it was.
void reload_db_schedules(AppContext& app, const std::filesystem::path& folder) {
  // Static, so every call shares the one lock. It is taken before the load: locking only around
  // the reload would let an older list be handed over last.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto schedules = load_db_schedules(folder);
  if (!schedules || !app.state.db_scheduler) return;
  app.state.db_scheduler->reload(*schedules);
}

CommandResult list_db_sources(const CommandArgs&, AppContext&) {
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  auto sources = load_db_sources(*folder);
  if (!sources) return fail(sources.error());
  // Made an array explicitly, so that having no sources gives an empty list rather than null.
  Json views = Json::array();
  for (const DbSource& source : *sources)
    views.push_back(db_source_view(source));
  return views;
}

CommandResult add_db_source(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(input, (args.record<DbSourceInput>("input", read_db_source_input)));
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  auto source = source_from_input(input);
  if (!source) return fail(source.error());
  // A failed write returns before the reload, so the timers are not touched for a source that was
  // not stored.
  if (auto stored = upsert_db_source(*folder, *source); !stored) return fail(stored.error());
  reload_db_schedules(app, *folder);
  return db_source_view(*source);
}

CommandResult remove_db_source(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(id, args.text("id"));
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  auto removed = delete_db_source(*folder, id);
  if (!removed) return fail(removed.error());
  // An unknown id is not a failure: the command answers false, and the timers are left alone
  // because the list did not change.
  if (*removed) reload_db_schedules(app, *folder);
  return Json(*removed);
}

// Numbers out of range are pulled to the nearest limit instead of refused: hour 30 becomes 23,
// minute 75 becomes 59, and an interval of 0 becomes 1 while 2000 becomes 1440. The frequency text
// is stored unchanged.
CommandResult update_db_source_schedule(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(id, args.text("sourceId"));
  VELTRIN_READ_ARG(enabled, args.boolean("scheduleEnabled"));
  VELTRIN_READ_ARG(freq, args.text("scheduleFreq"));
  VELTRIN_READ_ARG(hour, args.u32("scheduleHour"));
  VELTRIN_READ_ARG(minute, args.u32("scheduleMinute"));
  VELTRIN_READ_ARG(interval, args.u32("intervalMinutes"));
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  // Stored limited, so that the page shows what the timer will do.
  const SourceSchedule schedule{enabled, freq, std::min<std::uint32_t>(hour, 23),
                                std::min<std::uint32_t>(minute, 59),
                                std::clamp<std::uint32_t>(interval, 1, 1440)};
  auto changed =
      update_db_source(*folder, id, [&](DbSource& source) { source.schedule = schedule; });
  // The result has two layers: the outer one holds an error, the inner one is empty when no source
  // has this id. Both must be checked before the double dereference below.
  if (!changed) return fail(changed.error());
  if (!*changed) return fail("数据源不存在");
  reload_db_schedules(app, *folder);
  return db_source_view(**changed);
}

// Tests a source by its stored id, so it has to be added before it can be tested.
CommandResult test_db_connection(const CommandArgs& args, AppContext&) {
  VELTRIN_READ_ARG(id, args.text("id"));
  auto folder = data_folder();
  if (!folder) return fail(folder.error());
  auto found = find_db_source(*folder, id);
  if (!found) return fail(found.error());
  if (!*found) return fail("数据源不存在");
  auto client = mssql_connect_with_fallback(**found);
  if (!client) return fail(client.error().display());
  // A connection alone does not count as success; the server must also answer a query. If that
  // answer holds no value, the command still succeeds and returns an empty text.
  auto version = query_optional_text(*client, "SELECT @@VERSION");
  if (!version) return fail(version.error().display());
  return Json(version->value_or(""));
}

}  // namespace

void register_db_commands(CommandRegistry& registry) {
  const std::pair<const char*, CommandBody> commands[] = {
      {"list_db_sources", list_db_sources},
      {"add_db_source", add_db_source},
      {"remove_db_source", remove_db_source},
      {"update_db_source_schedule", update_db_source_schedule},
      {"test_db_connection", test_db_connection},
  };
  for (const auto& [name, body] : commands) {
    (void)registry.add({name, Runs::on_runtime, FailureForm::text, body});
  }
}

}  // namespace veltrin
