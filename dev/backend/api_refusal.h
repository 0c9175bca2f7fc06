#pragma once

#include <string>

namespace veltrin::dev {

// A request the backup service stand-in turns down: the HTTP status and the envelope's `error`.
struct ApiRefusal {
  int status;
  std::string error;
};

}  // namespace veltrin::dev
