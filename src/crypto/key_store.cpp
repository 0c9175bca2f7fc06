/*
 * Keeps an account's master key in the settings entries: protected by the platform, encoded as
 * base64 and stored beside its owner. The functions work only on the JSON passed in and touch no
 * file. save_local_master_key writes what read_local_master_key later checks and decodes, and
 * load_local_master_key is the same read with a simpler error.
 */
#include "crypto/key_store.h"

#include "platform/data_protection.h"
#include "util/encoding.h"

namespace veltrin {
namespace {

constexpr std::string_view kObsoleteEntries[] = {"salt", "verify_tag",
                                                 "wrapped_master_key_password"};
constexpr std::string_view kPendingResetEntries[] = {
    "pending_reset_master_key", "pending_reset_master_key_owner", "pending_reset_recovery_key",
    "pending_reset_wrapped_master_key"};

CommandError damaged() {
  return CommandError::store_error("本机密钥数据损坏");
}

}  // namespace

std::optional<std::string> entry_text(const Json& entries, std::string_view name) {
  const auto it = entries.find(name);
  if (it == entries.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<SecretBytes, MasterKeyLoadError> read_local_master_key(const Json& entries,
                                                                     std::string_view owner) {
  const auto fail = [](CommandError error, bool unreachable = false) {
    return std::unexpected(MasterKeyLoadError{std::move(error), unreachable});
  };
  const auto stored_owner = entry_text(entries, key_entry::kMasterKeyOwner);
  if (!stored_owner) return fail(CommandError::store_error("未找到本机密钥账号信息"));
  // The owner is compared before the key is decoded, so another account's key is never
  // unprotected.
  if (*stored_owner != owner) {
    return fail(CommandError::store_error("本机密钥不属于当前账号，请使用恢复密钥同步"));
  }
  auto stored_key = entry_text(entries, key_entry::kMasterKey);
  if (!stored_key) return fail(CommandError::store_error("未找到本机加密密钥"));
  auto decoded = base64_decode_secret(*stored_key);
  // Wipes this function's copy of the text; the entries keep theirs.
  secure_wipe(stored_key->data(), stored_key->size());
  if (!decoded) return fail(damaged());
  auto unprotected = platform::dpapi_unprotect(decoded->span());
  // The protection key is not at hand: the entry may well be sound, so it is not called damaged.
  if (!unprotected && unprotected.error().key_unavailable) {
    return fail(CommandError::store_error(unprotected.error().text), true);
  }
  // An entry that does not unprotect may be the older form: the 32 plain key bytes.
  SecretBytes candidate = unprotected ? std::move(*unprotected) : std::move(*decoded);
  // One length test serves both forms. An older entry is 44 base64 characters: they decode to 32
  // bytes, fail to unprotect and pass here unchanged, while any other length is called damaged.
  if (candidate.size() != 32) return fail(damaged());
  return candidate;
}

std::expected<SecretBytes, CommandError> load_local_master_key(const Json& entries,
                                                               std::string_view owner) {
  auto key = read_local_master_key(entries, owner);
  // The `unreachable` flag is dropped here; a caller that must tell a damaged entry from one out
  // of reach needs read_local_master_key.
  if (!key) return std::unexpected(std::move(key.error().error));
  return std::move(*key);
}

std::expected<void, CommandError> save_local_master_key(Json& entries, const SecretBytes& key,
                                                        std::string_view owner) {
  // Protection comes first, so a failure returns with the entries untouched. Key and owner are
  // then set together, since a read needs both.
  auto blob = platform::dpapi_protect(key.span());
  if (!blob)
    return std::unexpected(CommandError::store_error("密钥保护失败: " + blob.error().text));
  entries[std::string(key_entry::kMasterKey)] = base64_encode(*blob);
  entries[std::string(key_entry::kMasterKeyOwner)] = std::string(owner);
  for (auto name : kObsoleteEntries)
    entries.erase(std::string(name));
  return {};
}

void clear_pending_reset_keys(Json& entries) {
  for (auto name : kPendingResetEntries)
    entries.erase(std::string(name));
}

}  // namespace veltrin
