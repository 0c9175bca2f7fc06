// The application context without a window: commands in as JSON lines on standard input,
// replies, events and notifications out as JSON lines on standard output, logs on standard error
// and in the log file.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/program_logging.h"
#include "app/shared_state.h"
#include "app/startup.h"
#include "commands/command_table.h"
#include "db/db_scheduler.h"
#include "harness/json_lines.h"
#include "harness/probe_commands.h"
#include "harness/request.h"
#include "platform/folders.h"
#include "scheduler/backup_scheduler.h"
#include "util/logging.h"
#include "util/memory_reuse.h"

namespace {

const veltrin::log::Logger kLog{"veltrin"};

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrin;
  reuse_freed_memory();
  const std::vector<std::string> arguments(argv, argv + argc);
  log::init_program_logging(log::Console::standard_error);
  kLog.info("harness started", {{"version", VELTRIN_VERSION}});

  harness::JsonLineWriter out(stdout);
  harness::LineEventSink events(out);
  harness::LineNotifier notifier(out);
  harness::PendingCalls pending;
  Runtime runtime;
  SettingsStores settings(veltrin::platform::roaming_app_data_dir);
  AppContext app{runtime, events, notifier, settings, create_shared_state()};

  CommandRegistry registry;
  register_commands(registry);
  if (std::ranges::find(arguments, "--probe-commands") != arguments.end()) {
    harness::register_probe_commands(registry);
  }
  Dispatcher dispatcher(registry, app);
  // What the desktop shell's setup step does before the page can call anything.
  app.state.backup_scheduler->start(app);
  const auto data_folder = veltrin::platform::roaming_app_data_dir();
  if (data_folder) remove_stale_state_files(*data_folder);
  app.state.db_scheduler->start(app, data_folder ? *data_folder : std::filesystem::path());

  std::string line;
  while (std::getline(std::cin, line)) {
    if (std::ranges::all_of(line, [](unsigned char c) { return std::isspace(c); })) continue;
    auto request = harness::parse_request(line);
    if (!request) {
      out.write(harness::reply_line(Json(), false, request.error()));
      continue;
    }
    pending.begin();
    CommandReply reply([&out, &pending, id = request->id](bool ok, const Json& value) {
      out.write(harness::reply_line(id, ok, value));
      pending.end();
    });
    dispatcher.dispatch(
        CommandCall{std::move(request->command), std::move(request->payload), std::move(reply)});
  }

  // End of input: every call gets its answer, then running tasks are stopped and joined.
  pending.wait_all();
  runtime.shutdown();
  kLog.info("harness stopped");
  log::shutdown();
  return 0;
}
