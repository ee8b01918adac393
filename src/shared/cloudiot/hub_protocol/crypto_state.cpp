#include "cloudiot/hub_protocol/crypto_state.hpp"

#include <openssl/crypto.h>

namespace dcf::cloudiot::hub_protocol {

bool keep_crypto_state_to_the_end() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace dcf::cloudiot::hub_protocol
