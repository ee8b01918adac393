#include "src/ui_resources/ui_definitions.hpp"

namespace dcf::morlan::ui_resources {

const UiFields& UI_FIELDS() {
  // The tabs' field lists come with the set-up pages.
  static const UiFields* const fields = new UiFields;
  return *fields;
}

}  // namespace dcf::morlan::ui_resources
