#pragma once

#include <string_view>

namespace veltrin::dev {

// The SDK script of the mode "solve" (see captcha_standin.h).
extern const std::string_view kSolvingCaptchaScript;
// The script of the mode "silent": it runs and defines nothing.
extern const std::string_view kSilentCaptchaScript;

}  // namespace veltrin::dev
