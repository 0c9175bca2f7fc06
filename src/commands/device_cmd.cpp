#include "commands/device_cmd.h"

#include "crypto/device_identity.h"
#include "platform/data_protection.h"

namespace veltrin {
namespace {

CommandResult get_identity(const CommandArgs&, AppContext& app) {
  auto identity = get_device_identity(app.settings);
  if (!identity) return std::unexpected(identity.error().to_json());
  return identity->to_json();
}

CommandResult sign_message(const CommandArgs& args, AppContext& app) {
  VELTRIN_READ_ARG(message, args.text("message"));
  auto signature = sign_device_message(app.settings, message);
  if (!signature) return std::unexpected(signature.error().to_json());
  return Json(std::move(*signature));
}

// Until the protection key is at hand the identity cannot be opened without it, and fetching it
// may wait for the desktop's keyring to ask the user for its password.
bool protection_key_at_hand() {
  return platform::DataProtection::instance().key_at_hand();
}

}  // namespace

void register_device_commands(CommandRegistry& registry) {
  // Short file reads and one signature: answered inline once the protection key is at hand.
  (void)registry.add({"get_device_identity", Runs::on_caller, FailureForm::command_error,
                      get_identity, protection_key_at_hand});
  (void)registry.add({"sign_device_message", Runs::on_caller, FailureForm::command_error,
                      sign_message, protection_key_at_hand});
}

}  // namespace veltrin
