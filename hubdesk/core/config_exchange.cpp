#include "hubdesk/core/config_exchange.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hubdesk/core/debug_log.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/udp_listener.h"
#include "hubdesk/core/udp_sockets.h"
#include "platform/win32/clock.h"
#include "platform/win32/winsock.h"

namespace {

constexpr int kGetTriesPerInterface = 5;
constexpr int kSetTriesPerInterface = 10;
// How long one try waits for its reply, from its send.
constexpr ULONGLONG kTryMs = 1000;

uint32_t le32(std::span<const uint8_t> bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

void put32(uint8_t* at, uint32_t value) {
  std::memcpy(at, &value, 4);
}

bool unanswered(uint32_t command) {
  switch (command) {
    case 2:
    case 4:
    case 6:
    case 19:
    case 48:
    case 50:
    case 51:
      return true;
    default:
      return false;
  }
}

// Sends the request (with the interface's MAC address) and payload from interface k's socket; the
// socket, or null when it is not open or the send failed.
std::shared_ptr<InterfaceSocket> sendFrom(const LocalInterfaceTable& interfaces, int slot,
                                          ConfigRequest& request, std::span<const uint8_t> payload) {
  std::shared_ptr<InterfaceSocket> socket = DiscoverySocket(slot);
  if (socket == nullptr) return nullptr;
  std::memcpy(request.data() + 14, interfaces.entries[slot].mac, 6);
  std::vector<uint8_t> datagram(request.begin(), request.end());
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(g_discoveryPort);
  destination.sin_addr.s_addr = INADDR_BROADCAST;
  const int sent = winsock::sendto(socket->get(), reinterpret_cast<const char*>(datagram.data()),
                                   static_cast<int>(datagram.size()), 0,
                                   reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
  explicit_bzero(datagram.data(), datagram.size());  // it may hold the administrator's password
  return sent == static_cast<int>(datagram.size()) ? socket : nullptr;
}

// Receives on the socket until a datagram decides the try: the reply (returned), or anything else
// that is neither skipped nor the listener's (nothing). Discovery replies, requests (of the request's
// own length) and replies to other commands are skipped; what the listener takes goes to it. The try
// has one deadline, counted from its send: what is skipped never extends it, so a busy network cannot
// keep a try open.
std::optional<Datagram> awaitReply(InterfaceSocket& socket, const ConfigRequest& request, size_t ownLength,
                                   size_t replyLength, ULONGLONG sentAt) {
  const ULONGLONG deadline = sentAt + kTryMs;
  for (;;) {
    const ULONGLONG now = win32::clock().tickCount();
    if (now >= deadline) return std::nullopt;
    bool closed = false;
    std::optional<Datagram> datagram =
        socket.receiveReply(kUdpReceiveSize, static_cast<int>(deadline - now), &closed);
    if (closed) return std::nullopt;
    if (!datagram) continue;  // the wait's time is real time; the deadline is the clock's
    if (HandleUdpDatagram(datagram->fromIp, datagram->bytes)) continue;
    const ConfigDatagram kind = ClassifyConfigDatagram(datagram->bytes, request, ownLength, replyLength);
    if (kind == ConfigDatagram::Skipped) continue;
    if (kind == ConfigDatagram::NotTheReply) return std::nullopt;
    return datagram;
  }
}

// One exchange's hold on a socket, so that the listener passes replies on to it.
class Exchange {
 public:
  explicit Exchange(std::shared_ptr<InterfaceSocket> socket) : socket_(std::move(socket)) {
    if (socket_) socket_->beginExchange();
  }
  ~Exchange() {
    if (socket_) socket_->endExchange();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

 private:
  std::shared_ptr<InterfaceSocket> socket_;
};

int exchangeRead(ConfigReplyHeader& reply, std::span<uint8_t> data, ConfigRequest& request) {
  // One copy of the table for the whole exchange: the execute thread may rebuild it meanwhile.
  const LocalInterfaceTable table = LocalInterfaces();
  const int interfaces = table.count;
  for (int k = 0; k < kGetTriesPerInterface * interfaces; ++k) {
    const int slot = k % interfaces;
    std::shared_ptr<InterfaceSocket> socket = DiscoverySocket(slot);
    // Waiting before the send, so that a reply the listener hears is passed on.
    Exchange exchange(socket);
    if (socket == nullptr || sendFrom(table, slot, request, {}) == nullptr) continue;
    const ULONGLONG sentAt = win32::clock().tickCount();
    std::optional<Datagram> answer =
        awaitReply(*socket, request, kConfigRequestSize, kConfigReplyHeaderSize + data.size(), sentAt);
    if (!answer) continue;
    std::copy_n(answer->bytes.begin(), kConfigReplyHeaderSize, reply.begin());
    std::copy_n(answer->bytes.begin() + kConfigReplyHeaderSize, data.size(), data.begin());
    return 0;
  }
  return -1;
}

int exchangeWrite(std::span<const uint8_t> payload, ConfigRequest& request, ConfigReplyHeader& reply) {
  const LocalInterfaceTable table = LocalInterfaces();
  const int interfaces = table.count;
  const int tries = kSetTriesPerInterface * interfaces;
  if (tries <= 0) {
    reply.fill(0);
    return -1;  // no interface: nothing can go out
  }
  const int last = tries - 1;
  int sentAny = 0;
  for (int k = 0; k < last; ++k) sentAny += sendFrom(table, k % interfaces, request, payload) != nullptr;
  std::shared_ptr<InterfaceSocket> socket = DiscoverySocket(last % interfaces);
  Exchange exchange(socket);
  const bool sent = socket != nullptr && sendFrom(table, last % interfaces, request, payload) != nullptr;
  const ULONGLONG sentAt = win32::clock().tickCount();
  reply.fill(0);
  // A write that never went out (no interface, no open socket) is no success.
  if (sentAny == 0 && !sent) return -1;
  if (unanswered(le32(request, 6))) return 0;
  if (!sent) return -1;
  std::optional<Datagram> answer =
      awaitReply(*socket, request, kConfigRequestSize + payload.size(), kConfigReplyHeaderSize, sentAt);
  if (!answer) return -1;
  std::copy_n(answer->bytes.begin(), kConfigReplyHeaderSize, reply.begin());
  return le32(answer->bytes, 14) == 0 ? 0 : -1;
}

}  // namespace

ConfigRequest BuildConfigRequest(const std::string& identify, uint32_t command, uint32_t writeFlag) {
  ConfigRequest request{};
  std::memcpy(request.data(), identify.data(), std::min<size_t>(identify.size(), 6));
  put32(request.data() + 6, command);
  put32(request.data() + 10, writeFlag);
  return request;
}

ConfigDatagram ClassifyConfigDatagram(std::span<const uint8_t> datagram, const ConfigRequest& request,
                                      size_t ownLength, size_t replyLength) {
  if (datagram.size() == kAnnounceSize || datagram.size() == ownLength) return ConfigDatagram::Skipped;
  // Too short to name a command, so no reply to any: skipped like one to another command, so that
  // small junk on the network cannot use up the tries.
  if (datagram.size() < 10 || le32(datagram, 6) != le32(request, 6)) return ConfigDatagram::Skipped;
  if (datagram.size() < replyLength || !IsConfigReply(datagram, request)) return ConfigDatagram::NotTheReply;
  return ConfigDatagram::Reply;
}

bool IsConfigReply(std::span<const uint8_t> datagram, const ConfigRequest& request) {
  if (datagram.size() < kConfigReplyHeaderSize) return false;
  return std::equal(request.begin(), request.begin() + 14, datagram.begin()) &&
         !std::equal(request.begin() + 14, request.begin() + 20, datagram.begin() + 14);
}

int GetConfig(ConfigReplyHeader& reply, std::span<uint8_t> data, const ConfigRequest& asked) {
  ConfigRequest request = asked;
  const int result = exchangeRead(reply, data, request);
  explicit_bzero(request.data(), request.size());
  return result;
}

int SetConfig(std::span<const uint8_t> payload, const ConfigRequest& asked, ConfigReplyHeader& reply) {
  ConfigRequest request = asked;
  const int result = exchangeWrite(payload, request, reply);
  explicit_bzero(request.data(), request.size());
  return result;
}

int CheckUserPassword(const std::string& identify, const std::string& user, std::string password) {
  if (identify.empty()) {
    explicit_bzero(password.data(), password.size());
    return -1;
  }
  DebugLog("[CheckUserPassword] identify: %s, user: %s\n", identify.c_str(), user.c_str());
  ConfigRequest request = BuildConfigRequest(identify, CONFIG_CMD_CHECK_USER_PASSWORD, 0);
  std::memcpy(request.data() + 20, user.data(), std::min<size_t>(user.size(), 16));
  std::memcpy(request.data() + 36, password.data(), std::min<size_t>(password.size(), 16));
  explicit_bzero(password.data(), password.size());
  ConfigReplyHeader reply{};
  const int result = GetConfig(reply, {}, request);
  explicit_bzero(request.data(), request.size());
  if (result != 0) return -1;
  return static_cast<int>(le32(reply, 14));
}
