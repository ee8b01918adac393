#pragma once

#include <sys/types.h>

#include <string>

namespace dcf::sim::hub {

// What a device's broker is made of.
struct BrokerSetup {
  std::string device_id;
  std::string device_key;  // base64, as the hub keeps it
  std::string folder;      // the broker's own folder: configuration, secrets, records, log
  std::string hub_host;    // the host name that device tokens and user names carry
  std::string cert_file;   // the server certificate and its key
  std::string key_file;
  std::string plugin_file;     // the authentication plugin
  std::string broker_program;  // the broker program, which must be able to load the plugin
  std::string control_user;
  std::string control_password;
};

// One mosquitto process standing for the hub of one device: a WebSocket listener over TLS for
// the device and a plain listener on 127.0.0.1 for the simulator's own client. The ports are
// chosen by the system at the first start and kept for later starts. The process is tied to
// this one: it is killed when this process ends.
class Broker {
 public:
  explicit Broker(BrokerSetup setup);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the process and waits until its plain listener accepts connections; throws
  // std::runtime_error with the reason when it does not come up.
  void start();
  // Ends the process and waits for it; a held one is killed without answering what it holds.
  void stop();
  // Holds the process (SIGSTOP), so that it answers nothing, or lets it go on.
  void hold(bool on);
  // Takes note of the end of a child process, when it is this broker's.
  void reaped(pid_t pid);

  bool running() const { return _pid > 0; }
  bool held() const { return _held; }
  int device_port() const { return _device_port; }
  int control_port() const { return _control_port; }
  const std::string& connect_record() const { return _connect_record; }
  const BrokerSetup& setup() const { return _setup; }

 private:
  void write_files() const;
  bool launch();

  BrokerSetup _setup;
  std::string _config;
  std::string _connect_record;
  int _device_port = 0;
  int _control_port = 0;
  pid_t _pid = -1;
  bool _held = false;
};

}  // namespace dcf::sim::hub
