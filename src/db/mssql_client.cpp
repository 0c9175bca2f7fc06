#include "db/mssql_client.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "db/sql_browser.h"
#include "db/tds_driver.h"
#include "platform/kerberos_ticket.h"
#include "util/logging.h"
#include "util/secret_bytes.h"
#include "util/utf16.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::db::mssql"};

// Resolution, TCP and login together; a server that accepts the connection and never answers
// would otherwise hold a start or a connection test for ever.
constexpr SQLULEN kLoginTimeoutSeconds = 20;

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC's wide characters are UTF-16");

// A connection string holds the password: wiped once the driver has it.
struct WipedText {
  std::string text;
  std::u16string wide;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() {
    secure_wipe(text.data(), text.size());
    secure_wipe(wide.data(), wide.size() * sizeof(char16_t));
  }
};

SQLWCHAR* wide_chars(std::u16string& text) {
  return reinterpret_cast<SQLWCHAR*>(text.data());
}

// A value in braces, which the driver takes literally up to the first "};" ("}}" is not undone):
// ";", "=", "{" and "}" inside cannot end it or add an attribute. Only "};" itself, and a NUL,
// which ends the whole text, cannot be passed; the user is told which field holds it.
std::expected<void, std::string> append_attribute(std::string& out, std::string_view name,
                                                  std::string_view value, std::string_view label) {
  if (value.contains("};")) {
    return std::unexpected(
        fmt::format("{}不能含有字符序列 \"}};\"，SQL Server 驱动无法传递它", label));
  }
  if (value.contains('\0')) {
    return std::unexpected(fmt::format("{}不能含有空字符 (U+0000)", label));
  }
  out.append(name);
  out.append("={");
  out.append(value);
  out.append("};");
  return {};
}

class OdbcHandle {
 public:
  OdbcHandle() = default;
  OdbcHandle(const TdsDriver* driver, SQLSMALLINT type, SQLHANDLE handle)
      : driver_(driver), type_(type), handle_(handle) {}
  OdbcHandle(OdbcHandle&& other) noexcept
      : driver_(other.driver_),
        type_(other.type_),
        handle_(std::exchange(other.handle_, nullptr)) {}
  OdbcHandle& operator=(OdbcHandle&& other) noexcept {
    if (this != &other) {
      reset();
      driver_ = other.driver_;
      type_ = other.type_;
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OdbcHandle(const OdbcHandle&) = delete;
  OdbcHandle& operator=(const OdbcHandle&) = delete;
  ~OdbcHandle() { reset(); }

  const TdsDriver& driver() const { return *driver_; }
  SQLHANDLE get() const { return handle_; }
  SQLSMALLINT type() const { return type_; }

 private:
  void reset() {
    if (handle_ != SQL_NULL_HANDLE) (void)driver_->free_handle(type_, handle_);
    handle_ = SQL_NULL_HANDLE;
  }
  const TdsDriver* driver_ = nullptr;
  SQLSMALLINT type_ = SQL_HANDLE_ENV;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

bool succeeded(SQLRETURN rc) {
  return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// The driver's and the server's messages of the last call on the handle, in their order.
std::string diagnostics(const OdbcHandle& handle, std::string_view fallback) {
  std::string text;
  for (SQLSMALLINT record = 1;; ++record) {
    std::array<SQLWCHAR, 6> state{};
    SQLINTEGER native = 0;
    std::u16string message(2048, u'\0');
    SQLSMALLINT length = 0;
    const SQLRETURN rc = handle.driver().get_diag_rec(
        handle.type(), handle.get(), record, state.data(), &native, wide_chars(message),
        static_cast<SQLSMALLINT>(message.size()), &length);
    if (!succeeded(rc)) break;
    if (!text.empty()) text.append("; ");
    message.resize(std::min<std::size_t>(static_cast<std::size_t>(length), message.size() - 1));
    text.append(utf16_to_utf8(message));
  }
  return text.empty() ? std::string(fallback) : text;
}

std::expected<OdbcHandle, std::string> allocate(const TdsDriver& driver, SQLSMALLINT type,
                                                const OdbcHandle* parent) {
  SQLHANDLE handle = SQL_NULL_HANDLE;
  const SQLRETURN rc = driver.alloc_handle(type, parent ? parent->get() : SQL_NULL_HANDLE, &handle);
  if (!succeeded(rc)) {
    return std::unexpected(parent ? diagnostics(*parent, "ODBC handle allocation failed")
                                  : std::string("ODBC environment allocation failed"));
  }
  return OdbcHandle(&driver, type, handle);
}

// Every value in braces, the fixed ones too, so that one rule holds for all of them.
std::expected<void, std::string> connection_string(const MssqlTarget& target, std::uint16_t port,
                                                   WipedText& out) {
  const std::string host = mssql_address_host(target);
  const std::pair<std::string_view, std::string> fixed[] = {
      {"PORT", std::to_string(port)},
      {"TDS_Version", "7.4"},
      {"ClientCharset", "UTF-8"},
      // The server's certificate is not checked: servers on users' machines carry self-signed
      // ones.
      {"Encryption", target.encrypt ? "require" : "off"},
  };
  // Room for everything up front: a growing string would leave copies of the password behind.
  std::size_t room = 64 + host.size();
  for (const auto& [name, value] : fixed)
    room += name.size() + value.size() + 4;
  if (const auto* login = std::get_if<SqlLogin>(&target.auth)) {
    room += login->username.size() + login->password.size() + 16;
  }
  out.text.reserve(room);
  if (auto added = append_attribute(out.text, "SERVER", host, "主机名"); !added) return added;
  for (const auto& [name, value] : fixed) {
    if (auto added = append_attribute(out.text, name, value, name); !added) return added;
  }
  if (const auto* login = std::get_if<SqlLogin>(&target.auth)) {
    // The driver logs a user named "DOMAIN\user" in to the domain (NTLM), not as a SQL login;
    // SQL Server's own logins cannot hold a backslash.
    if (login->username.contains('\\')) {
      return std::unexpected(
          std::string("用户名不能含有 \"\\\"：驱动会把带它的名字当作域账户以 NTLM 登录；"
                      "域账户请选 Windows 身份验证"));
    }
    if (auto added = append_attribute(out.text, "UID", login->username, "用户名"); !added) {
      return added;
    }
    if (auto added = append_attribute(out.text, "PWD", login->password, "密码"); !added) {
      return added;
    }
  } else {
    // Kerberos through the driver's GSSAPI support, as the account that runs the program.
    (void)append_attribute(out.text, "Trusted_Connection", "Yes", "Trusted_Connection");
  }
  out.wide = utf8_to_utf16(out.text);
  return {};
}

std::expected<std::uint16_t, std::string> target_port(const MssqlTarget& target) {
  if (target.port) return *target.port;
  return lookup_instance_port(mssql_address_host(target), target.instance.value_or(""),
                              sql_browser_port());
}

}  // namespace

struct MssqlClient::Handles {
  OdbcHandle env;
  OdbcHandle dbc;
  ~Handles() {
    if (dbc.get() != SQL_NULL_HANDLE) (void)dbc.driver().disconnect(dbc.get());
  }
};

MssqlClient::MssqlClient(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
MssqlClient::MssqlClient(MssqlClient&&) noexcept = default;
MssqlClient& MssqlClient::operator=(MssqlClient&&) noexcept = default;
MssqlClient::~MssqlClient() = default;

std::expected<MssqlClient, MssqlError> MssqlClient::connect(const MssqlTarget& target) {
  if (std::holds_alternative<WindowsLogin>(target.auth)) {
    if (auto ticket = platform::kerberos_credentials_available(); !ticket) {
      return std::unexpected(MssqlError::connect(
          fmt::format("Windows 身份验证需要 Kerberos 票据: {}", ticket.error())));
    }
  }
  // Checked before anything goes out, the instance's port not known yet: a value that cannot be
  // passed is refused as typed.
  {
    WipedText probe;
    if (auto built = connection_string(target, 0, probe); !built) {
      return std::unexpected(MssqlError::connect(built.error()));
    }
  }
  auto port = target_port(target);
  if (!port) return std::unexpected(MssqlError::connect(port.error()));
  WipedText text;
  (void)connection_string(target, *port, text);
  auto driver = tds_driver();
  if (!driver) return std::unexpected(MssqlError::connect(driver.error()));
  auto env = allocate(**driver, SQL_HANDLE_ENV, nullptr);
  if (!env) return std::unexpected(MssqlError::connect(env.error()));
  (void)(*driver)->set_env_attr(env->get(), SQL_ATTR_ODBC_VERSION,
                                reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(SQL_OV_ODBC3)),
                                0);
  auto dbc = allocate(**driver, SQL_HANDLE_DBC, &*env);
  if (!dbc) return std::unexpected(MssqlError::connect(dbc.error()));
  (void)(*driver)->set_connect_attr(dbc->get(), SQL_ATTR_LOGIN_TIMEOUT,
                                    reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
  const SQLRETURN rc = (*driver)->driver_connect(dbc->get(), nullptr, wide_chars(text.wide),
                                                 static_cast<SQLSMALLINT>(text.wide.size()),
                                                 nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!succeeded(rc)) {
    return std::unexpected(MssqlError::connect(diagnostics(*dbc, "login failed")));
  }
  auto handles = std::make_unique<Handles>();
  handles->env = std::move(*env);
  handles->dbc = std::move(*dbc);
  return MssqlClient(std::move(handles));
}

namespace {

// A statement handle with the SQL run on it; its results are the caller's to read.
std::expected<OdbcHandle, MssqlError> run(const OdbcHandle& dbc, std::string_view sql) {
  auto stmt = allocate(dbc.driver(), SQL_HANDLE_STMT, &dbc);
  if (!stmt) return std::unexpected(MssqlError::query(stmt.error()));
  std::u16string text = utf8_to_utf16(sql);
  const SQLRETURN rc = stmt->driver().exec_direct(stmt->get(), wide_chars(text),
                                                  static_cast<SQLINTEGER>(text.size()));
  if (!succeeded(rc) && rc != SQL_NO_DATA) {
    return std::unexpected(MssqlError::query(diagnostics(*stmt, "statement failed")));
  }
  return std::move(*stmt);
}

// Reads every result that follows, so that an error the server reports late (a BACKUP that
// fails after its first messages) is not lost.
std::expected<void, MssqlError> drain(const OdbcHandle& stmt) {
  for (;;) {
    const SQLRETURN rc = stmt.driver().more_results(stmt.get());
    if (rc == SQL_NO_DATA) return {};
    if (!succeeded(rc)) {
      return std::unexpected(MssqlError::query(diagnostics(stmt, "reading the results failed")));
    }
  }
}

// Whether the statement gave a first row; the cursor then stands on it.
std::expected<bool, MssqlError> fetch_first(const OdbcHandle& stmt) {
  SQLSMALLINT columns = 0;
  if (!succeeded(stmt.driver().num_result_cols(stmt.get(), &columns)) || columns == 0) {
    return false;
  }
  const SQLRETURN rc = stmt.driver().fetch(stmt.get());
  if (rc == SQL_NO_DATA) return false;
  if (!succeeded(rc)) {
    return std::unexpected(MssqlError::query(diagnostics(stmt, "reading the row failed")));
  }
  return true;
}

std::expected<std::optional<std::string>, MssqlError> read_text(const OdbcHandle& stmt) {
  std::u16string value;
  std::u16string piece(4096, u'\0');
  const std::size_t piece_bytes = piece.size() * sizeof(char16_t);
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN rc = stmt.driver().get_data(stmt.get(), 1, SQL_C_WCHAR, wide_chars(piece),
                                                static_cast<SQLLEN>(piece_bytes), &indicator);
    if (rc == SQL_NO_DATA) break;
    if (!succeeded(rc)) {
      return std::unexpected(MssqlError::query(diagnostics(stmt, "reading the value failed")));
    }
    if (indicator == SQL_NULL_DATA) return std::nullopt;
    // Each piece ends with a terminator; a long value comes in several.
    const std::size_t whole = piece.size() - 1;
    const bool more =
        indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) / sizeof(char16_t) > whole;
    value.append(piece, 0, more ? whole : static_cast<std::size_t>(indicator) / sizeof(char16_t));
    if (!more) break;
  }
  return utf16_to_utf8(value);
}

std::expected<std::optional<std::int64_t>, MssqlError> read_i64(const OdbcHandle& stmt) {
  std::int64_t value = 0;
  SQLLEN indicator = 0;
  const SQLRETURN rc =
      stmt.driver().get_data(stmt.get(), 1, SQL_C_SBIGINT, &value, sizeof(value), &indicator);
  if (!succeeded(rc)) {
    return std::unexpected(MssqlError::query(diagnostics(stmt, "reading the value failed")));
  }
  if (indicator == SQL_NULL_DATA) return std::nullopt;
  return value;
}

template <typename Read>
auto query_first(const OdbcHandle& dbc, std::string_view sql, Read read)
    -> decltype(read(std::declval<const OdbcHandle&>())) {
  auto stmt = run(dbc, sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = fetch_first(*stmt);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return read(*stmt);
}

}  // namespace

std::expected<std::optional<std::string>, MssqlError> MssqlClient::query_text(
    std::string_view sql) {
  return query_first(handles_->dbc, sql, read_text);
}

std::expected<std::optional<std::int64_t>, MssqlError> MssqlClient::query_i64(
    std::string_view sql) {
  return query_first(handles_->dbc, sql, read_i64);
}

std::expected<void, MssqlError> MssqlClient::execute(std::string_view sql) {
  auto stmt = run(handles_->dbc, sql);
  if (!stmt) return std::unexpected(stmt.error());
  return drain(*stmt);
}

std::expected<MssqlClient, MssqlError> mssql_connect_tcp(const DbSource& source, bool compat) {
  return MssqlClient::connect(mssql_target(source, compat));
}

std::expected<MssqlClient, MssqlError> mssql_connect_with_fallback(const DbSource& source) {
  auto first = mssql_connect_tcp(source, false);
  if (first) return first;
  const MssqlError& e1 = first.error();
  if (!may_retry_without_encryption(e1, source.host)) return first;
  kLog.warn("encrypted SQL Server connection failed; retrying with local compatibility mode",
            {{"error", e1.display()}});
  auto second = mssql_connect_tcp(source, true);
  if (second) return second;
  return std::unexpected(MssqlError::connect(fmt::format("加密连接失败: {}; 兼容模式重试失败: {}",
                                                         e1.display(), second.error().display())));
}

std::expected<std::optional<std::string>, MssqlError> query_optional_text(MssqlClient& client,
                                                                          std::string_view sql) {
  return client.query_text(sql);
}

}  // namespace veltrin
