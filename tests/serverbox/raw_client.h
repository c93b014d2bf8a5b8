#pragma once
// A tiny blocking TCP client for talking to the box byte by byte, independent of the system's code.
// Reads give up after a time-out so a broken box fails a test instead of hanging it.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tethra::serverbox::testing {

class RawClient {
 public:
  RawClient() = default;
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // 0 on success, else the errno of the failed connect. `from` binds the local end to that address
  // first (e.g. 127.0.0.3, so one box sees clients of several hosts).
  int connectTo(const std::string& address, uint16_t port, const std::string& from = "");
  bool send(const std::vector<uint8_t>& bytes);
  bool sendU32(uint32_t v);

  // Exactly n bytes; false when the peer closed, reset or the time ran out.
  bool readExact(uint8_t* out, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<uint8_t> read(size_t n);  // empty when the n bytes did not arrive
  uint8_t readU8();
  uint16_t readU16();
  uint32_t readU32();

  enum class End { Closed, Reset, StillOpen, Data };
  // What the connection does next: EOF, RST, nothing within `wait`, or more bytes.
  End nextEvent(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Everything until the peer ends the connection, and how it ended.
  std::vector<uint8_t> readUntilEnd(End& how, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  void close();

 private:
  int fd_ = -1;
};

}  // namespace tethra::serverbox::testing
