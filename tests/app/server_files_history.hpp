// What a Redis server's data folder held over time, so that a power cut can leave it as the
// storage device had it a moment before: the server syncs its append-only file once a second,
// and a cut loses what it wrote since. Append-only files only grow between rewrites, so the
// history keeps each file's size (and the whole text of the small ones, the manifest) every
// few milliseconds; a restore cuts each file back to its size then.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dcf::testing::station {

class ServerFilesHistory {
 public:
  // Keeps the history of the folder `folder` (a path the test reaches) and its folders below,
  // from now until destroyed; the folder is held open, so that it stays reachable after its
  // server ended.
  explicit ServerFilesHistory(const std::string& folder);
  ~ServerFilesHistory();
  ServerFilesHistory(const ServerFilesHistory&) = delete;
  ServerFilesHistory& operator=(const ServerFilesHistory&) = delete;

  // Whether the folder could be opened.
  bool ok() const { return _dir >= 0; }
  // Lays the folder out as it was at `at` (CLOCK_MONOTONIC s), its server down: each file
  // recorded cut back to its size then, a small one given its text then, any file made since
  // removed. "" when done, else why it could not (no record that old, a file shorter than it
  // was, a file gone).
  std::string restore(double at);

 private:
  struct File {
    long long size;
    std::optional<std::string> text;  // the small files'
  };
  using Snapshot = std::map<std::string, File>;  // by path below the folder

  Snapshot snapshot() const;
  void keep();

  int _dir = -1;
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::vector<std::pair<double, Snapshot>> _history;  // guarded by _mutex
  std::thread _thread;
};

}  // namespace dcf::testing::station
