#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloudiot/direct_method.hpp"

namespace dcf::morlan::cloudiot {

using DirectMethodRow = std::pair<std::string, std::shared_ptr<dcf::cloudiot::DirectMethod>>;

// The cloud's command names with a new handler each, in the order of registration; every
// handler is made before the list is returned.
std::vector<DirectMethodRow> make_direct_methods();

// Registers the handlers of make_direct_methods() with the cloud link's class-wide table, in
// their order. Called once by the supervisor, before the cloud thread exists; makes no client.
void add_direct_methods();

}  // namespace dcf::morlan::cloudiot
