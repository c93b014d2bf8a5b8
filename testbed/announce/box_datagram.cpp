#include "testbed/announce/box_datagram.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tethra::announce {

namespace {

void putText(std::vector<uint8_t>& out, size_t at, size_t width, const std::string& text) {
  std::memcpy(out.data() + at, text.data(), std::min(width, text.size()));
}

void putU32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> encodeAnnouncement(const Announcement& a) {
  std::vector<uint8_t> out(kAnnouncementSize, 0);
  std::memcpy(out.data() + offset::kMagic, "QANNOU", 6);
  out[offset::kTcpPort] = static_cast<uint8_t>(a.tcpPort);
  out[offset::kTcpPort + 1] = static_cast<uint8_t>(a.tcpPort >> 8);
  std::copy(a.mac.begin(), a.mac.end(), out.begin() + offset::kMac);
  putText(out, offset::kServerName, 16, a.serverName);
  putText(out, offset::kModelName, 20, a.modelName);
  putText(out, offset::kDescription, 32, a.description);
  putText(out, offset::kFwVersion, 8, a.fwVersion);
  putText(out, offset::kExtraInfo, 10, a.extraInfo);
  putU32(out, offset::kAnnounceValue2, a.announceValue2);
  putU32(out, offset::kAnnounceValue, a.announceValue);
  return out;
}

std::vector<uint8_t> encodeBootup() {
  const char text[] = "QBOOTUP";
  return std::vector<uint8_t>(text, text + kBootupSize);
}

bool parseMac(const std::string& text, std::array<uint8_t, 6>* mac) {
  if (text.size() != 17) return false;
  std::array<uint8_t, 6> parsed{};
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0 && text[i * 3 - 1] != ':') return false;
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = text[i * 3 + j];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      value = value * 16 + static_cast<unsigned>(digit);
    }
    parsed[i] = static_cast<uint8_t>(value);
  }
  *mac = parsed;
  return true;
}

std::vector<uint8_t> frameForDriver(uint32_t sourceIpNetworkOrder, const std::vector<uint8_t>& datagram) {
  std::vector<uint8_t> out(8 + datagram.size());
  std::memcpy(out.data(), &sourceIpNetworkOrder, 4);
  putU32(out, 4, static_cast<uint32_t>(datagram.size()));
  std::copy(datagram.begin(), datagram.end(), out.begin() + 8);
  return out;
}

}  // namespace tethra::announce
