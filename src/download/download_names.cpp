#include "download/download_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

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

// The name as it may be shown: control characters would garble the message.
std::string shown(std::string_view name) {
  std::string text(name);
  std::replace_if(text.begin(), text.end(), is_control, '?');
  return text;
}

}  // namespace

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
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return target.parent_path() / fmt::format("{}.{}", stem, replacement);
}

std::expected<void, std::string> check_download_name(std::string_view name) {
  const auto refuse = [&] {
    return std::unexpected(fmt::format("文件名无法安全保存到目标目录: {}", shown(name)));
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

bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& base) {
  std::error_code error;
  const auto resolved_base = std::filesystem::weakly_canonical(base, error);
  if (error) return false;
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
