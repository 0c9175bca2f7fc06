#pragma once

#include <string>

namespace veltrin {

// Why a system call failed, in the words the page shows a user (Chinese), for an errno value.
// Values without their own words read "系统错误（错误码 N）".
std::string system_reason(int err);

}  // namespace veltrin
