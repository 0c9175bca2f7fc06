#pragma once

#include "context/app_context.h"

namespace veltrin {

// Creates the shared state objects, in the order of SharedState's members.
SharedState create_shared_state();

}  // namespace veltrin
