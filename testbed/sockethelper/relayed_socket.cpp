/*
 * Carries one of the kext's sockets on a real descriptor with up to two threads. Requests enter
 * through post and are worked off in order by the event thread, while a stream thread reports
 * incoming data on its own. The queue and the close flag are guarded by mutex_, and an event
 * descriptor breaks into waits that are inside poll. Answers leave through the host's connection.
 * After start, close asks both threads to end and join waits for them; the event thread closes the
 * socket itself once the stream thread is gone.
 */
#include "testbed/sockethelper/relayed_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "testbed/sockethelper/platform_numbers.h"
#include "testbed/sockethelper/user_client_connection.h"

namespace tethra::sockethelper {
namespace {

constexpr uint32_t kPlatformECANCELED = 89;
constexpr uint32_t kPlatformEMFILE = 24;

sockaddr_in hostAddress(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr, endpoint.address.data(), 4);
  return address;
}

Ipv4Endpoint endpointOf(const sockaddr_in& address) {
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &address.sin_addr, 4);
  endpoint.port = ntohs(address.sin_port);
  return endpoint;
}

// Reads errno, so it must wrap the system call directly, with nothing in between that could change
// it.
uint32_t statusOf(int result) {
  return result == 0 ? 0 : platformError(errno);
}

}  // namespace

// An accepted socket begins with its stream unarmed: the stream thread runs but reads nothing
// until the first event or the end of the delay. The event descriptors are non-blocking so that
// draining one cannot hang a thread.
RelayedSocket::RelayedSocket(RelayHost& host, uint32_t id, int fd, bool stream, bool accepted)
    : host_(host), id_(id), fd_(fd), stream_(stream), streamArmed_(!accepted), accepted_(accepted) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  optionFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The order matters: join would wait forever without the close before it, and the event
// descriptors must outlive the threads that poll them. This must not run on the event thread,
// which cannot join itself; host_.finished is called on that thread.
RelayedSocket::~RelayedSocket() {
  close();
  join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (optionFd_ >= 0) ::close(optionFd_);
}

void RelayedSocket::start() {
  // The stream thread of an accepted socket is made first: the event thread joins it at the end.
  if (accepted_) startStream();
  eventThread_ = std::thread([this] { runEvents(); });
}

// Events posted after close are dropped. A dropped send still reports its bytes as done, since
// runEvents, which does so for queued sends, will never see it.
void RelayedSocket::post(SocketEvent event) {
  std::lock_guard lock(mutex_);
  if (closeQueued_) {
    if (event.op == SocketOp::kSend) host_.sendBytesDone(event.data.size());
    return;
  }
  events_.push_back(std::move(event));
  changed_.notify_all();
}

// Ends the intake, not the queue: events already posted are still handled. A send among them goes
// out as far as the socket takes it without waiting, and the first wait then returns kCancelled.
// Further calls do nothing.
void RelayedSocket::close() {
  std::lock_guard lock(mutex_);
  if (closeQueued_) return;
  closeQueued_ = true;
  // The wake descriptor stays readable from here on, so every later wait ends at once too.
  const uint64_t one = 1;
  if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0)
    host_.log("socket " + std::to_string(id_) + ": wake failed");
  changed_.notify_all();
}

void RelayedSocket::join() {
  if (eventThread_.joinable()) eventThread_.join();
}

// Waits for the socket, a close or the time-out, where 0 seconds means no time-out. With
// followReceiveTimeout the passed seconds are replaced by receiveTimeout_ on every round.
RelayedSocket::Wait RelayedSocket::waitFor(short events, uint32_t timeoutSeconds,
                                           bool followReceiveTimeout) const {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (followReceiveTimeout) timeoutSeconds = receiveTimeout_;
    // Counted from the start, not from now: if a wait has run 10 s when the time-out is set to 5
    // s, the deadline is already past, and poll gets 0 ms for one last look at the socket.
    const auto deadline = start + std::chrono::seconds(timeoutSeconds);
    int timeoutMs = -1;
    if (timeoutSeconds != 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Long time-outs are waited in pieces poll can take.
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd fds[3] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}, {optionFd_, POLLIN, 0}};
    // Only the stream thread's wait includes optionFd_, so no other wait can drain a wake-up meant
    // for it. With a count of 2 the third revents stays 0.
    const int n = ::poll(fds, followReceiveTimeout ? 3 : 2, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::kCancelled;
    // Tested before the socket, so a peer that keeps sending cannot hold off a close.
    if (fds[1].revents != 0) return Wait::kCancelled;
    // Errors and hang-ups count as ready too; the system call that follows finds out which it was.
    if (fds[0].revents != 0) return Wait::kReady;
    if (fds[2].revents != 0) {
      // The time-out changed while this wait ran: it counts from the wait's start, as on the platform.
      uint64_t count = 0;
      if (::read(optionFd_, &count, sizeof count) < 0 && errno != EAGAIN) return Wait::kCancelled;
      continue;
    }
    // The remaining time is cut to whole milliseconds, so poll can return just before the
    // deadline. With 0.4 ms left it gets 0, and the loop goes round until the clock has really
    // passed.
    if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return Wait::kTimedOut;
  }
}

void RelayedSocket::runEvents() {
  for (;;) {
    SocketEvent event;
    bool armNow = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !events_.empty() || closeQueued_; });
      // An empty queue here means close was called, since the wait ends only for an event or a
      // close. Leaving only then lets the remaining events be handled first.
      if (events_.empty()) break;
      event = std::move(events_.front());
      events_.pop_front();
      // The first event for an accepted socket shows that the kext knows its id, which releases
      // the stream thread before the event itself is handled.
      armNow = !streamArmed_;
      streamArmed_ = true;
    }
    if (armNow) changed_.notify_all();
    handle(event);
    if (event.op == SocketOp::kSend) host_.sendBytesDone(event.data.size());
  }
  // The stream thread has to be gone before the descriptor is closed, or its next recv could hit
  // an unrelated socket that was given the same number.
  if (streamThread_.joinable()) streamThread_.join();
  ::close(fd_);
  host_.finished(id_);
}

void RelayedSocket::handle(const SocketEvent& event) {
  switch (event.op) {
    case SocketOp::kSetsockopt:
      return setOption(event);
    case SocketOp::kBind:
      return bind(event);
    case SocketOp::kListen: {
      // Limited before the cast, as 0xFFFFFFFF would otherwise turn into a backlog of -1.
      const int backlog = static_cast<int>(std::min<uint32_t>(event.fields[1], SOMAXCONN));
      answerStatus(statusOf(::listen(fd_, backlog)));
      return;
    }
    case SocketOp::kAccept:
      return accept(event);
    case SocketOp::kShutdown: {
      const uint32_t how = event.fields[1];  // 0 read, 1 write, 2 both, as here
      answerStatus(how > 2 ? kPlatformEINVAL : statusOf(::shutdown(fd_, static_cast<int>(how))));
      return;
    }
    case SocketOp::kConnect:
      return connect(event);
    case SocketOp::kSend:
      return send(event);
    case SocketOp::kReceiveFrom:
      return receiveFrom(event);
    case SocketOp::kSocket:
    case SocketOp::kClose:
      return;  // taken by the helper before they get here
  }
}

// Runs on the event thread, so it takes effect in queue order: a time-out set behind a waiting
// send or receiveFrom applies from the next event on. Each path answers with exactly one status.
void RelayedSocket::setOption(const SocketEvent& event) {
  const uint32_t value = event.fields[3];
  const std::optional<HostOption> option = hostOption(event.fields[1], event.fields[2]);
  if (!option) {
    host_.log("socket " + std::to_string(id_) + ": option " + std::to_string(event.fields[2]) + " of level " +
              std::to_string(event.fields[1]) + " has no translation");
    answerStatus(42);  // ENOPROTOOPT
    return;
  }
  switch (option->kind) {
    case HostOption::Kind::kInteger: {
      const int integer = static_cast<int>(std::min<uint32_t>(value, INT_MAX));
      answerStatus(statusOf(::setsockopt(fd_, option->level, option->name, &integer, sizeof integer)));
      return;
    }
    case HostOption::Kind::kSendTimeout:
      sendTimeout_ = value;
      break;
    case HostOption::Kind::kReceiveTimeout: {
      // Stored before the wake-up is written, so the stream thread reads the new value when it
      // comes round. On a socket without a stream thread the count just stays unread.
      receiveTimeout_ = value;
      const uint64_t one = 1;
      if (::write(optionFd_, &one, sizeof one) < 0)
        host_.log("socket " + std::to_string(id_) + ": option wake failed");
      break;
    }
    case HostOption::Kind::kIgnored:
      break;
  }
  answerStatus(0);
}

void RelayedSocket::bind(const SocketEvent& event) {
  Ipv4Endpoint endpoint = endpointFields(event, 1);
  endpoint.port = host_.bindPort(endpoint.port);
  const sockaddr_in address = hostAddress(endpoint);
  answerStatus(statusOf(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address)));
}

// The socket does not block, so a connect usually returns EINPROGRESS and is waited for here.
// Events posted meanwhile stay queued until it ends, but close cuts it short.
void RelayedSocket::connect(const SocketEvent& event) {
  Ipv4Endpoint endpoint = endpointFields(event, 1);
  endpoint.port = host_.connectPort(endpoint.port);
  const sockaddr_in address = hostAddress(endpoint);
  uint32_t status = 0;
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      status = platformError(errno);
    } else {
      switch (waitFor(POLLOUT, event.fields[3])) {
        case Wait::kTimedOut:
          status = kPlatformETIMEDOUT;
          break;
        case Wait::kCancelled:
          status = kPlatformECANCELED;
          break;
        // Writable only means the attempt is over; SO_ERROR tells whether it succeeded. A refused
        // connection arrives here too, with ECONNREFUSED, and is answered as 61.
        case Wait::kReady: {
          int error = 0;
          socklen_t length = sizeof error;
          ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
          status = error == 0 ? 0 : platformError(error);
          break;
        }
      }
    }
  }
  // The status goes out before the stream thread starts, so the kext hears of the connection
  // before its first data. If the answer cannot be delivered, no stream is started.
  if (!answerStatus(status)) return;
  if (status == 0 && stream_) startStream();
}

// Handles one accept request with one answer: either an error, or the new id together with the
// peer's address.
void RelayedSocket::accept(const SocketEvent&) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int accepted =
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
      // ECONNABORTED means that one waiting peer gave up, which is no fault of the listening
      // socket, so the wait goes on for the next. With a time-out of 0 the wait can end only as
      // ready or cancelled.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
        if (waitFor(POLLIN, 0) == Wait::kReady) continue;
        host_.connection().call(kSelectorSocketAccept, std::array<uint64_t, 4>{id_, kPlatformECANCELED, 0, 0},
                                {});
        return;
      }
      host_.connection().call(kSelectorSocketAccept, std::array<uint64_t, 4>{id_, platformError(errno), 0, 0},
                              {});
      return;
    }
    const uint32_t newId = host_.adoptAccepted(accepted);
    // Id 0 means the host did not take the new socket, so it can never be the id of a real one.
    if (newId == 0) {
      host_.connection().call(kSelectorSocketAccept, std::array<uint64_t, 4>{id_, kPlatformEMFILE, 0, 0}, {});
      return;
    }
    // The accepted value is the peer's IPv4 address as it stands in memory (network order).
    uint32_t peerAddress = 0;
    std::memcpy(&peerAddress, &peer.sin_addr, 4);
    host_.connection().call(kSelectorSocketAccept, std::array<uint64_t, 4>{id_, 0, newId, peerAddress}, {});
    return;
  }
}

// Sends the whole buffer and gives no status for it. On a stream, a failure reaches the kext
// through the stream thread instead. If the kernel takes 4000 of 10000 bytes, done becomes 4000
// and the next round offers the other 6000.
void RelayedSocket::send(const SocketEvent& event) {
  if (sendError_ != 0) return;  // the connection already failed and was reported
  if (event.oversized) return sendFailed(EMSGSIZE);
  size_t done = 0;
  while (done < event.data.size()) {
    const ssize_t n =
        ::send(fd_, event.data.data() + done, event.data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sendFailed(errno);
    // The time-out applies to each wait, not to the whole buffer, so a slow peer that keeps taking
    // some bytes does not run into it.
    switch (waitFor(POLLOUT, sendTimeout_)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        return sendFailed(EAGAIN);
      case Wait::kCancelled:
        host_.log("socket " + std::to_string(id_) + ": closed with " +
                  std::to_string(event.data.size() - done) + " bytes the peer did not take");
        return;
    }
  }
}

void RelayedSocket::sendFailed(int hostErrno) {
  host_.log("socket " + std::to_string(id_) + ": send failed: " + std::strerror(hostErrno));
  // A failed datagram is only logged and later ones are still tried; on a stream the missing bytes
  // would leave a gap, so the connection is ended.
  if (!stream_) return;
  // Set before the shutdown, because the shutdown is what wakes the stream thread, which then
  // reads this value.
  sendError_ = platformError(hostErrno);
  // The stream thread sees the end and reports the error in its place.
  ::shutdown(fd_, SHUT_RDWR);
}

void RelayedSocket::receiveFrom(const SocketEvent& event) {
  const uint32_t wanted = event.fields[1];
  // The upper limit is the size of the buffer below, so recvfrom cannot write past its end.
  if (wanted == 0 || wanted > kMaxSendData) {
    answerRecv(kPlatformEINVAL, kRecvKindReceiveFrom, nullptr, {});
    return;
  }
  for (;;) {
    switch (waitFor(POLLIN, receiveTimeout_)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        answerRecv(kPlatformEWOULDBLOCK, kRecvKindReceiveFrom, nullptr, {});
        return;
      case Wait::kCancelled:
        answerRecv(kPlatformECANCELED, kRecvKindReceiveFrom, nullptr, {});
        return;
    }
    std::array<uint8_t, kMaxSendData> buffer{};
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), wanted, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &length);
    // Readiness is only a hint: Linux may report a datagram and then drop it for a bad checksum.
    // The loop then waits again, with the full time-out.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      answerRecv(platformError(errno), kRecvKindReceiveFrom, nullptr, {});
      return;
    }
    const Ipv4Endpoint from = endpointOf(source);
    // An empty datagram is a valid result: it is answered with status 0, its source and no data.
    answerRecv(0, kRecvKindReceiveFrom, &from,
               std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    return;
  }
}

// The joinable test allows one stream thread per socket, even after a second successful connect.
// No lock is needed, as this runs either before the event thread exists or on it.
void RelayedSocket::startStream() {
  if (!streamThread_.joinable()) streamThread_ = std::thread([this] { runStream(); });
}

void RelayedSocket::runStream() {
  {
    std::unique_lock lock(mutex_);
    // Passes at once for a socket that was not accepted, as it is armed from construction. For an
    // accepted one the delay is the longest hold, so a kext that only listens for data still gets
    // it.
    changed_.wait_for(lock, kAcceptedStreamDelay, [&] { return streamArmed_ || closeQueued_; });
    if (closeQueued_) return;
  }
  std::array<uint8_t, kMaxRecvData> buffer{};
  for (;;) {
    // The 0 is a placeholder, as following receiveTimeout_ replaces it.
    switch (waitFor(POLLIN, 0, true)) {
      case Wait::kReady:
        break;
      case Wait::kCancelled:
        return;
      case Wait::kTimedOut:
        // As a receive time-out on the platform's socket: reported, and the socket stays usable.
        if (!answerRecv(kPlatformEWOULDBLOCK, kRecvKindStream, nullptr, {})) return;
        continue;
    }
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n > 0) {
      if (!answerRecv(0, kRecvKindStream, nullptr,
                      std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)))) {
        return;
      }
      continue;
    }
    // End of the stream: a zero-length piece, or the error that ended it.
    const uint32_t status = n == 0 ? sendError_.load() : platformError(errno);
    answerRecv(status, kRecvKindStream, nullptr, {});
    return;
  }
}

// False means the call brought no result; the connect and stream paths take that as the sign to
// stop.
bool RelayedSocket::answerStatus(uint32_t status) {
  return host_.connection().call(kSelectorSocketStatus, std::array<uint64_t, 2>{id_, status}, {}).has_value();
}

bool RelayedSocket::answerRecv(uint32_t status, uint32_t kind, const Ipv4Endpoint* source,
                               std::span<const uint8_t> data) {
  // Status, kind, source and data travel in one encoded record, so a piece of data cannot be
  // separated from the socket id it belongs to.
  const std::vector<uint8_t> record = encodeRecvRecord(id_, status, kind, source, data);
  return host_.connection().call(kSelectorSocketRecv, {}, record).has_value();
}

}  // namespace tethra::sockethelper
