#pragma once

// The error kinds live in the bottom package, which every other builds on.
#include "platform/errors.hpp"
