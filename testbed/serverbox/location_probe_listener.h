#pragma once
// The box's answer to a client's location probe: a TCP port that stands for port 80 of the box (tests
// map port 80 onto it). In `accept` mode every connection is accepted and closed at once; in `refuse`
// mode the port is bound but not listened on, so the kernel refuses connects; in `stall` mode the
// listener's accept queue (backlog 0) is filled by the box itself, so the kernel drops new handshakes
// and a connect neither completes nor fails until the client gives up. The constructor binds and
// throws when it cannot; stop() (or the destructor) joins the accept thread and closes every socket.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tethra::serverbox {

enum class ProbeMode { off, accept, refuse, stall };

// "accept", "refuse", "stall", "off"; false for anything else.
bool parseProbeMode(std::string_view text, ProbeMode* mode);
const char* probeModeName(ProbeMode mode);

class LocationProbeListener {
 public:
  // `port` 0 takes an ephemeral port, see port(). Throws std::invalid_argument for a bad address or
  // ProbeMode::off, std::system_error when a socket call fails, std::runtime_error when the stall
  // queue cannot be filled.
  LocationProbeListener(const std::string& address, uint16_t port, ProbeMode mode,
                        std::function<void(std::string_view)> log);
  ~LocationProbeListener();
  LocationProbeListener(const LocationProbeListener&) = delete;
  LocationProbeListener& operator=(const LocationProbeListener&) = delete;

  uint16_t port() const { return port_; }
  ProbeMode mode() const { return mode_; }
  void stop();

 private:
  void acceptLoop();
  void fillQueue(const std::string& address);
  void closeAll();

  const ProbeMode mode_;
  const std::function<void(std::string_view)> log_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // eventfd: wakes the accept thread at stop
  uint16_t port_ = 0;
  std::vector<int> fillers_;  // stall mode: the box's own connects that keep the queue full
  std::thread acceptThread_;
};

}  // namespace tethra::serverbox
