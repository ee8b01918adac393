#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/central_system/record_check/record_book.hpp"

namespace dcf::sim::central_system {

// The criteria of a ClearChargingProfile, each absent unless given.
struct ClearCriteria {
  std::optional<std::int64_t> id;
  std::optional<std::int64_t> connector;
  std::optional<std::string> purpose;
  std::optional<std::int64_t> stack_level;

  static ClearCriteria of(const Json& request);
  bool empty() const { return !id && !connector && !purpose && !stack_level; }
  // Whether a profile stored for `connector` matches: by id alone when an id is given, else by
  // every criterion given.
  bool matches(std::int64_t connector, const Json& profile) const;
  // Whether every profile that `other` matches is one that these criteria match too.
  bool covers(const ClearCriteria& other) const;
};

struct InstalledProfile {
  std::int64_t connector = 0;
  Json profile;  // csChargingProfiles as the central system sent it
};

// The charging profiles that one charge point holds as far as the record tells: known only from
// a clear of every profile on, and kept by the standard's rules. A profile replaces the one of
// its connector with the same id, or the same purpose and stack level; a TxProfile ends with its
// connector's transaction.
class ProfileModel {
 public:
  bool known() const { return _known; }
  const std::vector<InstalledProfile>& profiles() const { return _profiles; }

  void install(std::int64_t connector, const Json& profile);
  void clear(const ClearCriteria& criteria);
  void transaction_ended(std::int64_t connector);
  // A profile of unknown place was installed: the store is no longer known.
  void forget();

 private:
  bool _known = false;
  std::vector<InstalledProfile> _profiles;
};

}  // namespace dcf::sim::central_system
