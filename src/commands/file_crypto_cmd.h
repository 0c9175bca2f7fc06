/*
 * Declares the hook that adds the file encryption and decryption commands.
 */
#pragma once

#include "app/command_registry.h"

namespace veltrin {

void register_file_crypto_commands(CommandRegistry& registry);

}  // namespace veltrin
