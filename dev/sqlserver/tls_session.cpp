/*
 * Runs the server's side of TLS through OpenSSL without touching a socket. The caller passes
 * received bytes to feed(), calls handshake(), read_plain() or write_plain(), and sends on what
 * drain() returns. Both directions go through memory BIOs, so a lack of input shows as false or as
 * an empty result instead of blocking. Output left undrained does not reach the client.
 */
#include "sqlserver/tls_session.h"

#include <openssl/err.h>

#include <algorithm>
#include <array>

namespace veltrin::dev::tds {
namespace {

// Empties the thread's OpenSSL error queue, oldest entry first, so that nothing left over distorts
// the report of a later failure.
std::string openssl_failure(std::string_view step) {
  std::string text(step);
  unsigned long code = ERR_get_error();
  if (code == 0) return text + ": unknown error";
  while (code != 0) {
    std::array<char, 256> description{};
    ERR_error_string_n(code, description.data(), description.size());
    text += ": ";
    text += description.data();
    code = ERR_get_error();
  }
  return text;
}

}  // namespace

std::expected<TlsContext, std::string> TlsContext::load(const std::filesystem::path& cert_file,
                                                        const std::filesystem::path& key_file) {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (!raw) return std::unexpected(openssl_failure("create TLS context"));
  TlsContext context(raw);
  // The chain stops at the first failure, so the queued errors belong to that step. The key is
  // loaded before the check that compares it with the certificate.
  const bool ok = SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_use_certificate_chain_file(raw, cert_file.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(raw, key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_check_private_key(raw) == 1;
  if (!ok) return std::unexpected(openssl_failure("load " + cert_file.string()));
  // With neither tickets nor a session cache, each connection goes through a full handshake.
  SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  return context;
}

std::expected<TlsSession, std::string> TlsSession::start(const TlsContext& context) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
  BIO* from_client = BIO_new(BIO_s_mem());
  BIO* to_client = BIO_new(BIO_s_mem());
  // Until SSL_set_bio the BIOs belong to this function and are freed by hand; BIO_free accepts
  // null.
  if (!ssl || !from_client || !to_client) {
    BIO_free(from_client);
    BIO_free(to_client);
    return std::unexpected(openssl_failure("create TLS session"));
  }
  // Drained memory reads as "retry later", not as end of file.
  BIO_set_mem_eof_return(from_client, -1);
  // From here the SSL object owns both BIOs, and the pointers kept in TlsSession are valid only as
  // long as it lives.
  SSL_set_bio(ssl.get(), from_client, to_client);
  SSL_set_accept_state(ssl.get());
  return TlsSession(ssl.release(), from_client, to_client);
}

void TlsSession::feed(std::span<const std::uint8_t> from_client) {
  if (!from_client.empty()) BIO_write(from_client_, from_client.data(), int(from_client.size()));
}

Bytes TlsSession::drain() {
  Bytes out(BIO_ctrl_pending(to_client_));
  if (!out.empty()) out.resize(std::max(0, BIO_read(to_client_, out.data(), int(out.size()))));
  return out;
}

// False means that more client bytes are needed: drain, send, feed, then call again.
std::expected<bool, std::string> TlsSession::handshake() {
  const int result = SSL_do_handshake(ssl_.get());
  if (result == 1) return true;
  const int reason = SSL_get_error(ssl_.get(), result);
  if (reason == SSL_ERROR_WANT_READ) return false;
  return std::unexpected(openssl_failure("TLS handshake"));
}

// Reads until OpenSSL asks for more input, so one call can return several records. An empty result
// means that no full record has come yet.
std::expected<Bytes, std::string> TlsSession::read_plain() {
  Bytes out;
  std::array<std::uint8_t, 16384> chunk{};
  while (true) {
    const int n = SSL_read(ssl_.get(), chunk.data(), int(chunk.size()));
    if (n > 0) {
      out.insert(out.end(), chunk.begin(), chunk.begin() + n);
      continue;
    }
    const int reason = SSL_get_error(ssl_.get(), n);
    if (reason == SSL_ERROR_WANT_READ) return out;
    if (reason == SSL_ERROR_ZERO_RETURN) {
      // Text received before the close is delivered first; the next call reports the end.
      if (!out.empty()) return out;
      return std::unexpected("the client ended its TLS session");
    }
    return std::unexpected(openssl_failure("TLS read"));
  }
}

std::expected<void, std::string> TlsSession::write_plain(std::span<const std::uint8_t> plain) {
  // Memory BIOs grow as needed, so a write never stops part way.
  if (plain.empty()) return {};
  if (SSL_write(ssl_.get(), plain.data(), int(plain.size())) <= 0) {
    return std::unexpected(openssl_failure("TLS write"));
  }
  return {};
}

// Meant for after the handshake, when a cipher has been agreed.
std::string TlsSession::description() const {
  return std::string(SSL_get_version(ssl_.get())) + " " +
         SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_.get()));
}

}  // namespace veltrin::dev::tds
