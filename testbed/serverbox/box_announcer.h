#pragma once
// The box's UDP datagrams: the boot-up datagram and the announcement, sent from a socket bound to the
// box's own address (so a receiver sees who announced) to one destination, which may be a broadcast
// address. start() sends the boot-up datagram, then an announcement, then (with a non-zero interval)
// an announcement every interval from its own thread. The send methods may be called from any thread
// until stop(); stop() (or the destructor) joins the thread, and later sends fail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testbed/announce/box_datagram.h"

namespace tethra::serverbox {

class BoxAnnouncer {
 public:
  // Binds the socket (any port). Throws std::invalid_argument for an address that is not IPv4,
  // std::system_error when a socket call fails.
  BoxAnnouncer(const std::string& sourceAddress, const std::string& destinationAddress,
               uint16_t destinationPort, announce::Announcement announcement,
               std::chrono::milliseconds interval, std::function<void(std::string_view)> log);
  ~BoxAnnouncer();
  BoxAnnouncer(const BoxAnnouncer&) = delete;
  BoxAnnouncer& operator=(const BoxAnnouncer&) = delete;

  void start();
  void stop();

  // False when the datagram could not be sent whole or the announcer has stopped.
  bool sendAnnouncement();
  bool sendBootup();

  // The port the datagrams come from.
  uint16_t sourcePort() const { return sourcePort_; }

 private:
  bool send(const std::vector<uint8_t>& datagram, const char* what);
  void periodicLoop();

  const std::vector<uint8_t> announcement_;
  const std::chrono::milliseconds interval_;
  const std::function<void(std::string_view)> log_;
  const std::string destinationText_;
  int fd_ = -1;
  uint16_t sourcePort_ = 0;
  // Kept as plain numbers: this header stays free of the C library's socket headers, which clash
  // with the socket declarations of the code that drives the box in tests.
  uint32_t destinationIp_ = 0;  // network order
  uint16_t destinationPort_ = 0;

  std::mutex mutex_;
  std::condition_variable stopChanged_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace tethra::serverbox
