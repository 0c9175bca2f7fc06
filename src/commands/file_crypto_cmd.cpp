/*
 * Encrypts one file or the files of a folder, and decrypts one file, with the master key from the
 * crypto state. Each command checks its paths first, then copies the key, then does the work and
 * returns the results as JSON. The crypto state is only read here, so the key must have been
 * unlocked earlier. A failure at any step ends the command with that step's CommandError.
 */
#include "commands/file_crypto_cmd.h"

#include "crypto/crypto_state.h"
#include "crypto/file_encryption.h"
#include "util/command_error.h"

namespace veltrin {
namespace {

std::unexpected<Json> fail(const CommandError& error) {
  return std::unexpected(error.to_json());
}

// A path that cannot go to the system whole is refused like the other unusable paths.
Json invalid_path_refusal() {
  return CommandError::invalid_path(std::string(kInvalidPathText)).to_json();
}

// Taken only after the path checks, so a wrong path is reported even while locked. The copy is
// wiped when the command's SecretBytes is dropped.
std::expected<SecretBytes, CommandError> copy_master_key(const AppContext& app) {
  // Having no crypto state at all is reported as not logged in; a state that cannot give the key
  // passes on its own error.
  if (!app.state.crypto) return std::unexpected(CommandError::not_logged_in());
  return app.state.crypto->master_key();
}

CommandResult encrypt_file(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(path, args.path("path", invalid_path_refusal()));
  // From here on the validated source->path is used, not the path the page sent.
  const auto source = validate_input_file(path, FileMode::encrypt);
  if (!source) return fail(source.error());
  const auto output = encrypted_output_path(source->path);
  const auto key = copy_master_key(app);
  if (!key) return fail(key.error());
  const auto done = encrypt_one_file(source->path, output, key->span());
  if (!done) return fail(done.error());
  return Json{{"encryptedPath", path_to_string(output)},
              {"originalSize", done->bytes_read},
              {"encryptedSize", done->bytes_written},
              {"checksum", done->checksum}};
}

CommandResult encrypt_folder(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(folder, args.path("folderPath", invalid_path_refusal()));
  const auto files = collect_folder_files(folder);
  if (!files) return fail(files.error());
  const auto key = copy_master_key(app);
  if (!key) return fail(key.error());
  const auto totals = encrypt_folder_files(*files, key->span());
  if (!totals) return fail(totals.error());
  // The errors list is always empty, because a failure from encrypt_folder_files has already ended
  // the command above.
  return Json{{"fileCount", totals->file_count},
              {"totalOriginalSize", totals->original_size},
              {"totalEncryptedSize", totals->encrypted_size},
              {"errors", Json::array()}};
}

CommandResult decrypt_file(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(encrypted_path, args.path("encryptedPath", invalid_path_refusal()));
  VELTRIN_READ_ARG(dest_path, args.path("destPath", invalid_path_refusal()));
  const auto encrypted = validate_input_file(encrypted_path, FileMode::decrypt);
  if (!encrypted) return fail(encrypted.error());
  // The path returned by this check is the one written to and reported back, not dest_path.
  const auto destination = validate_output_path(dest_path);
  if (!destination) return fail(destination.error());
  const auto key = copy_master_key(app);
  if (!key) return fail(key.error());
  const auto size = decrypt_one_file(encrypted->path, *destination, key->span());
  if (!size) return fail(size.error());
  return Json{{"decryptedPath", path_to_string(*destination)}, {"size", *size}};
}

}  // namespace

// These run on the runtime and not on the caller, since working through whole files can take long.
void register_file_crypto_commands(CommandRegistry& registry) {
  const CommandSpec specs[] = {
      {"encrypt_file", Runs::on_runtime, FailureForm::command_error, encrypt_file},
      {"encrypt_folder", Runs::on_runtime, FailureForm::command_error, encrypt_folder},
      {"decrypt_file", Runs::on_runtime, FailureForm::command_error, decrypt_file},
  };
  for (const auto& spec : specs)
    (void)registry.add(spec);
}

}  // namespace veltrin
