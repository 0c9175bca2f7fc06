#pragma once

#include <string_view>

#include "util/json.h"

namespace veltrin {

// Where native events go: the page in the desktop shell, standard output in the harness.
// Emitting never fails for the caller; a delivery problem is the sink's to swallow.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

}  // namespace veltrin
