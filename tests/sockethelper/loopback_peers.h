#pragma once
// Real peers on the loopback network for the socket helper's tests.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tethra::sockethelper::testing {

// A TCP server on 127.0.0.1 that echoes every byte of each connection until the peer ends it.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> connectionFds_;
  std::vector<std::thread> connections_;
};

// A listener whose one-place backlog is already taken, so a further connect is never answered.
class UnansweredListener {
 public:
  UnansweredListener();
  ~UnansweredListener();
  uint16_t port() const { return port_; }

 private:
  int listenFd_ = -1;
  int fillerFd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freePort(int type);
// A connected TCP client to 127.0.0.1:port (blocking), or -1.
int connectTo(uint16_t port);
void sendDatagram(uint16_t fromPort, uint16_t toPort, const std::vector<uint8_t>& bytes);

}  // namespace tethra::sockethelper::testing
