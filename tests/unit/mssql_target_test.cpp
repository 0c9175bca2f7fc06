/*
 * Checks how a configured SQL Server host becomes a connection target, and when a connection may
 * be tried again without encryption. The host text is split into address, instance and port. For a
 * retry two questions must both be answered with yes: whether the error is a broken TLS handshake,
 * and whether the host is this computer. The tests work on strings, error values and one
 * environment variable, so no server is needed.
 */
#include "db/mssql_target.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace veltrin {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

DbSource source_at(std::string host, std::uint16_t port = 1433) {
  DbSource source;
  source.host = std::move(host);
  source.port = port;
  source.auth = SqlLogin("sa", "pw");
  return source;
}

TEST(MssqlTarget, SplitsTheInstanceAtTheFirstBackslashAndDropsItsStoredPort) {
  struct Case {
    std::string host;
    std::string address_host;
    std::optional<std::string> instance;
    std::optional<std::uint16_t> port;
  };
  // The sources here all carry port 1433, yet a backslash drops it, even when the instance after
  // it is empty: a named instance has its port looked up. A lone dot stands for localhost, with or
  // without brackets, while blanks around a host are kept as they are.
  const Case cases[] = {
      {"localhost\\SQLEXPRESS", "localhost", "SQLEXPRESS", std::nullopt},
      {".\\SQLEXPRESS", "localhost", "SQLEXPRESS", std::nullopt},
      {".", "localhost", std::nullopt, 1433},
      {"server\\", "server", "", std::nullopt},
      {"a\\b\\c", "a", "b\\c", std::nullopt},
      {" db.example ", " db.example ", std::nullopt, 1433},
      // Brackets are for an address beside a port; the resolver takes none.
      {"[::1]", "::1", std::nullopt, 1433},
      {"[::1]\\SQLEXPRESS", "::1", "SQLEXPRESS", std::nullopt},
      {"[.]", "localhost", std::nullopt, 1433},
  };
  for (const Case& c : cases) {
    const MssqlTarget target = mssql_target(source_at(c.host), false);
    EXPECT_EQ(mssql_address_host(target), c.address_host) << c.host;
    EXPECT_EQ(target.instance, c.instance) << c.host;
    EXPECT_EQ(target.port, c.port) << c.host;
    EXPECT_TRUE(target.encrypt);
  }
  EXPECT_FALSE(mssql_target(source_at("."), true).encrypt);
}

TEST(MssqlTarget, TellsTlsHandshakeFailuresOnlyOfConnections) {
  // Matching goes by words in the message and ignores letter case. The kind of error counts as
  // well, so the same words in a query error don't qualify.
  EXPECT_TRUE(is_tls_handshake_error(MssqlError::connect("TLS Handshake failed")));
  EXPECT_TRUE(is_tls_handshake_error(MssqlError::connect("read: Unexpected EOF from the server")));
  EXPECT_TRUE(is_tls_handshake_error(MssqlError::connect("unsupported protocol version")));
  EXPECT_TRUE(is_tls_handshake_error(MssqlError::connect("handshake eof")));
  EXPECT_FALSE(is_tls_handshake_error(MssqlError::connect("Login failed for user 'sa'.")));
  EXPECT_FALSE(is_tls_handshake_error(MssqlError::query("tls handshake")));
}

TEST(MssqlTarget, KnowsWhichHostsAreThisComputer) {
  const ScopedEnv name("COMPUTERNAME", "Desk-01");
  // Blanks, brackets around an address, letter case and an instance name don't matter here.
  for (const char* host : {"[::1]", " LocalHost ", "(LOCAL)\\INST", "127.0.0.1\\X", ".", "desk-01",
                           " DESK-01 \\SQL"}) {
    EXPECT_TRUE(is_local_server(host)) << host;
  }
  for (const char* host : {"127.0.0.2", "[desk-01]", "", "db.example", "localhost.example"}) {
    EXPECT_FALSE(is_local_server(host)) << host;
  }
  // A blank computer name is trimmed to nothing and then equals an empty host, which was refused a
  // moment ago under a real name.
  const ScopedEnv blank("COMPUTERNAME", " ");
  EXPECT_TRUE(is_local_server(""));
}

TEST(MssqlTarget, RetriesInClearOnlyForABrokenHandshakeWithThisComputer) {
  const MssqlError broken = MssqlError::connect("Unexpected EOF from the server");
  // This name would make is_local_server() accept 192.0.2.7. The retry must not rely on the name,
  // because the login would then cross the network in clear.
  const ScopedEnv name("COMPUTERNAME", "192.0.2.7");
  EXPECT_TRUE(may_retry_without_encryption(broken, "127.0.0.1"));
  EXPECT_TRUE(may_retry_without_encryption(broken, "localhost\\SQLEXPRESS"));
  EXPECT_TRUE(may_retry_without_encryption(broken, "."));
  EXPECT_FALSE(may_retry_without_encryption(broken, "127.0.0.2"));
  // Named like this computer, yet an address elsewhere.
  EXPECT_FALSE(may_retry_without_encryption(broken, "192.0.2.7"));
  EXPECT_FALSE(may_retry_without_encryption(MssqlError::connect("Login failed"), "127.0.0.1"));
}

}  // namespace
}  // namespace veltrin
