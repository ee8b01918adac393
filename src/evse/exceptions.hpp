#pragma once

// The charging exceptions live in a package below the module link and driver that throw them.
#include "src/evse/exceptions/exceptions.hpp"
