/*
 * Sets up, unlocks, exports, recovers and clears the master key, and keeps an optional download
 * key sealed under it. The master key lives in two places: the settings entries, tied to an owner,
 * and the in-memory crypto state, which must be filled before a download key can be set or
 * verified. Setup, escrow recovery and recovery-key import all end in install_master_key, which
 * saves first and unlocks after. Changes to the entries are staged through update_entries, while
 * plain reads use a snapshot or a single lookup.
 */
#include "commands/key_cmd.h"

#include "crypto/crypto_state.h"
#include "crypto/key_store.h"
#include "crypto/recovery_key.h"
#include "crypto/sealed_blob.h"
#include "util/encoding.h"
#include "util/text.h"

namespace veltrin {
namespace {

using Store = std::shared_ptr<SettingsStore>;

CommandResult fail(const CommandError& error) {
  return std::unexpected(error.to_json());
}

std::expected<Store, CommandError> open_store(AppContext& app) {
  auto store = app.settings.open(kSettingsFile);
  if (!store) return std::unexpected(CommandError::store_error(store.error()));
  return std::move(*store);
}

// Runs a staged change of the key entries; nothing changes unless it is saved.
std::expected<Json, CommandError> update_entries(
    SettingsStore& store, const std::function<std::expected<Json, CommandError>(Json&)>& change) {
  return store.update<Json, CommandError>(
      change, [](std::string text) { return CommandError::store_error(std::move(text)); });
}

// Declares `var` as a reference to the opened store, or returns the failure from the command. It
// needs `app` in scope and expands to several statements, so it cannot be the body of an unbraced
// if. The extra variable holds the shared pointer, which keeps the reference valid to the end of
// the scope.
#define VELTRIN_TRY_STORE(var)                          \
  auto var##_opened = open_store(app);                  \
  if (!var##_opened) return fail(var##_opened.error()); \
  SettingsStore& var = **var##_opened

// The recovery key's text leaves only through this result: install_master_key stores the wrapped
// master key, not the recovery key itself.
Json key_setup_result(const RecoveryKey& recovery, const std::string& wrapped) {
  return Json{{"recoveryKey", recovery.text}, {"wrappedMasterKey", wrapped}};
}

// Erasing a name that is absent changes nothing, so callers need not look first.
void delete_entries(Json& entries, std::initializer_list<std::string_view> names) {
  for (auto name : names)
    entries.erase(std::string(name));
}

// Keeps `master` as this computer's key of `owner`, under a new recovery key, and unlocks it.
// `prepare` makes the command's own further changes to the staged entries.
CommandResult install_master_key(
    AppContext& app, SettingsStore& store, SecretBytes master, const std::string& owner,
    const std::function<std::expected<void, CommandError>(Json&)>& prepare) {
  // Each install makes a new recovery key, and the wrapped entry saved with it replaces the old
  // one, so an earlier recovery key no longer fits what is stored here.
  RecoveryKey recovery = generate_recovery_key();
  auto wrapped = wrap_master_key(recovery.bytes.span(), master.span());
  if (!wrapped) return fail(CommandError::crypto_error(std::string(error_text(wrapped.error()))));
  const std::string wrapped_text = base64_encode(*wrapped);
  auto saved = update_entries(store, [&](Json& entries) -> std::expected<Json, CommandError> {
    // Runs before the new key is staged, so a refusal ends the change early and the command's
    // deletions cannot touch what is written below.
    if (auto ready = prepare(entries); !ready) return std::unexpected(ready.error());
    if (auto r = save_local_master_key(entries, master, owner); !r)
      return std::unexpected(r.error());
    entries[std::string(key_entry::kWrappedMasterKey)] = wrapped_text;
    return Json();
  });
  if (!saved) return fail(saved.error());
  // Unlocked only after the save succeeded, so a failed save leaves the crypto state as it was.
  // The move comes last because the saving above still reads `master`.
  app.state.crypto->set_master_key(std::move(master));
  return key_setup_result(recovery, wrapped_text);
}

CommandResult check_setup(const CommandArgs&, AppContext& app) {
  VELTRIN_TRY_STORE(store);
  // Tells only that a key entry exists, not whose it is or whether it can be opened.
  return Json(store.contains(key_entry::kMasterKey));
}

// A second setup for an account whose key is here and intact, or only out of reach for now,
// would replace the key that its backups need; the page only sets up a key where none of this
// account can be loaded.
std::expected<void, CommandError> refuse_intact_key(const Json& entries, const std::string& owner) {
  // Three outcomes: a key that can be read refuses the setup, an unreachable one passes on its
  // error, and any other read failure lets the setup go on and replace the entry.
  auto stored = read_local_master_key(entries, owner);
  if (stored) {
    return std::unexpected(
        CommandError::store_error("本机已有该账号的加密密钥，请直接解锁，无需重新设置"));
  }
  if (stored.error().unreachable) return std::unexpected(std::move(stored.error().error));
  return {};
}

CommandResult setup_device_key(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(owner, args.text("ownerUserId"));
  VELTRIN_TRY_STORE(store);
  // The refusal runs inside the staged update, so it judges the very entries the new key would
  // replace. A freshly generated key cannot open a download key sealed under an earlier one, so
  // that entry is dropped too.
  return install_master_key(app, store, generate_master_key(), owner, [&](Json& entries) {
    if (auto refused = refuse_intact_key(entries, owner); !refused) return refused;
    delete_entries(entries, {key_entry::kDownloadKey});
    clear_pending_reset_keys(entries);
    return std::expected<void, CommandError>();
  });
}

CommandResult unlock_device_key(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(owner, args.text("ownerUserId"));
  VELTRIN_TRY_STORE(store);
  // Works on a snapshot and saves nothing; if the load fails, the crypto state stays as it was.
  auto key = load_local_master_key(store.snapshot(), owner);
  if (!key) return fail(key.error());
  app.state.crypto->set_master_key(std::move(*key));
  return Json();
}

// Only the in-memory key goes. The saved entries stay, so unlock_device_key can load the key
// again.
CommandResult lock(const CommandArgs&, AppContext& app) {
  app.state.crypto->wipe();
  return Json();
}

// Only the owner's key is cleared, or one whose owner is not recorded.
bool may_clear(const Json& entries, const std::string& owner) {
  // With "u1" recorded, a request for "u2" gets false; with no owner recorded, either one gets
  // true.
  const auto stored_owner = entry_text(entries, key_entry::kMasterKeyOwner);
  return !stored_owner || *stored_owner == owner;
}

std::expected<void, CommandError> clear_local_key(AppContext& app, const std::string& owner) {
  auto store = open_store(app);
  if (!store) return std::unexpected(store.error());
  // Another account's local key stays where it is, and its file is not even written.
  if (!may_clear((*store)->snapshot(), owner)) return {};
  auto cleared = update_entries(**store, [&](Json& entries) -> std::expected<Json, CommandError> {
    // Asked again on the staged entries, which may have changed since the snapshot was taken.
    if (!may_clear(entries, owner)) return Json();
    delete_entries(entries, {key_entry::kMasterKey, key_entry::kMasterKeyOwner,
                             key_entry::kWrappedMasterKey, key_entry::kDownloadKey});
    clear_pending_reset_keys(entries);
    return Json();
  });
  if (!cleared) return std::unexpected(cleared.error());
  return {};
}

CommandResult clear_device_key(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(owner, args.text("ownerUserId"));
  auto cleared = clear_local_key(app, owner);
  // Locked whatever became of the file: the page clears at logout and when undoing a setup.
  app.state.crypto->wipe();
  if (!cleared) return fail(cleared.error());
  return Json();
}

// Works while locked and asks for no owner: it hands out the stored wrapped text unchanged, which
// import_wrapped_key can open with the matching recovery key.
CommandResult export_wrapped_key(const CommandArgs&, AppContext& app) {
  VELTRIN_TRY_STORE(store);
  auto wrapped = entry_text(store.snapshot(), key_entry::kWrappedMasterKey);
  if (!wrapped) return fail(CommandError::store_error("未找到本地密钥数据"));
  return Json(*wrapped);
}

// Returns the unwrapped master key as base64, the form recover_escrowed_key takes back. It is read
// from the saved entries and not from the crypto state, so it does not need an unlock first.
CommandResult export_master_key_for_escrow(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(owner, args.text("ownerUserId"));
  VELTRIN_TRY_STORE(store);
  auto key = load_local_master_key(store.snapshot(), owner);
  if (!key) return fail(key.error());
  return Json(base64_encode(key->span()));
}

CommandResult recover_escrowed_key(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(escrowed, args.text("masterKeyB64"));
  VELTRIN_READ_ARG(owner, args.text("ownerUserId"));
  auto master = base64_decode_secret(trim_unicode_whitespace(escrowed));
  // Wiped before the result is checked, so the refusals below also leave no key text in this
  // string.
  secure_wipe(escrowed.data(), escrowed.size());
  if (!master) return fail(CommandError::crypto_error("托管密钥格式错误"));
  // Text of the wrong length can still be valid base64, so the size is checked before anything is
  // stored.
  if (master->size() != kMasterKeySize) return fail(CommandError::crypto_error("托管密钥长度错误"));
  VELTRIN_TRY_STORE(store);
  // Unlike setup, this replaces a key already stored here without refusing. The download key is
  // dropped because it may be sealed under a different master key.
  return install_master_key(app, store, std::move(*master), owner, [](Json& entries) {
    delete_entries(entries, {key_entry::kDownloadKey});
    clear_pending_reset_keys(entries);
    return std::expected<void, CommandError>();
  });
}

// Parses the recovery key, decodes the wrapped key and unwraps it, with a separate message for
// each failure; the store is opened only once all three succeed. The result carries a new recovery
// key in place of the one just used.
CommandResult import_wrapped_key(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(wrapped_text, args.text("wrappedMasterKeyB64"));
  VELTRIN_READ_ARG(recovery_text, args.text("recoveryKeyStr"));
  VELTRIN_READ_ARG(owner, args.text("ownerUserId"));
  auto recovery = parse_recovery_key(recovery_text);
  secure_wipe(recovery_text.data(), recovery_text.size());
  if (!recovery) return fail(CommandError::crypto_error("恢复密钥无效"));
  auto wrapped = base64_decode(wrapped_text);
  if (!wrapped) return fail(CommandError::crypto_error("密钥数据格式错误"));
  auto master = unwrap_master_key(recovery->span(), *wrapped);
  if (!master) return fail(CommandError::crypto_error("恢复密钥错误，无法解密主密钥"));
  VELTRIN_TRY_STORE(store);
  return install_master_key(app, store, std::move(*master), owner, [](Json& entries) {
    clear_pending_reset_keys(entries);  // the download key stays
    return std::expected<void, CommandError>();
  });
}

CommandResult set_download_key(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(download_key, args.text("downloadKey"));
  auto master = app.state.crypto->master_key();
  if (!master) {
    secure_wipe(download_key.data(), download_key.size());
    return fail(master.error());
  }
  // The plain text is wiped on both paths: above when the master key is unavailable, and right
  // below, before the sealing result is checked.
  auto sealed = seal_blob(master->span(), as_bytes(download_key));
  secure_wipe(download_key.data(), download_key.size());
  if (!sealed) return fail(CommandError::crypto_error(std::string(error_text(sealed.error()))));
  VELTRIN_TRY_STORE(store);
  const std::string stored = base64_encode(*sealed);
  auto saved = update_entries(store, [&](Json& entries) -> std::expected<Json, CommandError> {
    entries[std::string(key_entry::kDownloadKey)] = stored;
    return Json();
  });
  if (!saved) return fail(saved.error());
  return Json();
}

// Needs no unlock, because only the presence of the entry is asked for.
CommandResult has_download_key(const CommandArgs&, AppContext& app) {
  VELTRIN_TRY_STORE(store);
  return Json(store.contains(key_entry::kDownloadKey));
}

CommandResult verify_download_key(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(input, args.text("inputKey"));
  // Wipes the typed key on every return below, including the one hidden in VELTRIN_TRY_STORE.
  struct WipeInput {
    std::string& text;
    ~WipeInput() { secure_wipe(text.data(), text.size()); }
  } wipe_input{input};
  auto master = app.state.crypto->master_key();
  if (!master) return fail(master.error());
  VELTRIN_TRY_STORE(store);
  // With no entry there is nothing to compare with, so any input counts as valid.
  const auto entry = store.get(key_entry::kDownloadKey);
  // A present entry that is not text is damaged: it must never pass as "no key stored".
  if (!entry) return Json{{"valid", true}};
  if (!entry->is_string()) return fail(CommandError::store_error("配置数据损坏"));
  auto blob = base64_decode(entry->get<std::string>());
  if (!blob) return fail(CommandError::store_error("配置数据损坏"));
  auto opened = open_blob(master->span(), *blob);
  if (!opened) return fail(CommandError::store_error("下载密钥数据损坏"));
  // The opened buffer is wiped once `stored` has been built from it, and the comparison then runs
  // between two SecretBytes.
  const SecretBytes stored(*opened);
  secure_wipe(opened->data(), opened->capacity());
  const SecretBytes given(as_bytes(input));
  return Json{{"valid", stored == given}};
}

}  // namespace

// One loop registers the whole table, so the commands share the runtime and the CommandError
// failure form; a command needing other settings cannot simply be added here.
void register_key_commands(CommandRegistry& registry) {
  const std::pair<const char*, CommandBody> commands[] = {
      {"check_setup", check_setup},
      {"setup_device_key", setup_device_key},
      {"unlock_device_key", unlock_device_key},
      {"lock", lock},
      {"clear_device_key", clear_device_key},
      {"export_wrapped_key", export_wrapped_key},
      {"export_master_key_for_escrow", export_master_key_for_escrow},
      {"recover_escrowed_key", recover_escrowed_key},
      {"import_wrapped_key", import_wrapped_key},
      {"set_download_key", set_download_key},
      {"has_download_key", has_download_key},
      {"verify_download_key", verify_download_key},
  };
  for (const auto& [name, body] : commands) {
    (void)registry.add({name, Runs::on_runtime, FailureForm::command_error, body});
  }
}

}  // namespace veltrin
