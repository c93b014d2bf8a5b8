#pragma once
// A small socket helper for the relay tests: a type-1 client of the user-client transport that reads
// socket events with selector 21 on its own threads and hands each to the test's answer function, which
// answers through selectors 17 to 20 on the same connection. It holds no real sockets.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/iokit/io_connect.h"

struct SocketEvent {
  uint32_t op = 0;
  std::vector<uint32_t> fields;  // the payload's 32-bit fields (for SEND: the descriptor only)
  std::vector<uint8_t> data;     // SEND's data bytes
};

class FakeHelper {
 public:
  using Answer = std::function<void(FakeHelper&, const SocketEvent&)>;

  // Opens the user client as type 1; open() tells whether that worked.
  // One reader keeps the events in the order the extension queued them (two may record them swapped).
  explicit FakeHelper(Answer answer, int readers = 1);
  ~FakeHelper();

  IOReturn openResult() const { return openResult_; }
  // Closes the connection (the kernel side sees the helper die) and joins the readers; returns once the
  // kernel side has seen it go (its place as the one helper is free).
  void close();

  IOReturn answerCreate(int32_t descriptor);
  IOReturn answerStatus(int32_t descriptor, int32_t status);
  IOReturn answerAccept(int32_t descriptor, int32_t status, int32_t accepted, int32_t value);
  IOReturn push(int32_t descriptor, int32_t status, const std::vector<uint8_t>& data, uint32_t kind = 0,
                const uint8_t* source = nullptr);

  // Every event read so far, in order; waits (real time, bounded) until `predicate` holds for them.
  bool waitFor(const std::function<bool(const std::vector<SocketEvent>&)>& predicate,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::vector<SocketEvent> events() const;
  // Pauses and resumes the readers: a paused reader holds the next event it reads (unrecorded, unanswered)
  // until resumed, and reads no further; the rest stay queued in the extension.
  void pause(bool paused);
  // Waits (bounded) until `readers` readers hold an event.
  bool waitHolding(size_t readers);

  io_connect_t connection() const { return connect_; }

 private:
  void read();

  Answer answer_;
  io_connect_t connect_ = nullptr;
  IOReturn openResult_ = kIOReturnError;
  std::vector<std::thread> readers_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<SocketEvent> events_;
  bool paused_ = false;
  size_t holding_ = 0;
  bool closed_ = false;
};

// Concatenated SEND data for one descriptor.
std::vector<uint8_t> sentData(const std::vector<SocketEvent>& events, uint32_t descriptor);
