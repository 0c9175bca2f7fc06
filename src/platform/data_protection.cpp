#include "platform/data_protection.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "platform/folders.h"
#include "platform/user_key_ring.h"
#include "util/aes_gcm.h"
#include "util/encoding.h"
#include "util/file_io.h"
#include "util/logging.h"
#include "util/random.h"

namespace veltrin::platform {
namespace {

const log::Logger kLog{"veltrin_lib::data_protection"};

constexpr std::array<std::uint8_t, 5> kHeader = {'V', 'L', 'T', 'P', 1};
constexpr std::size_t kMinBlob = kHeader.size() + kGcmNonceSize + kGcmTagSize;
static_assert(kMinBlob > 32, "a protected blob must never be taken for a bare 32-byte key");

constexpr const char* kProtectFailed = "DPAPI CryptProtectData failed";
constexpr const char* kUnprotectFailed = "DPAPI CryptUnprotectData failed";

constexpr const char* kKeyringUnreachable =
    "无法访问系统密钥环（Secret Service），本机密钥暂不可用";
constexpr const char* kKeyringLocked = "系统密钥环（Secret Service）已锁定，本机密钥暂不可用";
constexpr const char* kKeyringWithoutKey =
    "系统密钥环（Secret Service）中找不到本机保护密钥，本机密钥暂不可用";

std::unexpected<ProtectionError> unavailable(std::string text) {
  return std::unexpected(ProtectionError{true, std::move(text)});
}

std::unexpected<ProtectionError> failed(std::string detail) {
  return std::unexpected(ProtectionError{false, std::move(detail)});
}

// An unavailable key is reported as such; any other failure with the fixed text.
std::unexpected<ProtectionError> key_failure(const ProtectionError& error, const char* fixed) {
  kLog.warn("data protection failed", {{"error", error.text}});
  if (error.key_unavailable) return std::unexpected(error);
  return failed(fixed);
}

// An empty key: no file there.
std::expected<SecretBytes, ProtectionError> read_key_file(const std::filesystem::path& file) {
  auto text = read_file_if_present(file);
  if (!text) return unavailable("无法读取本机保护密钥: " + text.error());
  if (!*text) return SecretBytes();
  SecretBytes key(as_bytes(**text));
  secure_wipe((*text)->data(), (*text)->size());
  if (key.size() != kAesKeySize)
    return failed("protection key file " + file.string() + " is damaged");
  return key;
}

// Creates the key file unless another process got there first; either way gives the key on disk.
std::expected<SecretBytes, ProtectionError> create_key_file(const std::filesystem::path& file) {
  SecretBytes key(kAesKeySize);
  random_fill(key.span());
  if (auto created = create_owner_file_once(file, key.span()); !created) {
    return failed(created.error());
  }
  return read_key_file(file);
}

}  // namespace

std::unique_ptr<DataProtection> DataProtection::for_user(std::filesystem::path key_file,
                                                         bool use_keyring) {
  return std::unique_ptr<DataProtection>(new DataProtection(std::move(key_file), use_keyring));
}

DataProtection& DataProtection::instance() {
  static DataProtection* const protection = [] {
    const char* override_file = std::getenv("VELTRIN_PROTECTION_KEY_FILE");
    if (override_file != nullptr && *override_file != '\0') {
      return for_user(override_file, false).release();
    }
    auto home = data_home();
    std::filesystem::path file = home ? *home / std::string(kAppIdentifier) / "user-protection.key"
                                      : std::filesystem::path();
    return for_user(std::move(file), true).release();
  }();
  return *protection;
}

// Called with mutex_ held.
std::expected<void, ProtectionError> DataProtection::ensure_key(bool may_create) {
  if (key_) return {};
  if (key_file_.empty()) return failed("no folder for the protection key");
  auto place = read_protection_key_place(protection_key_place_file(key_file_));
  if (!place) return unavailable("无法读取本机保护密钥: " + place.error());
  auto key = *place ? key_at(**place) : first_key(may_create);
  if (!key) return std::unexpected(key.error());
  key_ = std::move(*key);
  key_at_hand_ = true;
  return {};
}

// Nothing recorded: a first start, or a key kept before its place was recorded, looked for as
// then (the keyring first, then the file). A key file is recorded only while the keyring is known
// to hold no key: a keyring that does not answer may yet hold an older key.
std::expected<SecretBytes, ProtectionError> DataProtection::first_key(bool may_create) {
  bool keyring_holds_none = !use_keyring_;
  if (use_keyring_) {
    auto from_ring = keyring_user_key();
    if (from_ring && *from_ring) return settle_key(ProtectionKeyPlace::secret_service);
    keyring_holds_none = from_ring.has_value();
    if (!from_ring)
      kLog.warn("keyring unavailable, using the key file", {{"error", from_ring.error().detail}});
  }
  auto key = read_key_file(key_file_);
  if (!key) return key;
  // The keyring did not answer, so it may hold the key earlier data was protected with.
  key_may_be_elsewhere_ = !keyring_holds_none;
  if (key->empty()) {
    // Anything protected before can only be under the keyring's key: nothing to make for it.
    if (!may_create && key_may_be_elsewhere_) return unavailable(kKeyringUnreachable);
    if (use_keyring_ && keyring_holds_none) {
      auto stored = keyring_create_user_key();
      if (stored) return settle_key(ProtectionKeyPlace::secret_service);
      kLog.warn("cannot keep the protection key in the keyring", {{"error", stored.error()}});
    }
    key = create_key_file(key_file_);
    if (!key) return key;
  }
  if (!keyring_holds_none) return key;
  return settle_key(ProtectionKeyPlace::file);
}

// Records where the key is and gives the key found there; should another process have recorded
// another place first, that one holds the key of both.
std::expected<SecretBytes, ProtectionError> DataProtection::settle_key(ProtectionKeyPlace place) {
  auto recorded = record_protection_key_place(protection_key_place_file(key_file_), place);
  if (!recorded) return unavailable("无法记录本机保护密钥的位置: " + recorded.error());
  return key_at(*recorded);
}

std::expected<SecretBytes, ProtectionError> DataProtection::key_at(ProtectionKeyPlace place) {
  return place == ProtectionKeyPlace::secret_service ? keyring_key() : file_key();
}

std::expected<SecretBytes, ProtectionError> DataProtection::keyring_key() {
  if (!use_keyring_) return unavailable(kKeyringUnreachable);
  auto from_ring = keyring_user_key();
  if (!from_ring) {
    kLog.warn("keyring unavailable", {{"error", from_ring.error().detail}});
    return unavailable(from_ring.error().locked ? kKeyringLocked : kKeyringUnreachable);
  }
  // The key was kept there: an emptied keyring is no first start either.
  if (!*from_ring) return unavailable(kKeyringWithoutKey);
  return std::move(**from_ring);
}

std::expected<SecretBytes, ProtectionError> DataProtection::file_key() {
  auto existing = read_key_file(key_file_);
  if (!existing || !existing->empty()) return existing;
  // A deleted file cannot come back; a new key at least lets a recovery key restore the rest.
  kLog.warn("the protection key file is gone, making a new one", {{"file", key_file_.string()}});
  return create_key_file(key_file_);
}

std::expected<std::vector<std::uint8_t>, ProtectionError> DataProtection::protect(
    std::span<const std::uint8_t> plain) {
  std::lock_guard lock(mutex_);
  if (auto ready = ensure_key(true); !ready) return key_failure(ready.error(), kProtectFailed);
  auto cipher = AesGcm::create(key_->span());
  std::array<std::uint8_t, kGcmNonceSize> nonce;
  random_fill(nonce);
  std::vector<std::uint8_t> blob(kHeader.size() + kGcmNonceSize);
  std::memcpy(blob.data(), kHeader.data(), kHeader.size());
  std::memcpy(blob.data() + kHeader.size(), nonce.data(), nonce.size());
  if (!cipher || !cipher->seal(nonce, kHeader, plain, blob)) return failed(kProtectFailed);
  return blob;
}

std::expected<SecretBytes, ProtectionError> DataProtection::unprotect(
    std::span<const std::uint8_t> blob) {
  if (blob.size() < kMinBlob || !std::equal(kHeader.begin(), kHeader.end(), blob.begin())) {
    return failed(kUnprotectFailed);
  }
  std::lock_guard lock(mutex_);
  if (auto ready = ensure_key(false); !ready) return key_failure(ready.error(), kUnprotectFailed);
  auto cipher = AesGcm::create(key_->span());
  std::vector<std::uint8_t> plain;
  plain.reserve(blob.size() - kMinBlob);
  const auto nonce = blob.subspan(kHeader.size()).first<kGcmNonceSize>();
  if (!cipher ||
      !cipher->open(nonce, kHeader, blob.subspan(kHeader.size() + kGcmNonceSize), plain)) {
    // Not under this key, which is not known to be the only one: the blob is not damaged.
    if (key_may_be_elsewhere_) return unavailable(kKeyringUnreachable);
    return failed(kUnprotectFailed);
  }
  SecretBytes out(plain);
  secure_wipe(plain.data(), plain.capacity());
  return out;
}

std::expected<std::vector<std::uint8_t>, ProtectionError> dpapi_protect(
    std::span<const std::uint8_t> plain) {
  return DataProtection::instance().protect(plain);
}

std::expected<SecretBytes, ProtectionError> dpapi_unprotect(std::span<const std::uint8_t> blob) {
  return DataProtection::instance().unprotect(blob);
}

}  // namespace veltrin::platform
