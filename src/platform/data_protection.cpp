#include "platform/data_protection.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/logging.h"
#include "crypto/aes_gcm.h"
#include "platform/folders.h"
#include "platform/user_key_ring.h"
#include "util/atomic_file.h"
#include "util/encoding.h"
#include "util/file_io.h"
#include "util/random.h"

namespace veltrin::platform {
namespace {

const log::Logger kLog{"veltrin_lib::data_protection"};

constexpr std::array<std::uint8_t, 5> kHeader = {'V', 'L', 'T', 'P', 1};
constexpr std::size_t kMinBlob = kHeader.size() + kGcmNonceSize + kGcmTagSize;
static_assert(kMinBlob > 32, "a protected blob must never be taken for a bare 32-byte key");

constexpr const char* kProtectFailed = "DPAPI CryptProtectData failed";
constexpr const char* kUnprotectFailed = "DPAPI CryptUnprotectData failed";

std::expected<SecretBytes, std::string> read_key_file(const std::filesystem::path& file) {
  auto text = read_file_if_present(file);
  if (!text) return std::unexpected(text.error());
  if (!*text) return SecretBytes();
  SecretBytes key(as_bytes(**text));
  secure_wipe((*text)->data(), (*text)->size());
  if (key.size() != kAesKeySize) {
    return std::unexpected("protection key file " + file.string() + " is damaged");
  }
  return key;
}

// Creates the key file unless another process got there first; either way gives the key on disk.
std::expected<SecretBytes, std::string> create_key_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected("create folder " + file.parent_path().string() + ": " + ec.message());
  SecretBytes key(kAesKeySize);
  random_fill(key.span());
  std::uint8_t tag[6];
  random_fill(tag);
  const auto temp = file.parent_path() / ("." + file.filename().string() + "." + hex_encode(tag));
  if (auto written = write_file_atomic(temp, key.span(), 0600); !written) {
    return std::unexpected(written.error());
  }
  // link() never replaces: of two processes creating the key at once, one key wins for both.
  const int linked = ::link(temp.c_str(), file.c_str());
  const int err = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && err != EEXIST) return std::unexpected(system_failure("create", file, err));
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
std::expected<void, std::string> DataProtection::ensure_key() {
  if (key_) return {};
  if (use_keyring_) {
    auto from_ring = keyring_user_key();
    if (from_ring && *from_ring) {
      key_ = std::move(**from_ring);
      return {};
    }
    if (!from_ring)
      kLog.warn("keyring unavailable, using the key file", {{"error", from_ring.error()}});
  }
  if (key_file_.empty()) return std::unexpected("no folder for the protection key");
  auto existing = read_key_file(key_file_);
  if (!existing) return std::unexpected(existing.error());
  if (!existing->empty()) {
    key_ = std::move(*existing);
    return {};
  }
  if (use_keyring_) {
    auto stored = keyring_create_user_key();
    if (stored) {
      key_ = std::move(*stored);
      return {};
    }
    kLog.warn("cannot keep the protection key in the keyring", {{"error", stored.error()}});
  }
  auto created = create_key_file(key_file_);
  if (!created) return std::unexpected(created.error());
  key_ = std::move(*created);
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> DataProtection::protect(
    std::span<const std::uint8_t> plain) {
  std::lock_guard lock(mutex_);
  if (auto ready = ensure_key(); !ready) {
    kLog.warn("data protection failed", {{"error", ready.error()}});
    return std::unexpected(kProtectFailed);
  }
  auto cipher = AesGcm::create(key_->span());
  std::array<std::uint8_t, kGcmNonceSize> nonce;
  random_fill(nonce);
  std::vector<std::uint8_t> blob(kHeader.size() + kGcmNonceSize);
  std::memcpy(blob.data(), kHeader.data(), kHeader.size());
  std::memcpy(blob.data() + kHeader.size(), nonce.data(), nonce.size());
  if (!cipher || !cipher->seal(nonce, kHeader, plain, blob)) return std::unexpected(kProtectFailed);
  return blob;
}

std::expected<SecretBytes, std::string> DataProtection::unprotect(
    std::span<const std::uint8_t> blob) {
  if (blob.size() < kMinBlob || !std::equal(kHeader.begin(), kHeader.end(), blob.begin())) {
    return std::unexpected(kUnprotectFailed);
  }
  std::lock_guard lock(mutex_);
  if (auto ready = ensure_key(); !ready) {
    kLog.warn("data protection failed", {{"error", ready.error()}});
    return std::unexpected(kUnprotectFailed);
  }
  auto cipher = AesGcm::create(key_->span());
  std::vector<std::uint8_t> plain;
  plain.reserve(blob.size() - kMinBlob);
  const auto nonce = blob.subspan(kHeader.size()).first<kGcmNonceSize>();
  if (!cipher ||
      !cipher->open(nonce, kHeader, blob.subspan(kHeader.size() + kGcmNonceSize), plain)) {
    return std::unexpected(kUnprotectFailed);
  }
  SecretBytes out(plain);
  secure_wipe(plain.data(), plain.capacity());
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> dpapi_protect(
    std::span<const std::uint8_t> plain) {
  return DataProtection::instance().protect(plain);
}

std::expected<SecretBytes, std::string> dpapi_unprotect(std::span<const std::uint8_t> blob) {
  return DataProtection::instance().unprotect(blob);
}

}  // namespace veltrin::platform
