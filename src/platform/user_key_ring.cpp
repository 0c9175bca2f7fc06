/*
 * Reads and creates a 32-byte key, held as base64 text in the Secret Service through libsecret.
 * Both functions first require a session bus address, and both use the same schema and purpose
 * attribute, which is how a stored item is found again. Creating ends with an ordinary read, so a
 * new key passes the same lock, encoding and length checks as one found later.
 */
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

// Takes over the error: the message is copied before the error is freed, so the caller's pointer
// is dead afterwards. Null gives "unknown", for a call that failed without setting an error.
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

// Drops the reference on each item along with the list, so an item taken from the list is borrowed
// and must not outlive it.
struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct AttributesFree {
  void operator()(GHashTable* attributes) const { g_hash_table_unref(attributes); }
};
struct ValueFree {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Used for every failure except a locked keyring, a damaged key included, so `detail` alone tells
// these apart.
std::unexpected<KeyringError> unreachable(std::string detail) {
  return std::unexpected(KeyringError{false, std::move(detail)});
}

}  // namespace

std::expected<std::optional<SecretBytes>, KeyringError> keyring_user_key() {
  if (!session_bus_present()) return unreachable("no session bus");
  const std::unique_ptr<GHashTable, AttributesFree> attributes(
      secret_attributes_build(schema(), "purpose", kPurpose, nullptr));
  GError* error = nullptr;
  // A search, not a plain lookup: a lookup takes a keyring that stays locked for an empty one.
  const std::unique_ptr<GList, ItemsFree> items(secret_service_search_sync(
      nullptr, schema(), attributes.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error));
  // Checked before the list, which is null after a failure too; the other order would report a
  // failed search as a keyring without a key.
  if (error != nullptr) return unreachable(take_message(error));
  if (!items) return std::optional<SecretBytes>();
  // Without SECRET_SEARCH_ALL the search gives one match at most, so the head of the list is the
  // whole result.
  SecretItem* item = SECRET_ITEM(items->data);
  // The search has already asked to unlock, so an item still locked here means that this did not
  // happen, for instance because the prompt was dismissed.
  if (secret_item_get_locked(item)) {
    return std::unexpected(KeyringError{true, "the keyring stays locked"});
  }
  const std::unique_ptr<SecretValue, ValueFree> value(secret_item_get_secret(item));
  const gchar* text = value ? secret_value_get_text(value.get()) : nullptr;
  if (text == nullptr) return unreachable("the keyring gave no secret");
  auto key = base64_decode_secret(text);
  // The length must match what keyring_create_user_key makes; a shorter or longer value is refused
  // and not passed on as a key.
  if (!key || key->size() != 32) return unreachable("the keyring holds a damaged key");
  return std::optional<SecretBytes>(std::move(*key));
}

// Storing under the same attributes replaces an item already in that collection, so call this only
// after keyring_user_key has found no key.
std::expected<SecretBytes, std::string> keyring_create_user_key() {
  if (!session_bus_present()) return std::unexpected("no session bus");
  SecretBytes key(32);
  random_fill(key.span());
  std::string text = base64_encode(key.span());
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Veltrin protection key",
                                 text.c_str(), nullptr, &error, "purpose", kPurpose, nullptr);
  // The base64 text is the key in another form, so it is wiped whether or not the store worked.
  secure_wipe(text.data(), text.size());
  if (!stored) return std::unexpected(take_message(error));
  // Read back, so that of two processes storing at once both go on with the key that stayed.
  auto kept = keyring_user_key();
  if (!kept) return std::unexpected(kept.error().detail);
  if (!*kept) return std::unexpected("the keyring did not keep the key");
  return std::move(**kept);
}

}  // namespace veltrin::platform
