#include "toolbox/constant_time.hpp"

#include <sodium.h>

namespace dcf::toolbox {

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  unsigned char da[crypto_generichash_BYTES];
  unsigned char db[crypto_generichash_BYTES];
  crypto_generichash(da, sizeof da, reinterpret_cast<const unsigned char*>(a.data()), a.size(),
                     nullptr, 0);
  crypto_generichash(db, sizeof db, reinterpret_cast<const unsigned char*>(b.data()), b.size(),
                     nullptr, 0);
  const bool digests_equal = sodium_memcmp(da, db, sizeof da) == 0;
  return digests_equal && a.size() == b.size();
}

}  // namespace dcf::toolbox
