/*
 * Makes a throwaway certificate authority and a server certificate signed by it, and writes them
 * as PEM files. Both certificates take the same path: new_key(), then new_certificate() for the
 * contents, then sign() for issuer, extensions and signature. The CA has to be finished first,
 * because the server certificate takes its issuer name and authority key identifier from it.
 * OpenSSL objects sit in unique_ptrs, so each early return frees them, and failures travel up as
 * text in std::expected.
 */
#include "common/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>

#include "util/atomic_file.h"

namespace veltrin::dev {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Reports the oldest queued OpenSSL error, which is usually the root cause, and clears the rest so
// that a later failure doesn't pick up stale entries. With an empty queue the text stays "unknown
// error".
std::string openssl_failure(std::string_view step) {
  char text[256] = "unknown error";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    ERR_error_string_n(code, text, sizeof text);
  }
  ERR_clear_error();
  return std::string(step) + ": " + text;
}

std::expected<Pkey, std::string> new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_failure("generate key"));
  return key;
}

// Builds the extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE".
// X509_add_ext stores a copy, so the unique_ptr still frees its own; -1 appends at the end.
bool add_extension(X509* cert, X509V3_CTX* context, int nid, const std::string& value) {
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()));
  return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// Subject, validity and key of a certificate; the issuer signs it afterwards.
std::expected<Cert, std::string> new_certificate(const std::string& common_name, EVP_PKEY* key,
                                                 std::chrono::hours validity) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_failure("create certificate"));
  // A random serial of up to 64 bits, since each run makes a CA with the same subject name and
  // clients may tell certificates apart by issuer and serial.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // The chain stops at the first failing call, whose error openssl_failure() then reports. Version
  // 3 is required because sign() adds extensions.
  const bool ok =
      serial && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()),
                      std::chrono::duration_cast<std::chrono::seconds>(validity).count()) !=
          nullptr &&
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) == 1 &&
      X509_set_pubkey(cert.get(), key) == 1;
  if (!ok) return std::unexpected(openssl_failure("fill certificate"));
  return cert;
}

// Completes a certificate from new_certificate(). The signature covers everything before it, so it
// must come last; a field changed afterwards would make it invalid. Passing the same certificate
// as `cert` and `issuer` gives a self-signed one.
std::expected<void, std::string> sign(X509* cert, X509* issuer, EVP_PKEY* issuer_key,
                                      const std::vector<std::pair<int, std::string>>& extensions) {
  if (X509_set_issuer_name(cert, X509_get_subject_name(issuer)) != 1) {
    return std::unexpected(openssl_failure("set issuer"));
  }
  X509V3_CTX context;
  // The context tells the extension code which certificates to read: "hash" is worked out from the
  // subject's public key, "keyid:always" is copied from the issuer.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    if (!add_extension(cert, &context, nid, value)) {
      return std::unexpected(openssl_failure("add extension " + value));
    }
  }
  // X509_sign returns the signature's size in bytes, not 1, on success.
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) {
    return std::unexpected(openssl_failure("sign certificate"));
  }
  return {};
}

// Runs `write` against an in-memory BIO and returns what it wrote; `write` must return 1 on
// success, as the PEM functions do.
template <typename Write>
std::expected<std::string, std::string> to_pem(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::unexpected(openssl_failure("write PEM"));
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::expected<void, std::string> write_pem(const std::filesystem::path& path, X509* cert) {
  auto pem = to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); });
  if (!pem) return std::unexpected(pem.error());
  return write_file_atomic(path, *pem);
}

// Without a cipher or passphrase the key is written unencrypted, so the file mode 0600 is what
// keeps other users out.
std::expected<void, std::string> write_pem(const std::filesystem::path& path, EVP_PKEY* key) {
  auto pem = to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!pem) return std::unexpected(pem.error());
  return write_file_atomic(path, *pem, 0600);
}

std::string subject_alt_names(const std::vector<std::string>& dns_names) {
  std::string out;
  for (const auto& name : dns_names)
    out += "DNS:" + name + ",";
  return out + "DNS:localhost,IP:127.0.0.1";
}

}  // namespace

// The wildcard stands for exactly one label, here the bucket name.
std::string storage_host_pattern(std::string_view region, std::string_view domain) {
  return "*.oss-" + std::string(region) + "." + std::string(domain);
}

std::expected<TestCaFiles, std::string> write_test_ca(const std::filesystem::path& folder,
                                                      const std::vector<std::string>& dns_names,
                                                      std::chrono::hours validity) {
  // An existing folder is no error here, so the function can run again on the same one.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected("create " + folder.string() + ": " + error.message());

  // The CA's private key is never written out, so once this function returns nothing more can be
  // signed with it.
  auto ca_key = new_key();
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca = new_certificate("Veltrin test CA", ca_key->get(), validity);
  if (!ca) return std::unexpected(ca.error());
  // The CA signs itself. Its subject key identifier is needed later: "keyid:always" on the server
  // certificate fails if the issuer has none.
  auto ca_signed = sign(ca->get(), ca->get(), ca_key->get(),
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  if (!ca_signed) return std::unexpected(ca_signed.error());

  auto server_key = new_key();
  if (!server_key) return std::unexpected(server_key.error());
  // The common name is only a label here; the names a client checks are in the subject alternative
  // names, which hold the whole list.
  auto server = new_certificate(dns_names.empty() ? "localhost" : dns_names.front(),
                                server_key->get(), validity);
  if (!server) return std::unexpected(server.error());
  auto server_signed = sign(server->get(), ca->get(), ca_key->get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, subject_alt_names(dns_names)},
                             {NID_subject_key_identifier, "hash"},
                             {NID_authority_key_identifier, "keyid:always"}});
  if (!server_signed) return std::unexpected(server_signed.error());

  // Writing starts only when both certificates are complete, so a failure in OpenSSL's steps
  // leaves the files of an earlier run untouched.
  TestCaFiles files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
  if (auto written = write_pem(files.ca_file, ca->get()); !written)
    return std::unexpected(written.error());
  if (auto written = write_pem(files.cert_file, server->get()); !written)
    return std::unexpected(written.error());
  if (auto written = write_pem(files.key_file, server_key->get()); !written)
    return std::unexpected(written.error());
  return files;
}

}  // namespace veltrin::dev
