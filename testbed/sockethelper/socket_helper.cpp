/*
 * Carries the kext's socket events to real sockets and sends error answers where an event cannot
 * be carried out. One thread reads and decodes events in a loop, then creates a socket, hands the
 * event to the socket it names or refuses it, while a second thread reports the IP table. mutex_
 * guards the socket lists, the id counter and the count of queued send bytes; changed_ wakes a
 * reader held back by that count and any wait a stop must cut short. A closed socket moves from
 * sockets_ to closing_ and is joined once its thread has reported its end.
 */
#include "testbed/sockethelper/socket_helper.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "testbed/sockethelper/platform_numbers.h"

namespace tethra::sockethelper {
namespace {

// Error numbers as the kext's platform counts them. Linux uses 91 and 97 for EPROTOTYPE and
// EAFNOSUPPORT, so the host's own constants cannot be sent instead.
constexpr uint32_t kPlatformEMFILE = 24;
constexpr uint32_t kPlatformEPROTOTYPE = 41;
constexpr uint32_t kPlatformEAFNOSUPPORT = 47;
constexpr uint32_t kLastId = 0x7FFFFFFF;  // descriptors stay positive as 32-bit signed values

std::string hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

SocketHelper::SocketHelper(HelperOptions options) : options_(std::move(options)) {}

// stop() only signals and does not wait, so run() must have returned before the helper is
// destroyed.
SocketHelper::~SocketHelper() {
  stop();
}

// The event reader and the IP reporter both log, and no lock is held here, so options_.log must
// cope with calls from several threads.
void SocketHelper::log(const std::string& line) {
  if (options_.log) {
    options_.log(line);
  } else {
    std::fprintf(stderr, "tethra_sockethelper: %s\n", line.c_str());
  }
}

// Ports without an entry pass unchanged: with {20005: 30005}, 20005 becomes 30005 and 80 stays 80.
// The maps are not written after construction, so no lock is needed.
uint16_t SocketHelper::bindPort(uint16_t port) const {
  auto it = options_.bindPorts.find(port);
  return it == options_.bindPorts.end() ? port : it->second;
}

uint16_t SocketHelper::connectPort(uint16_t port) const {
  auto it = options_.connectPorts.find(port);
  return it == options_.connectPorts.end() ? port : it->second;
}

bool SocketHelper::run() {
  try {
    const uint32_t result = connection_.open(options_.socketPath, kSocketHelperType);
    if (result != 0) {
      log("the user client refused the socket helper: " + hex(result));
      return false;
    }
  } catch (const std::system_error& error) {
    log(std::string("cannot open the user client: ") + error.what());
    return false;
  }
  std::thread ipReporter([this] { reportIpTables(); });
  readEvents();
  log("user client ended: " + connection_.endReason());
  {
    // The connection may have ended from the other side without stop(); without the flag the
    // reporter would sleep out its interval before it could be joined.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  connection_.close();
  ipReporter.join();

  // The sockets are taken out under the lock but closed and joined outside it, because their
  // threads call finished() and sendBytesDone(), which need mutex_. With stopping_ set, adopt()
  // adds no more.
  std::vector<std::shared_ptr<RelayedSocket>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, socket] : sockets_) all.push_back(std::move(socket));
    sockets_.clear();
    all.insert(all.end(), closing_.begin(), closing_.end());
    closing_.clear();
  }
  // Every socket is told to close before the first join, so they wind down side by side and not
  // one after another.
  for (const auto& socket : all) socket->close();
  for (const auto& socket : all) socket->join();
  return true;
}

void SocketHelper::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  connection_.close();
}

// True when the helper is stopping, at once if it already was; false when the time ran out.
bool SocketHelper::waitStop(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, time, [&] { return stopping_; });
}

void SocketHelper::readEvents() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The bound is tested before the read, when the size of the next event is not yet known.
      // sendBytesDone() and stop() end this wait.
      changed_.wait(lock, [&] { return stopping_ || queuedSendBytes_ < options_.maxQueuedSendBytes; });
      if (stopping_) return;
    }
    const std::optional<CallReply> reply =
        connection_.call(kSelectorGetSocketEvent, {}, {}, 0, kMaxStructure);
    if (!reply) return;
    if (reply->result != 0) {
      // The kext's event wait failed; look again, more slowly while it keeps failing.
      log("reading a socket event failed: " + hex(reply->result));
      // Repeated failures wait 50, 100, 200, 400, 800 and then 1000 ms each time; one good read
      // sets the delay back to 0.
      backoff =
          std::min(std::max(backoff * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
      if (waitStop(backoff)) return;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    DecodedEvent decoded = decodeSocketEvent(reply->structure);
    if (!decoded.event) {
      log("socket event (op " + std::to_string(decoded.op) + ", " + std::to_string(reply->structure.size()) +
          " bytes) dropped: " + describe(decoded.error));
      // A send has no answer to carry an error, so one with too much data goes to its socket as a
      // flagged event without the data. It keeps its place among the queued events and adds
      // nothing to queuedSendBytes_.
      if (decoded.error == EventError::kBadLength && static_cast<SocketOp>(decoded.op) == SocketOp::kSend &&
          reply->structure.size() > 8 + kMaxSendData) {
        SocketEvent oversized{SocketOp::kSend, {readLe32(reply->structure, 4)}, {}, true};
        dispatch(std::move(oversized));
      } else if (decoded.error == EventError::kBadLength) {
        // The descriptor follows the 4-byte op. An event too short to hold one is answered for 0,
        // which is no socket's id because ids start at 1.
        const uint32_t descriptor = reply->structure.size() >= 8 ? readLe32(reply->structure, 4) : 0;
        refuse(decoded.op, descriptor, kPlatformEINVAL);
      }
    } else {
      dispatch(std::move(*decoded.event));
    }
    reapFinished();
  }
}

void SocketHelper::dispatch(SocketEvent event) {
  if (event.op == SocketOp::kSocket) return createSocket(event);
  const uint32_t descriptor = event.descriptor();
  // This copy keeps the socket alive after the lock is released.
  std::shared_ptr<RelayedSocket> socket;
  {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(descriptor);
    if (it != sockets_.end()) {
      socket = it->second;
      if (event.op == SocketOp::kClose) {
        // Leaving sockets_ at once means a later event for this id is refused with EBADF, even
        // while the socket's thread is still ending.
        sockets_.erase(it);
        closing_.push_back(socket);
      } else if (event.op == SocketOp::kSend) {
        // Counted before post(), since the socket's thread may write the bytes and report them
        // done straight away.
        queuedSendBytes_ += event.data.size();
      }
    }
  }
  if (!socket) {
    log("socket event op " + std::to_string(static_cast<uint32_t>(event.op)) + " for unknown socket " +
        std::to_string(descriptor));
    refuse(static_cast<uint32_t>(event.op), descriptor, kPlatformEBADF);
    return;
  }
  if (event.op == SocketOp::kClose) {
    socket->close();
  } else {
    socket->post(std::move(event));
  }
}

void SocketHelper::createSocket(const SocketEvent& event) {
  const uint32_t domain = event.fields[0], type = event.fields[1], protocol = event.fields[2];
  if (domain != 2) return refuse(static_cast<uint32_t>(SocketOp::kSocket), 0, kPlatformEAFNOSUPPORT);
  if (type != 1 && type != 2) return refuse(static_cast<uint32_t>(SocketOp::kSocket), 0, kPlatformEPROTOTYPE);
  const bool stream = type == 1;
  // The protocol is capped before the cast, so 0xFFFFFFFF is passed as 255 and not as -1.
  const int fd = ::socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          static_cast<int>(std::min<uint32_t>(protocol, 255)));
  if (fd < 0) return refuse(static_cast<uint32_t>(SocketOp::kSocket), 0, platformError(errno));
  const std::shared_ptr<RelayedSocket> socket = adopt(fd, stream, false);
  if (!socket) return refuse(static_cast<uint32_t>(SocketOp::kSocket), 0, kPlatformEMFILE);
  connection_.call(kSelectorSocketCreate, std::array<uint64_t, 1>{socket->id()}, {});
}

// Takes ownership of fd in every case: on failure it is closed here and the caller gets null.
std::shared_ptr<RelayedSocket> SocketHelper::adopt(int fd, bool stream, bool accepted) {
  std::shared_ptr<RelayedSocket> socket;
  {
    std::lock_guard lock(mutex_);
    // Sockets in closing_ still count, as their threads are not yet joined. Once id 0x7FFFFFFF is
    // given out, nextId_ is past kLastId and no further socket is taken, so ids never wrap.
    if (sockets_.size() + closing_.size() >= options_.maxSockets || nextId_ > kLastId || stopping_) {
      ::close(fd);
      return nullptr;
    }
    // The cast is needed because RelayHost is a private base, which make_shared could not convert
    // to by itself.
    socket = std::make_shared<RelayedSocket>(static_cast<RelayHost&>(*this), nextId_++, fd, stream, accepted);
    sockets_[socket->id()] = socket;
  }
  socket->start();
  return socket;
}

uint32_t SocketHelper::adoptAccepted(int fd) {
  const std::shared_ptr<RelayedSocket> socket = adopt(fd, true, true);
  return socket ? socket->id() : 0;
}

void SocketHelper::refuse(uint32_t op, uint32_t descriptor, uint32_t status) {
  switch (static_cast<SocketOp>(op)) {
    case SocketOp::kSocket: {
      // No descriptor: the negated error, which no descriptor of the helper can be.
      const uint32_t negated = static_cast<uint32_t>(-static_cast<int32_t>(status));
      connection_.call(kSelectorSocketCreate, std::array<uint64_t, 1>{negated}, {});
      return;
    }
    case SocketOp::kSetsockopt:
    case SocketOp::kBind:
    case SocketOp::kListen:
    case SocketOp::kShutdown:
    case SocketOp::kConnect:
      connection_.call(kSelectorSocketStatus, std::array<uint64_t, 2>{descriptor, status}, {});
      return;
    case SocketOp::kAccept:
      connection_.call(kSelectorSocketAccept, std::array<uint64_t, 4>{descriptor, status, 0, 0}, {});
      return;
    case SocketOp::kReceiveFrom:
      connection_.call(kSelectorSocketRecv, {},
                       encodeRecvRecord(descriptor, status, kRecvKindReceiveFrom, nullptr, {}));
      return;
    case SocketOp::kSend:
    case SocketOp::kClose:
      return;  // nothing waits for these
  }
}

void SocketHelper::sendBytesDone(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Clamped so that the unsigned count stops at 0 and cannot wrap to a huge value that would
    // block the reader.
    queuedSendBytes_ -= std::min(bytes, queuedSendBytes_);
  }
  changed_.notify_all();
}

// Only notes the id: this runs on the socket's own thread, which cannot join itself.
// reapFinished() does that on the reading thread.
void SocketHelper::finished(uint32_t id) {
  std::lock_guard lock(mutex_);
  finished_.push_back(id);
}

void SocketHelper::reapFinished() {
  std::vector<std::shared_ptr<RelayedSocket>> done;
  {
    std::lock_guard lock(mutex_);
    for (uint32_t id : finished_) {
      auto it = std::find_if(closing_.begin(), closing_.end(), [&](const auto& s) { return s->id() == id; });
      if (it == closing_.end()) continue;
      done.push_back(std::move(*it));
      closing_.erase(it);
    }
    finished_.clear();
  }
  // Joined without mutex_ held, and before `done` drops its reference to the socket.
  for (const auto& socket : done) socket->join();
}

void SocketHelper::reportIpTables() {
  // Starts empty while an encoded table has a fixed size, so the first table is sent even when the
  // host has no interfaces.
  std::vector<uint8_t> reported;
  do {
    const std::vector<uint8_t> table =
        encodeIpTable(options_.interfaces ? options_.interfaces() : std::vector<Ipv4Interface>{});
    if (table != reported) {
      const std::optional<CallReply> reply = connection_.call(kSelectorReportIp, {}, table);
      if (!reply) return;
      if (reply->result == 0) {
        // Remembered only once accepted, so a refused table is offered again after the next
        // interval.
        reported = table;
      } else {
        log("the IP table report was refused: " + hex(reply->result));
      }
    }
  } while (!waitStop(options_.ipInterval));
}

}  // namespace tethra::sockethelper
