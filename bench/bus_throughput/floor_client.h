#pragma once
// The floor of box plus protocol: one thread that speaks the wire protocol to the simulated box over a
// blocking loopback socket, with the driver's handshake (version 5, the challenge, the local ID, the
// option mask) and the driver's messages, and nothing else: no framework requests, no queues, no
// completion objects, no second thread. It writes each request with one send and reads the answers
// with blocking reads through a small buffer.
#include <cstdint>
#include <span>
#include <vector>

namespace bus_bench {

class FloorClient {
 public:
  FloorClient() = default;
  ~FloorClient();
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  // Connects to 127.0.0.1:port, runs the handshake and reads the box's device list; false on any
  // failure. The option mask the box agrees decides the stream form, as for the driver.
  bool connect(uint16_t port);

  // `depth` requests written back to back, then their `depth` answers read. False on a socket error, a
  // failed status or a length other than the size asked for.
  bool bulkOut(uint8_t devNO, uint8_t endpoint, std::span<const uint8_t> data, int depth);
  bool bulkIn(uint8_t devNO, uint8_t endpoint, size_t size, int depth);
  // One control IN transfer and its answer; false unless `length` bytes came back with status 0.
  bool controlIn(uint8_t devNO, std::span<const uint8_t, 8> setup, uint16_t length);

 private:
  bool sendAll(const uint8_t* header, size_t headerSize, std::span<const uint8_t> payload);
  bool readExact(uint8_t* dst, size_t n);
  bool skip(size_t n);
  // Reads messages until a transfer completion; the box's other messages (keep-alives, device news) are
  // read and dropped. data: where a data completion's bytes go (at most data.size(), the rest dropped).
  bool readCompletion(std::span<uint8_t> data, int16_t* status, uint32_t* length);
  bool readServerMessage(uint8_t op);

  int fd_ = -1;
  bool streams_ = false;
  bool portnum_ = false;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(256 << 10);
  size_t start_ = 0;
  size_t end_ = 0;
  std::vector<uint8_t> scratch_;
};

}  // namespace bus_bench
