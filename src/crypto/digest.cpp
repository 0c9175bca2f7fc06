#include "crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "util/encoding.h"

namespace veltrin {
namespace {

// OpenSSL fails these only on allocation failure, after which nothing can go on.
void require(bool ok) {
  if (!ok) {
    std::fputs("fatal: digest failed\n", stderr);
    std::abort();
  }
}

// Fetched once for the process: looking an algorithm up costs more than hashing a short text,
// and a fetched algorithm may be shared by every thread.
const EVP_MD* digest_of_size(std::size_t size) {
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return size == 16 ? md5 : sha256;
}

EVP_MAC* hmac_algorithm() {
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return hmac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

template <std::size_t Size>
IncrementalDigest<Size>::IncrementalDigest() : ctx_(EVP_MD_CTX_new()) {
  static_assert(Size == 32 || Size == 16, "SHA-256 or MD5");
  require(ctx_ != nullptr &&
          EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), digest_of_size(Size), nullptr) == 1);
}

template <std::size_t Size>
IncrementalDigest<Size>::~IncrementalDigest() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

template <std::size_t Size>
void IncrementalDigest<Size>::update(std::span<const std::uint8_t> data) {
  require(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) == 1);
}

template <std::size_t Size>
std::array<std::uint8_t, Size> IncrementalDigest<Size>::finish() {
  std::array<std::uint8_t, Size> out{};
  unsigned int n = 0;
  require(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) == 1 && n == Size);
  return out;
}

template class IncrementalDigest<32>;
template class IncrementalDigest<16>;

Md5Digest md5(std::span<const std::uint8_t> data) {
  Md5 hash;
  hash.update(data);
  return hash.finish();
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  return hex_encode(sha256(data));
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  static constexpr std::uint8_t kNoKey = 0;
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  // A context of its own each time (it holds the key); the algorithm is shared.
  const std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac_algorithm()));
  Sha256Digest out{};
  std::size_t n = 0;
  require(ctx != nullptr &&
          EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) == 1 &&
          EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
          EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) == 1 && n == out.size());
  return out;
}

}  // namespace veltrin
