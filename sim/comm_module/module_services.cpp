#include "sim/comm_module/module_services.hpp"

#include <stdexcept>

namespace dcf::sim {
namespace {

constexpr std::uint8_t UNKNOWN_COMMAND = 3;

std::uint8_t parse_byte(std::string_view knob, std::string_view text) {
  const long long value = parse_knob_integer(knob, text);
  if (value < 0 || value > 0xFF) {
    throw std::invalid_argument(std::string(knob) + " must be a byte: " + std::string(text));
  }
  return static_cast<std::uint8_t>(value);
}

std::vector<std::uint8_t> parse_hex_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (text == "-") {
    return bytes;
  }
  if (text.size() % 2 != 0) {
    throw std::invalid_argument("hex bytes need an even number of digits: " + std::string(text));
  }
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(parse_byte("hex", "0x" + std::string(text.substr(i, 2))));
  }
  return bytes;
}

}  // namespace

std::string ModuleService::command(const std::vector<std::string>& args) {
  throw std::invalid_argument("unknown service command " + (args.empty() ? "(none)" : args[0]));
}

void ServiceDispatcher::add(std::uint8_t mod_id, std::unique_ptr<ModuleService> service) {
  _services[mod_id] = std::move(service);
}

ModuleService* ServiceDispatcher::service(std::uint8_t mod_id) {
  const auto found = _services.find(mod_id);
  return found == _services.end() ? nullptr : found->second.get();
}

void ServiceDispatcher::set_answer_time(std::uint8_t mod_id, std::uint8_t sub_id,
                                        std::chrono::milliseconds time) {
  if (time.count() > 0) {
    _answer_times[{mod_id, sub_id}] = time;
  } else {
    _answer_times.erase({mod_id, sub_id});
  }
}

void ServiceDispatcher::handle(const HostFrame& frame, CommModuleModel& module) {
  ModuleService* target = service(frame.mod_id);
  Answer answer = target != nullptr ? target->request(frame, module)
                                    : Answer(std::vector<std::uint8_t>{UNKNOWN_COMMAND});
  // The frame that goes to the host for this request, if any; raw bytes when a knob spoils it.
  std::optional<std::vector<std::uint8_t>> reply;
  const auto knobs = _knobs.find({frame.mod_id, frame.sub_id});
  if (knobs != _knobs.end() && !knobs->second.empty()) {
    Knob& knob = knobs->second.front();
    if (knob.kind == "raw") {
      answer = knob.bytes;
    } else if (knob.kind == "cut" && answer) {
      answer->resize(answer->size() > knob.count ? answer->size() - knob.count : 0);
    } else if (knob.kind == "pad" && answer) {
      answer->insert(answer->end(), knob.count, 0x00);
    } else if (knob.kind == "silent") {
      answer.reset();
    } else if (knob.kind == "frame_error") {
      reply = module_frame(FRAMING_ERROR_MOD_ID, frame.sub_id, frame.req_id, {});
      answer.reset();
    } else if (knob.kind == "bad_checksum" && answer) {
      reply = module_frame(frame.mod_id, frame.sub_id, frame.req_id, *answer);
      spoil_checksum(*reply);
      answer.reset();
    }
    if (--knob.left <= 0) {
      knobs->second.pop_front();
    }
  }
  if (answer) {
    reply = module_frame(frame.mod_id, frame.sub_id, frame.req_id, *answer);
  }
  if (!reply) {
    return;
  }
  const auto time = _answer_times.find({frame.mod_id, frame.sub_id});
  if (time == _answer_times.end()) {
    module.queue_raw(std::move(*reply));
    return;
  }
  module.schedule(time->second,
                  [&module, bytes = std::move(*reply)]() mutable { module.queue_raw(bytes); });
}

void ServiceDispatcher::reset(CommModuleModel& module) {
  for (auto& [mod_id, service] : _services) {
    service->reset(module);
  }
}

std::optional<std::string> ServiceDispatcher::command(const std::vector<std::string>& args) {
  if (args.empty()) {
    return std::nullopt;
  }
  if (args[0] == "answer") {
    if (args.size() < 4) {
      throw std::invalid_argument("answer <mod> <sub> <kind> [arg] [n]");
    }
    const std::uint8_t mod_id = parse_byte("mod", args[1]);
    const std::uint8_t sub_id = parse_byte("sub", args[2]);
    if (args[3] == "clear" && args.size() == 4) {
      _knobs.erase({mod_id, sub_id});
      return "OK";
    }
    Knob knob;
    knob.kind = args[3];
    std::size_t next = 4;
    if (knob.kind == "raw") {
      if (args.size() < 5) {
        throw std::invalid_argument("answer <mod> <sub> raw <hex|-> [n]");
      }
      knob.bytes = parse_hex_bytes(args[4]);
      next = 5;
    } else if (knob.kind == "cut" || knob.kind == "pad") {
      if (args.size() < 5) {
        throw std::invalid_argument("answer <mod> <sub> " + knob.kind + " <k> [n]");
      }
      knob.count = static_cast<std::size_t>(parse_knob_integer(knob.kind, args[4]));
      next = 5;
    } else if (knob.kind != "silent" && knob.kind != "frame_error" && knob.kind != "bad_checksum") {
      throw std::invalid_argument("unknown answer kind " + knob.kind);
    }
    knob.left = args.size() > next ? static_cast<int>(parse_knob_integer("n", args[next])) : 1;
    if (args.size() > next + 1) {
      throw std::invalid_argument("too many arguments for answer");
    }
    _knobs[{mod_id, sub_id}].push_back(std::move(knob));
    return "OK";
  }
  if (args[0] == "answer_time") {
    if (args.size() != 4) {
      throw std::invalid_argument("answer_time <mod> <sub> <ms>");
    }
    const long long ms = parse_knob_integer("answer_time", args[3]);
    if (ms < 0) {
      throw std::invalid_argument("answer_time must not be negative: " + args[3]);
    }
    set_answer_time(parse_byte("mod", args[1]), parse_byte("sub", args[2]),
                    std::chrono::milliseconds(ms));
    return "OK";
  }
  if (args[0] == "service") {
    if (args.size() < 3) {
      throw std::invalid_argument("service <mod> <command...>");
    }
    ModuleService* target = service(parse_byte("mod", args[1]));
    if (target == nullptr) {
      throw std::invalid_argument("no service for module id " + args[1]);
    }
    return target->command(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  return std::nullopt;
}

void ServiceDispatcher::install(CommModuleModel& module) {
  module.set_handler([this](const HostFrame& frame, CommModuleModel& m) { handle(frame, m); });
  module.set_reset_hook([this](bool in_reset, CommModuleModel& m) {
    if (in_reset) {
      reset(m);
    }
  });
  module.set_command_extension(
      [this](const std::vector<std::string>& args) { return command(args); });
}

}  // namespace dcf::sim
