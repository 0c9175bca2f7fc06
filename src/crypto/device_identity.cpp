/*
 * Keeps the device's Ed25519 signing key in a protected file and signs short labelled messages
 * with it. Each load reads that file; when there is none, the blob comes from an older settings
 * entry or a newly generated key, is written, and whatever is then on disk gets opened. The stored
 * form has two layers: a fixed 85-byte key document inside the blob that dpapi_protect returns.
 * Ed25519KeyPair builds and checks the document and holds OpenSSL's objects ready for signing. Its
 * failures are plain strings, which the identity functions turn into CommandError values.
 */
#include "crypto/device_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>

#include "crypto/digest.h"
#include "crypto/key_store.h"
#include "platform/data_protection.h"
#include "platform/folders.h"
#include "util/atomic_file.h"
#include "util/encoding.h"
#include "util/file_io.h"
#include "util/logging.h"
#include "util/random.h"

namespace veltrin {
namespace {

const log::Logger kLog{"veltrin_lib::device_identity"};

// OneAsymmetricKey v2 up to the seed: SEQUENCE, version 1, AlgorithmIdentifier id-Ed25519,
// OCTET STRING holding the CurvePrivateKey OCTET STRING.
constexpr std::array<std::uint8_t, 16> kPkcs8Head = {
    0x30, 0x53, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
// Between seed and public key: [1], constructed, around a BIT STRING without unused bits.
constexpr std::array<std::uint8_t, 5> kPkcs8PublicKeyHead = {0xA1, 0x23, 0x03, 0x21, 0x00};
constexpr std::size_t kPkcs8SeedAt = kPkcs8Head.size();
// The layout is head, seed, second head, public key: the seed starts at 16, the public key at 16 +
// 32 + 5 = 53, and 53 + 32 gives the 85 bytes asserted below.
constexpr std::size_t kPkcs8PublicKeyAt =
    kPkcs8SeedAt + kEd25519SeedSize + kPkcs8PublicKeyHead.size();
static_assert(kPkcs8PublicKeyAt + kEd25519PublicKeySize == kEd25519Pkcs8V2Size);

constexpr std::array<std::string_view, 3> kMessageLabels = {
    "veltrin-device-login-v1", "veltrin-device-request-v1", "veltrin-backup-client-v1"};

constexpr std::string_view kProductFolder = platform::kProductName;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Null when OpenSSL rejects the seed; callers test for that. The key object holds its own copy of
// the seed bytes.
Pkey private_key(std::span<const std::uint8_t> seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// Null when the key is null or the context cannot be set up.
MdCtx signing_context(EVP_PKEY* key) {
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 hashes internally and OpenSSL accepts no
  // separate digest for it.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    return nullptr;
  }
  return ctx;
}

// A copy of the prepared context; failing that (an OpenSSL that cannot copy it), one set up
// afresh.
MdCtx context_for_one_signature(EVP_MD_CTX* prepared, EVP_PKEY* key) {
  if (prepared != nullptr) {
    MdCtx copy(EVP_MD_CTX_new());
    if (copy && EVP_MD_CTX_copy_ex(copy.get(), prepared) == 1) return copy;
    // Drops the failed copy's entries from this thread's error queue, so that they are not
    // mistaken for a later failure.
    ERR_clear_error();
  }
  return signing_context(key);
}

// Guards loading and creating, so two first uses in one process make one identity.
std::mutex& identity_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The label must be followed directly by a newline, so a longer label with the same start does not
// pass: "veltrin-device-login-v10" has '0' at index 23, where the 23-character label needs '\n'.
// The size comparison comes first and keeps that index in range. Fixed labels mean the device key
// cannot be made to sign arbitrary text.
bool is_signable(std::string_view message) {
  if (message.size() > kMaxDeviceMessageSize) return false;
  return std::ranges::any_of(kMessageLabels, [message](std::string_view label) {
    return message.size() > label.size() && message.starts_with(label) &&
           message[label.size()] == '\n';
  });
}

std::expected<std::vector<std::uint8_t>, CommandError> new_identity_blob() {
  auto key = Ed25519KeyPair::generate();
  if (!key) return std::unexpected(CommandError::crypto_error("设备身份生成失败"));
  // The unprotected document exists only in this SecretBytes; what leaves the function is the
  // protected blob.
  const SecretBytes document = key->to_pkcs8_v2();
  auto blob = platform::dpapi_protect(document.span());
  if (!blob) return std::unexpected(CommandError::store_error(blob.error().text));
  kLog.info("device identity created");
  return std::move(*blob);
}

// The older entry's blob, checked to open before it is copied to the file.
std::expected<std::vector<std::uint8_t>, CommandError> legacy_identity_blob(const Json& entry) {
  const auto damaged = std::unexpected(CommandError::store_error("本机设备身份损坏"));
  if (!entry.is_string()) return damaged;
  auto blob = base64_decode(entry.get_ref<const std::string&>());
  if (!blob) return damaged;
  // Only the outcome matters; the opened key is discarded. A blob that fails here never becomes
  // the identity file, which later loads would report as an error instead of replacing.
  if (auto key = open_device_identity(*blob); !key) return std::unexpected(key.error());
  kLog.info("device identity taken over from the settings store");
  return std::move(*blob);
}

std::expected<std::vector<std::uint8_t>, CommandError> blob_to_store(SettingsStores& settings) {
  auto store = settings.open(kSettingsFile);
  if (!store) return std::unexpected(CommandError::store_error(store.error()));
  const auto entry = (*store)->get(key_entry::kLegacyDeviceSigningKey);
  // Only a missing entry leads to a new identity. One that is present but malformed is an error,
  // so the device does not silently change its identity. The entry itself is read and left in the
  // store.
  if (!entry) return new_identity_blob();
  return legacy_identity_blob(*entry);
}

// The caller holds identity_mutex, which covers this process only; the read after the write
// settles races with other processes.
std::expected<Ed25519KeyPair, CommandError> load_or_create_locked(SettingsStores& settings) {
  auto path = device_identity_path();
  if (!path) return std::unexpected(path.error());
  auto existing = read_device_identity_file(*path);
  if (!existing) return std::unexpected(existing.error());
  // A file that fails to open is reported, never replaced: it may be readable by its owner.
  if (*existing) return open_device_identity(**existing);

  auto blob = blob_to_store(settings);
  if (!blob) return std::unexpected(blob.error());
  if (auto written = write_device_identity_file(*path, *blob); !written) {
    return std::unexpected(written.error());
  }
  // Another process may have stored its identity first; the one on disk is the identity.
  auto stored = read_device_identity_file(*path);
  if (!stored) return std::unexpected(stored.error());
  // The file vanished between the write and this read. Returning the key just made would hand out
  // an identity that is not stored.
  if (!*stored) return std::unexpected(CommandError::store_error("设备身份保存失败"));
  return open_device_identity(**stored);
}

}  // namespace

std::expected<Ed25519KeyPair, std::string> Ed25519KeyPair::generate() {
  SecretBytes seed(kEd25519SeedSize);
  random_fill(seed.span());
  return from_seed(seed.span());
}

std::expected<Ed25519KeyPair, std::string> Ed25519KeyPair::from_seed(
    std::span<const std::uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) return std::unexpected("an Ed25519 seed has 32 bytes");
  const Pkey key = private_key(seed);
  Ed25519PublicKey public_key{};
  // In and out: the buffer's capacity going in, the bytes written coming out.
  std::size_t length = public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return std::unexpected("cannot derive the Ed25519 public key");
  }
  return Ed25519KeyPair(SecretBytes(seed), public_key);
}

std::expected<Ed25519KeyPair, std::string> Ed25519KeyPair::from_pkcs8_v2(
    std::span<const std::uint8_t> document) {
  // The size test comes first, so the slices taken here and below stay within the 85 bytes.
  if (document.size() != kEd25519Pkcs8V2Size ||
      !std::ranges::equal(document.first(kPkcs8Head.size()), kPkcs8Head) ||
      !std::ranges::equal(
          document.subspan(kPkcs8SeedAt + kEd25519SeedSize, kPkcs8PublicKeyHead.size()),
          kPkcs8PublicKeyHead)) {
    return std::unexpected("not an Ed25519 PKCS#8 v2 document");
  }
  auto key = from_seed(document.subspan(kPkcs8SeedAt, kEd25519SeedSize));
  if (!key) return key;
  // The pair already carries the public key derived from the seed; the stored one serves as a
  // check. Without it, a damaged seed would still load, as a different identity.
  if (!std::ranges::equal(document.subspan(kPkcs8PublicKeyAt), key->public_key())) {
    return std::unexpected("the public key does not belong to the seed");
  }
  return key;
}

SecretBytes Ed25519KeyPair::to_pkcs8_v2() const {
  SecretBytes document(kEd25519Pkcs8V2Size);
  // Each copy continues where the last one ended, and 16 + 32 + 5 + 32 fills the document exactly.
  auto out = std::ranges::copy(kPkcs8Head, document.data()).out;
  out = std::ranges::copy(seed_.span(), out).out;
  out = std::ranges::copy(kPkcs8PublicKeyHead, out).out;
  std::ranges::copy(public_key_, out);
  return document;
}

// The initialisers depend on the member order: the key is built from seed_, the context from
// signing_key_. A failure in either leaves a null pointer rather than an error; sign then tries to
// set up a context again and reports if it cannot.
Ed25519KeyPair::Ed25519KeyPair(SecretBytes seed, const Ed25519PublicKey& public_key)
    : seed_(std::move(seed)),
      public_key_(public_key),
      signing_key_(private_key(seed_.span()).release(), PkeyFree()),
      signing_context_(signing_context(signing_key_.get()).release(), MdCtxFree()) {}

std::expected<Ed25519Signature, std::string> Ed25519KeyPair::sign(
    std::span<const std::uint8_t> message) const {
  // An empty span may carry a null pointer, so sign passes this address with length 0 instead.
  static constexpr std::uint8_t kNothing = 0;
  // Copying and signing read the prepared context and the key only, so they serve every thread;
  // the copy is this signature's own.
  const MdCtx ctx = context_for_one_signature(signing_context_.get(), signing_key_.get());
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  if (!ctx ||
      EVP_DigestSign(ctx.get(), signature.data(), &length,
                     message.empty() ? &kNothing : message.data(), message.size()) != 1 ||
      length != signature.size()) {
    return std::unexpected("Ed25519 signing failed");
  }
  return signature;
}

Json DeviceIdentity::to_json() const {
  Json out = Json::object();
  out["installationId"] = installation_id;
  out["devicePublicKey"] = device_public_key;
  return out;
}

std::expected<std::filesystem::path, CommandError> device_identity_path() {
  if (auto local = platform::local_app_data_env()) {
    return *local / kProductFolder / kDeviceIdentityFileName;
  }
  auto home = platform::data_home();
  if (!home)
    return std::unexpected(CommandError::store_error("设备身份路径不可用: " + home.error()));
  return *home / kProductFolder / kDeviceIdentityFileName;
}

std::expected<std::optional<std::vector<std::uint8_t>>, CommandError> read_device_identity_file(
    const std::filesystem::path& path) {
  auto content = read_file_if_present(path);
  // An unreadable file must not look like an absent one, because load_or_create_locked answers
  // absence by making a new identity.
  if (!content)
    return std::unexpected(CommandError::store_error("读取设备身份失败: " + content.error()));
  if (!*content) return std::nullopt;
  const std::string& bytes = **content;
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::expected<void, CommandError> write_device_identity_file(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> blob) {
  const std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent folder to create.
  if (folder.empty()) return std::unexpected(CommandError::store_error("设备身份目录不可用"));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(CommandError::store_error("创建设备身份目录失败: " +
                                                     system_failure("create", folder, ec.value())));
  }
  // Mode 0600 lets only the owner read and write the file.
  auto written = write_file_atomic(path, blob, 0600);
  if (written) return {};
  // Success here does not say whose blob is on disk, so the caller has to read the file back
  // before using an identity.
  if (std::filesystem::is_regular_file(path, ec)) return {};
  return std::unexpected(CommandError::store_error("保存设备身份失败: " + written.error()));
}

std::expected<Ed25519KeyPair, CommandError> open_device_identity(
    std::span<const std::uint8_t> blob) {
  const auto document = platform::dpapi_unprotect(blob);
  if (!document) return std::unexpected(CommandError::store_error(document.error().text));
  auto key = Ed25519KeyPair::from_pkcs8_v2(document->span());
  if (!key) {
    // The precise reason goes to the log; the caller gets one fixed text. A blob that cannot be
    // unprotected is a store error, a bad document inside it a crypto error.
    kLog.warn("device identity damaged", {{"reason", key.error()}});
    return std::unexpected(CommandError::crypto_error("设备签名密钥损坏"));
  }
  return std::move(*key);
}

std::expected<Ed25519KeyPair, CommandError> load_or_create_device_identity(
    SettingsStores& settings) {
  // The mutex is not recursive, so nothing called from load_or_create_locked may come back through
  // this function; the legacy check uses open_device_identity directly.
  std::lock_guard lock(identity_mutex());
  return load_or_create_locked(settings);
}

std::expected<DeviceIdentity, CommandError> get_device_identity(SettingsStores& settings) {
  auto key = load_or_create_device_identity(settings);
  if (!key) return std::unexpected(key.error());
  // Both values come from the raw 32 key bytes, so the hash is not taken over the base64 text. The
  // identifier has 64 characters.
  return DeviceIdentity{sha256_hex(key->public_key()), base64_encode(key->public_key())};
}

std::expected<std::string, CommandError> sign_device_message(SettingsStores& settings,
                                                             std::string_view message) {
  // Tested before loading, so a refused message neither reads nor creates the identity file. The
  // overload below tests again because it can be called on its own.
  if (!is_signable(message)) return std::unexpected(CommandError::crypto_error("设备签名请求无效"));
  auto key = load_or_create_device_identity(settings);
  if (!key) return std::unexpected(key.error());
  return sign_device_message(*key, message);
}

std::expected<std::string, CommandError> sign_device_message(const Ed25519KeyPair& key,
                                                             std::string_view message) {
  if (!is_signable(message)) return std::unexpected(CommandError::crypto_error("设备签名请求无效"));
  // The signature covers the whole message, label and newline included, so a verifier needs
  // exactly the same bytes.
  auto signature = key.sign(as_bytes(message));
  if (!signature) return std::unexpected(CommandError::crypto_error("设备签名失败"));
  return base64_encode(*signature);
}

}  // namespace veltrin
