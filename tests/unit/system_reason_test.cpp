/*
 * Checks that system_reason maps known errno values to fixed Chinese texts and puts any other
 * tested number into a general message.
 */
#include "util/system_reason.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>

namespace veltrin {
namespace {

TEST(SystemReason, TellsTheCommonFailuresInChinese) {
  const std::pair<int, std::string> cases[] = {
      {EACCES, "没有访问权限"},
      {EPERM, "没有访问权限"},
      {ENOENT, "路径不存在"},
      {ENOTDIR, "路径中有一级不是文件夹"},
      {ELOOP, "符号链接层级过多或指向自身"},
      {ENAMETOOLONG, "路径过长"},
      {EIO, "读取磁盘时出错"},
      {ENODEV, "设备不可用，可能已被移除"},
      {ENOMEDIUM, "设备不可用，可能已被移除"},
      {ESTALE, "网络共享上的文件已失效"},
      {ETIMEDOUT, "访问网络共享超时或无法连接"},
      {EMFILE, "打开的文件过多"},
      {ENOMEM, "内存不足"},
      {EOVERFLOW, "文件过大，无法读取其信息"},
  };
  for (const auto& [err, text] : cases) {
    // Some codes share one text, such as EACCES and EPERM, so the number is printed to tell which
    // case failed.
    EXPECT_EQ(system_reason(err), text) << err;
  }
}

TEST(SystemReason, OthersGiveTheirNumber) {
  EXPECT_EQ(system_reason(EPIPE), "系统错误（错误码 " + std::to_string(EPIPE) + "）");
  // Zero gets no success text; it takes the numbered form too.
  EXPECT_EQ(system_reason(0), "系统错误（错误码 0）");
}

}  // namespace
}  // namespace veltrin
