#include "testbed/serverbox/box_announcer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "testbed/serverbox/ipv4_address.h"

namespace tethra::serverbox {

BoxAnnouncer::BoxAnnouncer(const std::string& sourceAddress, const std::string& destinationAddress,
                           uint16_t destinationPort, announce::Announcement announcement,
                           std::chrono::milliseconds interval, std::function<void(std::string_view)> log)
    : announcement_(announce::encodeAnnouncement(announcement)),
      interval_(interval),
      log_(std::move(log)),
      destinationText_(destinationAddress + ":" + std::to_string(destinationPort)),
      destinationIp_(ipv4(destinationAddress, destinationPort).sin_addr.s_addr),
      destinationPort_(destinationPort) {
  const sockaddr_in source = ipv4(sourceAddress, 0);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "announce socket");
  const int one = 1;
  // Boxes announce by broadcast; a unicast destination needs nothing of it.
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    const int e = errno;
    ::close(fd_);
    throw std::system_error(e, std::generic_category(), "announce socket on " + sourceAddress);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &len);
  sourcePort_ = ntohs(bound.sin_port);
}

BoxAnnouncer::~BoxAnnouncer() {
  stop();
  ::close(fd_);
}

void BoxAnnouncer::start() {
  // A box that starts says so first; its announcement follows at once.
  sendBootup();
  sendAnnouncement();
  if (interval_.count() > 0) thread_ = std::thread([this] { periodicLoop(); });
}

void BoxAnnouncer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopChanged_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool BoxAnnouncer::sendAnnouncement() {
  return send(announcement_, "announcement");
}

bool BoxAnnouncer::sendBootup() {
  return send(announce::encodeBootup(), "boot-up");
}

bool BoxAnnouncer::send(const std::vector<uint8_t>& datagram, const char* what) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(destinationPort_);
  destination.sin_addr.s_addr = destinationIp_;
  const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  const bool whole = sent == static_cast<ssize_t>(datagram.size());
  if (log_) {
    log_(whole ? std::string(what) + " sent to " + destinationText_
               : std::string(what) + " to " + destinationText_ + " failed: " + std::strerror(errno));
  }
  return whole;
}

void BoxAnnouncer::periodicLoop() {
  auto next = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (stopChanged_.wait_until(lock, next, [this] { return stopped_; })) return;
    }
    sendAnnouncement();
    next += interval_;
    // After a long stall (a suspended machine) the box announces once, not once per missed interval.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval_;
  }
}

}  // namespace tethra::serverbox
