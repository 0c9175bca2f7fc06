/*
 * Keeps at most one key behind a mutex and hands out clones, so replacing or wiping the held key
 * does not touch copies already given out.
 */
#include "crypto/crypto_state.h"

namespace veltrin {

void CryptoState::set_master_key(SecretBytes key) {
  std::lock_guard lock(mutex_);
  // Moving into the held buffer wipes what it held.
  key_ = std::move(key);
}

std::expected<SecretBytes, CommandError> CryptoState::master_key() const {
  std::lock_guard lock(mutex_);
  if (!key_) return std::unexpected(CommandError::not_logged_in());
  return key_->clone();
}

std::expected<SecretBytes, std::string> CryptoState::master_key_text() const {
  // No lock is taken here: master_key locks the mutex, which is not recursive.
  auto key = master_key();
  if (!key) return std::unexpected(key.error().message());
  return std::move(*key);
}

void CryptoState::wipe() {
  std::lock_guard lock(mutex_);
  key_.reset();
}

}  // namespace veltrin
