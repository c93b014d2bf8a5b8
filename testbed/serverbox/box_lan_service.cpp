#include "testbed/serverbox/box_lan_service.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "testbed/serverbox/ipv4_address.h"

namespace tethra::serverbox {

namespace {

constexpr size_t kConfigHeader = 52;
constexpr size_t kReplyHeader = 22;
constexpr uint32_t kCheckPassword = 1, kGeneral = 2, kTcpIp = 4, kSetGeneral = 50;
// A box answers a wrong name and a wrong password alike; 80 means another administrator is logged in.
constexpr uint32_t kUnknownName = 1, kWrongPassword = 1;

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  std::memcpy(bytes.data() + at, &v, 4);
}

// A text field of `width` bytes: up to its first zero.
std::string field(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
  const auto* start = reinterpret_cast<const char*>(bytes.data() + at);
  return std::string(start, strnlen(start, width));
}

[[noreturn]] void fail(int fd, const char* what) {
  const int e = errno;
  if (fd >= 0) ::close(fd);
  throw std::system_error(e, std::generic_category(), what);
}

}  // namespace

BoxLanService::BoxLanService(BoxLanConfig config)
    : config_(std::move(config)), general_(config_.general), tcpip_(config_.tcpip) {
  const int one = 1;
  listenFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail(-1, "discovery socket");
  if (::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail(listenFd_, "reuse");
  if (!config_.device.empty() && ::setsockopt(listenFd_, SOL_SOCKET, SO_BINDTODEVICE, config_.device.c_str(),
                                              static_cast<socklen_t>(config_.device.size())) != 0) {
    fail(listenFd_, "discovery socket device");
  }
  const sockaddr_in any = ipv4("0.0.0.0", config_.port);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    fail(listenFd_, "discovery bind");
  sendFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in own = ipv4(config_.address, 0);
  if (sendFd_ < 0 || ::setsockopt(sendFd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::bind(sendFd_, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
    ::close(listenFd_);
    fail(sendFd_, "reply socket");
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

BoxLanService::~BoxLanService() {
  const uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) != sizeof one) std::perror("box lan service wake");
  thread_.join();
  if (restartThread_.joinable()) restartThread_.join();
  ::close(wakeFd_);
  ::close(sendFd_);
  ::close(listenFd_);
}

std::string BoxLanService::identify() const {
  char text[7];
  const auto& mac = config_.announcement.mac;
  std::snprintf(text, sizeof text, "%02X%02X%02X", mac[3], mac[4], mac[5]);
  return text;
}

std::vector<uint8_t> BoxLanService::announcementDatagram() const {
  std::vector<uint8_t> d = announce::encodeAnnouncement(config_.announcement);
  if (config_.bigEndianPort) std::swap(d[6], d[7]);
  return d;
}

std::vector<uint8_t> BoxLanService::discoveryReply() const {
  std::vector<uint8_t> d = announcementDatagram();
  std::memcpy(d.data(), "THIS IS QV300", 13);
  return d;
}

void BoxLanService::restart(std::chrono::milliseconds silence) {
  {
    std::lock_guard lock(mutex_);
    silentUntil_ = std::chrono::steady_clock::now() + silence;
  }
  if (restartThread_.joinable()) restartThread_.join();
  restartThread_ = std::thread([this, silence] {
    pollfd wake{wakeFd_, POLLIN, 0};
    if (::poll(&wake, 1, static_cast<int>(silence.count())) != 0) return;  // stopped meanwhile
    broadcast(announce::encodeBootup());
    broadcast(announcementDatagram());
  });
}

std::array<uint8_t, 220> BoxLanService::general() const {
  std::lock_guard lock(mutex_);
  return general_;
}

std::array<uint8_t, 96> BoxLanService::tcpip() const {
  std::lock_guard lock(mutex_);
  return tcpip_;
}

int BoxLanService::generalWrites() const {
  std::lock_guard lock(mutex_);
  return generalWrites_;
}

int BoxLanService::tcpipWrites() const {
  std::lock_guard lock(mutex_);
  return tcpipWrites_;
}

int BoxLanService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void BoxLanService::note(const std::string& line) const {
  if (config_.log) config_.log(line);
}

void BoxLanService::serve() {
  std::vector<uint8_t> buffer(2048);
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = ::recvfrom(listenFd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) continue;
    handle(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), from.sin_addr.s_addr,
           ntohs(from.sin_port));
  }
}

void BoxLanService::handle(const std::vector<uint8_t>& request, uint32_t fromIp, uint16_t fromPort) {
  const bool discovery = request.size() >= 19 && std::memcmp(request.data(), "WHERE ARE YOU QV300", 19) == 0;
  const bool configuration = !discovery && request.size() >= kConfigHeader;
  if (!discovery && !configuration) return;  // its own announcements, and what it does not know
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    if (std::chrono::steady_clock::now() < silentUntil_) return;
  }
  if (config_.noReply) return;
  if (discovery) {
    note("discovery request");
    reply(discoveryReply(), fromIp, fromPort);
    return;
  }
  if (std::memcmp(request.data(), identify().data(), 6) != 0) return;  // for another box
  const uint32_t command = le32(request, 6);
  const bool write = le32(request, 10) == 1;
  uint32_t result = 0;
  std::vector<uint8_t> block;
  {
    std::lock_guard lock(mutex_);
    if (command == kCheckPassword && !write) {
      if (field(request, 20, 16) != config_.adminName) {
        result = kUnknownName;
      } else if (field(request, 36, 16) != config_.adminPassword) {
        result = kWrongPassword;
      }
    } else if (command == kGeneral && !write) {
      block.assign(general_.begin(), general_.end());
    } else if (command == kTcpIp && !write) {
      block.assign(tcpip_.begin(), tcpip_.end());
    } else if (command == kSetGeneral && write && request.size() >= kConfigHeader + general_.size()) {
      if (!std::equal(general_.begin(), general_.end(), request.begin() + kConfigHeader)) {
        std::copy_n(request.begin() + kConfigHeader, general_.size(), general_.begin());
        ++generalWrites_;
      }
      return;  // writes are not answered
    } else if (command == kTcpIp && write && request.size() >= kConfigHeader + tcpip_.size()) {
      if (!std::equal(tcpip_.begin(), tcpip_.end(), request.begin() + kConfigHeader)) {
        std::copy_n(request.begin() + kConfigHeader, tcpip_.size(), tcpip_.begin());
        ++tcpipWrites_;
      }
      return;
    } else {
      return;
    }
  }
  note("configuration request " + std::to_string(command));
  std::vector<uint8_t> answer(kReplyHeader + block.size(), 0);
  std::memcpy(answer.data(), config_.wrongIdentify ? "000000" : identify().c_str(), 6);
  put32(answer, 6, config_.wrongCommand ? command + 1 : command);
  put32(answer, 10, le32(request, 10));
  put32(answer, 14, config_.forcedResult >= 0 ? static_cast<uint32_t>(config_.forcedResult) : result);
  std::copy(block.begin(), block.end(), answer.begin() + kReplyHeader);
  if (config_.replyDelay.count() > 0) std::this_thread::sleep_for(config_.replyDelay);
  reply(std::move(answer), fromIp, fromPort);
}

void BoxLanService::reply(std::vector<uint8_t> datagram, uint32_t toIp, uint16_t toPort) {
  if (config_.replyLimit > 0 && datagram.size() > config_.replyLimit) datagram.resize(config_.replyLimit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(toPort);
  to.sin_addr.s_addr = toIp;
  ::sendto(sendFd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void BoxLanService::broadcast(const std::vector<uint8_t>& datagram) {
  const sockaddr_in to = ipv4(config_.broadcastAddress, config_.port);
  ::sendto(sendFd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace tethra::serverbox
