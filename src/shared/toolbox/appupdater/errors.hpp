#pragma once

#include "toolbox/errors.hpp"

// The errors that the application updater reports as its own. Each carries only its text.
namespace dcf::appupdater {

class AppUpdaterException : public dcf::Error {
 public:
  using Error::Error;
};

// The package's version text is not a version: "Invalid version <text>".
class VersionPatternError : public AppUpdaterException {
 public:
  using AppUpdaterException::AppUpdaterException;
};

// The package's version may not replace the running one: "Cannot update to version <text>".
class VersionError : public AppUpdaterException {
 public:
  using AppUpdaterException::AppUpdaterException;
};

// "Not enough space on disk to save file."
class DiskSpaceError : public AppUpdaterException {
 public:
  using AppUpdaterException::AppUpdaterException;
};

// The package could not be fetched.
class DownloadError : public AppUpdaterException {
 public:
  using AppUpdaterException::AppUpdaterException;
};

// The package was refused or could not be installed.
class InstallError : public AppUpdaterException {
 public:
  using AppUpdaterException::AppUpdaterException;
};

// "Update is ongoing."
class UpdateInProgress : public AppUpdaterException {
 public:
  using AppUpdaterException::AppUpdaterException;
};

// "Can not update while reboot is in progress. "
class RebootInProgress : public AppUpdaterException {
 public:
  using AppUpdaterException::AppUpdaterException;
};

}  // namespace dcf::appupdater
