#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>

#include "util/command_error.h"
#include "util/secret_bytes.h"

namespace veltrin {

// The unlocked master key, held between unlock and lock. The lock guards only copying, replacing
// and wiping the key; callers own and wipe their copies.
class CryptoState {
 public:
  // Wipes the key held before, if any.
  void set_master_key(SecretBytes key);
  // A copy of the held key; NOT_LOGGED_IN while locked.
  std::expected<SecretBytes, CommandError> master_key() const;
  // The same with the failure as its text ("请先登录"), for the commands that answer with texts.
  std::expected<SecretBytes, std::string> master_key_text() const;
  void wipe();

 private:
  mutable std::mutex mutex_;
  std::optional<SecretBytes> key_;
};

}  // namespace veltrin
