/*
 * Carries named notifications between processes through one Unix datagram socket file per
 * observer, with no daemon in between. Posting walks the shared folder and sends the name to the
 * sockets found there; on the other side the run loop sees the socket become readable and
 * receive() compares names before the callback runs. An observer must be destroyed before its
 * RunLoop, because its destructor still calls unwatch on it.
 */
#include "platform/appkit/notification_center.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/sysroot/sysroot.h"

namespace appkit {
namespace fs = std::filesystem;
namespace {

fs::path folder() {
  fs::path dir = tethra::sysroot::runFolder() / "notifications";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

// Gives false when the path leaves no room for the closing zero byte: with the 108 bytes of Linux,
// 107 characters still fit.
bool fillAddress(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return true;
}

std::atomic<unsigned> gObserverSerial{0};

}  // namespace

DistributedNotificationObserver::DistributedNotificationObserver(RunLoop& loop, std::string name,
                                                                 std::function<void(const std::string&)> callback)
    : loop_(loop), name_(std::move(name)), callback_(std::move(callback)) {
  path_ = folder() / (std::to_string(::getpid()) + "-" + std::to_string(gObserverSerial++));
  sockaddr_un address;
  if (!fillAddress(path_, address)) throw std::runtime_error("notification socket path too long: " + path_.string());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw std::runtime_error("notification socket: " + std::string(std::strerror(errno)));
  ::unlink(path_.c_str());
  // bind creates the socket file under the current umask, so the file is owner-only from its first
  // moment.
  mode_t old = ::umask(0077);
  int rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (rc != 0) {
    ::close(fd_);
    throw std::runtime_error("notification bind: " + std::string(std::strerror(errno)));
  }
  loop_.watch(fd_, [this] { receive(); });
}

DistributedNotificationObserver::~DistributedNotificationObserver() {
  loop_.unwatch(fd_);
  ::close(fd_);
  ::unlink(path_.c_str());
}

void DistributedNotificationObserver::receive() {
  char buffer[256];
  // One wake-up may stand for several datagrams, so this drains the socket until the non-blocking
  // recv fails.
  while (true) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return;
    std::string name(buffer, static_cast<size_t>(n));
    if (name == name_) callback_(name);
  }
}

void postDistributedNotification(const std::string& name) {
  // The limit keeps a name within the receiver's 256-byte buffer, so it arrives whole.
  if (name.empty() || name.size() > 255) throw std::invalid_argument("notification name length");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder(), error)) {
    sockaddr_un address;
    if (!entry.is_socket(error) || !fillAddress(entry.path(), address)) continue;
    ssize_t sent = ::sendto(fd, name.data(), name.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                            sizeof address);
    // These errors mean that nobody is bound to the file any more; a full socket gives another
    // error and keeps its file.
    if (sent < 0 && (errno == ECONNREFUSED || errno == ENOENT)) fs::remove(entry.path(), error);
  }
  ::close(fd);
}

}  // namespace appkit
