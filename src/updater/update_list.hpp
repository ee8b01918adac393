#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/update.hpp"

namespace dcf::morlan::updater {

// The station's start-up updates, new steps in their running order, each with its resource root
// (the station's or the shared one) and the system root of the environment in force; the
// network step gets the constants' hotspot settings, read at each call. Making the list changes
// nothing on the system; the tunnel step reads the store here.
std::vector<std::unique_ptr<dcf::updater::Update>> get_updates();

// The same list with the given roots: the station's own and the shared resource roots, and the
// system root (none: the environment's).
std::vector<std::unique_ptr<dcf::updater::Update>> make_updates(
    const std::string& own_root, const std::string& shared_root,
    const std::optional<std::filesystem::path>& system_root = std::nullopt);

}  // namespace dcf::morlan::updater
