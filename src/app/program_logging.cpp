/*
 * Starts logging to the given console and, when the local application-data folder is found, to a
 * file in its logs subfolder.
 */
#include "app/program_logging.h"

#include <cstdio>

#include "platform/folders.h"

namespace veltrin::log {

void init_program_logging(Console console) {
  Config config;
  config.console = console;
  const auto local = platform::local_app_data_dir();
  if (local) config.file = *local / "logs" / kLogFileName;
  if (auto r = init(config); !r) {
    // Written straight to stderr, since setting up the logger is what failed.
    std::fprintf(stderr, "logging to the file failed: %s\n", r.error().c_str());
  }
  if (!local) Logger("veltrin").warn("no folder for the log file", {{"error", local.error()}});
}

}  // namespace veltrin::log
