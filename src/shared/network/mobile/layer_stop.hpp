#pragma once

#include <optional>

// The waits of the modem layer. Each goes through the program clock and ends at once, with
// ModemStopped, when the layer is stopped (the station stops): no thread waits on the modem after
// a stop. On the real clock a wait blocks on what it waits for; on a test clock it polls briefly
// in real time and then sleeps the clock, so that time moves as the test's clock says.
namespace dcf::network::mobile {

class LayerStop {
 public:
  // Stops the layer: every running and later wait of the layer ends with ModemStopped.
  static void request();
  // Lets the layer run again (a new start in the same process).
  static void clear();
  static bool requested();
  // Throws ModemStopped when the layer is stopped.
  static void throw_if_requested();
  // A descriptor that polls readable while the layer is stopped.
  static int fd();
};

// Pauses `seconds` of the program clock.
void pause(double seconds);

// Waits until `fd` has bytes to read, at most `seconds` of the program clock; false when none
// came. `patient` lets a wait on a test clock give the peer more real time before the clock
// moves on (while an answer is on its way).
bool wait_readable(int fd, double seconds, bool patient);

// A flag that threads wait for, woken by the layer's stop as well: the modem-ready event.
class ReadyEvent {
 public:
  ReadyEvent() = default;
  ReadyEvent(const ReadyEvent&) = delete;
  ReadyEvent& operator=(const ReadyEvent&) = delete;

  void set();
  void clear();
  bool is_set() const;
  // True once the event is set; false when `timeout` seconds of the program clock passed first
  // (no limit without one).
  bool wait(std::optional<double> timeout = std::nullopt);
  // A pause of `seconds` that a set ends early; true when it was set. On a test clock the time
  // passes in one step, and a set is seen before or after it.
  bool pause_until_set(double seconds);

 private:
  bool _flag = false;  // guarded by the layer's wait mutex
};

}  // namespace dcf::network::mobile
