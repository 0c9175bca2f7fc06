/*
 * Decrypts a database backup file into an output file and words each failure in Chinese.
 * restore_db_backup_any_key runs restore_db_backup with the key derived from the object key, then
 * with the master key. Each run has decode_database_stream try the length-prefixed layout and then
 * the older one, and pass_text puts the error of each pass into words, so the final message can
 * hold four causes.
 */
#include "download/restore_db.h"

#include <fmt/format.h>

#include "crypto/stream_format.h"
#include "download/restore_files.h"
#include "util/logging.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::download::download"};

// Selects only the wording: the same fault reads differently for the older layout in the key,
// no_record and record_read cases.
enum class Pass { length_prefixed, older };

// Records are counted from 0 in the error and from 1 in the messages: record 2 is shown as frame
// 3. An error without a record is shown as frame 1.
std::uint64_t frame_number(const StreamReadError& e) {
  return e.record.value_or(0) + 1;
}

std::string kind_name(const StreamReadError& e) {
  return e.kind ? debug_text(*e.kind) : e.detail;
}

// The size is used for the too_small text alone. A fault without a case here falls through to the
// error's own text.
std::string pass_text(const StreamReadError& e, Pass pass, std::uint64_t size) {
  const bool older = pass == Pass::older;
  switch (e.fault) {
    case StreamFault::too_small:
      return fmt::format("数据库备份文件过小: {} bytes", size);
    case StreamFault::header_read:
      return fmt::format("读取数据库备份文件头失败: {}", e.detail);
    case StreamFault::header:
      return fmt::format("解析数据库备份文件头失败: {}", kind_name(e));
    case StreamFault::key:
      // The parentheses are needed because + binds tighter than ?:, which would otherwise add the
      // kind to the second text only.
      return (older ? "初始化旧格式数据库备份解密器失败: " : "初始化数据库备份解密器失败: ") +
             kind_name(e);
    case StreamFault::output:
      return fmt::format("创建数据库恢复临时文件失败: {}", e.detail);
    case StreamFault::no_record:
      return older ? "旧格式数据库备份不包含任何加密帧" : "数据库备份不包含任何加密帧";
    case StreamFault::short_length_field:
      return fmt::format("数据库备份第 {} 帧长度前缀不完整", frame_number(e));
    case StreamFault::length_read:
      return fmt::format("读取数据库备份帧长度失败: {}", e.detail);
    case StreamFault::bad_length:
      return fmt::format("数据库备份第 {} 帧长度异常: {} bytes", frame_number(e), e.length);
    case StreamFault::record_read:
      return fmt::format("读取{}数据库备份第 {} 帧失败: {}", older ? "旧格式" : "", frame_number(e),
                         e.detail);
    // The reason is a fixed text and not taken from the error, so only the frame number tells one
    // failed record from another.
    case StreamFault::decryption:
      return fmt::format("数据库备份第 {} 帧解密失败: {}", frame_number(e),
                         debug_text(StreamError::decryption_failed()));
    case StreamFault::decompress:
      return fmt::format("数据库备份帧解压失败: {}", e.detail);
    case StreamFault::write:
      return fmt::format("写入数据库恢复文件失败: {}", e.detail);
    case StreamFault::finish:
      return fmt::format("刷新数据库恢复文件失败: {}", e.detail);
  }
  return e.text;
}

std::string both_failed(std::string_view first, std::string_view second) {
  return fmt::format("数据库备份流式恢复失败: {}；旧格式兼容恢复失败: {}", first, second);
}

}  // namespace

std::expected<void, std::string> restore_db_backup(std::span<const std::uint8_t> key,
                                                   const std::filesystem::path& input,
                                                   const std::filesystem::path& output) {
  auto source = FileByteSource::open(input);
  if (!source) {
    // Without an open file neither pass can run, so the one cause fills both halves and the
    // message keeps its usual shape.
    const std::string text = source.error().step == FileByteSource::OpenStep::open
                                 ? fmt::format("打开数据库备份密文失败: {}", source.error().text)
                                 : fmt::format("读取数据库备份大小失败: {}", source.error().text);
    return std::unexpected(both_failed(text, text));
  }
  const std::uint64_t size = source->size();
  FileRecordSink sink(output);
  // The callback only logs the first pass's error; that error also comes back in the result, next
  // to the second one's.
  auto restored = decode_database_stream(key, *source, sink, [size](const StreamReadError& e) {
    kLog.warn(
        fmt::format("[Download] Length-prefixed streaming restore failed: {}. Trying "
                    "legacy format.",
                    pass_text(e, Pass::length_prefixed, size)));
  });
  if (restored) return {};
  return std::unexpected(both_failed(pass_text(restored.error().first, Pass::length_prefixed, size),
                                     pass_text(restored.error().second, Pass::older, size)));
}

// Any failure of the first run leads to the second, not just a wrong key. If the input cannot be
// opened, both runs end there and the text names that cause four times.
std::expected<void, std::string> restore_db_backup_any_key(std::span<const std::uint8_t> master_key,
                                                           std::string_view object_key,
                                                           const std::filesystem::path& input,
                                                           const std::filesystem::path& output) {
  // Kept in a named variable because the span passed below points into it and must stay valid for
  // the whole restore.
  const SecretBytes object_key_bytes = derive_file_key(master_key, object_key);
  auto first = restore_db_backup(object_key_bytes.span(), input, output);
  if (first) return {};
  auto second = restore_db_backup(master_key, input, output);
  if (second) return {};
  return std::unexpected(
      fmt::format("{}\n兼容旧格式解密也失败: {}", first.error(), second.error()));
}

}  // namespace veltrin
