#include "download/download_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "util/echo.h"
#include "util/uuid.h"

namespace veltrin {
namespace {

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

bool has_drive(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The longest name a folder entry may have (NAME_MAX).
constexpr std::size_t kMaxNameBytes = 255;
// The task ids temporaries carry are UUID texts.
constexpr std::size_t kTaskIdSize = 36;

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// At most `size` bytes of `text`, not ending inside a UTF-8 sequence (of at most four bytes, so
// a name that is no UTF-8 loses no more than three bytes more).
std::string_view cut_at_character(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  for (int back = 0; back < 3 && size > 0 && is_continuation_byte(text[size]); ++back)
    --size;
  return text.substr(0, size);
}

// What a temporary keeps of the target's name: all but its extension, cut so that it, a dot and
// `replacement_size` more bytes fit in one name.
std::string_view kept_stem(std::string_view name, std::size_t replacement_size) {
  const auto dot = name.rfind('.');
  const std::string_view stem =
      dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  const std::size_t room =
      kMaxNameBytes > replacement_size + 1 ? kMaxNameBytes - replacement_size - 1 : 0;
  return cut_at_character(stem, room);
}

// The name as it may be shown: control characters would garble the message.
std::string shown(std::string_view name) {
  std::string text(name);
  std::replace_if(text.begin(), text.end(), is_control, '?');
  return text;
}

}  // namespace

bool is_task_id_text(std::string_view text) {
  return is_uuid_text(text);
}

std::string strip_encrypted_suffix(std::string_view text) {
  if (text.ends_with(".dbenc"))
    text.remove_suffix(6);
  else if (text.ends_with(".enc"))
    text.remove_suffix(4);
  return std::string(text);
}

ObjectKind object_kind(std::string_view oss_key) {
  if (oss_key.ends_with(".dbenc")) return ObjectKind::database_backup;
  if (oss_key.ends_with(".enc")) return ObjectKind::file_backup;
  return ObjectKind::other;
}

std::filesystem::path temporary_beside(const std::filesystem::path& target,
                                       std::string_view replacement) {
  const std::string name = target.filename().string();
  return target.parent_path() /
         fmt::format("{}.{}", kept_stem(name, replacement.size()), replacement);
}

std::optional<TemporaryName> parse_temporary_name(std::string_view name) {
  for (const std::string_view suffix : kTemporarySuffixes) {
    if (!name.ends_with(suffix)) continue;
    const std::string_view rest = name.substr(0, name.size() - suffix.size());
    if (rest.size() <= kTaskIdSize) continue;
    const std::size_t dot = rest.size() - kTaskIdSize - 1;
    const std::string_view task_id = rest.substr(dot + 1);
    if (rest[dot] != '.' || !is_task_id_text(task_id)) continue;
    return TemporaryName{std::string(rest.substr(0, dot)), std::string(task_id), suffix};
  }
  return std::nullopt;
}

bool is_temporary_of(const TemporaryName& temporary, const std::filesystem::path& target) {
  return temporary.stem ==
         kept_stem(target.filename().string(), kTaskIdSize + temporary.suffix.size());
}

std::expected<void, std::string> check_download_name(std::string_view name) {
  const auto refuse = [&] {
    return std::unexpected(fmt::format("文件名无法安全保存到目标目录: {}", echo_text(shown(name))));
  };
  if (name.empty() || std::ranges::any_of(name, is_control)) return refuse();
  if (name.front() == '/' || name.front() == '\\' || has_drive(name)) return refuse();
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "." || segment == "..") return refuse();
    start = end + 1;
  }
  return {};
}

std::expected<void, std::string> check_save_dir(std::string_view save_dir) {
  if (save_dir.empty() || save_dir.front() != '/' ||
      std::ranges::any_of(save_dir, [](char c) { return c == '\0'; })) {
    return std::unexpected(std::string("保存目录必须是绝对路径"));
  }
  return {};
}

std::optional<std::filesystem::path> resolved_folder(const std::filesystem::path& base) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(base, error);
  if (error) return std::nullopt;
  return resolved;
}

bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto resolved_base = resolved_folder(base);
  return resolved_base && resolves_inside_resolved(path, *resolved_base);
}

bool resolves_inside_resolved(const std::filesystem::path& path,
                              const std::filesystem::path& resolved_base) {
  std::error_code error;
  const auto resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return false;
  auto b = resolved_base.begin();
  auto p = resolved.begin();
  for (; b != resolved_base.end(); ++b, ++p) {
    // weakly_canonical keeps a trailing empty element for a trailing separator.
    if (b->empty()) break;
    if (p == resolved.end() || *p != *b) return false;
  }
  return p != resolved.end() && !p->empty();
}

}  // namespace veltrin
