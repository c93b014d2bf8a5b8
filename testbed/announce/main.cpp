// tethra_announce: prints or sends the UDP datagram of a server box.
//   tethra_announce [--bootup] [--name N] [--model M] [--description D] [--firmware F] [--extra E]
//                   [--mac aa:bb:cc:dd:ee:ff] [--value N] [--value2 N] [--port P]
//                   [--send ADDRESS:PORT [--from ADDRESS]]
// Without --send the datagram is printed as hex, one line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testbed/announce/box_datagram.h"

namespace {

int usage() {
  std::fprintf(
      stderr,
      "usage: tethra_announce [--bootup] [--name N] [--model M] [--description D] [--firmware F]\n"
      "                       [--extra E] [--mac aa:bb:cc:dd:ee:ff] [--value N] [--value2 N] [--port P]\n"
      "                       [--send ADDRESS:PORT [--from ADDRESS]]\n");
  return 2;
}

bool parseNumber(const char* text, unsigned long max, unsigned long* value) {
  errno = 0;
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

bool parseEndpoint(const std::string& text, sockaddr_in* address) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  unsigned long port = 0;
  if (!parseNumber(text.c_str() + colon + 1, 65535, &port)) return false;
  *address = {};
  address->sin_family = AF_INET;
  address->sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &address->sin_addr) == 1;
}

int send(const std::vector<uint8_t>& datagram, const std::string& to, const std::string& from) {
  sockaddr_in target{};
  if (!parseEndpoint(to, &target)) return usage();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (!from.empty()) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1) {
      close(fd);
      return usage();
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      std::perror("bind");
      close(fd);
      return 1;
    }
  }
  const ssize_t sent =
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
  if (sent != static_cast<ssize_t>(datagram.size())) {
    std::perror("sendto");
    close(fd);
    return 1;
  }
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tethra::announce;
  Announcement announcement;
  bool bootup = false;
  std::string sendTo;
  std::string from;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--bootup") {
      bootup = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    unsigned long number = 0;
    if (option == "--name") {
      announcement.serverName = value;
    } else if (option == "--model") {
      announcement.modelName = value;
    } else if (option == "--description") {
      announcement.description = value;
    } else if (option == "--firmware") {
      announcement.fwVersion = value;
    } else if (option == "--extra") {
      announcement.extraInfo = value;
    } else if (option == "--mac") {
      if (!parseMac(value, &announcement.mac)) return usage();
    } else if (option == "--value" && parseNumber(value, 0xFFFFFFFFul, &number)) {
      announcement.announceValue = static_cast<uint32_t>(number);
    } else if (option == "--value2" && parseNumber(value, 0xFFFFFFFFul, &number)) {
      announcement.announceValue2 = static_cast<uint32_t>(number);
    } else if (option == "--port" && parseNumber(value, 65535, &number)) {
      announcement.tcpPort = static_cast<uint16_t>(number);
    } else if (option == "--send") {
      sendTo = value;
    } else if (option == "--from") {
      from = value;
    } else {
      return usage();
    }
  }
  const std::vector<uint8_t> datagram = bootup ? encodeBootup() : encodeAnnouncement(announcement);
  if (!sendTo.empty()) return send(datagram, sendTo, from);
  for (uint8_t byte : datagram) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
}
