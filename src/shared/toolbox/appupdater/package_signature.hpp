#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "toolbox/appupdater/package_file.hpp"

// Signed update packages. Besides the release tree, a package holds two entries at its root:
//
//   MANIFEST      one line per other entry: "<sha256 hex> <size> <mode octal> <name>\n", where
//                 mode is the upper 16 bits of the entry's external attributes (0 when none)
//   MANIFEST.sig  the Ed25519 signature of the MANIFEST bytes, as 128 hexadecimal digits
//
// made with the maker's private key away from the station (scripts/sign-package). The station
// holds only the public key.
namespace dcf::appupdater {

inline constexpr std::string_view MANIFEST_ENTRY = "MANIFEST";
inline constexpr std::string_view SIGNATURE_ENTRY = "MANIFEST.sig";

// Checks the signature of the package's manifest with `public_key_hex` (64 hexadecimal digits)
// and that the archive holds exactly the listed entries, each with its size, mode and SHA-256.
// Throws InstallError with the reason on any failure (no key, no or bad signature, a manifest or
// signature larger than its cap, an unlisted, missing, duplicated or changed entry, an
// unreadable archive).
void verify_package(const PackageFile& package, std::string_view public_key_hex);
// The same on the package at `package`, opened for this check alone.
void verify_package(const std::filesystem::path& package, std::string_view public_key_hex);

}  // namespace dcf::appupdater
