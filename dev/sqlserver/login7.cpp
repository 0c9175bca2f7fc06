/*
 * Decodes a client's LOGIN7 record into a Login7 and gives TDS versions a readable name.
 * parse_login7 walks the fixed part in order with one ByteReader, collecting pairs of offset and
 * length, and then fetches the texts, the password and the security token from where those pairs
 * point. Each range it fetches is checked against the payload, and the first one outside ends the
 * parse with an error that names the field.
 */
#include "sqlserver/login7.h"

#include <cstdio>

#include "sqlserver/utf16.h"
#include "sqlserver/wire_bytes.h"

namespace veltrin::dev::tds {
namespace {

constexpr std::size_t kFixedSize = 94;
constexpr std::uint8_t kIntegratedSecurity = 0x80;

// An offset and a length in UTF-16 units, from the start of the record.
struct Field {
  std::uint16_t offset;
  std::uint16_t units;
};

Field read_field(ByteReader& reader) {
  const std::uint16_t offset = reader.u16le();
  const std::uint16_t units = reader.u16le();
  return {offset, units};
}

std::expected<std::span<const std::uint8_t>, std::string> field_bytes(
    std::span<const std::uint8_t> payload, std::size_t offset, std::size_t length,
    std::string_view name) {
  // A range that ends exactly at the payload's end passes, and so does an empty one placed there.
  if (offset + length > payload.size()) {
    return std::unexpected("LOGIN7 " + std::string(name) + " lies outside the record");
  }
  return payload.subspan(offset, length);
}

std::expected<std::string, std::string> text_field(std::span<const std::uint8_t> payload,
                                                   Field field, std::string_view name) {
  // Units become bytes here: 5 units at offset 94 cover bytes 94 to 103.
  auto bytes = field_bytes(payload, field.offset, field.units * std::size_t{2}, name);
  if (!bytes) return std::unexpected(bytes.error());
  return utf8_from_utf16le(*bytes);
}

// Each byte of the password had its nibbles swapped and was then XORed with 0xA5.
std::string decode_password(std::span<const std::uint8_t> scrambled) {
  Bytes plain(scrambled.begin(), scrambled.end());
  for (std::uint8_t& byte : plain) {
    // The XOR comes off first because it was applied last: 0xB3 ^ 0xA5 is 0x16, and swapping its
    // nibbles gives 0x61, the letter a.
    const std::uint8_t unmasked = byte ^ 0xA5;
    byte = static_cast<std::uint8_t>((unmasked << 4) | (unmasked >> 4));
  }
  return utf8_from_utf16le(plain);
}

}  // namespace

std::expected<Login7, std::string> parse_login7(std::span<const std::uint8_t> payload) {
  // The reads below take exactly these 94 bytes in sequence, so this one check covers them all.
  // Adding, dropping or reordering a read or skip shifts the fields after it.
  if (payload.size() < kFixedSize) return std::unexpected("LOGIN7 is shorter than its fixed part");
  ByteReader reader(payload);
  Login7 login;
  reader.skip(4);  // the length, which the packets already gave
  login.tds_version = reader.u32le();
  login.packet_size = reader.u32le();
  reader.skip(4);  // ClientProgVer
  login.client_pid = reader.u32le();
  reader.skip(4);  // ConnectionID
  login.option_flags1 = reader.u8();
  login.option_flags2 = reader.u8();
  login.type_flags = reader.u8();
  login.option_flags3 = reader.u8();
  reader.skip(8);  // ClientTimeZone, ClientLCID
  const Field host = read_field(reader);
  const Field user = read_field(reader);
  const Field password = read_field(reader);
  const Field app = read_field(reader);
  const Field server = read_field(reader);
  reader.skip(4);  // extension
  const Field interface = read_field(reader);
  const Field language = read_field(reader);
  const Field database = read_field(reader);
  reader.skip(6);                         // ClientID
  const Field sspi = read_field(reader);  // a length in bytes, not units
  reader.skip(8);                         // AtchDBFile, ChangePassword
  const std::uint32_t sspi_long = reader.u32le();
  login.integrated = (login.option_flags2 & kIntegratedSecurity) != 0;
  // 0xFFFF in the short length means that the 32-bit field holds the real one: 300 is taken as 300
  // bytes, while 0xFFFF with a long length of 70000 gives 70000.
  const std::size_t sspi_length = sspi.units == 0xFFFF ? sspi_long : sspi.units;

  // The password is not in this table because it has to be unscrambled before it is converted to
  // UTF-8.
  const std::pair<std::string*, std::pair<Field, std::string_view>> texts[] = {
      {&login.host_name, {host, "HostName"}},
      {&login.user_name, {user, "UserName"}},
      {&login.app_name, {app, "AppName"}},
      {&login.server_name, {server, "ServerName"}},
      {&login.client_interface, {interface, "CltIntName"}},
      {&login.language, {language, "Language"}},
      {&login.database, {database, "Database"}},
  };
  for (const auto& [target, field] : texts) {
    auto text = text_field(payload, field.first, field.second);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto scrambled =
      field_bytes(payload, password.offset, password.units * std::size_t{2}, "Password");
  if (!scrambled) return std::unexpected(scrambled.error());
  login.password = decode_password(*scrambled);
  // The token is copied whether or not the integrated flag is set; a length of 0 leaves it empty.
  auto blob = field_bytes(payload, sspi.offset, sspi_length, "SSPI");
  if (!blob) return std::unexpected(blob.error());
  login.sspi.assign(blob->begin(), blob->end());
  return login;
}

std::string tds_version_name(std::uint32_t version) {
  switch (version) {
    case 0x70000000:
      return "7.0";
    case 0x71000000:
      return "7.1";
    case 0x71000001:
      return "7.1 Rev 1";
    case 0x72090002:
      return "7.2";
    case 0x730A0003:
      return "7.3A";
    case 0x730B0003:
      return "7.3B";
    case kTds74:
      return "7.4";
    default: {
      char text[16];
      // "0x", eight digits and the NUL take 11 of the 16 bytes.
      std::snprintf(text, sizeof text, "0x%08x", version);
      return text;
    }
  }
}

}  // namespace veltrin::dev::tds
