#include "sim/central_system/record_check/rules/profile_model.hpp"

namespace dcf::sim::central_system {
namespace {

template <class T>
bool absent_or_equal(const std::optional<T>& criterion, const std::optional<T>& value) {
  return !criterion || criterion == value;
}

}  // namespace

ClearCriteria ClearCriteria::of(const Json& request) {
  return {integer_member(request, "id"), integer_member(request, "connectorId"),
          text_member(request, "chargingProfilePurpose"), integer_member(request, "stackLevel")};
}

bool ClearCriteria::matches(std::int64_t profile_connector, const Json& profile) const {
  if (id) {
    return integer_member(profile, "chargingProfileId") == id;
  }
  return absent_or_equal(connector, std::optional<std::int64_t>(profile_connector)) &&
         absent_or_equal(purpose, text_member(profile, "chargingProfilePurpose")) &&
         absent_or_equal(stack_level, integer_member(profile, "stackLevel"));
}

bool ClearCriteria::covers(const ClearCriteria& other) const {
  if (id || other.id) {
    return id == other.id;
  }
  return absent_or_equal(connector, other.connector) && absent_or_equal(purpose, other.purpose) &&
         absent_or_equal(stack_level, other.stack_level);
}

void ProfileModel::install(std::int64_t connector, const Json& profile) {
  std::erase_if(_profiles, [&](const InstalledProfile& stored) {
    if (stored.connector != connector) {
      return false;
    }
    const auto id = integer_member(stored.profile, "chargingProfileId");
    const bool same_id = id && id == integer_member(profile, "chargingProfileId");
    const bool same_place =
        text_member(stored.profile, "chargingProfilePurpose") ==
            text_member(profile, "chargingProfilePurpose") &&
        integer_member(stored.profile, "stackLevel") == integer_member(profile, "stackLevel");
    return same_id || same_place;
  });
  _profiles.push_back({connector, profile});
}

void ProfileModel::clear(const ClearCriteria& criteria) {
  if (criteria.empty()) {
    _known = true;
    _profiles.clear();
    return;
  }
  std::erase_if(_profiles, [&](const InstalledProfile& stored) {
    return criteria.matches(stored.connector, stored.profile);
  });
}

void ProfileModel::transaction_ended(std::int64_t connector) {
  std::erase_if(_profiles, [&](const InstalledProfile& stored) {
    return stored.connector == connector &&
           text_member(stored.profile, "chargingProfilePurpose") == "TxProfile";
  });
}

void ProfileModel::forget() {
  _known = false;
  _profiles.clear();
}

}  // namespace dcf::sim::central_system
