#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "sqlserver/wire_bytes.h"

namespace veltrin::dev::tds {

struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// The server side of TLS as SQL Server offers it to TDS 7.x clients: at most TLS 1.2, and no
// session tickets, whose post-handshake records would reach a client that already stopped
// unwrapping the handshake from PRELOGIN packets.
class TlsContext {
 public:
  static std::expected<TlsContext, std::string> load(const std::filesystem::path& cert_file,
                                                     const std::filesystem::path& key_file);
  SSL_CTX* get() const { return context_.get(); }

 private:
  explicit TlsContext(SSL_CTX* context) : context_(context) {}
  std::unique_ptr<SSL_CTX, SslCtxFree> context_;
};

// One TLS session driven through memory: the caller moves the client's bytes in and the
// session's bytes out, so that they can travel inside TDS packets during the handshake and
// straight over TCP after it.
class TlsSession {
 public:
  static std::expected<TlsSession, std::string> start(const TlsContext& context);

  void feed(std::span<const std::uint8_t> from_client);
  // What the session has for the client now.
  Bytes drain();
  // True once the handshake is complete; false while it waits for more from the client.
  std::expected<bool, std::string> handshake();
  // Whatever plaintext the fed records hold; empty while a record is incomplete.
  std::expected<Bytes, std::string> read_plain();
  std::expected<void, std::string> write_plain(std::span<const std::uint8_t> plain);
  // "TLSv1.2 ECDHE-ECDSA-AES256-GCM-SHA384", for the log.
  std::string description() const;

 private:
  TlsSession(SSL* ssl, BIO* from_client, BIO* to_client)
      : ssl_(ssl), from_client_(from_client), to_client_(to_client) {}
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* from_client_;  // owned by ssl_
  BIO* to_client_;    // owned by ssl_
};

}  // namespace veltrin::dev::tds
