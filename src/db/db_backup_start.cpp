/*
 * Prepares what a database backup task needs before it runs: the folder and file name of the dump,
 * its object key and its first state record. The name functions only build text, while the two
 * folder functions also ask the file system. initial_db_state comes last, since it needs the
 * finished file's size: it derives the chunk size, has DbFrames split the file, and fills the
 * record only when both fit.
 */
#include "db/db_backup_start.h"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "db/db_stream.h"
#include "scheduler/next_run.h"
#include "util/random.h"
#include "util/text.h"

namespace veltrin {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kMinChunk = 16 * kMiB;
constexpr std::uint64_t kMaxFrames = 9000;

std::string local_stamp(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
  return date::format("%Y%m%d_%H%M%S", date::make_zoned(&local_time_zone(), seconds));
}

}  // namespace

std::uint64_t db_chunk_size(std::uint64_t size) {
  // Quotient plus remainder test, because adding 8999 to the size first could wrap near the top of
  // the 64-bit range. Size 0 gives share 0 and so the minimum chunk.
  const std::uint64_t share = size / kMaxFrames + (size % kMaxFrames != 0 ? 1 : 0);
  const std::uint64_t chunk = std::max(share, kMinChunk);
  // For 200 GiB (204800 MiB) the share is about 22.76 MiB, which becomes 23 MiB and gives 8905
  // parts. Rounding up can only lower the number of parts.
  return (chunk + kMiB - 1) / kMiB * kMiB;
}

std::string safe_file_component(std::string_view name) {
  std::string safe;
  for (std::size_t i = 0; i < name.size();) {
    const Utf8CodePoint point = decode_utf8_at(name, i);
    // A byte that does not decode still counts as one step, so the loop moves on and each such
    // byte becomes one "_".
    const std::size_t length = point.length == 0 ? 1 : point.length;
    const char32_t c = point.length == 0 ? U'\uFFFD' : point.code;
    // A dot with a dot on either side is replaced, so both of a pair go: "a..b" becomes "a__b",
    // while "a.b" stays.
    const bool dot_pair =
        c == U'.' && ((i + 1 < name.size() && name[i + 1] == '.') || (i > 0 && name[i - 1] == '.'));
    if (c == U'/' || c == U'\\' || c == U'\'' || c <= 0x1F || (c >= 0x7F && c <= 0x9F) ||
        point.length == 0 || dot_pair) {
      safe.push_back('_');
    } else {
      safe.append(name.substr(i, length));
    }
    i += length;
  }
  return safe;
}

std::string db_backup_file_name(std::string_view database, DbBackupKind kind,
                                std::chrono::system_clock::time_point now,
                                std::string_view task_id) {
  return fmt::format("{}_{}_{}_{}.{}", safe_file_component(database), db_backup_kind_name(kind),
                     local_stamp(now), task_id, db_backup_file_extension(kind));
}

std::string db_object_key(std::string_view prefix, std::string_view backup_name,
                          std::string_view file_name) {
  return fmt::format("{}{}/{}.dbenc", prefix, backup_name, file_name);
}

std::optional<std::filesystem::path> usable_server_folder(
    const std::optional<std::string>& answer) {
  if (!answer || answer->empty()) return std::nullopt;
  const std::filesystem::path folder(*answer);
  std::error_code error;
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error)) return std::nullopt;
  return folder;
}

std::expected<std::filesystem::path, std::string> fallback_backup_folder(
    const std::filesystem::path& data_folder) {
  const std::filesystem::path folder = data_folder / "db_temp";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("创建临时目录失败: {}", error.message()));
  return folder;
}

std::expected<DbBackupState, std::string> initial_db_state(const DbTaskStart& start) {
  const std::uint64_t chunk = db_chunk_size(start.bak_size);
  // The record keeps the chunk size in 32 bits, so this must come before the cast below. The
  // largest chunk that passes is 4095 MiB.
  if (chunk > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("备份文件过大: {} 字节", start.bak_size));
  }
  auto frames = DbFrames::create(start.bak_size, chunk);
  if (!frames) return std::unexpected(frames.error());
  DbBackupState state;
  state.task_id = start.task_id;
  state.source_id = start.source_id;
  state.backup_name = start.backup_name;
  state.kind = std::string(db_backup_kind_name(start.kind));
  state.bak_path = start.bak_path;
  state.bak_size = start.bak_size;
  state.oss_key = start.oss_key;
  state.native_compression = start.native_compression;
  state.chunk_size = static_cast<std::uint32_t>(chunk);
  state.frames_total = frames->count();
  // Drawn once per record and saved with it, so a loaded record brings the same prefix back.
  random_fill(state.nonce_prefix);
  state.status = DbBackupStatus::pending();
  return state;
}

}  // namespace veltrin
