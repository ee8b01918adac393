#pragma once

#include <string>

#include "toolbox/n_conns.hpp"

// The connector count, read afresh from the static configuration file on every call.
namespace dcf::utils {

// Option "n_connectors" of section "INTERNAL" of the file at get_constant("static_cfg_path").
// A file that cannot be opened reads as empty. Errors pass to the caller: the constants' own,
// the INI reader's (NoSectionError, NoOptionError, malformed text) and the dcf::ValueError of
// toolbox::parse_n_connectors ("Invalid integer value for 'n_connectors': <text>", with the
// conversion error nested). No range check: 0 and negative counts are returned.
int get_n_conns();

// The same for the file at `static_cfg_path`.
int read_n_conns(const std::string& static_cfg_path);

}  // namespace dcf::utils
