#pragma once

#include <mutex>
#include <vector>

#include "src/evse/framing/framebacklog.hpp"
#include "src/evse/framing/sutadapter.hpp"
#include "toolbox/event.hpp"

namespace dcf::evse::framing::testing {

// A link adapter without a module: it records every frame it is given and, when `echo` is on,
// files it in the backlog as if the module had answered with the same frame.
class LoopbackAdapter : public SUTAdapter {
 public:
  LoopbackAdapter(FrameBacklog& backlog, bool echo)
      : SUTAdapter("LoopbackAdapter"), _backlog(backlog), _echo(echo) {}
  ~LoopbackAdapter() override {
    stop();
    join();
  }

  void send(Bytes data) override {
    {
      std::lock_guard guard(_mutex);
      _sent.push_back(data);
    }
    if (_echo) {
      _backlog.add_to_backlog(pack_and_parse_frame(std::move(data)));
    }
  }
  void clear_queues() override { ++clears; }
  void stop() override { _stop.set(); }

  std::vector<Bytes> sent() const {
    std::lock_guard guard(_mutex);
    return _sent;
  }
  bool running() const { return _running.is_set(); }

  int clears = 0;

 protected:
  void run() override {
    _running.set();
    _stop.wait();
  }

 private:
  FrameBacklog& _backlog;
  const bool _echo;
  mutable std::mutex _mutex;  // guards _sent
  std::vector<Bytes> _sent;
  toolbox::Event _stop;
  toolbox::Event _running;
};

}  // namespace dcf::evse::framing::testing
