#pragma once

namespace dcf::cloudiot::hub_protocol {

// The MQTT library ends its background threads without joining them, so one of them may still be
// leaving while the process runs its exit handlers. The crypto library's exit handler frees the
// thread state of every thread that used it, and such a thread frees its own again as it leaves:
// a double free at the end of the process. Made the first set-up of the crypto library (from a
// static initialiser of each user of MQTT clients), this leaves that state to the end of the
// process instead. Returns whether the library took it.
bool keep_crypto_state_to_the_end();

}  // namespace dcf::cloudiot::hub_protocol
