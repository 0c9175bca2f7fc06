#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sqlserver/wire_bytes.h"

namespace veltrin::dev::tds {

// DONE, DONEPROC and DONEINPROC status bits.
inline constexpr std::uint16_t kDoneFinal = 0x00;
inline constexpr std::uint16_t kDoneMore = 0x01;
inline constexpr std::uint16_t kDoneError = 0x02;
inline constexpr std::uint16_t kDoneCount = 0x10;
inline constexpr std::uint16_t kDoneAttention = 0x20;
// The current-command code SQL Server reports for a SELECT.
inline constexpr std::uint16_t kSelectCommand = 0xC1;

// ENVCHANGE types.
inline constexpr std::uint8_t kEnvDatabase = 1;
inline constexpr std::uint8_t kEnvLanguage = 2;
inline constexpr std::uint8_t kEnvPacketSize = 4;
inline constexpr std::uint8_t kEnvCollation = 7;

// An INFO or an ERROR token, as SQL Server words it.
struct ServerMessage {
  bool error = false;
  std::int32_t number = 0;
  std::uint8_t state = 1;
  std::uint8_t severity = 0;  // "class": 0 for information, 11 and up for errors
  std::string text;
  std::uint32_t line = 1;
};

enum class SqlType { nvarchar, bigint, int32 };

struct Column {
  SqlType type;
  std::uint16_t chars = 0;  // NVARCHAR(n): longer texts are cut, as CAST cuts them
  std::string name;
};

using Value = std::variant<std::monostate, std::string, std::int64_t>;  // monostate: NULL

// Builds a server's token stream.
class TokenStream {
 public:
  explicit TokenStream(std::string server_name) : server_name_(std::move(server_name)) {}

  void env_change(std::uint8_t type, std::string_view new_value, std::string_view old_value);
  void collation_change();
  void login_ack(std::uint32_t tds_version);
  // A security token for the client of an integrated login (at most 65535 bytes).
  void sspi(std::span<const std::uint8_t> token);
  void message(const ServerMessage& message);
  void col_metadata(std::span<const Column> columns);
  void row(std::span<const Column> columns, std::span<const Value> values);
  void done(std::uint16_t status, std::uint16_t command = 0, std::uint64_t rows = 0);
  void done_in_proc(std::uint16_t status, std::uint16_t command = 0, std::uint64_t rows = 0);
  void done_proc(std::uint16_t status, std::uint16_t command = 0, std::uint64_t rows = 0);
  void return_status(std::int32_t value);

  Bytes take() { return out_.take(); }

 private:
  void done_token(std::uint8_t token, std::uint16_t status, std::uint16_t command,
                  std::uint64_t rows);
  std::string server_name_;
  ByteWriter out_;
};

}  // namespace veltrin::dev::tds
