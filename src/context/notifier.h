#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace veltrin {

// System notifications: shown by the desktop shell, recorded by the harness.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // A notification the desktop refused comes back as its reason.
  virtual std::expected<void, std::string> notify(std::string_view title,
                                                  std::string_view body) = 0;
};

}  // namespace veltrin
