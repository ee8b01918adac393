#pragma once

// The charge authorisation as the other packages use it.
#include "src/authorization/authorization.hpp"
#include "src/authorization/exceptions.hpp"
