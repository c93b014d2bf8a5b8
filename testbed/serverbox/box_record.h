#pragma once
// What the box saw, for tests to assert on: per connection the handshake facts and every parsed client
// message, plus the readable event lines. Thread-safe; waitFor() blocks until a condition holds, so
// tests wait for the box instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/serverbox/client_message.h"

namespace tethra::serverbox {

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
  bool deviceListSent = false;  // the handshake is complete and the list went out
  bool ended = false;
  std::string endReason;
  std::vector<ClientMessage> messages;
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
