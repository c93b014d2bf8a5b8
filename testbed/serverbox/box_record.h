#pragma once
// What the box saw, for tests to assert on: per connection the handshake facts, every parsed client
// message (transfer requests with their device, endpoint, function, lengths and a digest of their
// data; the data itself when the box captures payloads) and every completion sent, plus the readable
// event lines. Thread-safe; waitFor() blocks until a condition holds, so
// tests wait for the box instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testbed/serverbox/client_message.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

// One transfer completion the box sent (as it meant it; a hostile step may have changed the bytes).
struct CompletionRecord {
  uint8_t devNO = 0;
  uint8_t funcEP = 0;
  uint8_t streamID = 0;
  int16_t status = 0;
  uint32_t lengthWord = 0;
  uint32_t dataBytes = 0;
  uint64_t dataDigest = 0;
  std::vector<uint8_t> data;  // only when payloads are captured
};

// The digest the record keeps of a payload (64-bit FNV-1a).
uint64_t payloadDigest(std::span<const uint8_t> bytes);

// Isochronous OUT a device received: messages, and the packets and data bytes of the well-formed ones.
struct IsocOutFacts {
  uint64_t messages = 0;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint32_t malformed = 0;  // bad packet lengths, or a missing 0x0A byte of the version-1 header
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
};

// Isochronous IN a device sent: reads received, packets and completions sent, a stream running.
struct IsocInFacts {
  uint64_t reads = 0;
  uint64_t packets = 0;
  uint64_t chunks = 0;
  bool streaming = false;
};

struct ConnectionFacts {
  int id = 0;        // accept order, from 1
  std::string peer;  // "address:port" of the client
  int version = 0;   // from the hello; 0 until it was read
  bool challengeRan = false;
  bool challengePassed = false;  // the client's cryptData matched
  bool localIdRead = false;
  std::string localID;                   // the bytes as sent (a terminating zero included when sent)
  std::optional<uint32_t> offeredMask;   // version 5: the client's commandOption
  std::optional<uint32_t> answeredMask;  // version 5: the mask the box sent
  uint32_t agreedOptions = 0;
  wire::Dialect dialect = wire::Dialect::Windows;  // from the offered option word
  bool deviceListSent = false;  // the handshake is complete and the list went out
  bool ended = false;
  std::string endReason;
  std::vector<ClientMessage> messages;  // every message in arrival order, transfer requests included
  std::vector<CompletionRecord> completions;
  std::map<uint8_t, IsocOutFacts> isocOut;  // by devNO
  std::map<uint8_t, IsocInFacts> isocIn;    // by devNO

  // The transfer requests among the messages, in arrival order; of one device when devNO is set.
  std::vector<ClientMessage> transfers(std::optional<uint8_t> devNO = std::nullopt) const;
};

class BoxRecord {
 public:
  using Condition = std::function<bool(const std::vector<ConnectionFacts>&)>;

  int openConnection(const std::string& peer);
  void update(int id, const std::function<void(ConnectionFacts&)>& change);
  void addEvent(std::string line);

  std::vector<ConnectionFacts> connections() const;
  std::optional<ConnectionFacts> connection(int id) const;
  std::vector<std::string> events() const;

  // True as soon as `condition` holds over the connections; false when `timeout` passes first.
  bool waitFor(const Condition& condition, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ConnectionFacts> connections_;
  std::vector<std::string> events_;
};

}  // namespace tethra::serverbox
