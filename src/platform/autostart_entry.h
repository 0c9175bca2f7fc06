#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrin::platform {

// Start at user login through an XDG autostart desktop entry. There is deliberately no way to
// turn it off here: the desktop's own settings record the user's "off" in the entry, and
// is_enabled() honours that.
class AutostartEntry {
 public:
  AutostartEntry(std::filesystem::path entry_file, std::filesystem::path executable,
                 std::vector<std::string> arguments);

  // config_home()/autostart/Veltrin.desktop, starting this very executable with "--autostart".
  static std::expected<AutostartEntry, std::string> for_current_user();

  // False when there is no entry or the desktop has switched it off (Hidden=true or
  // X-GNOME-Autostart-enabled=false); an error when the entry exists but cannot be read.
  std::expected<bool, std::string> is_enabled() const;
  // Creates the autostart folder when missing and replaces the entry atomically.
  std::expected<void, std::string> enable() const;

  const std::filesystem::path& entry_file() const { return entry_file_; }

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path executable_;
  std::vector<std::string> arguments_;
};

}  // namespace veltrin::platform
