/*
 * Turns the payload of an SQLBatch or RPC message into a ClientRequest. Both parsers first step
 * over ALL_HEADERS; a batch is then text to its end, while an RPC names a procedure whose
 * parameters are read only if it is sp_executesql. Reads go through one ByteReader that keeps its
 * position and whether it is still ok, so several reads may pass before a single check covers
 * them.
 */
#include "sqlserver/client_request.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "sqlserver/utf16.h"
#include "sqlserver/wire_bytes.h"

namespace veltrin::dev::tds {
namespace {

constexpr std::uint16_t kProcIdFollows = 0xFFFF;
constexpr std::uint16_t kSpExecuteSql = 10;
constexpr std::uint16_t kPlpLength = 0xFFFF;
constexpr std::uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFF;

enum TypeCode : std::uint8_t { kNText = 0x63, kNVarChar = 0xE7, kNChar = 0xEF };

std::expected<void, std::string> skip_all_headers(ByteReader& reader) {
  const std::uint32_t total = reader.u32le();
  // The total includes its own four bytes, so 22 means 18 more to skip. Testing for less than 4
  // first keeps the unsigned subtraction from wrapping.
  if (!reader.ok() || total < 4 || total - 4 > reader.remaining()) {
    return std::unexpected("ALL_HEADERS length does not fit the message");
  }
  reader.skip(total - 4);
  return {};
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 0x7F can be as plain char.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// "sp_executesql", "sys.sp_executesql", "[sys].[sp_executesql]", in any case.
bool names_execute_sql(std::string_view name) {
  std::string bare;
  for (char c : lower(name))
    if (c != '[' && c != ']') bare += c;
  return bare == "sp_executesql" || bare == "sys.sp_executesql" ||
         bare == "master.sys.sp_executesql";
}

// A PLP value: its total length (or "unknown"), then chunks up to one of length 0.
Bytes read_plp(ByteReader& reader) {
  Bytes out;
  // The total is only compared with the null marker; the chunks decide how much is read. A null
  // value comes back empty, the same as a value with no bytes.
  if (reader.u64le() == kPlpNull) return out;
  while (reader.ok()) {
    const std::uint32_t chunk = reader.u32le();
    if (chunk == 0) break;
    auto piece = reader.take(chunk);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// One parameter of national text; nullopt for any other type.
std::expected<std::optional<std::string>, std::string> read_text_parameter(ByteReader& reader) {
  // The name's length counts UTF-16 units, so a name of 3 takes 6 bytes.
  reader.skip(reader.u8() * std::size_t{2});  // name
  reader.skip(1);                             // status flags
  const std::uint8_t type = reader.u8();
  if (type == kNVarChar || type == kNChar) {
    const std::uint16_t max_length = reader.u16le();
    reader.skip(5);  // collation
    // The declared maximum selects the layout: 0xFFFF means chunks, anything else a two-byte
    // length counted in bytes, not characters.
    if (max_length == kPlpLength) return utf8_from_utf16le(read_plp(reader));
    const std::uint16_t length = reader.u16le();
    // A null value becomes an empty string, because nullopt already means that the parameter is
    // not national text.
    if (length == 0xFFFF) return std::string();
    return utf8_from_utf16le(reader.take(length));
  }
  if (type == kNText) {
    reader.skip(4 + 5);  // max length, collation
    const std::uint32_t length = reader.u32le();
    if (length == 0xFFFFFFFF) return std::string();
    return utf8_from_utf16le(reader.take(length));
  }
  // Tells a parameter that ended too early from one of another type. The text branches above
  // return without this check, so their caller has to test the reader.
  if (!reader.ok()) return std::unexpected("truncated RPC parameter");
  return std::nullopt;
}

}  // namespace

std::expected<ClientRequest, std::string> parse_sql_batch(std::span<const std::uint8_t> payload) {
  ByteReader reader(payload);
  if (auto skipped = skip_all_headers(reader); !skipped) return std::unexpected(skipped.error());
  ClientRequest request;
  request.text = utf8_from_utf16le(reader.take(reader.remaining()));
  return request;
}

std::expected<ClientRequest, std::string> parse_rpc(std::span<const std::uint8_t> payload) {
  ByteReader reader(payload);
  if (auto skipped = skip_all_headers(reader); !skipped) return std::unexpected(skipped.error());
  ClientRequest request;
  request.rpc = true;
  const std::uint16_t name_length = reader.u16le();
  // This length marks a numeric procedure id in place of a name. Id 10 becomes "sp_executesql";
  // another, such as 12, is recorded as "#12".
  if (name_length == kProcIdFollows) {
    const std::uint16_t id = reader.u16le();
    request.procedure = id == kSpExecuteSql ? "sp_executesql" : "#" + std::to_string(id);
    request.executes_sql = id == kSpExecuteSql;
  } else {
    request.procedure = reader.utf16(name_length);
    request.executes_sql = names_execute_sql(request.procedure);
  }
  reader.skip(2);  // option flags
  if (!reader.ok()) return std::unexpected("truncated RPC request");
  // Other procedures are reported by name alone, with their parameters left unread.
  if (!request.executes_sql) return request;
  auto statement = read_text_parameter(reader);
  if (!statement) return std::unexpected(statement.error());
  if (!*statement) return std::unexpected("sp_executesql's statement is not national text");
  request.text = std::move(**statement);
  // The declaration is optional, and one that is not national text leaves parameters unset without
  // failing the request. The parameter values after it are not read.
  if (reader.remaining() > 0) {
    auto declaration = read_text_parameter(reader);
    if (declaration && *declaration) request.parameters = std::move(**declaration);
  }
  // Also catches a statement cut short, which read_text_parameter returns without an error.
  if (!reader.ok()) return std::unexpected("truncated sp_executesql parameters");
  return request;
}

}  // namespace veltrin::dev::tds
