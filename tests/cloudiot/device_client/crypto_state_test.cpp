// The crypto library's state at the end of a process that makes MQTT clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>

#include "cloudiot/hub_protocol/sas_token.hpp"

namespace dcf::cloudiot::hub_protocol {
namespace {

void say_freed() {
  constexpr char text[] = "crypto state freed\n";
  [[maybe_unused]] const ssize_t written = ::write(2, text, sizeof text - 1);
}

// The MQTT library's threads may still be leaving as the process ends: the crypto library's exit
// handler, which frees the state of every thread, must not run then (it runs the handlers given
// to OPENSSL_atexit first).
TEST(CryptoState, TheCryptoLibraryLeavesItsStateToTheEndOfTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, with its own exit handlers
  EXPECT_EXIT(
      {
        make_sas_token("hub/devices/d", "a2V5", 1);  // the library in use
        OPENSSL_atexit(&say_freed);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("crypto state freed")));
}

}  // namespace
}  // namespace dcf::cloudiot::hub_protocol
