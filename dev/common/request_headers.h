#pragma once

#include <httplib.h>

#include "util/json.h"

namespace veltrin::dev {

// The headers a client sent, as {lower-case name: value}; repeated names are joined with ", ".
Json headers_json(const httplib::Headers& headers);

}  // namespace veltrin::dev
