#pragma once

#include <string_view>

namespace veltrin {

// System notifications: shown by the desktop shell, recorded by the harness.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace veltrin
