/*
 * Turns an errno value into a user-facing sentence, giving codes that mean the same to a user one
 * text, as with EMFILE and ENFILE.
 */
#include "util/system_reason.h"

#include <fmt/format.h>

#include <cerrno>

namespace veltrin {

std::string system_reason(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "没有访问权限";
    case ENOENT:
      return "路径不存在";
    case ENOTDIR:
      return "路径中有一级不是文件夹";
    case ELOOP:
      return "符号链接层级过多或指向自身";
    case ENAMETOOLONG:
      return "路径过长";
    case EIO:
      return "读取磁盘时出错";
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
      return "设备不可用，可能已被移除";
    case ESTALE:
      return "网络共享上的文件已失效";
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return "访问网络共享超时或无法连接";
    case EMFILE:
    case ENFILE:
      return "打开的文件过多";
    case ENOMEM:
      return "内存不足";
    case EOVERFLOW:
      return "文件过大，无法读取其信息";
    // The number is kept so that an unlisted failure can still be told apart: 9999 reads "系统错误（错误码
    // 9999）".
    default:
      return fmt::format("系统错误（错误码 {}）", err);
  }
}

}  // namespace veltrin
