#include "testbed/serverbox/location_probe_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "testbed/serverbox/ipv4_address.h"

namespace tethra::serverbox {

namespace {

// A connect that has not completed within this time on loopback has had its handshake dropped.
constexpr int kFillerWaitMs = 200;
constexpr int kMaxFillers = 8;

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

bool parseProbeMode(std::string_view text, ProbeMode* mode) {
  for (ProbeMode m : {ProbeMode::off, ProbeMode::accept, ProbeMode::refuse, ProbeMode::stall}) {
    if (text == probeModeName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

const char* probeModeName(ProbeMode mode) {
  switch (mode) {
    case ProbeMode::off:
      return "off";
    case ProbeMode::accept:
      return "accept";
    case ProbeMode::refuse:
      return "refuse";
    case ProbeMode::stall:
      return "stall";
  }
  return "?";
}

LocationProbeListener::LocationProbeListener(const std::string& address, uint16_t port, ProbeMode mode,
                                             std::function<void(std::string_view)> log)
    : mode_(mode), log_(std::move(log)) {
  if (mode == ProbeMode::off) throw std::invalid_argument("a probe listener needs a mode");
  const sockaddr_in local = ipv4(address, port);
  try {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throwErrno("probe socket");
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
      throwErrno("probe bind " + address + ":" + std::to_string(port));
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);

    if (mode == ProbeMode::accept) {
      wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wakeFd_ < 0) throwErrno("probe eventfd");
      if (::listen(listenFd_, 16) != 0) throwErrno("probe listen");
      acceptThread_ = std::thread([this] { acceptLoop(); });
    } else if (mode == ProbeMode::stall) {
      if (::listen(listenFd_, 0) != 0) throwErrno("probe listen");
      fillQueue(address);
    }
    // refuse: bound, never listened on.
  } catch (...) {
    closeAll();
    throw;
  }
  if (log_) log_(std::string("probe port ") + std::to_string(port_) + " (" + probeModeName(mode) + ")");
}

LocationProbeListener::~LocationProbeListener() {
  stop();
}

void LocationProbeListener::fillQueue(const std::string& address) {
  const sockaddr_in target = ipv4(address, port_);
  // With a backlog of 0 the queue holds one finished connection; the box's next connect then stays
  // unanswered, which proves the queue full.
  for (int attempt = 0; attempt < kMaxFillers; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throwErrno("probe filler socket");
    fillers_.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) continue;
    if (errno != EINPROGRESS) throwErrno("probe filler connect");
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, kFillerWaitMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return;  // unanswered: the queue is full
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) throw std::system_error(error, std::generic_category(), "probe filler connect");
  }
  throw std::runtime_error("probe port: the accept queue could not be filled");
}

void LocationProbeListener::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EMFILE || errno == ENFILE)
        continue;
      return;
    }
    ::close(fd);
    if (log_) {
      char text[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      log_(std::string("probe from ") + text + ":" + std::to_string(ntohs(peer.sin_port)) + " accepted");
    }
  }
}

void LocationProbeListener::stop() {
  if (acceptThread_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wakeFd_, &one, sizeof one);
    acceptThread_.join();
  }
  closeAll();
}

void LocationProbeListener::closeAll() {
  for (const int fd : fillers_) ::close(fd);
  fillers_.clear();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

}  // namespace tethra::serverbox
