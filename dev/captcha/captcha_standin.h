#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrin::dev {

// What the captcha stand-in's SDK script does:
//   solve    defines window.initAliyunCaptcha(options), which hands an instance to
//            options.getInstance and shows a popup ("拖动滑块完成验证", button "完成验证"); the
//            button removes the popup and calls options.captchaVerifyCallback with the
//            verification parameter, a JSON text {"sceneId", "certifyId"}
//   silent   the script loads and defines nothing (the page's loader times out)
//   missing  the script answers 404 (the page's loader sees a failed load)
enum class CaptchaMode { solve, silent, missing };

std::optional<CaptchaMode> captcha_mode_named(std::string_view name);
std::string_view captcha_mode_name(CaptchaMode mode);

// The captcha service's script CDN on plain HTTP loopback: GET /sd/smartCaptcha/0.0.4/index.js,
// never cached. Its mode is set through the backup service stand-in's POST /__dev/captcha.
class CaptchaStandIn {
 public:
  // 0: any free loopback port.
  static std::expected<std::unique_ptr<CaptchaStandIn>, std::string> start(int port = 0);
  CaptchaStandIn(const CaptchaStandIn&) = delete;
  CaptchaStandIn& operator=(const CaptchaStandIn&) = delete;
  ~CaptchaStandIn();

  int port() const;
  CaptchaMode mode() const;
  void set_mode(CaptchaMode mode);
  // Stops serving; safe to call more than once.
  void stop();

 private:
  struct Impl;
  explicit CaptchaStandIn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::dev
