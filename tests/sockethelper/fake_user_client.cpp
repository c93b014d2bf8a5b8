/*
 * Plays the kernel side of the helper's connection over a Unix stream socket. The accept thread
 * hands the connection to a serving thread, which answers the open and then reads calls in a loop,
 * recording them and answering, queueing or holding each by its selector. Test threads change the
 * script and take snapshots under mutex_, and changed_ wakes waitFor. Writes to the connection go
 * under sendMutex_, which is taken after mutex_ wherever both are held; the reverse order could
 * deadlock.
 */
#include "tests/sockethelper/fake_user_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>

#include "testbed/sockethelper/user_client_connection.h"
#include "testbed/sockethelper/wire_format.h"

namespace tethra::sockethelper::testing {

FakeUserClient::FakeUserClient(std::filesystem::path path) : path_(std::move(path)) {
  std::filesystem::create_directories(path_.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path_.string();
  // The comparison keeps room for the terminating zero: with the 108 bytes Linux gives sun_path, a
  // path may have at most 107 characters.
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 4) != 0) {
    throw std::runtime_error("fake user client: cannot listen");
  }
  // Started last: the socket already listens, and nothing after this can throw and destroy a
  // running thread.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeUserClient::~FakeUserClient() {
  {
    std::lock_guard lock(mutex_);
    // acceptLoop checks this under the same lock, so a connection is either already in
    // connectionFd_ for disconnect() to shut down, or is closed without being served.
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  disconnect();
  acceptThread_.join();
  // Joined after the accept thread, which is the one that assigns serveThread_. The descriptors
  // are closed only after both joins, so neither thread can touch a reused number.
  if (serveThread_.joinable()) serveThread_.join();
  ::close(listenFd_);
  if (connectionFd_ >= 0) ::close(connectionFd_);
  std::filesystem::remove(path_);
}

void FakeUserClient::acceptLoop() {
  // One helper connection at a time, as the host allows.
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // connectionFd_ keeps its value after a connection ends, so an object serves one connection in
    // its life and serveThread_ is assigned only once.
    if (stopping_ || connectionFd_ >= 0) {
      ::close(fd);
      if (stopping_) return;
      continue;
    }
    {
      // reply(), sendRaw() and disconnect() read connectionFd_ under sendMutex_, so it is written
      // under that lock as well.
      std::lock_guard sendLock(sendMutex_);
      connectionFd_ = fd;
    }
    state_.connected = true;
    serveThread_ = std::thread([this, fd] { serve(fd); });
  }
}

void FakeUserClient::serve(int fd) {
  std::array<uint8_t, 4> typeBytes{};
  if (!receiveExactly(fd, typeBytes)) return;
  uint32_t result;
  {
    std::lock_guard lock(mutex_);
    state_.openTypes.push_back(readLe32(typeBytes, 0));
    // Copied under the lock: setOpenResult() has no effect on an open that has got this far.
    result = openResult_;
    changed_.notify_all();
  }
  std::vector<uint8_t> answer;
  appendLe32(answer, result);
  {
    std::lock_guard lock(sendMutex_);
    sendAll(fd, answer);
  }
  // After a refused open the loop below breaks before its first read, so the cleanup at the end
  // still runs.
  if (result != 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
  for (;;) {
    std::array<uint8_t, kCallHeaderSize> header{};
    if (result != 0 || !receiveExactly(fd, header)) break;
    RecordedCall call;
    const uint32_t id = readLe32(header, 0);
    call.selector = readLe32(header, 4);
    const uint32_t scalarCount = readLe32(header, 8);
    const uint32_t structLength = readLe32(header, 12);
    // Checked before the buffer is allocated; the largest body accepted is 16 * 8 + 1048576 =
    // 1048704 bytes.
    if (scalarCount > 16 || structLength > 1 << 20) break;
    // Scalars come first, eight bytes each: with 2 scalars and a 32-byte structure the body is 48
    // bytes and the structure starts at offset 16.
    std::vector<uint8_t> body(scalarCount * 8 + structLength);
    if (!receiveExactly(fd, body)) break;
    for (uint32_t i = 0; i < scalarCount; ++i) call.scalars.push_back(readLe64(body, i * 8));
    call.structure.assign(body.begin() + scalarCount * 8, body.end());
    std::lock_guard lock(mutex_);
    // Kept apart because call may be moved into the record before the selector is needed again.
    const uint32_t selector = call.selector;
    if (selector == kSelectorSocketRecv && call.structure.size() >= kRecvHeaderSize) {
      state_.recvDataBytes += call.structure.size() - kRecvHeaderSize;
    }
    if (recording_) state_.calls.push_back(std::move(call));
    if (selector == kSelectorGetSocketEvent) {
      eventReads_.push_back(id);
      answerEventReads();
    } else if (selector == kSelectorSocketRecv && holdRecv_) {
      heldRecv_.push_back(id);
      state_.heldRecvReplies = heldRecv_.size();
      state_.mostHeldRecvReplies = std::max(state_.mostHeldRecvReplies, heldRecv_.size());
    } else {
      reply(id, 0, {});
    }
    state_.waitingEventReads = eventReads_.size();
    changed_.notify_all();
  }
  // Waiting and held ids die with the connection, as they can no longer be answered. Queued events
  // and recorded calls stay for the test to inspect.
  std::lock_guard lock(mutex_);
  state_.connected = false;
  eventReads_.clear();
  heldRecv_.clear();
  state_.waitingEventReads = 0;
  state_.heldRecvReplies = 0;
  changed_.notify_all();
}

// Builds the whole message first (id, result, a zero field, structure length, structure) and sends
// it under sendMutex_, so replies from the serving thread and from test threads never interleave.
// Callers hold mutex_.
void FakeUserClient::reply(uint32_t id, uint32_t result, const std::vector<uint8_t>& structure) {
  std::vector<uint8_t> bytes;
  appendLe32(bytes, id);
  appendLe32(bytes, result);
  appendLe32(bytes, 0);
  appendLe32(bytes, static_cast<uint32_t>(structure.size()));
  bytes.insert(bytes.end(), structure.begin(), structure.end());
  std::lock_guard lock(sendMutex_);
  if (connectionFd_ >= 0) sendAll(connectionFd_, bytes);
}

void FakeUserClient::answerEventReads() {
  // Pairs the oldest read with the oldest event. With reads 7 and 8 waiting and one event queued,
  // 7 gets the event and 8 stays, leaving waitingEventReads at 1.
  while (!eventReads_.empty() && !events_.empty()) {
    reply(eventReads_.front(), events_.front().result, events_.front().bytes);
    eventReads_.pop_front();
    events_.pop_front();
  }
  state_.waitingEventReads = eventReads_.size();
  state_.queuedEvents = events_.size();
}

void FakeUserClient::setOpenResult(uint32_t result) {
  std::lock_guard lock(mutex_);
  openResult_ = result;
}

void FakeUserClient::holdRecvReplies(bool hold) {
  std::lock_guard lock(mutex_);
  holdRecv_ = hold;
  // Ending the hold answers everything held so far, oldest first, with result 0.
  if (!hold) {
    for (uint32_t id : heldRecv_) reply(id, 0, {});
    heldRecv_.clear();
    state_.heldRecvReplies = 0;
  }
  changed_.notify_all();
}

void FakeUserClient::setRecording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
}

void FakeUserClient::releaseRecvReply() {
  std::lock_guard lock(mutex_);
  if (heldRecv_.empty()) return;
  reply(heldRecv_.front(), 0, {});
  heldRecv_.pop_front();
  state_.heldRecvReplies = heldRecv_.size();
  changed_.notify_all();
}

void FakeUserClient::pushEvent(std::vector<uint8_t> event, uint32_t result) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::move(event), result});
  answerEventReads();
  changed_.notify_all();
}

void FakeUserClient::sendRaw(std::vector<uint8_t> bytes) {
  std::lock_guard lock(sendMutex_);
  if (connectionFd_ >= 0) sendAll(connectionFd_, bytes);
}

void FakeUserClient::disconnect() {
  std::lock_guard lock(sendMutex_);
  // Shut down but not closed: the serving thread's blocked receive ends and it does its cleanup,
  // while the descriptor stays valid until the destructor.
  if (connectionFd_ >= 0) ::shutdown(connectionFd_, SHUT_RDWR);
}

FakeState FakeUserClient::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// The condition runs with mutex_ held, possibly many times, so it must look only at the state it
// is given; calling state() or pushEvent() from it would deadlock. On timeout the result is the
// condition's last value.
bool FakeUserClient::waitFor(const std::function<bool(const FakeState&)>& condition,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return condition(state_); });
}

std::vector<uint8_t> eventBytes(uint32_t op, std::initializer_list<uint32_t> fields,
                                std::vector<uint8_t> data) {
  std::vector<uint8_t> bytes;
  appendLe32(bytes, op);
  for (uint32_t field : fields) appendLe32(bytes, field);
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

uint32_t addressField(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

uint32_t portField(uint16_t port) {
  // Swaps the two bytes for the same reason: port 8080 (0x1F90) becomes 0x901F and is sent as 1F
  // 90 00 00.
  return static_cast<uint32_t>(port >> 8) | static_cast<uint32_t>(port & 0xFF) << 8;
}

}  // namespace tethra::sockethelper::testing
