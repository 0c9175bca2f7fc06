#include "platform/user_key_ring.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

#include "util/encoding.h"
#include "util/random.h"

namespace veltrin::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "com.veltrin.app.UserProtectionKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

constexpr const char* kPurpose = "user-protection-key";

std::string take_message(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Without a session bus libsecret would try to start one; there is no keyring to ask then.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};

}  // namespace

std::expected<std::optional<SecretBytes>, std::string> keyring_user_key() {
  if (!session_bus_present()) return std::unexpected("no session bus");
  GError* error = nullptr;
  std::unique_ptr<gchar, PasswordFree> text(
      secret_password_lookup_sync(schema(), nullptr, &error, "purpose", kPurpose, nullptr));
  if (error != nullptr) return std::unexpected(take_message(error));
  if (!text) return std::optional<SecretBytes>();
  auto key = base64_decode_secret(text.get());
  if (!key || key->size() != 32) return std::unexpected("the keyring holds a damaged key");
  return std::optional<SecretBytes>(std::move(*key));
}

std::expected<SecretBytes, std::string> keyring_create_user_key() {
  if (!session_bus_present()) return std::unexpected("no session bus");
  SecretBytes key(32);
  random_fill(key.span());
  std::string text = base64_encode(key.span());
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Veltrin protection key",
                                 text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
  secure_wipe(text.data(), text.size());
  if (!stored) return std::unexpected(take_message(error));
  // Read back, so that of two processes storing at once both go on with the key that stayed.
  auto kept = keyring_user_key();
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) return std::unexpected("the keyring did not keep the key");
  return std::move(**kept);
}

}  // namespace veltrin::platform
