/*
 * Turns the text of a backup record, or of one journal line, into a BackupState or StateChange,
 * and refuses faulty input with a message that names the place. Valid UTF-8 text first goes
 * through nlohmann's SAX parser into TreeBuilder, which builds a tree of Nodes with byte offsets.
 * Field tables then drive read_record over that tree, each entry reading one value into its
 * member. A fault travels up as a ReadError with an offset, and the two public functions turn it
 * into a line and column at the end. The tree holds views into the text, so the text has to
 * outlive it.
 */
#include "backup/backup_state_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "backup/backup_state_text.h"
#include "util/json.h"
#include "util/text.h"

namespace veltrin {
namespace {

bool is_valid_utf8(std::string_view text) {
  return !first_invalid_utf8(text).has_value();
}

// ---- The parsed text as a tree that keeps what a strict reader needs and nlohmann drops:
// repeated keys and where each value sits in the text.

struct Member;

// `kind` tells which of the three holders below is in use; the other two stay empty. The offsets
// serve the error messages, and for a container `end` is only final once its closing bracket has
// been read.
struct Node {
  enum class Kind : std::uint8_t { scalar, array, object };
  Kind kind = Kind::scalar;
  Json scalar;                  // null, boolean, number or string
  std::vector<Node> elements;   // array
  std::vector<Member> members;  // object, in text order, repeated keys kept
  std::size_t begin = 0;        // offset of the first byte
  std::size_t end = 0;          // offset past the last byte
};

struct Member {
  std::string key;
  // A view into the parsed text, not a copy: it is valid only while that text is.
  std::string_view raw_key;  // as written between the quotes, escapes undecoded
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
  Node value;
};

// A fault and the offset it is reported at; positions count bytes, as the line and column of
// the message do.
struct ReadError {
  std::string message;
  std::size_t offset = 0;
};

// Result type of the inner readers. The fault keeps its byte offset on the way up, since the
// readers see nodes and not the text that a line and column are counted in.
template <typename T>
using Read = std::expected<T, ReadError>;

std::unexpected<ReadError> fail(std::string message, std::size_t offset) {
  return std::unexpected(ReadError{std::move(message), offset});
}

// Deep nesting could only come from a damaged or hostile file; refusing it keeps the tree's
// recursive walks bounded.
constexpr std::size_t kMaxDepth = 128;

std::string syntax_reason(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: <reason>"; the position
  // is added in this reader's own form.
  const auto at = what.find("parse error");
  // The search for "parse error" with a space passes over the "parse_error" in the brackets, and
  // the first ": " after it ends the position. When either is missing, the whole text is kept as
  // the reason.
  const auto colon = at == std::string_view::npos ? at : what.find(": ", at);
  return std::string(colon == std::string_view::npos ? what : what.substr(colon + 2));
}

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// "-0" is a negative number to a strict reader, not the integer 0 nlohmann makes of it.
Json strict_number(Json value, std::string_view raw) {
  // Example: for the text "-0" the value becomes the float -0.0, so read_unsigned refuses it as a
  // wrong type instead of taking it for 0. The raw text is needed because the parsed integer has
  // lost its sign.
  if (value.is_number_integer() && value.get<std::int64_t>() == 0 && raw.starts_with('-')) {
    return Json(-0.0);
  }
  return value;
}

// nlohmann SAX events, mirrored on the text with a cursor: every event follows a token nlohmann
// has already checked, so the cursor only has to step over separators and that token.
class TreeBuilder {
 public:
  explicit TreeBuilder(std::string_view text) : text_(text) {}

  // The event carries no position, so the width of the literal is given here: 4 bytes for null and
  // true, 5 for false.
  bool null() { return scalar(Json(nullptr), 4); }
  bool boolean(bool value) { return scalar(Json(value), value ? 4 : 5); }
  bool number_integer(Json::number_integer_t value) { return number(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return number(Json(value));
  }
  bool string(Json::string_t& value) {
    const std::size_t begin = token_begin();
    // The end is searched in the text, since the decoded value can be shorter than its written
    // form: "\n" takes two bytes there and one here.
    return add(Node{Node::Kind::scalar, Json(std::move(value)), {}, {}, begin, string_end(begin)});
  }
  // JSON text has no binary values; the event exists for nlohmann's binary formats, and the SAX
  // interface requires a handler.
  bool binary(Json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() { return close(); }

  bool key(Json::string_t& value) {
    // The key waits in these members until attach() takes it together with its value. A nested
    // object is attached as soon as it opens, so its own keys can overwrite them without harm.
    key_begin_ = token_begin();
    key_end_ = string_end(key_begin_);
    cursor_ = key_end_;
    key_ = std::move(value);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
    // The position is held to the length of the text, because a parser that stops at the end of
    // input may count one past it. Returning false ends the parse.
    error_ = ReadError{syntax_reason(error.what()), std::min(position, text_.size())};
    return false;
  }

  Node& root() { return root_; }
  // The fallback covers a parse that stopped without a recorded fault; it points to the end of the
  // text.
  ReadError error() const { return error_.value_or(ReadError{"invalid JSON", text_.size()}); }

 private:
  std::size_t token_begin() {
    // Commas and colons are skipped like blanks without looking at their order, which is sound
    // only because nlohmann has accepted them before the event arrives.
    while (cursor_ < text_.size() && std::string_view(" \t\r\n,:").contains(text_[cursor_])) {
      ++cursor_;
    }
    return cursor_;
  }

  std::size_t string_end(std::size_t quote) const {
    std::size_t i = quote + 1;
    while (i < text_.size() && text_[i] != '"')
      i += text_[i] == '\\' ? 2 : 1;
    return std::min(i + 1, text_.size());
  }

  bool scalar(Json value, std::size_t length) {
    const std::size_t begin = token_begin();
    return add(Node{Node::Kind::scalar, std::move(value), {}, {}, begin, begin + length});
  }

  bool number(Json value) {
    const std::size_t begin = token_begin();
    std::size_t end = begin;
    // The event gives the value but not its length, so the written form is scanned. What may
    // follow a number (a blank, a comma, a closing bracket) is no number character and ends the
    // scan.
    while (end < text_.size() && is_number_char(text_[end]))
      ++end;
    value = strict_number(std::move(value), text_.substr(begin, end - begin));
    return add(Node{Node::Kind::scalar, std::move(value), {}, {}, begin, end});
  }

  bool add(Node node) {
    // The next event searches for its token from here, so the cursor must move past every finished
    // scalar; otherwise the offsets of later nodes would be wrong.
    cursor_ = node.end;
    attach(std::move(node));
    return true;
  }

  // Nodes still open are the last of their parent's children, so the pointers kept to them stay
  // valid: a parent gains no child while one of its children is open.
  Node* attach(Node node) {
    // Nothing is open only for the outermost value, which becomes the root.
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *open_.back();
    if (parent.kind == Node::Kind::array) {
      parent.elements.push_back(std::move(node));
      return &parent.elements.back();
    }
    // Cuts off both quotation marks. Example: a key "7" that begins at offset 10 ends at 13, so
    // the view starts at 11 and is 13 - 10 - 2 = 1 byte long.
    const std::string_view raw = text_.substr(key_begin_ + 1, key_end_ - key_begin_ - 2);
    parent.members.push_back(Member{std::move(key_), raw, key_begin_, key_end_, std::move(node)});
    return &parent.members.back().value;
  }

  bool open(Node::Kind kind) {
    const std::size_t begin = token_begin();
    // The new container counts as well: with 126 open, 127 is below the limit and it opens; with
    // 127 open, 128 is refused. At most 127 containers are therefore open at once.
    if (open_.size() + 1 >= kMaxDepth) {
      error_ = ReadError{"recursion limit exceeded", begin + 1};
      return false;
    }
    cursor_ = begin + 1;
    // The node is attached while still empty, so that children go straight into their final place.
    // Its end is provisional until close() sets it.
    open_.push_back(attach(Node{kind, Json(), {}, {}, begin, begin + 1}));
    return true;
  }

  bool close() {
    // token_begin() stops at the closing bracket, which is one byte long; the node's end then lies
    // just past it.
    cursor_ = token_begin() + 1;
    open_.back()->end = cursor_;
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  std::size_t cursor_ = 0;
  Node root_;
  // The path from the root to the innermost open container. The first pointer refers to root_
  // itself, so the builder must not be copied or moved during a parse.
  std::vector<Node*> open_;
  std::string key_;
  std::size_t key_begin_ = 0;
  std::size_t key_end_ = 0;
  std::optional<ReadError> error_;
};

// ---- Values.

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
    case Node::Kind::scalar:
      break;
  }
  return describe_json_kind(node.scalar);
}

bool is_string(const Node& node) {
  return node.kind == Node::Kind::scalar && node.scalar.is_string();
}
bool is_null(const Node& node) {
  return node.kind == Node::Kind::scalar && node.scalar.is_null();
}

// A strict reader stops past a scalar of the wrong type, but before a container's bracket.
std::unexpected<ReadError> invalid_type(const Node& node, std::string_view expected) {
  // Example: an object that begins at offset 20 where a string is expected is reported at 20,
  // while a number at offsets 20 to 22 is reported at 22, its end.
  return fail(fmt::format("invalid type: {}, expected {}", describe(node), expected),
              node.kind == Node::Kind::scalar ? node.end : node.begin);
}

Read<std::string> read_text(const Node& node, std::string_view expected = "a string") {
  if (!is_string(node)) return invalid_type(node, expected);
  return node.scalar.get<std::string>();
}

Read<bool> read_boolean(const Node& node) {
  if (node.kind != Node::Kind::scalar || !node.scalar.is_boolean()) {
    return invalid_type(node, "a boolean");
  }
  return node.scalar.get<bool>();
}

// Reads a whole number that fits U. With "u8", 255 passes, 256 and -1 give "invalid value: integer
// `…`, expected u8", and 1.0 or a string gives "invalid type", since no float is rounded or
// converted.
template <typename U>
Read<U> read_unsigned(const Node& node, std::string_view type_name) {
  // This test has to come before is_number_integer(), which is true for unsigned numbers too; the
  // other way round, each valid number would be refused as a negative one.
  if (node.kind == Node::Kind::scalar && node.scalar.is_number_unsigned()) {
    const auto n = node.scalar.get<std::uint64_t>();
    if (n <= std::numeric_limits<U>::max()) return static_cast<U>(n);
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n, type_name), node.end);
  }
  if (node.kind == Node::Kind::scalar && node.scalar.is_number_integer()) {
    return fail(fmt::format("invalid value: integer `{}`, expected {}",
                            node.scalar.get<std::int64_t>(), type_name),
                node.end);
  }
  return invalid_type(node, type_name);
}

// Joins a value reader to a record member, so that a table entry needs one expression. On a fault
// the target is left untouched and the error goes on with its offset.
template <typename V>
Read<void> assign(Read<V> value, V& target) {
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

// ---- Records, as a strict derived reader takes them: an object (unknown keys skipped, a known
// key at most once) or an array of the values in field order.

enum class Absent : std::uint8_t { refused, defaulted, none };

// One entry of a record's field table. `refused` makes a missing value a fault in both forms.
// `defaulted` keeps the member's initial value in both. `none` does so only for a missing key in
// an object; in the array form the value, even a null, has to be there.
template <typename T>
struct Field {
  std::string_view name;
  Absent absent;  // what a missing key means
  // A plain function pointer, so the lambdas in the tables cannot capture anything.
  Read<void> (*read)(const Node&, T&);
};

template <typename T, std::size_t N>
Read<T> read_record_object(const Node& node, const std::array<Field<T>, N>& fields) {
  T record{};
  std::array<bool, N> seen{};
  for (const Member& member : node.members) {
    // Members are taken in text order, so the first fault in the text is the one reported. An
    // unknown key is skipped with its value, and may even be repeated.
    const auto field = std::ranges::find(fields, member.key, &Field<T>::name);
    if (field == fields.end()) continue;
    const auto index = static_cast<std::size_t>(field - fields.begin());
    // Checked before the value is read: a second occurrence is refused even if it equals the
    // first, rather than overwriting it.
    if (seen[index]) return fail(fmt::format("duplicate field `{}`", member.key), member.key_end);
    seen[index] = true;
    if (auto read = field->read(member.value, record); !read) return std::unexpected(read.error());
  }
  // Missing fields are looked for only after all members were read, and are reported in table
  // order at the end of the object.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && fields[i].absent == Absent::refused) {
      return fail(fmt::format("missing field `{}`", fields[i].name), node.end);
    }
  }
  return record;
}

template <typename T, std::size_t N>
Read<T> read_record_array(const Node& node, const std::array<Field<T>, N>& fields,
                          std::string_view name) {
  T record{};
  const std::vector<Node>& values = node.elements;
  for (std::size_t i = 0; i < N; ++i) {
    // The position in the table is the position in the array. Example: in the 16 file fields the
    // defaulted ones start at index 10, so an array of ten values loads, while nine give "invalid
    // length 9, expected struct FileUploadState with 16 elements".
    if (i < values.size()) {
      if (auto read = fields[i].read(values[i], record); !read) {
        return std::unexpected(read.error());
      }
    } else if (fields[i].absent != Absent::defaulted) {
      // Only fields with a default value may be left off the end; an optional one must be there.
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, name, N),
                  node.end);
    }
  }
  // Unlike unknown keys in an object, surplus values are refused, because nothing tells what they
  // belong to.
  if (values.size() > N) return fail("trailing characters", values[N].begin + 1);
  return record;
}

template <typename T, std::size_t N>
Read<T> read_record(const Node& node, const std::array<Field<T>, N>& fields,
                    std::string_view name) {
  // The form is chosen for each record on its own, so an object may hold array records and the
  // other way round.
  if (node.kind == Node::Kind::object) return read_record_object(node, fields);
  if (node.kind == Node::Kind::array) return read_record_array(node, fields, name);
  return invalid_type(node, fmt::format("struct {}", name));
}

// ---- Field values.

std::optional<FileUploadStatus::Kind> status_kind(std::string_view name) {
  // The index found becomes the Kind by a cast, so kFileStatusNames has to list the names in the
  // order of the enum.
  const auto it = std::ranges::find(kFileStatusNames, name);
  if (it == kFileStatusNames.end()) return std::nullopt;
  return static_cast<FileUploadStatus::Kind>(it - kFileStatusNames.begin());
}

std::unexpected<ReadError> unknown_variant(std::string_view name, std::size_t offset) {
  return fail(fmt::format("unknown variant `{}`, expected one of `Pending`, `Encrypting`, "
                          "`Uploading`, `Completed`, `Failed`",
                          name),
              offset);
}

// "Pending" ... "Completed", {"Failed": "<message>"}, or {"<other name>": null}.
Read<FileUploadStatus> read_status(const Node& node) {
  using Kind = FileUploadStatus::Kind;
  if (is_string(node)) {
    const auto& name = node.scalar.get_ref<const std::string&>();
    const auto kind = status_kind(name);
    if (!kind) return unknown_variant(name, node.end);
    // A bare "Failed" is refused because a failed status must bring its message, which only the
    // object form can carry.
    if (*kind == Kind::failed) {
      return fail("invalid type: unit variant, expected newtype variant", node.end);
    }
    return FileUploadStatus{*kind, {}};
  }
  if (node.kind != Node::Kind::object) return fail("expected value", node.begin + 1);
  if (node.members.empty()) return fail("expected value", node.end);
  // The first member alone chooses the status. A further one is refused below, but only after the
  // first has been read, so a fault in the first is reported before it.
  const Member& variant = node.members.front();
  const auto kind = status_kind(variant.key);
  if (!kind) return unknown_variant(variant.key, variant.key_end);
  FileUploadStatus status{*kind, {}};
  if (*kind == Kind::failed) {
    auto message = read_text(variant.value);
    if (!message) return std::unexpected(message.error());
    status.message = std::move(*message);
  } else if (!is_null(variant.value)) {
    return invalid_type(variant.value, "unit");
  }
  if (node.members.size() > 1) return fail("expected value", variant.value.end);
  return status;
}

Read<std::optional<std::string>> read_optional_text(const Node& node) {
  // A written null and an absent key both end as an empty optional: this line handles the first,
  // Absent::none the second.
  if (is_null(node)) return std::optional<std::string>{};
  auto text = read_text(node);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Read<std::array<std::uint8_t, 4>> read_nonce_prefix(const Node& node) {
  constexpr std::string_view kExpected = "an array of length 4";
  if (node.kind != Node::Kind::array) return invalid_type(node, kExpected);
  std::array<std::uint8_t, 4> prefix{};
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Exactly four numbers from 0 to 255 are accepted. Example: [1,2,3] fails at i = 3 with
    // "invalid length 3, expected an array of length 4"; a fifth number is refused after the loop.
    if (i >= node.elements.size()) {
      return fail(fmt::format("invalid length {}, expected {}", i, kExpected), node.end);
    }
    auto byte = read_unsigned<std::uint8_t>(node.elements[i], "u8");
    if (!byte) return std::unexpected(byte.error());
    prefix[i] = *byte;
  }
  if (node.elements.size() > prefix.size()) {
    return fail("trailing characters", node.elements[prefix.size()].begin + 1);
  }
  return prefix;
}

// A map key read as a number: the number must stand right inside the quotation marks, so the
// raw text is parsed, not the decoded key.
Read<std::uint32_t> read_part_number(const Member& member) {
  const std::string_view raw = member.raw_key;
  if (raw.empty() || !((raw[0] >= '0' && raw[0] <= '9') || raw[0] == '-')) {
    return fail("invalid value: expected key to be a number in quotes", member.key_begin + 1);
  }
  if (!std::ranges::all_of(raw, is_number_char)) return fail("invalid number", member.key_end);
  auto number = parse_json(raw);
  if (!number || !number->is_number()) return fail("invalid number", member.key_end);
  Node value{Node::Kind::scalar, strict_number(std::move(*number), raw), {}, {}, 0, 0};
  // The stand-alone node exists to reuse read_unsigned, which reports a scalar at its end. That
  // end is set to the closing quotation mark, just past the number, so a range fault points into
  // the real text.
  value.end = member.key_end - 1;
  return read_unsigned<std::uint32_t>(value, "u32");
}

Read<PartTags> read_parts_done(const Node& node) {
  if (node.kind != Node::Kind::object) return invalid_type(node, "a map");
  PartTags parts;
  for (const Member& member : node.members) {
    auto part = read_part_number(member);
    if (!part) return std::unexpected(part.error());
    auto tag = read_text(member.value);
    if (!tag) return std::unexpected(tag.error());
    parts[*part] = std::move(*tag);  // a repeated part number: the later entry wins
  }
  return parts;
}

const std::array<Field<BackupRetention>, 2> kRetentionFields = {{
    {"installationId", Absent::refused,
     [](const Node& n, BackupRetention& r) { return assign(read_text(n), r.installation_id); }},
    {"group", Absent::refused,
     [](const Node& n, BackupRetention& r) { return assign(read_text(n), r.group); }},
}};

using F = FileUploadState;
// The order here is the order of values in the array form, so moving an entry changes how such
// records read. A field added later belongs at the end as Absent::defaulted; anywhere else it
// would shift the values of existing arrays, and as a refused one it would make records without it
// unreadable.
const std::array<Field<F>, 16> kFileFields = {{
    {"relative_path", Absent::refused,
     [](const Node& n, F& f) { return assign(read_text(n), f.relative_path); }},
    {"absolute_path", Absent::refused,
     [](const Node& n, F& f) -> Read<void> {
       // Differs from the other texts only in the expectation named by a type fault, "path
       // string".
       auto text = read_text(n, "path string");
       if (!text) return std::unexpected(text.error());
       f.absolute_path = std::filesystem::path(std::move(*text));
       return {};
     }},
    {"original_size", Absent::refused,
     [](const Node& n, F& f) {
       return assign(read_unsigned<std::uint64_t>(n, "u64"), f.original_size);
     }},
    {"encrypted_size", Absent::refused,
     [](const Node& n, F& f) {
       return assign(read_unsigned<std::uint64_t>(n, "u64"), f.encrypted_size);
     }},
    {"oss_key", Absent::refused,
     [](const Node& n, F& f) { return assign(read_text(n), f.oss_key); }},
    {"checksum", Absent::refused,
     [](const Node& n, F& f) { return assign(read_text(n), f.checksum); }},
    {"status", Absent::refused,
     [](const Node& n, F& f) { return assign(read_status(n), f.status); }},
    {"upload_id", Absent::none,
     [](const Node& n, F& f) { return assign(read_optional_text(n), f.upload_id); }},
    {"parts_total", Absent::refused,
     [](const Node& n, F& f) {
       return assign(read_unsigned<std::uint32_t>(n, "u32"), f.parts_total);
     }},
    {"parts_done", Absent::refused,
     [](const Node& n, F& f) { return assign(read_parts_done(n), f.parts_done); }},
    {"stream_chunk_size", Absent::defaulted,
     [](const Node& n, F& f) {
       return assign(read_unsigned<std::uint32_t>(n, "u32"), f.stream_chunk_size);
     }},
    {"nonce_prefix", Absent::defaulted,
     [](const Node& n, F& f) { return assign(read_nonce_prefix(n), f.nonce_prefix); }},
    {"stream_key_version", Absent::defaulted,
     [](const Node& n, F& f) {
       return assign(read_unsigned<std::uint8_t>(n, "u8"), f.stream_key_version);
     }},
    {"source_sha256", Absent::defaulted,
     [](const Node& n, F& f) { return assign(read_text(n), f.source_sha256); }},
    {"retry_failed_upload", Absent::defaulted,
     [](const Node& n, F& f) { return assign(read_boolean(n), f.retry_failed_upload); }},
    {"unsupported_name", Absent::defaulted,
     [](const Node& n, F& f) { return assign(read_boolean(n), f.unsupported_name); }},
}};

const std::array<Field<OpenUpload>, 2> kOpenUploadFields = {{
    {"oss_key", Absent::refused,
     [](const Node& n, OpenUpload& u) { return assign(read_text(n), u.oss_key); }},
    {"upload_id", Absent::refused,
     [](const Node& n, OpenUpload& u) { return assign(read_text(n), u.upload_id); }},
}};

Read<std::vector<OpenUpload>> read_open_uploads(const Node& node) {
  if (node.kind != Node::Kind::array) return invalid_type(node, "a sequence");
  std::vector<OpenUpload> uploads;
  for (const Node& element : node.elements) {
    // One faulty element fails the whole list, so no upload is dropped from it unnoticed.
    auto upload = read_record(element, kOpenUploadFields, "OpenUpload");
    if (!upload) return std::unexpected(upload.error());
    uploads.push_back(std::move(*upload));
  }
  return uploads;
}

Read<std::vector<FileUploadState>> read_files(const Node& node) {
  if (node.kind != Node::Kind::array) return invalid_type(node, "a sequence");
  std::vector<FileUploadState> files;
  files.reserve(node.elements.size());
  for (const Node& element : node.elements) {
    auto file = read_record(element, kFileFields, "FileUploadState");
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

Read<std::optional<BackupRetention>> read_optional_retention(const Node& node) {
  // Null means a backup without a retention tag. Anything else must be a complete tag: one with a
  // missing or wrong field is a fault, not an absent tag.
  if (is_null(node)) return std::optional<BackupRetention>{};
  auto retention = read_record(node, kRetentionFields, "BackupRetention");
  if (!retention) return std::unexpected(retention.error());
  return std::optional<BackupRetention>(std::move(*retention));
}

using S = BackupState;
// The order again gives the positions of the array form. backup_name may be missing as a key, but
// an array cannot leave it out, since required values follow it.
const std::array<Field<S>, 8> kStateFields = {{
    {"task_id", Absent::refused,
     [](const Node& n, S& s) { return assign(read_text(n), s.task_id); }},
    {"backup_name", Absent::defaulted,
     [](const Node& n, S& s) { return assign(read_text(n), s.backup_name); }},
    {"retention", Absent::none,
     [](const Node& n, S& s) { return assign(read_optional_retention(n), s.retention); }},
    {"files", Absent::refused, [](const Node& n, S& s) { return assign(read_files(n), s.files); }},
    {"total_bytes", Absent::refused,
     [](const Node& n, S& s) {
       return assign(read_unsigned<std::uint64_t>(n, "u64"), s.total_bytes);
     }},
    {"uploaded_bytes", Absent::refused,
     [](const Node& n, S& s) {
       return assign(read_unsigned<std::uint64_t>(n, "u64"), s.uploaded_bytes);
     }},
    {"key_check", Absent::defaulted,
     [](const Node& n, S& s) { return assign(read_text(n), s.key_check); }},
    {"abandoned_uploads", Absent::defaulted,
     [](const Node& n, S& s) { return assign(read_open_uploads(n), s.abandoned_uploads); }},
}};

// "<reason> at line L column C", the column counting the bytes of the line up to the offset.
std::string with_position(std::string_view text, const ReadError& error) {
  const std::size_t offset = std::min(error.offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  // The counted range includes the break just before the line, so the 1 stands for the first line.
  const auto line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
  return fmt::format("{} at line {} column {}", error.message, line, offset - line_start);
}

Read<Node> read_tree(std::string_view text) {
  // nlohmann skips a byte order mark silently, so it has to be refused before the parse. This also
  // keeps the builder's cursor, which does not know the mark, in step with the parser.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value", 1);
  TreeBuilder builder(text);
  // The parse is strict by default: text after the outermost value is an error, not ignored.
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.error());
  return std::move(builder.root());
}

Read<BackupState> read_state_tree(std::string_view text) {
  auto tree = read_tree(text);
  if (!tree) return std::unexpected(tree.error());
  return read_record(*tree, kStateFields, "BackupState");
}

// ---- Journal lines.

const Member* find_member(const Node& node, std::string_view key) {
  // Gives the first member of that name. The pointer belongs to the node and is valid as long as
  // the node is unchanged.
  const auto it = std::ranges::find(node.members, key, &Member::key);
  return it == node.members.end() ? nullptr : &*it;
}

Read<std::size_t> read_index(const Node& node) {
  auto index = read_unsigned<std::uint64_t>(node, "u64");
  if (!index) return std::unexpected(index.error());
  // A change alone does not tell how many files the record has, so the index is read as a plain
  // number and not compared with a file count.
  return static_cast<std::size_t>(*index);
}

const std::array<Field<FileRecordChange>, 2> kFileChangeFields = {{
    {"file", Absent::refused,
     [](const Node& n, FileRecordChange& c) { return assign(read_index(n), c.index); }},
    {"record", Absent::refused,
     [](const Node& n, FileRecordChange& c) {
       // The whole file entry is read with the same table as in a full record, so a new file field
       // is understood in both places once it is added there.
       return assign(read_record(n, kFileFields, "FileUploadState"), c.record);
     }},
}};

const std::array<Field<PartChange>, 3> kPartChangeFields = {{
    {"file", Absent::refused,
     [](const Node& n, PartChange& c) { return assign(read_index(n), c.index); }},
    {"part", Absent::refused,
     [](const Node& n, PartChange& c) {
       return assign(read_unsigned<std::uint32_t>(n, "u32"), c.part_number);
     }},
    {"etag", Absent::refused,
     [](const Node& n, PartChange& c) { return assign(read_text(n), c.etag); }},
}};

// Both keys are required: an empty list of abandoned uploads must be written as [], since a
// missing one is a fault and does not mean "unchanged".
const std::array<Field<TotalsChange>, 2> kTotalsChangeFields = {{
    {"uploaded_bytes", Absent::refused,
     [](const Node& n, TotalsChange& c) {
       return assign(read_unsigned<std::uint64_t>(n, "u64"), c.uploaded_bytes);
     }},
    {"abandoned_uploads", Absent::refused,
     [](const Node& n, TotalsChange& c) {
       return assign(read_open_uploads(n), c.abandoned_uploads);
     }},
}};

template <typename T, std::size_t N>
Read<StateChange> read_change_as(const Node& node, const std::array<Field<T>, N>& fields) {
  // Calls the object reader directly, since a change is told by its key names and has no array
  // form. The "change" key is in none of the tables and is passed over there as unknown.
  auto change = read_record_object(node, fields);
  if (!change) return std::unexpected(change.error());
  return StateChange(std::move(*change));
}

Read<StateChange> read_change(const Node& node) {
  if (node.kind != Node::Kind::object) return invalid_type(node, "a change");
  // The kind is looked up in the finished tree, so "change" need not be the first key. Example:
  // {"file":0,"part":7,"etag":"x","change":"part"} gives a PartChange with index 0, part number 7
  // and tag "x".
  const Member* kind = find_member(node, "change");
  if (kind == nullptr) return fail("missing field `change`", node.end);
  auto name = read_text(kind->value);
  if (!name) return std::unexpected(name.error());
  if (*name == "file") return read_change_as(node, kFileChangeFields);
  if (*name == "part") return read_change_as(node, kPartChangeFields);
  if (*name == "totals") return read_change_as(node, kTotalsChangeFields);
  return fail(fmt::format("unknown change `{}`", *name), kind->value.begin);
}

}  // namespace

std::expected<BackupState, std::string> parse_state(std::string_view text) {
  // Checked before the parse, so broken encoding gets this one message without a position,
  // wherever it occurs. The parser would otherwise report it as a syntax error.
  if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  auto state = read_state_tree(text);
  if (!state) return std::unexpected(with_position(text, state.error()));
  // The state owns its strings, so the text may go once this returns.
  return std::move(*state);
}

std::expected<StateChange, std::string> parse_state_change(std::string_view line) {
  if (!is_valid_utf8(line)) return std::unexpected("stream did not contain valid UTF-8");
  // The line is parsed as a complete JSON document, so a line cut short fails here with a syntax
  // error and never yields a partial change. Positions in the message count from the start of this
  // line, not of the journal.
  auto tree = read_tree(line);
  if (!tree) return std::unexpected(with_position(line, tree.error()));
  auto change = read_change(*tree);
  if (!change) return std::unexpected(with_position(line, change.error()));
  return std::move(*change);
}

}  // namespace veltrin
