#pragma once
// The baseline: a plain loopback TCP pair with a tiny server thread. Each request is an 8-byte header
// (kind, length) and, for sink and echo, `length` payload bytes; the server answers an 8-byte ack (sink),
// `length` bytes (source) or the payload back (echo). Both ends set TCP_NODELAY.
#include <cstdint>
#include <thread>
#include <vector>

namespace bus_bench {

enum class RawKind : uint32_t { kSink = 0, kSource = 1, kEcho = 2 };

class RawTcpPeer {
 public:
  RawTcpPeer();
  ~RawTcpPeer();
  RawTcpPeer(const RawTcpPeer&) = delete;
  RawTcpPeer& operator=(const RawTcpPeer&) = delete;

  // Sends `count` requests back to back, then reads their `count` answers. False on a socket error.
  bool exchange(RawKind kind, uint32_t length, int count);

 private:
  void serve();

  int client_ = -1;
  int server_ = -1;
  std::thread thread_;
  std::vector<uint8_t> payload_;
  std::vector<uint8_t> answer_;
};

}  // namespace bus_bench
