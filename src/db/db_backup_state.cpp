/*
 * Stores each database backup's state as a JSON record and reads it back strictly. Reading runs
 * through parse_record_text, which refuses bad encoding and repeated keys, then hands the fields
 * one by one to set_field, and parse_state finally looks for missing ones. Writing builds the
 * whole text in state_text before the file is touched. Both directions depend on the names in
 * kKeys, whose order is also the order of the array form. Loading one record reports why it
 * failed, while listing the folder skips what it cannot read.
 */
#include "db/db_backup_state.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <system_error>

#include "backup/backup_state.h"
#include "backup/backup_state_file.h"
#include "platform/folders.h"
#include "util/atomic_file.h"
#include "util/file_io.h"
#include "util/json.h"
#include "util/text.h"

namespace veltrin {
namespace {

template <typename T>
using Result = std::expected<T, std::string>;

constexpr std::size_t kFieldCount = 16;
// The order is part of the format: a position here is the index set_field switches on and the
// place of the value in an array record. Moving a name would put old array values into the wrong
// fields, so a new one belongs at the end.
constexpr std::array<std::string_view, kFieldCount> kKeys = {
    "taskId",    "sourceId",          "backupName", "kind",        "bakPath",     "bakSize",
    "ossKey",    "nativeCompression", "chunkSize",  "noncePrefix", "framesTotal", "uploadId",
    "partsDone", "sourceSha256",      "status",     "keyCheck"};
// Records of older versions end with the status.
constexpr std::size_t kRequiredArrayFields = 15;
// Positions in kKeys of the fields that get special treatment below; they must follow any change
// to that table.
constexpr std::size_t kUploadIdField = 11;
constexpr std::size_t kSourceHashField = 13;
constexpr std::size_t kStatusField = 14;
constexpr std::size_t kKeyCheckField = 15;

// In the order of DbBackupStatus::Kind, because status_kind and status_to_json cast between
// position and enumerator.
constexpr std::array<std::string_view, 5> kStatusNames = {"Pending", "Dumping", "Uploading",
                                                          "Completed", "Failed"};

// nlohmann keeps the last of two equal keys; a record naming one of its keys twice is refused
// instead, so this pass looks at the record's own keys before the tree is built.
class DuplicateKeyCheck {
 public:
  // The values do not matter to this pass; returning true only lets the parser go on.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  // Arrays count as well as objects, so depth 1 means directly inside the outermost value. Keys of
  // "partsDone" or of a failed status are met at depth 2.
  bool start_object(std::size_t) { return ++depth_, true; }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return ++depth_, true; }
  bool end_array() { return --depth_, true; }

  bool key(Json::string_t& key) {
    // Unknown names and nested keys may repeat without an error here; only the record's own fields
    // are held to one appearance.
    if (depth_ != 1 || std::ranges::find(kKeys, key) == kKeys.end()) return true;
    if (seen_.insert(key).second) return true;
    error_ = fmt::format("duplicate field `{}`", key);
    return false;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag.
    const std::string_view what = error.what();
    const auto tag_end = what.find("] ");
    error_ = std::string(tag_end == std::string_view::npos ? what : what.substr(tag_end + 2));
    return false;
  }

  std::string error() const { return error_.empty() ? std::string("invalid JSON") : error_; }

 private:
  int depth_ = 0;
  std::set<std::string, std::less<>> seen_;
  std::string error_;
};

Result<Json> parse_record_text(std::string_view text) {
  if (first_invalid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  // nlohmann would skip a byte-order mark; the record's reader does not.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1");
  DuplicateKeyCheck check;
  // The text is parsed twice: this pass builds nothing and only looks for trouble, the next builds
  // the tree. The result is false both for a syntax error and when key() stops the parse, and the
  // checker holds the reason either way.
  if (!Json::sax_parse(text.begin(), text.end(), &check)) return std::unexpected(check.error());
  return parse_json(text);
}

// ---- Field values.

Result<void> set_text(std::string& out, const Json& value) {
  auto text = json_to_text(value);
  if (!text) return std::unexpected(text.error());
  out = std::move(*text);
  return {};
}

template <typename U>
Result<void> set_unsigned(U& out, const Json& value, std::string_view type_name) {
  // The limit comes from the target's own type, so the cast below cannot cut off bits.
  auto n = json_to_unsigned(value, std::numeric_limits<U>::max(), type_name);
  if (!n) return std::unexpected(n.error());
  out = static_cast<U>(*n);
  return {};
}

Result<void> set_nonce_prefix(std::array<std::uint8_t, 4>& out, const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_text(value, "an array of length 4"));
  // The length is checked before the elements, so the loop can index the array without running
  // past its end.
  if (value.size() != out.size()) {
    return std::unexpected(
        fmt::format("invalid length {}, expected an array of length 4", value.size()));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (auto byte = set_unsigned(out[i], value[i], "u8"); !byte) return byte;
  }
  return {};
}

Result<std::uint32_t> part_number(std::string_view key) {
  const bool digits =
      !key.empty() && std::ranges::all_of(key, [](char c) { return c >= '0' && c <= '9'; });
  // One spelling per number: "7" passes, while "07", "+7" and "" do not, so two different keys
  // cannot name the same part. At most ten digits also means the value fits 64 bits and from_chars
  // cannot overflow: "4294967296" gets past this test and is refused by the range check below.
  if (!digits || (key.size() > 1 && key[0] == '0') || key.size() > 10) {
    return std::unexpected("invalid value: expected key to be a number in quotes");
  }
  std::uint64_t n = 0;
  std::from_chars(key.data(), key.data() + key.size(), n);
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
  }
  return static_cast<std::uint32_t>(n);
}

Result<void> set_parts_done(std::map<std::uint32_t, std::string>& out, const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type_text(value, "a map"));
  for (const auto& [key, tag] : value.items()) {
    auto number = part_number(key);
    if (!number) return std::unexpected(number.error());
    if (auto set = set_text(out[*number], tag); !set) return set;
  }
  return {};
}

Result<DbBackupStatus::Kind> status_kind(std::string_view name) {
  // Matched exactly, upper and lower case included; the position found is the enumerator's value.
  const auto it = std::ranges::find(kStatusNames, name);
  if (it == kStatusNames.end()) {
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `Pending`, "
                    "`Dumping`, `Uploading`, `Completed`, `Failed`",
                    name));
  }
  return static_cast<DbBackupStatus::Kind>(it - kStatusNames.begin());
}

// "Pending" ... "Completed", {"Failed": "<message>"}, or {"<other name>": null}.
Result<void> set_status(DbBackupStatus& out, const Json& value) {
  using Kind = DbBackupStatus::Kind;
  if (value.is_string()) {
    auto kind = status_kind(value.get_ref<const std::string&>());
    if (!kind) return std::unexpected(kind.error());
    // A bare "Failed" has no place for its message, so that kind is accepted only in the object
    // form.
    if (*kind == Kind::failed) {
      return std::unexpected("invalid type: unit variant, expected newtype variant");
    }
    out = {*kind, {}};
    return {};
  }
  // Exactly one member, since its name is the status: {"Failed": "disk full"} reads as failed with
  // that message.
  if (!value.is_object() || value.size() != 1) return std::unexpected("expected value");
  const auto member = value.begin();
  const std::string& name = member.key();
  const Json& inner = member.value();
  auto kind = status_kind(name);
  if (!kind) return std::unexpected(kind.error());
  // The kind is set first because this assignment also clears the message, which set_text then
  // fills for a failed status.
  out = {*kind, {}};
  if (*kind == Kind::failed) return set_text(out.message, inner);
  // {"Uploading": null} means the same as "Uploading"; another value under such a name is refused.
  if (!inner.is_null()) return std::unexpected(invalid_type_text(inner, "unit"));
  return {};
}

Result<void> set_field(DbBackupState& s, std::size_t index, const Json& v) {
  // The case numbers are positions in kKeys. The default takes the key check, the last field, so a
  // field added to the table needs its own case or its value would land in key_check.
  switch (index) {
    case 0:
      return set_text(s.task_id, v);
    case 1:
      return set_text(s.source_id, v);
    case 2:
      return set_text(s.backup_name, v);
    case 3:
      return set_text(s.kind, v);
    case 4: {
      std::string path;
      if (auto set = set_text(path, v); !set) return set;
      s.bak_path = std::move(path);
      return {};
    }
    case 5:
      return set_unsigned(s.bak_size, v, "u64");
    case 6:
      return set_text(s.oss_key, v);
    case 7: {
      auto flag = json_to_boolean(v);
      if (!flag) return std::unexpected(flag.error());
      s.native_compression = *flag;
      return {};
    }
    case 8:
      return set_unsigned(s.chunk_size, v, "u32");
    case 9:
      return set_nonce_prefix(s.nonce_prefix, v);
    case 10:
      return set_unsigned(s.frames_total, v, "u32");
    case kUploadIdField:
      // Null and a missing field both leave the id unset. An empty string still counts as an id,
      // and db_upload_started would then report a started upload.
      if (v.is_null()) {
        s.upload_id.reset();
        return {};
      }
      return set_text(s.upload_id.emplace(), v);
    case 12:
      return set_parts_done(s.parts_done, v);
    case kSourceHashField:
      return set_text(s.source_sha256, v);
    case kStatusField:
      return set_status(s.status, v);
    default:
      return set_text(s.key_check, v);
  }
}

Result<DbBackupState> parse_state(std::string_view text) {
  auto value = parse_record_text(text);
  if (!value) return std::unexpected(value.error());
  DbBackupState state;
  // Notes which fields were present, because a default such as 0 or an empty text looks the same
  // as a value that was read.
  std::bitset<kFieldCount> seen;
  // The array form must give the first fifteen values; the object form may leave out the upload
  // id and the source hash. Both may leave out the key check.
  auto read =
      read_json_record(*value, "DbBackupState", kKeys, value->is_array() ? kRequiredArrayFields : 0,
                       [&](std::size_t i, const Json& field) {
                         seen.set(i);
                         return set_field(state, i, field);
                       });
  if (!read) return std::unexpected(read.error());
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    // An object without "keyCheck" loads with an empty one, while one without "status" is refused.
    if (!seen[i] && i != kUploadIdField && i != kSourceHashField && i != kKeyCheckField) {
      return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
    }
  }
  return state;
}

// ---- Text form.

Json status_to_json(const DbBackupStatus& status) {
  const std::string_view name = kStatusNames[static_cast<std::size_t>(status.kind)];
  // Mirrors set_status: a failed status becomes an object holding its message, the other kinds a
  // plain string.
  if (!status.is(DbBackupStatus::Kind::failed)) return Json(name);
  Json failed = Json::object();
  failed[std::string(name)] = status.message;
  return failed;
}

Result<std::string> state_text(const DbBackupState& s) {
  const std::string& path = s.bak_path.native();
  // A POSIX path may hold any bytes, but parse_record_text refuses text that is not UTF-8, so such
  // a path is turned down at save time.
  if (first_invalid_utf8(path)) return std::unexpected("path contains invalid UTF-8 characters");
  Json nonce = Json::array();
  for (const std::uint8_t byte : s.nonce_prefix)
    nonce.push_back(static_cast<unsigned>(byte));
  // JSON keys are text; to_string writes the plain decimal form that part_number accepts.
  Json parts = Json::object();
  for (const auto& [number, tag] : s.parts_done)
    parts[std::to_string(number)] = tag;

  // These names must equal those in kKeys letter for letter, or a saved record would fail to load
  // or lose the field.
  Json out = Json::object();
  out["taskId"] = s.task_id;
  out["sourceId"] = s.source_id;
  out["backupName"] = s.backup_name;
  out["kind"] = s.kind;
  out["bakPath"] = path;
  out["bakSize"] = s.bak_size;
  out["ossKey"] = s.oss_key;
  out["nativeCompression"] = s.native_compression;
  out["chunkSize"] = s.chunk_size;
  out["noncePrefix"] = std::move(nonce);
  out["framesTotal"] = s.frames_total;
  // An unset id is written as null instead of being left out, which set_field reads back as unset.
  out["uploadId"] = s.upload_id ? Json(*s.upload_id) : Json(nullptr);
  out["partsDone"] = std::move(parts);
  out["sourceSha256"] = s.source_sha256;
  out["status"] = status_to_json(s.status);
  out["keyCheck"] = s.key_check;
  return dump_json_pretty(out);
}

std::filesystem::path state_path(const std::filesystem::path& folder, std::string_view task_id) {
  return folder / fmt::format("{}.{}", task_id, kDbStateExtension);
}

// The extension after the last dot, a leading dot alone not counting; case-sensitive.
bool has_record_extension(std::string_view name) {
  // "a.b.dbjson" counts as a record; ".dbjson" does not, as its only dot is the leading one, nor
  // does "a.DBJSON".
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == kDbStateExtension;
}

}  // namespace

std::string_view db_backup_kind_name(DbBackupKind kind) {
  switch (kind) {
    case DbBackupKind::copy_full:
      return "copy_full";
    case DbBackupKind::diff:
      return "diff";
    case DbBackupKind::log:
      return "log";
    case DbBackupKind::full:
      break;
  }
  // Placed after the switch so that a value outside the enumerators also gets a name.
  return "full";
}

std::string_view db_backup_file_extension(DbBackupKind kind) {
  return kind == DbBackupKind::log ? "trn" : "bak";
}

DbBackupKind parse_db_backup_kind(std::string_view text) {
  if (text == "copy_full") return DbBackupKind::copy_full;
  if (text == "diff" || text == "differential") return DbBackupKind::diff;
  if (text == "log") return DbBackupKind::log;
  return DbBackupKind::full;
}

bool db_upload_started(const DbBackupState& state) {
  return state.upload_id.has_value() || !state.source_sha256.empty();
}

std::expected<std::filesystem::path, std::string> db_state_folder() {
  auto data = platform::roaming_app_data_dir();
  // The platform's own reason is replaced by this fixed text.
  if (!data) return std::unexpected(std::string("unknown path"));
  return *data / "backup_state";
}

std::expected<void, std::string> save_db_state(const std::filesystem::path& folder,
                                               const DbBackupState& state) {
  // The text is finished before anything is written, so a state that cannot be expressed leaves an
  // earlier record untouched.
  auto text = state_text(state);
  if (!text) return std::unexpected(text.error());
  return save_task_record(folder, state.task_id, state_path(folder, state.task_id), *text);
}

std::expected<std::optional<DbBackupState>, std::string> load_db_state(
    const std::filesystem::path& folder, std::string_view task_id) {
  auto text = read_task_record(task_id, state_path(folder, task_id));
  if (!text) return std::unexpected(text.error());
  // Two layers: the outer result tells whether reading worked, the inner one whether there was a
  // file. No file is a normal answer and gives nullopt.
  if (!*text) return std::optional<DbBackupState>{};
  auto state = parse_state(**text);
  if (!state) return std::unexpected(state.error());
  // As for file backups: saves go to the file of the recorded id, so a copied or renamed record
  // would make two tasks write one file.
  if (state->task_id != task_id) return std::unexpected("task id does not match its record file");
  return std::optional<DbBackupState>(std::move(*state));
}

std::vector<DbBackupState> list_db_states(const std::filesystem::path& folder) {
  std::vector<DbBackupState> states;
  std::error_code error;
  // The error code keeps the iterator from throwing on file system errors. A folder that cannot be
  // opened skips the loop, and an error while stepping ends it with the records read so far.
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    if (!has_record_extension(entry->path().filename().native())) continue;
    auto text = read_file_if_present(entry->path());
    // One unreadable record, or a file that vanished since the folder was read, must not hide the
    // others.
    if (!text || !*text) continue;
    auto state = parse_state(**text);
    // Unlike load_db_state, this does not compare the recorded id with the file name.
    if (state) states.push_back(std::move(*state));
  }
  return states;
}

std::expected<void, std::string> remove_db_state(const std::filesystem::path& folder,
                                                 std::string_view task_id) {
  return remove_task_record(task_id, state_path(folder, task_id));
}

}  // namespace veltrin
