#include "src/cloudiot/direct_methods/update_reboot.hpp"

#include <string>

#include "config/schema/field.hpp"
#include "config/schema/schema.hpp"
#include "system/reboot.hpp"
#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/appupdater/errors.hpp"

namespace dcf::morlan::cloudiot {

using dcf::cloudiot::answer_record;
using toolbox::Json;
namespace schema = dcf::config::schema;

namespace {

const schema::Schema& update_schema() {
  static const schema::Schema SCHEMA({schema::string("URL").allow_none()});
  return SCHEMA;
}

}  // namespace

UpdateVersionHandler::UpdateVersionHandler() : DirectMethod("UpdateVersionHandler") {}

Json UpdateVersionHandler::_execute(const Json& payload, int /*connector_id*/) {
  const Json loaded = _load_members(update_schema(), payload);
  const auto url = loaded.find("URL");
  if (url == loaded.end() || url->is_null() || url->get_ref<const std::string&>().empty()) {
    const std::string refusal(appupdater::AppUpdater::NO_PACKAGE);
    _log.warning(refusal);
    return answer_record(refusal, 400);
  }
  // The updater's own errors, each with its log level and status.
  const auto refused = [this](const std::exception& e, int level, int status) {
    _log.log(level, e.what());
    return answer_record(e.what(), status);
  };
  try {
    appupdater::AppUpdater::instance().update(
        {.url = url->get<std::string>(), .stop = &_stopping()});
  } catch (const appupdater::VersionPatternError& e) {
    return refused(e, log::WARNING, 500);
  } catch (const appupdater::VersionError& e) {
    return refused(e, log::WARNING, 400);
  } catch (const appupdater::DiskSpaceError& e) {
    return refused(e, log::WARNING, 500);
  } catch (const appupdater::DownloadError& e) {
    return refused(e, log::ERROR, 500);
  } catch (const appupdater::InstallError& e) {
    return refused(e, log::ERROR, 500);
  } catch (const appupdater::UpdateInProgress& e) {
    return refused(e, log::WARNING, 409);
  } catch (const appupdater::RebootInProgress& e) {
    return refused(e, log::WARNING, 503);
  }
  return answer_record("OK", 200);
}

RebootMethodHandler::RebootMethodHandler() : DirectMethod("RebootMethodHandler") {}

Json RebootMethodHandler::_execute(const Json& /*payload*/, int /*connector_id*/) {
  system::Reboot::instance().schedule_reboot({.reason = "reboot_method_handler"});
  return answer_record("OK", 200);
}

}  // namespace dcf::morlan::cloudiot
