#pragma once

#include <map>
#include <string>

namespace dcf::network::mobile::a7672e {

// The modem's "+CME ERROR" codes and their texts: 50 entries, never changed.
const std::map<int, std::string>& cme_errors();

}  // namespace dcf::network::mobile::a7672e
