#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log/child_process.hpp"
#include "toolbox/stop_event_thread.hpp"
#include "toolbox/thread_table.hpp"

namespace dcf::app {

// The supervisor's worker threads use the general thread table.
using toolbox::make_worker;
using toolbox::StopEventWorker;
using toolbox::ThreadEntry;
using toolbox::ThreadTable;
using toolbox::WorkerThread;

// Name to child process, in the order of insertion, which every walk follows. Nothing is ever
// removed.
class ProcessTable {
 public:
  void add(std::string name, std::unique_ptr<log::ChildProcess> process) {
    _entries.emplace_back(std::move(name), std::move(process));
  }
  // The entry of that name, or nullptr.
  log::ChildProcess* find(const std::string& name) const {
    for (const auto& [entry_name, process] : _entries) {
      if (entry_name == name) {
        return process.get();
      }
    }
    return nullptr;
  }
  std::vector<std::pair<std::string, std::unique_ptr<log::ChildProcess>>>& entries() {
    return _entries;
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<log::ChildProcess>>> _entries;
};

}  // namespace dcf::app
