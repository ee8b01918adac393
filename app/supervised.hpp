#pragma once

#include <cstddef>
#include <functional>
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
// removed. An entry may name what the supervisor does once the child has ended unexpectedly,
// before it starts it again (a connector's power stage brought to rest).
class ProcessTable {
 public:
  void add(std::string name, std::unique_ptr<log::ChildProcess> process,
           std::function<void()> after_unexpected_end = {}) {
    _entries.emplace_back(std::move(name), std::move(process));
    _after_unexpected_end.push_back(std::move(after_unexpected_end));
  }
  // What to do after an unexpected end of entry `index`; empty for nothing.
  const std::function<void()>& after_unexpected_end(std::size_t index) const {
    return _after_unexpected_end.at(index);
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
  std::vector<std::function<void()>> _after_unexpected_end;  // one per entry
};

}  // namespace dcf::app
