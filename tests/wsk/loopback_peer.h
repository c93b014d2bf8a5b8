#pragma once
// Loopback TCP peers for the socket tests, written on the C library's sockets in their own file (its
// socket names clash with the kernel stand-in's): a listener on an ephemeral port, its connections, a
// port that refuses connects, and an endpoint whose connects are never answered.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace loopback {

using Bytes = std::vector<uint8_t>;
constexpr std::chrono::milliseconds kLimit{10'000};

// Bytes 0, 1, 2, ... (mod 251, so that a shifted copy does not match).
Bytes pattern(size_t length, uint8_t start = 0);

class Connection {
 public:
  Connection() = default;
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool valid() const { return fd_ >= 0; }
  bool sendAll(const Bytes& bytes);
  // Exactly n bytes, or fewer when the peer closes or the limit runs out.
  Bytes receive(size_t n, std::chrono::milliseconds limit = kLimit);
  // True when the peer has closed (or reset) within the limit; bytes before the end are dropped.
  bool waitForEnd(std::chrono::milliseconds limit = kLimit);
  void shutdownSending();
  void close();
  // Closes with a reset, so the peer sees its connection reset.
  void reset();

 private:
  int fd_ = -1;
};

class Listener {
 public:
  explicit Listener(const char* address = "127.0.0.1", int backlog = 16);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }  // host byte order
  // An invalid connection when nothing came within the limit.
  Connection accept(std::chrono::milliseconds limit = kLimit);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A bound port on 127.0.0.1 with no listener: connects to it are refused.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A listener on 127.0.0.1 whose accept queue is kept full, so a new connect waits for an answer that
// does not come (the kernel drops its handshake).
class UnansweredEndpoint {
 public:
  UnansweredEndpoint();
  ~UnansweredEndpoint();
  UnansweredEndpoint(const UnansweredEndpoint&) = delete;
  UnansweredEndpoint& operator=(const UnansweredEndpoint&) = delete;
  uint16_t port() const { return port_; }
  // False when the queue could not be filled (then tests cannot rely on it).
  bool ready() const { return ready_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
  bool ready_ = false;
};

}  // namespace loopback
