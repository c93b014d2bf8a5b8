#include "platform/win32/device_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/sysroot/control_frame.h"
#include "platform/win32/status_mapping.h"
#include "platform/win32/win32_error.h"

namespace win32 {
namespace {

DWORD connectError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:  // a socket left behind by a driver host that is gone
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOBUFS:
    case ENOMEM:
      return ERROR_NO_SYSTEM_RESOURCES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// The driver host's answer to the open: ERROR_SUCCESS, the mapped refusal, or ERROR_GEN_FAILURE when it
// closes or says nothing within the limit.
DWORD readOpenStatus(int fd) {
  constexpr int kOpenAnswerLimitMs = 10'000;
  uint8_t bytes[tethra::sysroot::kControlOpenReplySize];
  size_t got = 0;
  while (got < sizeof bytes) {
    pollfd polled{fd, POLLIN, 0};
    const int ready = ::poll(&polled, 1, kOpenAnswerLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ERROR_GEN_FAILURE;
    const ssize_t n = ::recv(fd, bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ERROR_GEN_FAILURE;
    got += static_cast<size_t>(n);
  }
  const auto status = tethra::sysroot::decodeControlOpenReply(bytes);
  return RtlNtStatusToDosError(static_cast<NTSTATUS>(*status));
}

std::atomic_ref<ULONG_PTR> internalOf(OVERLAPPED* overlapped) {
  return std::atomic_ref<ULONG_PTR>(overlapped->Internal);
}

}  // namespace

std::shared_ptr<DeviceConnection> DeviceConnection::connect(const std::string& path, bool overlapped,
                                                            DWORD& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
    error = path.size() >= sizeof address.sun_path ? ERROR_FILENAME_EXCED_RANGE : ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = connectError(errno);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = connectError(errno);
    ::close(fd);
    return nullptr;
  }
  // A host that refuses the handle (too many open) says so here, so the open itself fails.
  if (const DWORD refused = readOpenStatus(fd); refused != ERROR_SUCCESS) {
    error = refused;
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<DeviceConnection> connection(new DeviceConnection(fd, overlapped));
  try {
    connection->receiver_ = std::thread([raw = connection.get()] { raw->receiveLoop(); });
  } catch (const std::system_error&) {
    error = ERROR_NO_SYSTEM_RESOURCES;
    return nullptr;
  }
  return connection;
}

DeviceConnection::DeviceConnection(int socket, bool overlapped) : socket_(socket), overlapped_(overlapped) {}

DeviceConnection::~DeviceConnection() {
  // closed() has joined the receiver whenever a handle was handed out; this covers a failed open only.
  if (receiver_.joinable()) {
    ::shutdown(socket_, SHUT_RDWR);
    receiver_.join();
  }
  ::close(socket_);
}

DeviceConnection::Started DeviceConnection::start(const Request& request, OVERLAPPED* overlapped,
                                                  std::shared_ptr<EventObject> event) {
  uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (closing_) return Started::kRefused;
    if (event) event->reset();
    overlapped->InternalHigh = 0;
    internalOf(overlapped).store(static_cast<uint32_t>(kStatusPending), std::memory_order_release);
    Pending pending{overlapped, request.output, request.outputLength, std::move(event),
                    std::this_thread::get_id()};
    if (broken_) {
      completeLocked(pending, kStatusUnsuccessful, {});
      return Started::kCompleted;
    }
    id = freshIdLocked();
    pending_.emplace(id, std::move(pending));
  }
  const std::vector<uint8_t> frame = tethra::sysroot::encodeControlRequest(
      id, request.kind, request.code, request.input, request.outputLength);
  bool sent = false;
  {
    std::lock_guard lock(sendMutex_);
    sent = sendAll(frame);
  }
  if (!sent) {
    // Completes this request too, unless a close or the receiver got to it first.
    breakConnection();
    return Started::kCompleted;
  }
  return Started::kPending;
}

void DeviceConnection::waitForCompletion(OVERLAPPED* overlapped) {
  std::unique_lock lock(mutex_);
  completed_.wait(lock, [&] {
    return internalOf(overlapped).load(std::memory_order_acquire) != static_cast<uint32_t>(kStatusPending);
  });
}

void DeviceConnection::cancel(std::thread::id issuer) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.issuer == issuer) {
      completeLocked(it->second, kStatusCancelled, {});
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void DeviceConnection::closed() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (auto& [id, pending] : pending_) completeLocked(pending, kStatusCancelled, {});
    pending_.clear();
  }
  ::shutdown(socket_, SHUT_RDWR);
  if (receiver_.joinable()) receiver_.join();
}

void DeviceConnection::receiveLoop() {
  for (;;) {
    uint8_t header[tethra::sysroot::kControlReplyHeaderSize];
    if (!receiveExactly(header)) break;
    const std::optional<tethra::sysroot::ControlReplyHeader> reply =
        tethra::sysroot::decodeControlReplyHeader(header);
    // A length beyond any buffer a request may carry: the stream cannot be trusted any more.
    if (!reply) break;
    receiveBuffer_.resize(reply->information);
    if (!receiveExactly(receiveBuffer_)) break;
    deliver(*reply, receiveBuffer_);
  }
  breakConnection();
}

bool DeviceConnection::receiveExactly(std::span<uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::recv(socket_, bytes.data() + done, bytes.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

bool DeviceConnection::sendAll(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(socket_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void DeviceConnection::deliver(const tethra::sysroot::ControlReplyHeader& reply,
                               std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(reply.id);
  if (it == pending_.end()) return;  // cancelled meanwhile: nobody waits for it any more
  const Pending pending = std::move(it->second);
  pending_.erase(it);
  // More than the caller's buffer holds, or "pending" as a final answer (which would leave the caller
  // waiting for ever): driver faults, whose bytes are never copied.
  if (reply.information > pending.outputLength || reply.status == static_cast<uint32_t>(kStatusPending)) {
    completeLocked(pending, kStatusUnsuccessful, {});
    return;
  }
  completeLocked(pending, static_cast<NTSTATUS>(reply.status), data);
}

void DeviceConnection::breakConnection() {
  {
    std::lock_guard lock(mutex_);
    broken_ = true;
    for (auto& [id, pending] : pending_) completeLocked(pending, kStatusUnsuccessful, {});
    pending_.clear();
  }
  ::shutdown(socket_, SHUT_RDWR);
}

void DeviceConnection::completeLocked(const Pending& pending, NTSTATUS status,
                                      std::span<const uint8_t> data) {
  size_t delivered = 0;
  if (statusDeliversData(status) && !data.empty()) {
    std::memcpy(pending.output, data.data(), data.size());
    delivered = data.size();
  }
  pending.overlapped->InternalHigh = delivered;
  internalOf(pending.overlapped).store(static_cast<uint32_t>(status), std::memory_order_release);
  if (pending.event) pending.event->set();
  completed_.notify_all();
}

uint32_t DeviceConnection::freshIdLocked() {
  do {
    ++lastId_;
  } while (lastId_ == 0 || pending_.contains(lastId_));
  return lastId_;
}

}  // namespace win32
