#pragma once

#include "util/logging.h"

namespace veltrin::log {

// The program's own set-up: `console` and the log file in the local application-data folder.
// Without that folder it logs to the console alone and says why.
void init_program_logging(Console console);

}  // namespace veltrin::log
