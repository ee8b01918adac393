#pragma once

#include <string>

// The two roots of the files that the start-up updates install.
namespace dcf::morlan::updater {

// The station's own: "src/updater/files" of the installation folder (constant
// "updater_files_path").
std::string update_path();

// The shared steps': "updater/files" of the shared library folder (constant "shared_lib_path").
std::string shared_update_path();

}  // namespace dcf::morlan::updater
