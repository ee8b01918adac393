#pragma once

#include <filesystem>

namespace dcf::appupdater {

// The station-wide one-update-at-a-time lock: an exclusive flock on a file, which the kernel
// releases when its holder ends, however it ends.
class UpdateLock {
 public:
  // Takes the lock on `file` (created when missing) without waiting; held() tells the outcome.
  explicit UpdateLock(const std::filesystem::path& file);
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

  bool held() const { return _fd >= 0; }

 private:
  int _fd = -1;
};

}  // namespace dcf::appupdater
