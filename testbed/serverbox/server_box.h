#pragma once
// A simulated USB device server box on one IPv4 address and TCP port: accepts clients (one thread per
// connection), runs the handshake and serves the device list and message stream of each, and records
// what it received. stop() (or the destructor) wakes and joins every thread, stalled ones included.
//
//   ServerBoxConfig config;
//   config.address = "127.0.0.1";
//   config.port = 0;                                   // ephemeral
//   config.script = HostileScript::parse("hello close version=5\n");
//   ServerBox box(std::move(config));
//   box.start();                                       // throws std::system_error when it cannot bind
//   connect to box.port() ...
//   box.record().waitFor(...);
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "testbed/serverbox/box_record.h"
#include "testbed/serverbox/connection_cipher.h"
#include "testbed/serverbox/server_box_config.h"
#include "testbed/serverbox/stop_signal.h"

namespace tethra::serverbox {

class BoxConnection;

class ServerBox {
 public:
  explicit ServerBox(ServerBoxConfig config);
  ~ServerBox();
  ServerBox(const ServerBox&) = delete;
  ServerBox& operator=(const ServerBox&) = delete;

  // Binds and, unless the script refuses connections, listens and starts accepting. Throws
  // std::invalid_argument for a bad configuration, std::system_error when the socket fails.
  void start();
  // The bound port (the ephemeral one when the configuration asked for 0); 0 before start().
  uint16_t port() const { return boundPort_; }
  const std::string& address() const { return config_.address; }
  void stop();

  BoxRecord& record() { return record_; }
  const ServerBoxConfig& config() const { return config_; }

 private:
  struct Slot;

  void acceptLoop();
  void reapFinished();
  void log(int connection, std::string_view line);

  const ServerBoxConfig config_;
  const ConnectionCipher cipher_;
  BoxRecord record_;
  StopSignal stop_;
  int listenFd_ = -1;
  uint16_t boundPort_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::thread acceptThread_;
  std::mutex slotsMutex_;
  std::list<std::unique_ptr<Slot>> slots_;
};

}  // namespace tethra::serverbox
