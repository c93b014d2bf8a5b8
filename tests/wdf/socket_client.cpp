#include "tests/wdf/socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace wdf_test {

SocketClient::SocketClient(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close();
    return;
  }
  // The host's open status comes first; a refusal leaves the client closed with the status kept.
  if (!fill(tethra::sysroot::kControlOpenReplySize,
            std::chrono::steady_clock::now() + std::chrono::seconds(60))) {
    close();
    return;
  }
  openStatus_ = *tethra::sysroot::decodeControlOpenReply(buffered_);
  buffered_.erase(buffered_.begin(), buffered_.begin() + tethra::sysroot::kControlOpenReplySize);
  if (openStatus_ != 0) close();
}

SocketClient::~SocketClient() {
  close();
}

void SocketClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SocketClient::sendBytes(const std::vector<uint8_t>& bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t sent = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    offset += static_cast<size_t>(sent);
  }
}

void SocketClient::ioctl(uint32_t id, uint32_t code, const std::vector<uint8_t>& input, uint32_t outLen) {
  sendBytes(
      tethra::sysroot::encodeControlRequest(id, tethra::sysroot::ControlKind::kIoctl, code, input, outLen));
}

void SocketClient::read(uint32_t id, uint32_t outLen) {
  sendBytes(tethra::sysroot::encodeControlRequest(id, tethra::sysroot::ControlKind::kRead, 0, {}, outLen));
}

bool SocketClient::fill(size_t count, std::chrono::steady_clock::time_point deadline) {
  while (buffered_.size() < count && !eof_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd polled{fd_, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof_ = true;
      break;
    }
    buffered_.insert(buffered_.end(), chunk, chunk + got);
  }
  return buffered_.size() >= count;
}

std::optional<Reply> SocketClient::nextReply(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (!fill(tethra::sysroot::kControlReplyHeaderSize, deadline)) return std::nullopt;
  const auto header = tethra::sysroot::decodeControlReplyHeader(buffered_);
  if (!header) return std::nullopt;
  const size_t total = tethra::sysroot::kControlReplyHeaderSize + header->information;
  if (!fill(total, deadline)) return std::nullopt;
  Reply reply{header->id, header->status,
              std::vector<uint8_t>(buffered_.begin() + tethra::sysroot::kControlReplyHeaderSize,
                                   buffered_.begin() + static_cast<std::ptrdiff_t>(total))};
  buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(total));
  return reply;
}

bool SocketClient::closedByServer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  fill(buffered_.size() + 1, deadline);
  return eof_;
}

}  // namespace wdf_test
