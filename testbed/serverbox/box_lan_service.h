#pragma once
// The box's side of LAN discovery and configuration, on the discovery port: it answers
// "WHERE ARE YOU QV300" with its 173-byte "THIS IS QV300" reply (to the asker's address and port), and
// serves configuration requests addressed to its identify (the last three bytes of its MAC address in
// upper-case hexadecimal): the administrator check (result 0 accepted, 1 unknown name, 80 wrong
// password), reads of its general (220-byte) and TCP/IP (96-byte) blocks, and writes of them. Writes
// arrive many times over; each is applied once (a copy of what is already there changes nothing) and
// is not answered. restart() goes silent for a while and then broadcasts its boot-up and announcement.
//
// Replies come from a socket bound to the box's own address, so that the asker sees who answered. The
// listening socket takes every address of the port (with address reuse, so a client on the same
// machine can share the port), on one host device when `device` names one. Knobs make it misbehave:
// no reply, replies with another identify or command, a fixed result, replies cut short, slow
// configuration replies, and the TCP port of its announcement and reply in network order.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testbed/announce/box_datagram.h"

namespace tethra::serverbox {

struct BoxLanConfig {
  std::string address = "127.0.0.2";                 // the box's own address: replies come from it
  uint16_t port = 7411;                              // the discovery port
  std::string device;                                // host device to listen on; empty: all
  std::string broadcastAddress = "127.255.255.255";  // where restart() announces
  announce::Announcement announcement;
  std::string adminName = "admin";
  std::string adminPassword = "admin";
  std::array<uint8_t, 220> general{};
  std::array<uint8_t, 96> tcpip{};
  std::function<void(std::string_view)> log;  // may be empty

  // Misbehaviour.
  bool noReply = false;
  bool wrongIdentify = false;
  bool wrongCommand = false;
  int32_t forcedResult = -1;                // >= 0: every configuration reply carries this result
  size_t replyLimit = 0;                    // > 0: replies are cut to this many bytes
  bool bigEndianPort = false;               // the TCP port written in network order
  std::chrono::milliseconds replyDelay{0};  // a slow box: configuration replies wait this long
};

class BoxLanService {
 public:
  // Binds both sockets; throws std::system_error when it cannot.
  explicit BoxLanService(BoxLanConfig config);
  ~BoxLanService();
  BoxLanService(const BoxLanService&) = delete;
  BoxLanService& operator=(const BoxLanService&) = delete;

  // The identify configuration requests must carry.
  std::string identify() const;
  // Silent for `silence`, then the boot-up datagram and an announcement to the broadcast address.
  void restart(std::chrono::milliseconds silence);

  // What the box holds now, and how many writes changed it.
  std::array<uint8_t, 220> general() const;
  std::array<uint8_t, 96> tcpip() const;
  int generalWrites() const;
  int tcpipWrites() const;
  // Requests it received (discovery and configuration), whatever it made of them.
  int requests() const;

  // The announcement and the discovery reply as this box sends them.
  std::vector<uint8_t> announcementDatagram() const;
  std::vector<uint8_t> discoveryReply() const;

 private:
  void serve();
  void handle(const std::vector<uint8_t>& request, uint32_t fromIp, uint16_t fromPort);
  void reply(std::vector<uint8_t> datagram, uint32_t toIp, uint16_t toPort);
  void broadcast(const std::vector<uint8_t>& datagram);
  void note(const std::string& line) const;

  const BoxLanConfig config_;
  int listenFd_ = -1;
  int sendFd_ = -1;
  int wakeFd_ = -1;  // eventfd that ends serve()
  mutable std::mutex mutex_;
  std::array<uint8_t, 220> general_;
  std::array<uint8_t, 96> tcpip_;
  int generalWrites_ = 0;
  int tcpipWrites_ = 0;
  int requests_ = 0;
  std::chrono::steady_clock::time_point silentUntil_{};
  std::thread thread_;
  std::thread restartThread_;
};

}  // namespace tethra::serverbox
