/*
 * parse_backup reads a BACKUP statement strictly from left to right, each step cutting what it
 * matched off the front of the view, and then compares the remaining options with a fixed table of
 * accepted forms. Matching is exact in case, spacing and order, and anything left over makes the
 * whole statement unrecognised.
 */
#include "sqlserver/backup_statement.h"

#include <array>

namespace veltrin::dev {
namespace {

// Reads up to the closing `quote`, which stands doubled for itself inside.
std::optional<std::string> take_quoted(std::string_view& text, char quote) {
  // Given "a]]b] TO" and "]", returns "a]b" and leaves " TO". Without a closing quote it returns
  // nullopt and leaves the text as it was.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != quote) {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == quote) {
      out += quote;
      ++i;
      continue;
    }
    text.remove_prefix(i + 1);
    return out;
  }
  return std::nullopt;
}

bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

struct OptionForm {
  BackupKind kind;
  std::string_view before;  // what precedes the optional COMPRESSION
  std::string_view after;
};

constexpr std::array<OptionForm, 4> kForms{{
    {BackupKind::full, "", "INIT, CHECKSUM, FORMAT"},
    {BackupKind::copy_only, "COPY_ONLY, ", "INIT, CHECKSUM, FORMAT"},
    {BackupKind::differential, "DIFFERENTIAL, ", "CHECKSUM"},
    {BackupKind::log, "", "CHECKSUM"},
}};

// Each form starts again from the full options, since a failed attempt may already have cut a
// prefix. "COPY_ONLY, COMPRESSION, CHECKSUM" passes the copy-only prefix and the compression step,
// but the rest is not that form's ending, so it is refused.
bool read_options(std::string_view options, BackupStatement& statement, bool log) {
  for (const OptionForm& form : kForms) {
    if ((form.kind == BackupKind::log) != log) continue;
    std::string_view rest = options;
    if (!take_prefix(rest, form.before)) continue;
    const bool compression = take_prefix(rest, "COMPRESSION, ");
    if (rest != form.after) continue;
    statement.kind = form.kind;
    statement.compression = compression;
    // True for full and copy-only backups, false for differential and log ones, whose forms have
    // no INIT.
    statement.overwrite = form.after.starts_with("INIT");
    return true;
  }
  return false;
}

}  // namespace

std::string_view backup_kind_name(BackupKind kind) {
  switch (kind) {
    case BackupKind::full:
      return "full";
    case BackupKind::copy_only:
      return "copyOnly";
    case BackupKind::differential:
      return "differential";
    case BackupKind::log:
      return "log";
  }
  return "full";
}

std::optional<BackupStatement> parse_backup(std::string_view text) {
  BackupStatement statement;
  bool log = false;
  if (take_prefix(text, "BACKUP LOG [")) {
    log = true;
  } else if (!take_prefix(text, "BACKUP DATABASE [")) {
    return std::nullopt;
  }
  auto database = take_quoted(text, ']');
  if (!database || !take_prefix(text, " TO DISK = N'")) return std::nullopt;
  auto path = take_quoted(text, '\'');
  if (!path || !take_prefix(text, " WITH ")) return std::nullopt;
  if (!read_options(text, statement, log)) return std::nullopt;
  statement.database = std::move(*database);
  statement.path = std::move(*path);
  return statement;
}

}  // namespace veltrin::dev
