#pragma once
// A scripted user client for the socket helper's tests: serves the kext host's Unix socket, answers the
// open, hands the helper socket events through selector 21 as the test queues them and records every
// call. Replies to selector 20 can be held back, as a slow kext does, and released one by one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tethra::sockethelper::testing {

struct RecordedCall {
  uint32_t selector = 0;
  std::vector<uint64_t> scalars;
  std::vector<uint8_t> structure;
};

struct FakeState {
  std::vector<uint32_t> openTypes;
  std::vector<RecordedCall> calls;
  size_t waitingEventReads = 0;  // selector 21 calls with no event yet
  size_t queuedEvents = 0;       // events no call has taken yet
  size_t heldRecvReplies = 0;
  size_t mostHeldRecvReplies = 0;
  bool connected = false;
  uint64_t recvDataBytes = 0;  // data bytes of every selector 20 record, recorded or not
};

class FakeUserClient {
 public:
  explicit FakeUserClient(std::filesystem::path path);
  ~FakeUserClient();

  void setOpenResult(uint32_t result);
  void holdRecvReplies(bool hold);
  // Off: calls are counted but not kept (long benchmark runs).
  void setRecording(bool on);
  void releaseRecvReply();  // the oldest held one
  void pushEvent(std::vector<uint8_t> event, uint32_t result = 0);
  void sendRaw(std::vector<uint8_t> bytes);  // straight onto the connection
  void disconnect();

  FakeState state() const;
  bool waitFor(const std::function<bool(const FakeState&)>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct QueuedEvent {
    std::vector<uint8_t> bytes;
    uint32_t result = 0;
  };
  void acceptLoop();
  void serve(int fd);
  void reply(uint32_t id, uint32_t result, const std::vector<uint8_t>& structure);
  void answerEventReads();  // with mutex_ held

  const std::filesystem::path path_;
  int listenFd_ = -1;
  int connectionFd_ = -1;
  std::thread acceptThread_;
  std::thread serveThread_;
  mutable std::mutex mutex_;
  std::mutex sendMutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  uint32_t openResult_ = 0;
  bool holdRecv_ = false;
  bool recording_ = true;
  std::deque<QueuedEvent> events_;
  std::deque<uint32_t> eventReads_;  // ids of waiting selector 21 calls
  std::deque<uint32_t> heldRecv_;    // ids of held selector 20 calls
  FakeState state_;
};

// Event bytes: op, 32-bit fields, data.
std::vector<uint8_t> eventBytes(uint32_t op, std::initializer_list<uint32_t> fields,
                                std::vector<uint8_t> data = {});
// An IPv4 address a.b.c.d and a port as the kext puts them in an event's fields.
uint32_t addressField(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
uint32_t portField(uint16_t port);

}  // namespace tethra::sockethelper::testing
