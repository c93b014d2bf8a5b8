#include "testbed/controlpeer/control_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/stream_io.h"

namespace tethra::controlpeer {
namespace {

bool receiveExactly(int fd, std::span<uint8_t> bytes) {
  return tethra::sysroot::readAll(fd, bytes.data(), bytes.size());
}

bool sendAll(int fd, std::span<const uint8_t> bytes) {
  return tethra::sysroot::writeAll(fd, bytes.data(), bytes.size());
}

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ControlPeer::ControlPeer(std::string interfaceGuid, unsigned instance)
    : path_(sysroot::deviceInterfaceSocket(interfaceGuid, instance)) {}

ControlPeer::~ControlPeer() {
  stop();
}

void ControlPeer::start() {
  if (path_.empty()) throw std::system_error(EINVAL, std::generic_category(), "interface GUID");
  std::filesystem::create_directories(path_.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = path_.string();
  if (path.size() >= sizeof address.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category());
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throwErrno("socket");
  std::filesystem::remove(path_);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    const int error = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    throw std::system_error(error, std::generic_category(), "bind");
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ControlPeer::stop() {
  if (listenFd_ < 0) return;
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    connections = std::move(connections_);
    connections_.clear();
    waitingReads_.clear();
  }
  // shutdown() wakes the blocked accept(); the descriptor is closed once the thread is gone.
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  closeConnections(std::move(connections));
}

void ControlPeer::setOpenStatus(uint32_t status) {
  std::lock_guard lock(mutex_);
  openStatus_ = status;
}

void ControlPeer::onControl(uint32_t code, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[code] = std::move(handler);
}

void ControlPeer::queueRead(ControlReply reply) {
  WaitingRead waiting;
  {
    std::lock_guard lock(mutex_);
    if (waitingReads_.empty()) {
      readReplies_.push_back(std::move(reply));
      return;
    }
    waiting = std::move(waitingReads_.front());
    waitingReads_.pop_front();
    changed_.notify_all();
  }
  send(*waiting.connection, waiting.id, waiting.outLen, reply);
}

void ControlPeer::dropConnections() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    connections = std::move(connections_);
    connections_.clear();
    waitingReads_.clear();
  }
  closeConnections(std::move(connections));
}

PeerState ControlPeer::state() const {
  std::lock_guard lock(mutex_);
  PeerState state = seen_;
  state.waitingReads = waitingReads_.size();
  return state;
}

bool ControlPeer::waitFor(const std::function<bool(const PeerState&)>& condition,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    PeerState state = seen_;
    state.waitingReads = waitingReads_.size();
    return condition(state);
  });
}

void ControlPeer::acceptLoop() {
  for (;;) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    connection->id = static_cast<int>(++seen_.connections);
    connections_.push_back(connection);
    connection->thread = std::thread([this, connection] { serve(connection); });
    changed_.notify_all();
  }
}

void ControlPeer::serve(const std::shared_ptr<Connection>& connection) {
  uint32_t openStatus = 0;
  {
    std::lock_guard lock(mutex_);
    openStatus = openStatus_;
  }
  const auto open = sysroot::encodeControlOpenReply(openStatus);
  bool serving = sendAll(connection->fd, open) && openStatus == kStatusSuccess;
  while (serving) {
    uint8_t header[sysroot::kControlRequestHeaderSize];
    if (!receiveExactly(connection->fd, header)) break;
    const auto decoded = sysroot::decodeControlRequestHeader(header);
    if (!decoded) break;
    ControlRequest request{connection->id, decoded->kind, decoded->code, std::vector<uint8_t>(decoded->inLen),
                           decoded->outLen};
    if (!receiveExactly(connection->fd, request.input)) break;
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      seen_.requests.push_back(request);
      if (auto it = handlers_.find(request.code); it != handlers_.end()) handler = it->second;
      changed_.notify_all();
    }
    if (request.kind == sysroot::ControlKind::kRead) {
      answerRead(connection, decoded->id, decoded->outLen);
      continue;
    }
    const ControlReply reply = handler ? handler(request) : ControlReply{kStatusInvalidDeviceRequest, {}};
    send(*connection, decoded->id, decoded->outLen, reply);
  }
  // The caller sees the end of its handle; reads it left waiting are forgotten.
  ::shutdown(connection->fd, SHUT_RDWR);
  std::lock_guard lock(mutex_);
  std::erase_if(waitingReads_, [&](const WaitingRead& w) { return w.connection == connection; });
  changed_.notify_all();
}

void ControlPeer::answerRead(const std::shared_ptr<Connection>& connection, uint32_t id, uint32_t outLen) {
  ControlReply reply;
  {
    std::lock_guard lock(mutex_);
    if (readReplies_.empty()) {
      waitingReads_.push_back({connection, id, outLen});
      changed_.notify_all();
      return;
    }
    reply = std::move(readReplies_.front());
    readReplies_.pop_front();
  }
  send(*connection, id, outLen, reply);
}

void ControlPeer::send(Connection& connection, uint32_t id, uint32_t outLen, const ControlReply& reply) {
  const size_t length = std::min<size_t>(reply.output.size(), outLen);
  const auto frame = sysroot::encodeControlReply(id, reply.status, std::span(reply.output).first(length));
  std::lock_guard lock(connection.sendMutex);
  if (connection.fd >= 0) sendAll(connection.fd, frame);
}

void ControlPeer::closeConnections(std::vector<std::shared_ptr<Connection>> connections) {
  for (auto& connection : connections) {
    ::shutdown(connection->fd, SHUT_RDWR);
    if (connection->thread.joinable()) connection->thread.join();
    std::lock_guard lock(connection->sendMutex);
    ::close(connection->fd);
    connection->fd = -1;
  }
}

}  // namespace tethra::controlpeer
