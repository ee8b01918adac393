#pragma once

#include "toolbox/json.hpp"

namespace dcf::morlan::webserver {

// What the set-up page's template sees as `render_data`: the provider's records unchanged, with
// the truth flags that a logic-less template needs to tell kinds apart:
// - a tab: "is_first" on the first; "is_page_<page_type>"; "is_partial_<name>" for an
//   "html_file" "setup/partials/<name>.html";
// - a render element: "is_<render_type>";
// - a sub-tab: "is_first" on the first of its row;
// - a field map: "is_<type>", and a dropdown's (text, value) pairs also as "choices" of
//   {"text", "value"}; the save button of a save that restarts the station its
//   "restart_notice".
toolbox::Json setup_page_context(toolbox::Json render_data);

}  // namespace dcf::morlan::webserver
