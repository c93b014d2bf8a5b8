#include "testbed/serverbox/server_box.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>
#include <system_error>

#include "testbed/serverbox/box_connection.h"

namespace tethra::serverbox {

struct ServerBox::Slot {
  std::unique_ptr<BoxConnection> connection;
  std::thread thread;
  std::atomic<bool> finished{false};
};

namespace {

void validate(const ServerBoxConfig& config) {
  std::set<int> numbers;
  for (const SimulatedDevice& d : config.devices) {
    if (d.devNO > wire::kMaxDevNo) throw std::invalid_argument("devNO above 127");
    if (!numbers.insert(d.devNO).second) throw std::invalid_argument("duplicate devNO");
    if (d.configuration.size() > 0xFFFF) throw std::invalid_argument("configuration longer than 65535 bytes");
  }
  if (config.devices.size() > 255) throw std::invalid_argument("more devices than a list can count");
}

std::string peerText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ServerBox::ServerBox(ServerBoxConfig config) : config_(std::move(config)) {
  validate(config_);
}

ServerBox::~ServerBox() {
  stop();
}

void ServerBox::start() {
  if (started_) throw std::logic_error("ServerBox::start called twice");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(config_.port);
  if (::inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + config_.address);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throwErrno("socket");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    throw std::system_error(e, std::generic_category(),
                            "bind " + config_.address + ":" + std::to_string(config_.port));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
  boundPort_ = ntohs(bound.sin_port);
  started_ = true;

  if (config_.script.refusesConnections()) {
    // Bound but not listening: the kernel refuses every connect to this port.
    log(0, "refusing connections (bound, not listening)");
    return;
  }
  if (::listen(listenFd_, 16) != 0) throwErrno("listen");
  log(0, "listening");
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ServerBox::acceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (stop_.stopped()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      log(0, std::string("accept failed: ") + std::strerror(errno));
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reapFinished();
    const int id = record_.openConnection(peerText(peer));
    log(id, "accepted from " + peerText(peer));
    auto slot = std::make_unique<Slot>();
    slot->connection = std::make_unique<BoxConnection>(
        fd, id, config_, cipher_, record_, stop_, [this](int c, std::string_view line) { log(c, line); });
    Slot* raw = slot.get();
    std::lock_guard lock(slotsMutex_);
    slots_.push_back(std::move(slot));
    raw->thread = std::thread([this, raw, id] {
      try {
        raw->connection->run();
      } catch (const std::exception& e) {
        log(id, std::string("connection failed: ") + e.what());
      }
      raw->finished = true;
    });
  }
}

void ServerBox::reapFinished() {
  std::lock_guard lock(slotsMutex_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerBox::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  stop_.request();
  if (acceptThread_.joinable()) {
    // shutdown() wakes the blocked accept(); the descriptor is closed only once the thread is gone.
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
  }
  std::list<std::unique_ptr<Slot>> slots;
  {
    std::lock_guard lock(slotsMutex_);
    slots.swap(slots_);
  }
  for (auto& slot : slots) slot->connection->interrupt();
  for (auto& slot : slots) slot->thread.join();
  slots.clear();
  ::close(listenFd_);
  listenFd_ = -1;
  log(0, "stopped");
}

void ServerBox::log(int connection, std::string_view line) {
  std::string text = "serverbox " + config_.address + ":" + std::to_string(boundPort_);
  if (connection > 0) text += " conn " + std::to_string(connection);
  text += ": ";
  text += line;
  if (config_.eventSink) config_.eventSink(text);
  record_.addEvent(std::move(text));
}

}  // namespace tethra::serverbox
