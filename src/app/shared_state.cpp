#include "app/shared_state.h"

#include "crypto/crypto_state.h"

namespace veltrin {

SharedState create_shared_state() {
  SharedState state;
  state.crypto = std::make_shared<CryptoState>();
  return state;
}

}  // namespace veltrin
