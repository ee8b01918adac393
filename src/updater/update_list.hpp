#pragma once

#include <memory>
#include <vector>

#include "updater/update.hpp"

namespace dcf::morlan::updater {

// The station's start-up updates, new steps in their running order, each with its resource root
// (the station's or the shared one) and the system root of the environment in force; the
// network step gets the constants' hotspot settings, read at each call. Making the list changes
// nothing on the system; the tunnel step reads the store here.
std::vector<std::unique_ptr<dcf::updater::Update>> get_updates();

}  // namespace dcf::morlan::updater
