/*
 * Runs many blocking calls at once over one stream socket, with the callers themselves reading the
 * replies. A call registers itself in pending_, writes its frame, then either reads replies for
 * everyone or sleeps until its own has come or the reading falls to it. mutex_ guards the shared
 * state and is released during socket reads and writes; sendMutex_ keeps frames whole. The first
 * failure or close() ends the connection for good and wakes every sleeper. open() has to finish
 * before the first call, because it reads its answer straight from the socket.
 */
#include "testbed/sockethelper/user_client_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "testbed/sockethelper/wire_format.h"

namespace tethra::sockethelper {

// A false return may leave part of the bytes consumed. The stream position is then lost, so
// callers here give up the connection instead of trying again.
bool receiveExactly(int fd, std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::recv(fd, bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool sendAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would by
    // default kill the process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

UserClientConnection::~UserClientConnection() {
  close();
  {
    std::unique_lock lock(mutex_);
    // Callers still inside use fd_, the mutexes and pending_, so the descriptor may be closed only
    // after the last one has left.
    left_.wait(lock, [&] { return callers_ == 0; });
  }
  if (fd_ >= 0) ::close(fd_);
}

uint32_t UserClientConnection::open(const std::filesystem::path& socketPath, uint32_t type) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (path.size() >= sizeof address.sun_path)
    throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  {
    // close() may come from another thread (a signal) at any time from here on.
    std::lock_guard lock(mutex_);
    fd_ = fd;
  }
  // A throw from here on leaves fd_ set, and the destructor closes it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect " + path);
  }
  std::vector<uint8_t> open;
  appendLe32(open, type);
  std::array<uint8_t, 4> answer{};
  if (!sendAll(fd, open) || !receiveExactly(fd, answer)) {
    throw std::system_error(ECONNRESET, std::generic_category(), "user client open");
  }
  return readLe32(answer, 0);
}

std::optional<CallReply> UserClientConnection::call(uint32_t selector, std::span<const uint64_t> scalars,
                                                    std::span<const uint8_t> structure, uint32_t scalarOutMax,
                                                    uint32_t structOutMax) {
  // Lives on this caller's stack while pending_ holds a plain pointer to it, so the entry must be
  // erased under mutex_ before the call returns.
  Pending pending;
  pending.scalarOutMax = scalarOutMax;
  pending.structOutMax = structOutMax;
  CallFrame frame{0,
                  selector,
                  {scalars.begin(), scalars.end()},
                  {structure.begin(), structure.end()},
                  scalarOutMax,
                  structOutMax};
  {
    std::lock_guard lock(mutex_);
    if (ended_ || fd_ < 0) return std::nullopt;
    frame.id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    // Registered before the frame is written, because another caller may read the reply before
    // this thread gets to wait.
    pending_[frame.id] = &pending;
    ++callers_;
  }
  const std::vector<uint8_t> bytes = encodeCall(frame);
  bool sent;
  {
    // A lock of its own, so a write that blocks does not stop the reader from handing out replies
    // under mutex_.
    std::lock_guard lock(sendMutex_);
    sent = sendAll(fd_, bytes);
  }
  if (!sent) end("the call could not be written");
  std::unique_lock lock(mutex_);
  // Waking proves nothing by itself: it can mean a reply, the end, a turn to read or a spurious
  // wake-up, so the conditions are tested again.
  while (!pending.done && !ended_) {
    if (reading_) {
      pending.asleep = true;
      pending.wake.wait(lock);
      pending.asleep = false;
      continue;
    }
    reading_ = true;
    // Released because readReply() locks mutex_ itself and may block for long. The reply it reads
    // can belong to another call, in which case this loop goes on.
    lock.unlock();
    const bool read = readReply();
    lock.lock();
    reading_ = false;
    if (!read) break;
  }
  pending_.erase(frame.id);
  // The reading passes to a caller asleep on its reply; one still writing its call reads when it comes.
  if (!reading_ && !ended_) {
    for (auto& [id, other] : pending_) {
      if (other->asleep) {
        other->wake.notify_one();
        break;
      }
    }
  }
  --callers_;
  // Notified with the lock still held, so the destructor cannot destroy left_ while it is in use
  // here.
  left_.notify_all();
  return pending.done ? std::move(pending.reply) : std::nullopt;
}

void UserClientConnection::close() {
  end("closed by the helper");
}

bool UserClientConnection::closed() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::string UserClientConnection::endReason() const {
  std::lock_guard lock(mutex_);
  return endReason_;
}

void UserClientConnection::end(const std::string& reason) {
  std::lock_guard lock(mutex_);
  endLocked(reason);
}

// Needs mutex_ held. Only the first reason is kept, so close() after a peer failure does not hide
// why the connection ended.
void UserClientConnection::endLocked(const std::string& reason) {
  if (ended_) return;
  ended_ = true;
  endReason_ = reason;
  // Shutting down, not closing, keeps the descriptor valid for the reader and writers still using it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  for (auto& [id, waiting] : pending_) waiting->wake.notify_one();
}

// Run without mutex_ and only by the caller that set reading_; two readers would split replies
// between them.
bool UserClientConnection::readReply() {
  std::array<uint8_t, kReplyHeaderSize> headerBytes{};
  if (!receiveExactly(fd_, headerBytes)) {
    end("the user client closed");
    return false;
  }
  const ReplyHeader header = decodeReplyHeader(headerBytes);
  uint32_t scalarOutMax = 0, structOutMax = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(header.id);
    if (it == pending_.end()) {
      // endLocked(), because end() would lock the mutex_ this thread already holds.
      endLocked("a reply to no call (id " + std::to_string(header.id) + ")");
      return false;
    }
    scalarOutMax = it->second->scalarOutMax;
    structOutMax = it->second->structOutMax;
  }
  // Checked before the body is allocated, so the call's own limits and not the peer's header bound
  // its size.
  if (header.scalarCount > scalarOutMax || header.structLength > structOutMax) {
    end("a reply larger than its call allowed (selector output " + std::to_string(header.scalarCount) +
        " scalars, " + std::to_string(header.structLength) + " bytes)");
    return false;
  }
  CallReply reply;
  reply.result = header.result;
  std::vector<uint8_t> body(header.scalarCount * 8 + header.structLength);
  if (!receiveExactly(fd_, body)) {
    end("the user client closed inside a reply");
    return false;
  }
  for (uint32_t i = 0; i < header.scalarCount; ++i) reply.scalars.push_back(readLe64(body, i * 8));
  reply.structure.assign(body.begin() + header.scalarCount * 8, body.end());
  std::lock_guard lock(mutex_);
  auto it = pending_.find(header.id);
  if (it == pending_.end()) return false;  // ended meanwhile
  it->second->reply = std::move(reply);
  it->second->done = true;
  it->second->wake.notify_one();
  return true;
}

}  // namespace tethra::sockethelper
