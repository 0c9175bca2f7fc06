#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/command_error.h"
#include "util/json.h"
#include "util/secret_bytes.h"
#include "util/settings_store.h"

// OpenSSL's key and signing context types, as <openssl/types.h> names them.
using EVP_PKEY = struct evp_pkey_st;
using EVP_MD_CTX = struct evp_md_ctx_st;

namespace veltrin {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
// RFC 5958 OneAsymmetricKey v2 of an Ed25519 key: seed and public key, nothing else.
inline constexpr std::size_t kEd25519Pkcs8V2Size = 85;

inline constexpr std::string_view kDeviceIdentityFileName = "device-identity.dpapi";
inline constexpr std::size_t kMaxDeviceMessageSize = 4096;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// An Ed25519 key pair. The seed is wiped when the pair is dropped; copies are not possible.
class Ed25519KeyPair {
 public:
  // Fresh seed from the system's random source.
  static std::expected<Ed25519KeyPair, std::string> generate();
  static std::expected<Ed25519KeyPair, std::string> from_seed(std::span<const std::uint8_t> seed);
  // Accepts only the v2 document that to_pkcs8_v2 writes, and only when its public key is the
  // one the seed gives.
  static std::expected<Ed25519KeyPair, std::string> from_pkcs8_v2(
      std::span<const std::uint8_t> document);

  SecretBytes to_pkcs8_v2() const;
  const Ed25519PublicKey& public_key() const { return public_key_; }
  std::expected<Ed25519Signature, std::string> sign(std::span<const std::uint8_t> message) const;

 private:
  Ed25519KeyPair(SecretBytes seed, const Ed25519PublicKey& public_key);

  SecretBytes seed_;
  Ed25519PublicKey public_key_;
  // Built once from the seed: a backup signs several requests per file.
  std::shared_ptr<EVP_PKEY> signing_key_;
  // Set up once for signing with that key; each signature starts from a copy, since setting a
  // context up costs OpenSSL 3 about as much as the signature itself.
  std::shared_ptr<EVP_MD_CTX> signing_context_;
};

// What the backup service knows the device by.
struct DeviceIdentity {
  std::string installation_id;    // lower-case hex SHA-256 of the public key
  std::string device_public_key;  // standard base64 of the public key

  // {"installationId", "devicePublicKey"}.
  Json to_json() const;
};

// $LOCALAPPDATA/Veltrin when that names an absolute folder, else <data home>/Veltrin.
std::expected<std::filesystem::path, CommandError> device_identity_path();
// nullopt when there is no file.
std::expected<std::optional<std::vector<std::uint8_t>>, CommandError> read_device_identity_file(
    const std::filesystem::path& path);
// Creates the folder; a failed write still counts when a file is at `path` afterwards, since then
// another process stored its identity first.
std::expected<void, CommandError> write_device_identity_file(const std::filesystem::path& path,
                                                             std::span<const std::uint8_t> blob);
// Unprotects and parses a stored identity.
std::expected<Ed25519KeyPair, CommandError> open_device_identity(
    std::span<const std::uint8_t> blob);

// The identity on disk, created (or moved over from the older settings entry) on first use.
// Serialised process-wide, so that two first uses make one identity.
std::expected<Ed25519KeyPair, CommandError> load_or_create_device_identity(
    SettingsStores& settings);

std::expected<DeviceIdentity, CommandError> get_device_identity(SettingsStores& settings);
// Signs only labelled messages of at most 4096 bytes; gives the signature in standard base64.
// Safe to call from any thread.
std::expected<std::string, CommandError> sign_device_message(SettingsStores& settings,
                                                             std::string_view message);
// The same with an identity already loaded.
std::expected<std::string, CommandError> sign_device_message(const Ed25519KeyPair& key,
                                                             std::string_view message);

}  // namespace veltrin
