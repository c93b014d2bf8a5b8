#pragma once
// A UDP socket for the box's datagrams, with receives that give up after a limit so a silent box
// fails a test instead of hanging it; and a TCP connect that reports how it ended within a limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tethra::serverbox::testing {

struct Datagram {
  std::vector<uint8_t> bytes;
  std::string sourceAddress;
  uint16_t sourcePort = 0;
};

class UdpReceiver {
 public:
  // Bound to `address` and `port` (0: an ephemeral one; any other is shared, with address reuse);
  // "0.0.0.0" also receives broadcasts.
  explicit UdpReceiver(const std::string& address = "127.0.0.1", uint16_t port = 0);
  ~UdpReceiver();
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;

  uint16_t port() const { return port_; }
  std::optional<Datagram> receive(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // False when the datagram could not be sent whole.
  bool send(const std::vector<uint8_t>& datagram, const std::string& address, uint16_t port);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

enum class ConnectOutcome { connected, refused, pending, failed };

// A non-blocking connect from a fresh socket; `pending` when it neither completed nor failed within
// `limit`. The socket is closed before the call returns.
ConnectOutcome probeConnect(const std::string& address, uint16_t port, std::chrono::milliseconds limit,
                            bool* peerClosedAtOnce = nullptr);

}  // namespace tethra::serverbox::testing
