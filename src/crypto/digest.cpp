#include "crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

template <std::size_t Size>
IncrementalDigest<Size>::IncrementalDigest(const char* algorithm) : ctx_(EVP_MD_CTX_new()) {
  require(ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_),
                                               EVP_get_digestbyname(algorithm), nullptr) == 1);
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
  Sha256Digest out{};
  unsigned int n = 0;
  require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
               out.data(), &n) != nullptr);
  return out;
}

}  // namespace veltrin
