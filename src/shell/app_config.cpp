/*
 * Gathers the build's compile-time settings into the one AppConfig that the rest of the shell
 * reads. build_app_context() drives it: the security policy and the asset table come first, since
 * a page that cannot carry the policy ends the start with an error, and small helpers then fill
 * the remaining fields. A setting left empty becomes an empty source, which sources() drops from
 * the policy. The environment variables count in a test build alone, because their readers also
 * check VELTRIN_SHELL_TEST_BUILD.
 */
#include "shell/app_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "util/json.h"

namespace veltrin::shell {
namespace {

// The page's own origin is 'self'; loopback is there only for the stand-ins of a test build.
std::string sources(std::vector<std::string> list) {
  std::string out;
  for (const auto& source : list) {
    if (source.empty()) continue;
    if (!out.empty()) out += ' ';
    out += source;
  }
  return out;
}

std::string https(std::string_view host) {
  return host.empty() ? std::string() : fmt::format("https://{}", host);
}

std::string test_source() {
  return VELTRIN_SHELL_TEST_BUILD ? "http://127.0.0.1:*" : "";
}

// The backup service's plain-HTTP server address never reaches a release build.
std::string plain_server() {
  constexpr std::string_view server = VELTRIN_BACKEND_SERVER;
  if (!VELTRIN_SHELL_TEST_BUILD || server.empty()) return {};
  return fmt::format("http://{}:3000", server);
}

// Bridge::run_framework() compares these names letter for letter. An operation needs both an entry
// here and a branch there; with one of them missing the page is told it is not allowed.
PermissionGrant page_grant() {
  return PermissionGrant(std::string(kMainWindow), {
                                                       "app.name",
                                                       "app.version",
                                                       "event.listen",
                                                       "event.unlisten",
                                                       "window.show",
                                                       "window.unminimize",
                                                       "window.setFocus",
                                                       "dialog.open",
                                                       "notification.notify",
                                                       "opener.openUrl",
                                                   });
}

// A shield on a blue rounded square, drawn once instead of shipping an image file.
IconPixels default_icon() {
  // Starts all zero, so a pixel the loop skips stays fully transparent.
  IconPixels pixels{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // The middle of a 32-pixel grid lies between pixels 15 and 16, hence 15.5; the distances run
      // from 0.5 to 15.5 and are the same on both sides.
      const double cx = std::abs(x - 15.5), cy = std::abs(y - 15.5);
      // Distance beyond an inner square of half-width 10. With the radius of 5.5 the shape just
      // reaches the edge (10 + 5.5 = 15.5), while pixel (0, 0) is hypot(5.5, 5.5), about 7.8, away
      // and is cut off.
      const double corner = std::hypot(std::max(cx - 10.0, 0.0), std::max(cy - 10.0, 0.0));
      const bool inside = corner <= 5.5;
      // Full width down to row 14, then each side loses 0.6 per row. In row 26 the limit is 8 -
      // 7.2 = 0.8, which leaves columns 15 and 16 as the tip.
      const bool shield = cx < 8.0 - std::max(0.0, (y - 14.0) * 0.6) && y >= 7 && y <= 26;
      std::uint8_t* p = &pixels[static_cast<std::size_t>((y * 32 + x) * 4)];
      if (!inside) continue;
      if (shield) {
        p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = 0x20;
        p[1] = 0x6c;
        p[2] = 0xe7;
      }
      p[3] = 255;
    }
  }
  return pixels;
}

// A test build's stand-ins listen on loopback HTTP; nothing else may replace a built-in origin.
std::optional<std::string> loopback_origin(const char* variable) {
  const char* value = std::getenv(variable);
  if (!VELTRIN_SHELL_TEST_BUILD || value == nullptr) return std::nullopt;
  constexpr std::string_view prefix = "http://127.0.0.1:";
  const std::string_view text = value;
  // substr() throws when it starts past the end, so a text shorter than the prefix is clamped to
  // an empty port, which the digit test then refuses.
  const std::string_view port = text.substr(std::min(text.size(), prefix.size()));
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  if (!text.starts_with(prefix) || !digits) return std::nullopt;
  return std::string(text);
}

}  // namespace

PageSettings page_settings() {
  return PageSettings{
      .backend_origin =
          loopback_origin("VELTRIN_TEST_BACKEND_ORIGIN").value_or(VELTRIN_BACKEND_ORIGIN),
      .captcha_origin =
          loopback_origin("VELTRIN_TEST_CAPTCHA_ORIGIN").value_or(https(VELTRIN_CAPTCHA_HOST)),
      .captcha_scene_id = VELTRIN_CAPTCHA_SCENE_ID,
  };
}

std::string page_settings_json(const PageSettings& settings) {
  return dump_json(Json{{"backendOrigin", settings.backend_origin},
                        {"captchaOrigin", settings.captcha_origin},
                        {"captchaSceneId", settings.captcha_scene_id}});
}

std::string content_security_policy() {
  const std::string captcha = https(VELTRIN_CAPTCHA_HOST);
  const std::string web_domain = std::string_view(VELTRIN_WEB_DOMAIN).empty()
                                     ? ""
                                     : https(fmt::format("*.{}", VELTRIN_WEB_DOMAIN));
  // Kinds of content without a directive of their own, such as fonts, fall back to default-src.
  // Every list starts with 'self', so none can end up empty.
  return fmt::format(
      "default-src 'self'; script-src {}; style-src 'self' 'unsafe-inline'; connect-src {}; "
      "img-src {}",
      sources({"'self'", captcha, test_source()}),
      sources({"'self'", VELTRIN_BACKEND_ORIGIN, plain_server(), web_domain,
               https(VELTRIN_CAPTCHA_API_HOST), test_source()}),
      sources({"'self'", "data:", captcha, test_source()}));
}

CommandDelays test_command_delays() {
  CommandDelays delays;
  const char* value = std::getenv("VELTRIN_TEST_SLOW_COMMANDS");
  if (!VELTRIN_SHELL_TEST_BUILD || value == nullptr) return delays;
  std::string_view rest = value;
  while (!rest.empty()) {
    const std::string_view part = rest.substr(0, rest.find(','));
    // Drops the part and its comma. The last part has no comma, and min() keeps the extra 1 from
    // running past the end.
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
    const auto equals = part.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view number = part.substr(equals + 1);
    std::uint32_t ms = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), ms);
    // The whole number must be read: "5ms" stops early, and an empty, signed or too large value
    // sets the error. With "a=50,b=,a=70" b is skipped and a ends at 70, since a later part
    // overwrites an earlier one.
    if (error != std::errc() || end != number.data() + number.size()) continue;
    delays[std::string(part.substr(0, equals))] = std::chrono::milliseconds(ms);
  }
  return delays;
}

std::expected<AppConfig, std::string> build_app_context() {
  // Test builds can be told to fail here, to show how a failed start ends.
  if (VELTRIN_SHELL_TEST_BUILD && std::getenv("VELTRIN_TEST_FAIL_CONTEXT") != nullptr) {
    return std::unexpected("failure requested by VELTRIN_TEST_FAIL_CONTEXT");
  }
  // Done before the rest because it is the one step below that returns an error; its message is
  // passed on unchanged.
  auto assets = AssetTable::build(embedded_assets(), content_security_policy());
  if (!assets) return std::unexpected(assets.error());
  return AppConfig{
      .identifier = std::string(platform::kAppIdentifier),
      .product_name = std::string(platform::kProductName),
      .version = VELTRIN_VERSION,
      .window = WindowConfig{},
      .grant = page_grant(),
      .assets = std::move(*assets),
      .icon = default_icon(),
      .page = page_settings(),
      .test_command_delays = test_command_delays(),
  };
}

}  // namespace veltrin::shell
