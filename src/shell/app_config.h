#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "shell/asset_table.h"

namespace veltrin::shell {

inline constexpr std::string_view kMainWindow = "main";

struct WindowConfig {
  std::string label{kMainWindow};
  std::string url = "index.html";
  std::string title = "Veltrin";
  int width = 1180;
  int height = 760;
  int min_width = 1100;
  int min_height = 680;
  bool center = true;
  bool visible = false;
};

// Which of the framework's own operations the page may call, and from which window. The
// program's commands are not part of it: every window may call those.
class PermissionGrant {
 public:
  PermissionGrant(std::string window, std::set<std::string, std::less<>> operations)
      : window_(std::move(window)), operations_(std::move(operations)) {}

  bool admits(std::string_view window, std::string_view operation) const {
    return window == window_ && operations_.contains(operation);
  }

 private:
  std::string window_;
  std::set<std::string, std::less<>> operations_;
};

// The 32 x 32 default window icon, as raw RGBA pixels.
using IconPixels = std::array<std::uint8_t, 32 * 32 * 4>;

// What the page must know of the outside services: fixed at build time, except that a test
// build may point the page at the loopback stand-ins.
struct PageSettings {
  std::string backend_origin;
  std::string captcha_origin;
  std::string captcha_scene_id;
};

// How long a test build holds the answers of named commands, as a busy native side would, so
// that the page's time limits can be tried end to end.
using CommandDelays = std::map<std::string, std::chrono::milliseconds, std::less<>>;

// The compiled-in application context: fixed at build time, read-only once built.
struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  WindowConfig window;
  PermissionGrant grant;
  AssetTable assets;
  IconPixels icon;
  PageSettings page;
  CommandDelays test_command_delays;
};

// The policy from the build's settings.
std::string content_security_policy();

// The build's settings; in a test build `VELTRIN_TEST_BACKEND_ORIGIN` and
// `VELTRIN_TEST_CAPTCHA_ORIGIN` replace the origins when they name a loopback HTTP origin.
PageSettings page_settings();

// The settings as the JSON object the page's glue hands to the page.
std::string page_settings_json(const PageSettings& settings);

// In a test build, `VELTRIN_TEST_SLOW_COMMANDS` as "name=milliseconds[,name=milliseconds]"; a
// part that does not read so is ignored. Empty otherwise.
CommandDelays test_command_delays();

std::expected<AppConfig, std::string> build_app_context();

}  // namespace veltrin::shell
