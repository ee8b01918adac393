#include "tests/appupdater/update_fixture.hpp"

#include <algorithm>

#include "toolbox/versionmanager/version_manager.hpp"

namespace dcf::appupdater::testing {

UpdaterStation::UpdaterStation() {
  tools.add("shutdown");
  fs::create_directories(old_release());
  base.write("dc-faxon_v2.5.1/VERSION", "2.5.1\n");
  fs::create_symlink(old_release(), link());
  toolbox::VersionManager::set_version_file_path((link() / "VERSION").string());
  toolbox::VersionManager::instance().initialize();
  AppUpdater::set_public_key(key.public_hex());
  updater.initialize(base.path().string(), link().string(), zip_dir().string());
}

UpdaterStation::~UpdaterStation() {
  AppUpdater::set_public_key("");
}

void UpdateFixture::SetUp() {
  const auto& pair = dcf::testing::RedisPair::get();
  pair.flush_all();
  system::Reboot::configure(pair.volatile_socket(), "03:00:00", 0);
  system::Reboot::instance();
  pair.flush_all();
}

void UpdateFixture::TearDown() {}

fs::path UpdaterStation::package(const std::string& name, const std::string& version,
                                 bool in_zip_dir) {
  const fs::path path = (in_zip_dir ? zip_dir() : scratch.path()) / name;
  fs::create_directories(path.parent_path());
  write_zip(path, signed_entries(release(version), key));
  return path;
}

std::vector<std::string> UpdaterStation::releases() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(base.path())) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.' && entry.is_directory() && !entry.is_symlink()) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string UpdateFixture::pending_reason() const {
  const toolbox::Json record = volatile_ri.hget("reboot:next_reboot", "no_skip_check");
  return record.is_object() ? record["reason"].get<std::string>() : "";
}

}  // namespace dcf::appupdater::testing
