#include "testbed/companion/companion_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace tethra::companion {

namespace {

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::string text(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
  const auto* start = reinterpret_cast<const char*>(bytes.data() + at);
  return std::string(start, strnlen(start, width));
}

}  // namespace

std::vector<uint8_t> encodeRequest(int32_t type, const std::string& ip, int32_t fileSize) {
  std::vector<uint8_t> request(28, 0);
  std::memcpy(request.data(), &type, 4);
  std::memcpy(request.data() + 4, ip.data(), std::min<size_t>(ip.size(), 19));
  std::memcpy(request.data() + 24, &fileSize, 4);
  return request;
}

std::vector<std::string> serverAddresses(const std::vector<uint8_t>& reply) {
  std::vector<std::string> addresses;
  if (reply.size() < 1068) return addresses;
  const uint32_t count = std::min<uint32_t>(le32(reply, 40), 64);
  for (uint32_t i = 0; i < count; ++i) addresses.push_back(text(reply, 44 + 16 * i, 16));
  return addresses;
}

std::string describeReply(int32_t type, const std::vector<uint8_t>& reply) {
  std::ostringstream out;
  if (type == 1 && reply.size() == 1068) {
    out << "computer: " << text(reply, 0, 40) << "\n";
    for (const std::string& a : serverAddresses(reply)) out << "server: " << a << "\n";
  } else if (type == 2 && reply.size() == 136) {
    out << "address: " << text(reply, 110, 16) << "\nknown: " << le32(reply, 126)
        << "\nname: " << text(reply, 0, 32) << "\nmac: " << text(reply, 32, 18)
        << "\nmodel: " << text(reply, 50, 20) << "\ndescription: " << text(reply, 70, 32)
        << "\nfirmware: " << text(reply, 102, 8) << "\n";
  } else if (type == 3 && reply.size() == 300) {
    out << "address: " << text(reply, 0, 16) << "\n";
    const uint32_t count = std::min<uint32_t>(le32(reply, 16), 280);
    for (uint32_t i = 0; i < count; ++i) out << "device: " << static_cast<int>(reply[20 + i]) << "\n";
  } else {
    out << reply.size() << " bytes\n";
  }
  return out.str();
}

std::vector<uint8_t> ask(const std::string& host, uint16_t port, int32_t type, const std::string& ip,
                         int32_t fileSize, int timeoutMs) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
    ::close(fd);
    return {};
  }
  const std::vector<uint8_t> request = encodeRequest(type, ip, fileSize);
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (fileSize > 0) {
    const std::vector<uint8_t> file(static_cast<size_t>(std::min(fileSize, 2048)), 0xAB);
    ::sendto(fd, file.data(), file.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  std::vector<uint8_t> reply;
  pollfd wait{fd, POLLIN, 0};
  if (::poll(&wait, 1, timeoutMs) == 1) {
    reply.resize(4096);
    const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return reply;
}

}  // namespace tethra::companion
