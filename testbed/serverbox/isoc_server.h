#pragma once
// The isochronous side of one connection. OUT messages are decoded and checked (the body's packet
// lengths against its length word and packet count, the 0x0A byte of the version-1 header) and
// counted; no completion goes back for them. IN reads are answered with packets of a counting pattern:
// the first four bytes of each packet carry its sequence number on the endpoint (little-endian) and the
// rest (sequence + i) & 0xFF, so that a lost, repeated or misplaced packet is visible. With the
// per-request option every read is answered at once; without it the first read of an endpoint starts a
// stream of one packet per millisecond that runs until a set configuration, a set interface of the
// endpoint's interface, a pipe reset of the endpoint, the device's release or the end of the connection.
// Packets go out in chunks of the box's chunk size (0: the read's whole packet count). Runs on the
// connection's thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "testbed/serverbox/box_hub.h"
#include "testbed/serverbox/box_record.h"
#include "testbed/serverbox/client_message.h"

namespace tethra::serverbox {

class IsocServer {
 public:
  using RawSender = std::function<bool(const std::vector<uint8_t>&)>;
  using FactsUpdate = std::function<void(const std::function<void(ConnectionFacts&)>&)>;
  using EventLog = std::function<void(std::string_view)>;

  IsocServer(BoxHub& hub, uint32_t agreedOptions, RawSender send, FactsUpdate facts, EventLog event);

  void write(const ClientMessage& request);
  void read(const ClientMessage& request);
  // The device's streams that a set configuration (interfaceNumber and endpoint unset), a set interface
  // or a pipe reset touches end; a release (everything unset) ends all of the device's streams.
  void resetStreams(uint8_t devNO, int interfaceNumber, int endpointAddress);
  // Sends what the running streams owe by now; false once the connection has ended.
  bool tick();
  bool streaming() const { return !streams_.empty(); }

 private:
  struct Stream {
    uint32_t packetCount = 0;
    uint32_t packetSize = 0;
    std::chrono::steady_clock::time_point started;
    uint64_t sent = 0;  // packets since the start
  };

  // Sends `packets` packets of the endpoint's pattern in chunks; false once the connection has ended.
  bool sendPackets(uint8_t devNO, uint8_t endpoint, uint32_t packets, uint32_t packetSize,
                   uint32_t chunkPackets);
  std::vector<uint8_t> chunk(uint8_t devNO, uint8_t endpoint, uint32_t packets, uint32_t packetSize);

  BoxHub& hub_;
  const uint32_t agreedOptions_;
  RawSender send_;
  FactsUpdate facts_;
  EventLog event_;
  std::map<uint16_t, Stream> streams_;      // by devNO << 8 | endpoint
  std::map<uint16_t, uint32_t> sequences_;  // next packet sequence number, by devNO << 8 | endpoint
};

}  // namespace tethra::serverbox
