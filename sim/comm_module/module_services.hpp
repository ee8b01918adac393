#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/comm_module/comm_module_model.hpp"

namespace dcf::sim {

// The answer a service gives to one request: the payload after the module's frame header,
// status byte first. Nothing when the service does not answer.
using Answer = std::optional<std::vector<std::uint8_t>>;

// One service of the module, addressed by its module id.
class ModuleService {
 public:
  virtual ~ModuleService() = default;
  virtual Answer request(const HostFrame& frame, CommModuleModel& module) = 0;
  // The module was reset (the line went low): back to the state after power-up.
  virtual void reset(CommModuleModel& module) { (void)module; }
  // A control command addressed to this service; std::invalid_argument when unknown.
  virtual std::string command(const std::vector<std::string>& args);
};

// The handler behind the module model: hands each host frame to the service of its module id
// (UNKNOWN_COMMAND, 3, for a module id without service) and queues its answer under the frame's
// ids. Answer knobs per (module id, sub id) change the next n answers:
//   answer <mod> <sub> raw <hex|->   the payload given instead ("-": empty)
//   answer <mod> <sub> cut <k>       the service's answer without its last k bytes
//   answer <mod> <sub> pad <k>       the service's answer with k zero bytes more
//   answer <mod> <sub> silent        no answer
//   answer <mod> <sub> frame_error   a framing-error frame (module id 0xFF) instead
//   answer <mod> <sub> bad_checksum  the service's answer in a frame with a wrong checksum
// each followed by an optional count n (default 1); "answer <mod> <sub> clear" drops them.
//   answer_time <mod> <sub> <ms>     the module takes that long to answer such a request from now
//                                    on (0: at once); what it answers it queues only then, and
//                                    a reset meanwhile drops it
class ServiceDispatcher {
 public:
  void add(std::uint8_t mod_id, std::unique_ptr<ModuleService> service);
  ModuleService* service(std::uint8_t mod_id);
  void set_answer_time(std::uint8_t mod_id, std::uint8_t sub_id, std::chrono::milliseconds time);

  void handle(const HostFrame& frame, CommModuleModel& module);
  void reset(CommModuleModel& module);
  // "answer ..." and "service <mod> ..." (handed to that service); other verbs: nullopt.
  std::optional<std::string> command(const std::vector<std::string>& args);

  // Installs this dispatcher as the model's handler, reset hook and command extension.
  void install(CommModuleModel& module);

 private:
  struct Knob {
    std::string kind;
    std::vector<std::uint8_t> bytes;
    std::size_t count = 0;
    int left = 0;
  };

  std::map<std::uint8_t, std::unique_ptr<ModuleService>> _services;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::deque<Knob>> _knobs;
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::chrono::milliseconds> _answer_times;
};

}  // namespace dcf::sim
