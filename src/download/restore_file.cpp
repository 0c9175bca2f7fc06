/*
 * Restores an encrypted file backup to plaintext and words failures in Chinese for the user. The
 * path overload opens the input and hands it to the source overload, which runs the decoder with
 * its key fallback into a file sink. If both attempts fail, each attempt's error is worded on its
 * own and the two texts are joined into one message.
 */
#include "download/restore_file.h"

#include <fmt/format.h>

#include "crypto/stream_format.h"
#include "download/restore_files.h"

namespace veltrin {
namespace {

// Error records count from zero and messages from one, so record 0 reads as frame 1. An error
// without a record also gives 1.
std::uint64_t record_number(const StreamReadError& e) {
  return e.record.value_or(0) + 1;
}

// A set `kind` wins over `detail`, which is used only when there is no kind.
std::string kind_text(const StreamReadError& e) {
  return e.kind ? error_text(*e.kind) : e.detail;
}

// A fault that matches no case falls out of the switch and is reported by its ready-made `text`.
std::string attempt_text(const StreamReadError& e) {
  switch (e.fault) {
    case StreamFault::too_small:
      return "加密备份文件过小";
    case StreamFault::header_read:
      return fmt::format("读取加密备份文件头失败: {}", e.detail);
    case StreamFault::header:
      return fmt::format("解析加密备份文件头失败: {}", kind_text(e));
    case StreamFault::key:
      return fmt::format("初始化文件解密器失败: {}", kind_text(e));
    case StreamFault::output:
      return fmt::format("创建恢复文件失败: {}", e.detail);
    case StreamFault::no_record:
      return "加密备份不包含任何数据帧";
    case StreamFault::short_length_field:
      return fmt::format("第 {} 帧长度前缀不完整", record_number(e));
    case StreamFault::length_read:
      return fmt::format("读取第 {} 帧长度失败: {}", record_number(e), e.detail);
    case StreamFault::bad_length:
      return fmt::format("第 {} 帧长度异常: {} bytes", record_number(e), e.length);
    case StreamFault::record_read:
      return fmt::format("读取第 {} 帧失败: {}", record_number(e), e.detail);
    // A frame that fails to expand is worded like one that fails to decrypt; only the text from
    // `kind_text` tells the two apart.
    case StreamFault::decryption:
    case StreamFault::decompress:
      return fmt::format("第 {} 帧解密失败: {}", record_number(e), kind_text(e));
    case StreamFault::write:
      return fmt::format("写入恢复文件失败: {}", e.detail);
    case StreamFault::finish:
      return fmt::format("刷新恢复文件失败: {}", e.detail);
  }
  return e.text;
}

std::string both_failed(std::string_view first, std::string_view second) {
  return fmt::format("{}\n兼容旧格式解密也失败: {}", first, second);
}

}  // namespace

std::expected<void, std::string> restore_file_backup(std::span<const std::uint8_t> master_key,
                                                     std::string_view object_key,
                                                     const std::filesystem::path& input,
                                                     const std::filesystem::path& output) {
  auto source = FileByteSource::open(input);
  if (!source) {
    // Each attempt would meet the same refusal.
    const std::string text = source.error().step == FileByteSource::OpenStep::open
                                 ? fmt::format("打开加密备份失败: {}", source.error().text)
                                 : fmt::format("读取加密备份大小失败: {}", source.error().text);
    // The same text fills both halves, so an open failure has the same two-line shape as a failed
    // pair of decoding attempts.
    return std::unexpected(both_failed(text, text));
  }
  return restore_file_backup(master_key, object_key, *source, output);
}

std::expected<void, std::string> restore_file_backup(std::span<const std::uint8_t> master_key,
                                                     std::string_view object_key,
                                                     ByteSource& source,
                                                     const std::filesystem::path& output,
                                                     mode_t file_mode) {
  // One sink serves both attempts: its `begin` clears the buffer and counters and replaces the
  // file at the path, so a new attempt does not add to plaintext from an earlier one.
  FileRecordSink sink(output, file_mode);
  auto restored = decode_file_stream_with_fallback(master_key, object_key, source, sink);
  if (restored) return {};
  return std::unexpected(
      both_failed(attempt_text(restored.error().first), attempt_text(restored.error().second)));
}

}  // namespace veltrin
