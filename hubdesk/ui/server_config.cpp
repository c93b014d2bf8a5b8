/*
 * Translates between the fixed-offset byte blocks of a server box and the texts of the
 * configuration page, and exchanges those blocks with the box. On the way in, ReadConfigBlock
 * fills a block, the Normalise functions reset odd values, and ServerNameOf and DottedAddressOf
 * extract the texts. On the way out, ValidateGeneralConfig must accept the fields before the Build
 * functions lay them into zeroed blocks for WriteConfigBlock. The globals are state shared by the
 * dialogs and their workers.
 */
#include "hubdesk/ui/server_config.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>

HWND g_hConfigWnd = nullptr;
HWND g_hGeneralConfigWnd = nullptr;
HWND g_hLoginWnd = nullptr;
HWND g_hRestartWnd = nullptr;
HWND g_hMsgBoxWnd = nullptr;
std::atomic<int> g_nIpPollCount{0};

std::string g_strLoginIdentify;
std::string g_strLoginServerIp;
std::string g_strLoginUser;
std::string g_strLoginPassword;

namespace {

constexpr size_t kServerNameOffset = 52;
constexpr size_t kServerNameField = 16;
// A name is written with its terminator inside the field.
constexpr size_t kServerNameLimit = kServerNameField - 1;
constexpr size_t kIpOffset = 0;
constexpr size_t kMaskOffset = 4;
constexpr size_t kDhcpOffset = 24;

// Assembled from single bytes, so it works at unaligned offsets such as 14 and on any host byte
// order: 01 02 00 00 gives 513. The caller guarantees that offset + 3 lies inside the span.
uint32_t le32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

void putLe32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// An address the page may write: a dotted address that is not 0.0.0.0 unless DHCP chooses it.
bool writableAddress(const std::string& text, int dhcp) {
  std::array<uint8_t, 4> bytes{};
  if (!ParseDottedAddress(text, bytes)) return false;
  return dhcp != 0 || bytes != std::array<uint8_t, 4>{};
}

}  // namespace

void WipeString(std::string& text) {
  // The wipe needs the old size, so it comes before clear(). A plain memset could be optimised
  // away here.
  explicit_bzero(text.data(), text.size());
  text.clear();
}

std::string ServerNameOf(const GeneralConfigBlock& general) {
  const char* field = reinterpret_cast<const char*>(general.data() + kServerNameOffset);
  // A field without a zero byte yields its full 16 characters, and the read stays inside the
  // field.
  return std::string(field, strnlen(field, kServerNameField));
}

std::string DottedAddressOf(const TcpIpConfigBlock& tcpip, size_t offset) {
  return std::to_string(tcpip[offset]) + "." + std::to_string(tcpip[offset + 1]) + "." +
         std::to_string(tcpip[offset + 2]) + "." + std::to_string(tcpip[offset + 3]);
}

bool ParseDottedAddress(const std::string& text, std::array<uint8_t, 4>& bytes) {
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;
    unsigned value = 0;
    auto [next, error] = std::from_chars(p, end, value);
    if (error != std::errc() || value > 255 || next - p > 3) return false;
    bytes[i] = static_cast<uint8_t>(value);
    p = next;
  }
  return p == end;
}

void NormaliseGeneral(GeneralConfigBlock& general) {
  if (le32(general, 84) != 1) putLe32(general, 84, 0);
  // Read as signed, so 0xFFFFFFFF counts as -1 and is reset to 0 just like 10.
  const auto signedValue = static_cast<int32_t>(le32(general, 88));
  if (signedValue < 0 || signedValue > 9) putLe32(general, 88, 0);
}

void NormaliseTcpIp(TcpIpConfigBlock& tcpip) {
  // Four one-byte flags, the DHCP choice at 24 among them; a 2 becomes 0, not 1.
  for (size_t offset = 24; offset <= 27; ++offset) {
    if (tcpip[offset] != 1) tcpip[offset] = 0;
  }
}

std::string ValidateGeneralConfig(const CGeneralConfigInfo& info) {
  if (info.serverName.empty()) return "ServerName is empty !";
  // Counted in the bytes written (the ANSI code page is UTF-8), so a name that fits is never cut
  // inside a character and always keeps its terminator.
  if (info.serverName.size() > kServerNameLimit) return "ServerName must be under 15 letters !";
  if (!writableAddress(info.ipAddress, info.dhcp)) return "ip address is invalid !";
  if (!writableAddress(info.subnetMask, info.dhcp)) return "submask is invalid !";
  return {};
}

GeneralConfigBlock BuildGeneralWrite(const std::string& serverName) {
  GeneralConfigBlock block{};
  // The copy stops at 15 bytes and the block starts zeroed, so the field's last byte stays a
  // terminator even for a longer name.
  std::memcpy(block.data() + kServerNameOffset, serverName.data(),
              std::min(serverName.size(), kServerNameLimit));
  return block;
}

TcpIpConfigBlock BuildTcpIpWrite(const std::string& ipAddress, const std::string& subnetMask, int dhcp) {
  TcpIpConfigBlock block{};
  std::array<uint8_t, 4> bytes{};
  // A text that does not parse leaves its four bytes zero in the block.
  if (ParseDottedAddress(ipAddress, bytes)) std::memcpy(block.data() + kIpOffset, bytes.data(), 4);
  bytes = {};
  if (ParseDottedAddress(subnetMask, bytes)) std::memcpy(block.data() + kMaskOffset, bytes.data(), 4);
  block[kDhcpOffset] = static_cast<uint8_t>(dhcp & 0xFF);
  return block;
}

bool ReadConfigBlock(const std::string& identify, uint32_t command, std::span<uint8_t> data) {
  ConfigReplyHeader reply{};
  if (GetConfig(reply, data, BuildConfigRequest(identify, command, 0)) != 0) return false;
  // A finished exchange can still be a refusal, so the status word at byte 14 of the reply
  // decides.
  return le32(reply, 14) == 0;
}

bool WriteConfigBlock(const std::string& identify, uint32_t command, std::span<const uint8_t> payload) {
  ConfigReplyHeader reply{};
  // The last request argument is 1 for a write, where ReadConfigBlock passes 0.
  if (SetConfig(payload, BuildConfigRequest(identify, command, 1), reply) != 0) return false;
  return le32(reply, 14) == 0;
}
