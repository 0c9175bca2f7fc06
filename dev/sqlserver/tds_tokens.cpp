/*
 * Encodes a server's answer as TDS tokens, appended to one buffer in the order of the calls until
 * take() hands the bytes over. That order is not checked: the caller has to send col_metadata
 * before row, with the same columns, and close with a DONE. Bodies whose length is not known
 * beforehand are built in a writer of their own, so that their 16-bit size can go in front.
 */
#include "sqlserver/tds_tokens.h"

#include "sqlserver/utf16.h"

namespace veltrin::dev::tds {
namespace {

enum Token : std::uint8_t {
  kReturnStatus = 0x79,
  kColMetadata = 0x81,
  kError = 0xAA,
  kInfo = 0xAB,
  kLoginAck = 0xAD,
  kRow = 0xD1,
  kEnvChange = 0xE3,
  kSspi = 0xED,
  kDone = 0xFD,
  kDoneProc = 0xFE,
  kDoneInProc = 0xFF,
};

// kIntN is the nullable integer, shared by int32 and bigint; a size byte of 4 or 8 tells them
// apart.
enum TypeCode : std::uint8_t { kIntN = 0x26, kNVarChar = 0xE7 };

constexpr std::uint8_t kSqlTsql = 1;
constexpr std::uint16_t kNullable = 0x0001;
// SQL_Latin1_General_CP1_CI_AS, the default of SQL Server's setup.
constexpr std::uint8_t kCollation[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
constexpr std::string_view kProgramName = "Microsoft SQL Server";
constexpr std::uint8_t kProgramVersion[4] = {16, 0, 0x03, 0xE8};

// The limit counts UTF-16 code units of two bytes, not characters: with 3 units, "abcd" encodes to
// 8 bytes and is cut to 6.
std::string cut_to_units(std::string_view utf8, std::size_t units) {
  std::string encoded = utf16le_from_utf8(utf8);
  if (encoded.size() > units * 2) encoded.resize(units * 2);
  return encoded;
}

// NVARCHAR's length is given in bytes, so 128 characters are written as 256; chars must stay at or
// below 32767 to fit the 16-bit field.
void write_type_info(ByteWriter& out, const Column& column) {
  switch (column.type) {
    case SqlType::nvarchar:
      out.u8(kNVarChar);
      out.u16le(static_cast<std::uint16_t>(column.chars * 2));
      out.raw(std::span<const std::uint8_t>(kCollation));
      return;
    case SqlType::bigint:
      out.u8(kIntN);
      out.u8(8);
      return;
    case SqlType::int32:
      out.u8(kIntN);
      out.u8(4);
      return;
  }
}

// NULL is a length of 0xFFFF for NVARCHAR, which keeps it apart from an empty text of length 0,
// and a size byte of 0 for integers. A value of the wrong kind for its column is written as an
// empty text or as 0.
void write_value(ByteWriter& out, const Column& column, const Value& value) {
  const bool null = std::holds_alternative<std::monostate>(value);
  if (column.type == SqlType::nvarchar) {
    if (null) {
      out.u16le(0xFFFF);
      return;
    }
    const auto* text = std::get_if<std::string>(&value);
    const std::string encoded = cut_to_units(text ? *text : "", column.chars);
    out.u16le(static_cast<std::uint16_t>(encoded.size()));
    out.raw(encoded);
    return;
  }
  const std::uint8_t size = column.type == SqlType::bigint ? 8 : 4;
  if (null) {
    out.u8(0);
    return;
  }
  const auto* number = std::get_if<std::int64_t>(&value);
  const auto bits = static_cast<std::uint64_t>(number ? *number : 0);
  out.u8(size);
  if (size == 8) {
    out.u64le(bits);
  } else {
    // Keeps the low 32 bits: -1 becomes 0xFFFFFFFF, still -1 to the client, while values beyond
    // int32 lose their upper half.
    out.u32le(static_cast<std::uint32_t>(bits));
  }
}

}  // namespace

void TokenStream::env_change(std::uint8_t type, std::string_view new_value,
                             std::string_view old_value) {
  ByteWriter body;
  body.u8(type);
  body.b_varchar(new_value);
  body.b_varchar(old_value);
  out_.u8(kEnvChange);
  out_.u16le(static_cast<std::uint16_t>(body.size()));
  out_.raw(body.bytes());
}

// Apart from env_change because a collation is five raw bytes, not text.
void TokenStream::collation_change() {
  out_.u8(kEnvChange);
  // Type, length byte, five collation bytes and the zero length of the old value: 8 in all.
  out_.u16le(1 + 1 + sizeof kCollation + 1);
  out_.u8(kEnvCollation);
  out_.u8(sizeof kCollation);
  out_.raw(std::span<const std::uint8_t>(kCollation));
  out_.u8(0);
}

void TokenStream::login_ack(std::uint32_t tds_version) {
  ByteWriter body;
  body.u8(kSqlTsql);
  // Big-endian, unlike the integers around it: 0x730B0003 goes out as 73 0B 00 03.
  body.u32be(tds_version);
  body.b_varchar(kProgramName);
  body.raw(std::span<const std::uint8_t>(kProgramVersion));
  out_.u8(kLoginAck);
  out_.u16le(static_cast<std::uint16_t>(body.size()));
  out_.raw(body.bytes());
}

void TokenStream::sspi(std::span<const std::uint8_t> token) {
  out_.u8(kSspi);
  out_.u16le(static_cast<std::uint16_t>(token.size()));
  out_.raw(token);
}

// The error flag alone picks ERROR or INFO; severity has no say in it. The empty text after the
// server name is the procedure name.
void TokenStream::message(const ServerMessage& message) {
  ByteWriter body;
  body.u32le(static_cast<std::uint32_t>(message.number));
  body.u8(message.state);
  body.u8(message.severity);
  body.us_varchar(message.text);
  body.b_varchar(server_name_);
  body.b_varchar("");
  body.u32le(message.line);
  out_.u8(message.error ? kError : kInfo);
  out_.u16le(static_cast<std::uint16_t>(body.size()));
  out_.raw(body.bytes());
}

void TokenStream::col_metadata(std::span<const Column> columns) {
  out_.u8(kColMetadata);
  out_.u16le(static_cast<std::uint16_t>(columns.size()));
  for (const Column& column : columns) {
    out_.u32le(0);  // UserType
    out_.u16le(kNullable);
    write_type_info(out_, column);
    out_.b_varchar(column.name);
  }
}

// A row carries no column count, so its columns must match the metadata sent before. Missing
// values become NULL and surplus ones are ignored.
void TokenStream::row(std::span<const Column> columns, std::span<const Value> values) {
  out_.u8(kRow);
  for (std::size_t i = 0; i < columns.size(); ++i)
    write_value(out_, columns[i], i < values.size() ? values[i] : Value{});
}

// The three DONE tokens share this layout and differ in the first byte only. The 64-bit row count
// is the form used from TDS 7.2 on.
void TokenStream::done_token(std::uint8_t token, std::uint16_t status, std::uint16_t command,
                             std::uint64_t rows) {
  out_.u8(token);
  out_.u16le(status);
  out_.u16le(command);
  out_.u64le(rows);
}

void TokenStream::done(std::uint16_t status, std::uint16_t command, std::uint64_t rows) {
  done_token(kDone, status, command, rows);
}

void TokenStream::done_in_proc(std::uint16_t status, std::uint16_t command, std::uint64_t rows) {
  done_token(kDoneInProc, status, command, rows);
}

void TokenStream::done_proc(std::uint16_t status, std::uint16_t command, std::uint64_t rows) {
  done_token(kDoneProc, status, command, rows);
}

void TokenStream::return_status(std::int32_t value) {
  out_.u8(kReturnStatus);
  out_.u32le(static_cast<std::uint32_t>(value));
}

}  // namespace veltrin::dev::tds
