/*
 * AES-256-GCM over OpenSSL's EVP interface, for whole messages and for decryption in pieces.
 * seal() and seal_into() write ciphertext followed by the tag, and open() takes that same layout
 * and releases plaintext only once the tag matches. begin_open() starts a streamed decryption
 * whose update() calls yield plaintext before the check, which finish() makes at the end. Each
 * operation has its own cipher context, while the key stays in the AesGcm object.
 */
#include "util/aes_gcm.h"

#include <openssl/evp.h>

#include <climits>

#include "util/secret_bytes.h"

namespace veltrin {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fetched once for the process and shared by every thread: a fetch for each part or record
// costs about as much as sealing a small one.
const EVP_CIPHER* aes_256_gcm() {
  // Initialised once even if several threads arrive together, and kept for the life of the
  // process.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// EVP takes lengths as int, so a larger size would be cut by the cast.
bool fits_int(std::size_t n) {
  return n <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

// Kept on the heap so that moving an AesGcm passes the pointer on and leaves no second copy of the
// bytes; the destructor wipes them.
struct AesGcm::Key {
  std::array<std::uint8_t, kAesKeySize> bytes{};
  ~Key() { secure_wipe(bytes.data(), bytes.size()); }
};

AesGcm::AesGcm(std::unique_ptr<Key> key) : key_(std::move(key)) {}
// A moved-from object holds no key and must not be used to seal or open.
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

std::expected<AesGcm, AesGcmError> AesGcm::create(std::span<const std::uint8_t> key) {
  if (key.size() != kAesKeySize) return std::unexpected(AesGcmError::invalid_key);
  auto held = std::make_unique<Key>();
  std::copy(key.begin(), key.end(), held->bytes.begin());
  return AesGcm(std::move(held));
}

// Appends to out and keeps what is there: 20 bytes in out plus 100 of plaintext and a 16-byte tag
// give 136. Neither plaintext nor aad may point into out, as the resize can move its storage. The
// nonce must not repeat under the same key.
std::expected<void, AesGcmError> AesGcm::seal(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                              std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> plaintext,
                                              std::vector<std::uint8_t>& out) const {
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kGcmTagSize);
  auto sealed = seal_into(nonce, aad, plaintext, std::span(out).subspan(start));
  // Takes back the added room, so a failed call leaves the earlier content as it was.
  if (!sealed) out.resize(start);
  return sealed;
}

std::expected<void, AesGcmError> AesGcm::seal_into(
    std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) const {
  const auto fail = std::unexpected(AesGcmError::encryption_failed);
  // out must fit exactly, because the tag is placed right behind the ciphertext.
  if (!fits_int(plaintext.size()) || !fits_int(aad.size()) ||
      out.size() != plaintext.size() + kGcmTagSize) {
    return fail;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // Additional data goes in before the text; a null output pointer tells EVP to authenticate it
  // without producing output.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key_->bytes.data(), nonce.data()) !=
          1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return fail;
  }
  std::uint8_t* dst = out.data();
  int written = 0;
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), dst, &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return fail;
  }
  int tail = 0;
  // The tag exists only after the final step, which adds no bytes in GCM.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, dst + plaintext.size()) !=
          1) {
    return fail;
  }
  return {};
}

std::expected<void, AesGcmError> AesGcm::open(std::span<const std::uint8_t, kGcmNonceSize> nonce,
                                              std::span<const std::uint8_t> aad,
                                              std::span<const std::uint8_t> sealed,
                                              std::vector<std::uint8_t>& out) const {
  const auto fail = std::unexpected(AesGcmError::decryption_failed);
  // Exactly one tag's length is valid and stands for an empty message.
  if (sealed.size() < kGcmTagSize || !fits_int(sealed.size()) || !fits_int(aad.size())) return fail;
  const std::size_t length = sealed.size() - kGcmTagSize;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key_->bytes.data(), nonce.data()) !=
          1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return fail;
  }
  const std::size_t start = out.size();
  out.resize(start + length);
  std::uint8_t* dst = out.data() + start;
  int written = 0;
  std::array<std::uint8_t, kGcmTagSize> tag;
  // Copied because the control call takes a non-const pointer.
  std::copy(sealed.end() - kGcmTagSize, sealed.end(), tag.begin());
  int tail = 0;
  // The order matters: the expected tag must be set before the final step, which compares it and
  // fails on a mismatch.
  const bool ok =
      (length == 0 ||
       EVP_DecryptUpdate(ctx.get(), dst, &written, sealed.data(), static_cast<int>(length)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &tail) == 1;
  if (!ok) {
    // Unauthenticated plaintext never leaves this function.
    secure_wipe(dst, length);
    // Drops only the added part; what the caller had in out before stays.
    out.resize(start);
    return fail;
  }
  return {};
}

// Holds the cipher context between calls, so one opening serves one message, with its pieces given
// in order.
struct AesGcmOpening::State {
  CipherCtx ctx;
};

AesGcmOpening::AesGcmOpening(std::unique_ptr<State> state) : state_(std::move(state)) {}
AesGcmOpening::AesGcmOpening(AesGcmOpening&&) noexcept = default;
AesGcmOpening& AesGcmOpening::operator=(AesGcmOpening&&) noexcept = default;
AesGcmOpening::~AesGcmOpening() = default;

std::expected<AesGcmOpening, AesGcmError> AesGcm::begin_open(
    std::span<const std::uint8_t, kGcmNonceSize> nonce, std::span<const std::uint8_t> aad) const {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || !fits_int(aad.size()) ||
      EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, key_->bytes.data(), nonce.data()) !=
          1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return std::unexpected(AesGcmError::decryption_failed);
  }
  return AesGcmOpening(std::make_unique<AesGcmOpening::State>(std::move(ctx)));
}

// Replaces the content of out, where AesGcm::open() appends. The bytes are unauthenticated until
// finish() succeeds, so the caller must not rely on them before that.
std::expected<void, AesGcmError> AesGcmOpening::update(std::span<const std::uint8_t> ciphertext,
                                                       std::vector<std::uint8_t>& out) {
  if (!fits_int(ciphertext.size())) return std::unexpected(AesGcmError::decryption_failed);
  out.resize(ciphertext.size());
  int written = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(state_->ctx.get(), out.data(), &written, ciphertext.data(),
                        static_cast<int>(ciphertext.size())) != 1) {
    out.clear();
    return std::unexpected(AesGcmError::decryption_failed);
  }
  // Trims out to the count EVP reports.
  out.resize(static_cast<std::size_t>(written));
  return {};
}

// Call it once, after the last update(). An error means that everything update() returned for this
// message must be discarded.
std::expected<void, AesGcmError> AesGcmOpening::finish(std::span<const std::uint8_t, 16> tag) {
  std::array<std::uint8_t, kGcmTagSize> copy;
  std::copy(tag.begin(), tag.end(), copy.begin());
  // The final step needs somewhere to write, though GCM leaves nothing over for it.
  std::array<std::uint8_t, kGcmTagSize> tail{};
  int n = 0;
  if (EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, copy.data()) != 1 ||
      EVP_DecryptFinal_ex(state_->ctx.get(), tail.data(), &n) != 1) {
    return std::unexpected(AesGcmError::decryption_failed);
  }
  return {};
}

}  // namespace veltrin
