#include "tests/win32/fake_control_device.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/sysroot/sysroot.h"

namespace {

void sendAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client is gone; the server thread notices
    done += static_cast<size_t>(n);
  }
}

}  // namespace

FakeControlDevice::FakeControlDevice(const std::string& interfaceGuid, unsigned instance)
    : path_(tethra::sysroot::deviceInterfaceSocket(interfaceGuid, instance)) {
  if (path_.empty()) throw std::invalid_argument("bad interface GUID " + interfaceGuid);
  std::filesystem::create_directories(path_.parent_path());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path_.string();
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + text);
  std::memcpy(address.sun_path, text.data(), text.size());
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + text + ": " + std::strerror(errno));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  server_ = std::thread([this] { serve(); });
}

FakeControlDevice::~FakeControlDevice() {
  const char stop = 1;
  (void)!::write(wakeWrite_, &stop, 1);
  server_.join();
  for (auto& [fd, state] : connections_) ::close(fd);
  ::close(listener_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void FakeControlDevice::setResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

FakeControlDevice::Request FakeControlDevice::nextRequest() {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !queue_.empty(); })) {
    ADD_FAILURE() << "no request reached the fake device";
    return {};
  }
  Request request = std::move(queue_.front());
  queue_.pop_front();
  return request;
}

void FakeControlDevice::reply(const Request& request, uint32_t status, std::span<const uint8_t> data) {
  sendRaw(request.connection, tethra::sysroot::encodeControlReply(request.header.id, status, data));
}

void FakeControlDevice::sendRaw(int connection, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (connections_.contains(connection)) sendAll(connection, bytes);
}

void FakeControlDevice::disconnectAll() {
  std::lock_guard lock(mutex_);
  // The server thread sees the end of each stream and closes the descriptor itself.
  for (auto& [fd, state] : connections_) ::shutdown(fd, SHUT_RDWR);
}

bool FakeControlDevice::waitForClosedConnections(size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return closedByClient_ >= count; });
}

void FakeControlDevice::serve() {
  for (;;) {
    std::vector<pollfd> polled{{wakeRead_, POLLIN, 0}, {listener_, POLLIN, 0}};
    {
      std::lock_guard lock(mutex_);
      for (auto& [fd, state] : connections_) polled.push_back({fd, POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (polled[0].revents) return;
    if (polled[1].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard lock(mutex_);
        const auto open = tethra::sysroot::encodeControlOpenReply(openStatus_);
        [[maybe_unused]] const ssize_t sent = ::send(fd, open.data(), open.size(), MSG_NOSIGNAL);
        if (openStatus_ == 0) {
          connections_.emplace(fd, Connection{});
        } else {
          ::close(fd);  // refused, as a host with too many handles open
        }
      }
    }
    for (size_t i = 2; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      std::unique_lock lock(mutex_);
      auto it = connections_.find(polled[i].fd);
      lock.unlock();
      readFrom(polled[i].fd, it->second);
    }
  }
}

void FakeControlDevice::readFrom(int connection, Connection& state) {
  uint8_t chunk[4096];
  const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
  if (n <= 0) {
    std::lock_guard lock(mutex_);
    ::close(connection);
    connections_.erase(connection);
    ++closedByClient_;
    changed_.notify_all();
    return;
  }
  state.received.insert(state.received.end(), chunk, chunk + n);
  for (;;) {
    const auto header = tethra::sysroot::decodeControlRequestHeader(state.received);
    if (!header) {
      if (state.received.size() >= tethra::sysroot::kControlRequestHeaderSize)
        ADD_FAILURE() << "the client sent a malformed request header";
      return;
    }
    const size_t frameSize = tethra::sysroot::kControlRequestHeaderSize + header->inLen;
    if (state.received.size() < frameSize) return;
    Request request{connection, *header,
                    std::vector<uint8_t>(state.received.begin() + tethra::sysroot::kControlRequestHeaderSize,
                                         state.received.begin() + static_cast<ptrdiff_t>(frameSize))};
    state.received.erase(state.received.begin(), state.received.begin() + static_cast<ptrdiff_t>(frameSize));
    std::unique_lock lock(mutex_);
    if (responder_) {
      if (std::optional<Reply> answer = responder_(request)) {
        sendAll(connection,
                tethra::sysroot::encodeControlReply(request.header.id, answer->status, answer->data));
        continue;
      }
    }
    queue_.push_back(std::move(request));
    changed_.notify_all();
  }
}
