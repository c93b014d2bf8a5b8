// tethra_drvctl: opens the client driver's control device by its interface GUID (through SetupAPI and
// CreateFileW, as a Windows program would) and sends one request per invocation.
//
//   tethra_drvctl [--guid {GUID}] COMMAND [ARGS]
//     udp FILE                        forward a framed datagram (uint32 source, uint32 length, bytes)
//     udp --announce IP NAME [MAC]    forward an announcement of server IP named NAME
//     udp --bootup IP                 forward a boot-up datagram of server IP
//     buses                           the bus list
//     devices IP                      the device list of server IP
//     claim IP DEVNO | release IP DEVNO
//     lock IP DEVNO [TIME TYPE]       (default time 3600, type 1)
//     unlock IP DEVNO [TIME TYPE]     (default time 0, type 1)
//     version
//     read-event [--follow]           one event read (blocks at most 3 s); --follow reads until killed.
//                                     Reading registers this process as the driver's client: once it
//                                     stops reading, the driver ends every server connection within
//                                     6 s (a client that dies gives its devices back).
// Exit status: 0 success, 1 the request failed (the Win32 error is printed), 2 usage.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/device_io.h"
#include "platform/win32/guid.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/win32_error.h"
#include "testbed/announce/box_datagram.h"

namespace {

// The control interface of the unbranded driver.
constexpr char kDefaultGuid[] = "{C18CFD1D-1B44-4368-87A6-4861363DD98C}";

constexpr DWORD controlCode(DWORD function) {
  return 0x22u << 16 | function << 2;
}
constexpr DWORD kGetBusList = controlCode(0x800);
constexpr DWORD kUdpPacket = controlCode(0x807);
constexpr DWORD kGetVersion = controlCode(0x808);
constexpr DWORD kGetDeviceList = controlCode(0x811);
constexpr DWORD kClaimDevice = controlCode(0x812);
constexpr DWORD kReleaseDevice = controlCode(0x813);
constexpr DWORD kLockDevice = controlCode(0x818);
constexpr DWORD kUnlockDevice = controlCode(0x819);

constexpr DWORD kListBuffer = 64 * 1024;
constexpr DWORD kEventBuffer = 4096;

using Bytes = std::vector<uint8_t>;

int usage() {
  std::fprintf(stderr,
               "usage: tethra_drvctl [--guid {GUID}] COMMAND [ARGS]\n"
               "  udp FILE | udp --announce IP NAME [MAC] | udp --bootup IP\n"
               "  buses | devices IP | version | read-event [--follow]\n"
               "  claim IP DEVNO | release IP DEVNO\n"
               "  lock IP DEVNO [TIME TYPE] | unlock IP DEVNO [TIME TYPE]\n"
               "read-event registers this process as an event reader; without --follow it reads once\n"
               "and exits, and a few seconds later the driver ends every server connection (a reader\n"
               "that stops gives its devices back).\n");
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

// a.b.c.d as 4 bytes in address order (network order in memory).
bool parseIp(const char* text, Bytes* out) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
      d > 255) {
    return false;
  }
  *out = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
  return true;
}

uint32_t le32(const Bytes& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}
void putLe32(Bytes& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::string ipText(const Bytes& bytes, size_t at) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  return text;
}

// A text field of `length` bytes at `at`, up to its first zero.
std::string textAt(const Bytes& bytes, size_t at, size_t length) {
  std::string text(reinterpret_cast<const char*>(bytes.data() + at), length);
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

std::string findDevice(const std::string& guidText) {
  const auto guid = win32::guidFromString(guidText);
  if (!guid) return {};
  HDEVINFO set = SetupDiGetClassDevsW(&*guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return {};
  std::string path;
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (SetupDiEnumDeviceInterfaces(set, nullptr, &*guid, 0, &data)) {
    DWORD needed = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
    if (needed >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      std::vector<unsigned char> block(needed);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(block.data());
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr))
        path = tethra::sysroot::utf16ToUtf8(std::u16string(detail->DevicePath));
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

class Device {
 public:
  explicit Device(const std::string& path) {
    const std::u16string wide = tethra::sysroot::utf8ToUtf16(path);
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  }
  ~Device() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  bool opened() const { return handle_ != INVALID_HANDLE_VALUE; }

  // The reply bytes, or false with the error printed.
  bool ioctl(const char* what, DWORD code, const Bytes& input, DWORD outLength, Bytes* output = nullptr) {
    Bytes out(outLength);
    DWORD bytes = 0;
    const BOOL ok = DeviceIoControl(handle_, code, input.empty() ? nullptr : input.data(),
                                    static_cast<DWORD>(input.size()), out.empty() ? nullptr : out.data(),
                                    outLength, &bytes, nullptr);
    if (!ok) return failed(what);
    out.resize(bytes);
    if (output != nullptr) *output = std::move(out);
    return true;
  }
  bool read(Bytes* output) {
    Bytes out(kEventBuffer);
    DWORD bytes = 0;
    if (!ReadFile(handle_, out.data(), kEventBuffer, &bytes, nullptr)) return failed("read-event");
    out.resize(bytes);
    *output = std::move(out);
    return true;
  }

 private:
  static bool failed(const char* what) {
    const DWORD error = GetLastError();
    std::printf("%s: failed, error %" PRIu32 " (0x%08" PRIX32 ", as signed %" PRId32 ")\n", what, error,
                error, static_cast<int32_t>(error));
    return false;
  }
  HANDLE handle_;
};

int udp(Device& device, int argc, char** argv) {
  Bytes record;
  if (argc >= 1 && std::strcmp(argv[0], "--announce") == 0) {
    Bytes ip;
    if (argc < 3 || argc > 4 || !parseIp(argv[1], &ip)) return usage();
    tethra::announce::Announcement announcement;
    announcement.serverName = argv[2];
    if (argc == 4 && !tethra::announce::parseMac(argv[3], &announcement.mac)) return usage();
    uint32_t source;
    std::memcpy(&source, ip.data(), 4);
    record = tethra::announce::frameForDriver(source, tethra::announce::encodeAnnouncement(announcement));
  } else if (argc >= 1 && std::strcmp(argv[0], "--bootup") == 0) {
    Bytes ip;
    if (argc != 2 || !parseIp(argv[1], &ip)) return usage();
    uint32_t source;
    std::memcpy(&source, ip.data(), 4);
    record = tethra::announce::frameForDriver(source, tethra::announce::encodeBootup());
  } else if (argc == 1) {
    std::ifstream file(argv[0], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "tethra_drvctl: cannot read %s\n", argv[0]);
      return 2;
    }
    record.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } else {
    return usage();
  }
  if (!device.ioctl("udp", kUdpPacket, record, 0)) return 1;
  std::printf("udp: forwarded %zu bytes\n", record.size());
  return 0;
}

int buses(Device& device) {
  Bytes out;
  if (!device.ioctl("buses", kGetBusList, {}, kListBuffer, &out)) return 1;
  if (out.size() < 8) {
    std::printf("buses: short reply (%zu bytes)\n", out.size());
    return 1;
  }
  const uint32_t count = le32(out, 4);
  std::printf("buses: %" PRIu32 " (total length %" PRIu32 ")\n", count, le32(out, 0));
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (out.size() - at < 22) break;
    const uint32_t nameLen = le32(out, at + 18);
    if (out.size() - at - 22 < nameLen) break;
    std::printf(
        "  %-15s location %" PRIu32 " mac %02x:%02x:%02x:%02x:%02x:%02x value %" PRIu32 " name \"%s\"\n",
        ipText(out, at).c_str(), le32(out, at + 4), out[at + 8], out[at + 9], out[at + 10], out[at + 11],
        out[at + 12], out[at + 13], le32(out, at + 14), textAt(out, at + 22, nameLen).c_str());
    at += 22 + nameLen;
  }
  return 0;
}

// The entries of the default layout: devNO, VID, PID, lock type and counter, the lengths of class name,
// owner, manufacturer, product and serial, the texts, then the interface list.
int devices(Device& device, const Bytes& ip) {
  Bytes out;
  if (!device.ioctl("devices", kGetDeviceList, ip, kListBuffer, &out)) return 1;
  if (out.size() < 8) {
    std::printf("devices: total length %" PRIu32 " (no room for the list)\n",
                out.size() >= 4 ? le32(out, 0) : 0);
    return 0;
  }
  const uint32_t count = le32(out, 4);
  std::printf("devices: %" PRIu32 " (total length %" PRIu32 ")\n", count, le32(out, 0));
  size_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (out.size() - at < 27) break;
    uint32_t lengths[5];
    size_t needed = 27;
    for (int k = 0; k < 5; ++k) {
      lengths[k] = le32(out, at + 7 + 4 * k);
      needed += lengths[k];
    }
    if (out.size() - at < needed + 1) break;
    size_t text = at + 27;
    std::string fields[5];
    for (int k = 0; k < 5; ++k) {
      fields[k] = textAt(out, text, lengths[k]);
      text += lengths[k];
    }
    std::printf("  dev %3u %04x:%04x lock %u/%u class \"%s\" owner \"%s\" product \"%s\" serial \"%s\"\n",
                out[at], out[at + 1] | out[at + 2] << 8, out[at + 3] | out[at + 4] << 8, out[at + 5],
                out[at + 6], fields[0].c_str(), fields[1].c_str(), fields[3].c_str(), fields[4].c_str());
    // The interface list: a count, then per interface two lengths and their bytes.
    size_t next = text;
    const unsigned interfaces = out[next++];
    for (unsigned k = 0; k < interfaces && out.size() - next >= 8; ++k) {
      const size_t skip = static_cast<size_t>(le32(out, next)) + le32(out, next + 4);
      next += 8;
      if (out.size() - next < skip) {
        next = out.size();
        break;
      }
      next += skip;
    }
    at = next;
  }
  return 0;
}

int deviceCommand(Device& device, const char* what, DWORD code, int argc, char** argv, bool lockFields,
                  unsigned long defaultTime) {
  Bytes input;
  unsigned long devNO = 0;
  if (argc < 2 || !parseIp(argv[0], &input) || !parseNumber(argv[1], 127, &devNO)) return usage();
  input.push_back(static_cast<uint8_t>(devNO));
  if (lockFields) {
    unsigned long time = defaultTime;
    unsigned long type = 1;
    if (argc != 2 &&
        (argc != 4 || !parseNumber(argv[2], 0xFFFFFFFFul, &time) || !parseNumber(argv[3], 255, &type)))
      return usage();
    putLe32(input, static_cast<uint32_t>(time));
    input.push_back(static_cast<uint8_t>(type));
  } else if (argc != 2) {
    return usage();
  }
  if (!device.ioctl(what, code, input, 0)) return 1;
  std::printf("%s: ok\n", what);
  return 0;
}

int version(Device& device) {
  Bytes out;
  if (!device.ioctl("version", kGetVersion, {}, 7, &out)) return 1;
  if (out.size() < 7) {
    std::printf("version: short reply (%zu bytes)\n", out.size());
    return 1;
  }
  std::printf("version: %u.%u.%u\n", out[4], out[5], out[6]);
  return 0;
}

void printEvent(const Bytes& event) {
  static const char* const kNames[] = {"none (no event within 3 s)",
                                       "device list changed",
                                       "bus list changed",
                                       "local address changed",
                                       "request to use",
                                       "5",
                                       "error"};
  if (event.empty()) {
    std::printf("event: empty\n");
    return;
  }
  const char* name = event[0] < sizeof kNames / sizeof kNames[0] ? kNames[event[0]] : "unknown";
  std::printf("event: type %u (%s)", event[0], name);
  if (event.size() > 1) {
    std::printf(", %zu payload bytes:", event.size() - 1);
    for (size_t i = 1; i < event.size() && i <= 16; ++i) std::printf(" %02x", event[i]);
    if (event.size() > 17) std::printf(" ...");
  }
  std::printf("\n");
  std::fflush(stdout);
}

int readEvent(Device& device, int argc, char** argv) {
  const bool follow = argc == 1 && std::strcmp(argv[0], "--follow") == 0;
  if (argc != 0 && !follow) return usage();
  do {
    Bytes event;
    if (!device.read(&event)) return 1;
    if (!follow || event.empty() || event[0] != 0) printEvent(event);
  } while (follow);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string guid = kDefaultGuid;
  int first = 1;
  if (argc >= 3 && std::strcmp(argv[1], "--guid") == 0) {
    guid = argv[2];
    first = 3;
  }
  if (argc <= first) return usage();
  const std::string command = argv[first];
  const int rest = argc - first - 1;
  char** args = argv + first + 1;
  if (command == "--help" || command == "-h") {
    usage();
    return 0;
  }
  if (!tethra::sysroot::usableRoot("tethra_drvctl")) return 1;

  const std::string path = findDevice(guid);
  if (path.empty()) {
    std::fprintf(stderr, "tethra_drvctl: no control device %s (is tethra_client_driver running?)\n",
                 guid.c_str());
    return 1;
  }
  Device device(path);
  if (!device.opened()) {
    std::fprintf(stderr, "tethra_drvctl: cannot open %s: error %" PRIu32 "\n", path.c_str(), GetLastError());
    return 1;
  }

  if (command == "udp") return udp(device, rest, args);
  if (command == "buses" && rest == 0) return buses(device);
  if (command == "devices" && rest == 1) {
    Bytes ip;
    if (!parseIp(args[0], &ip)) return usage();
    return devices(device, ip);
  }
  if (command == "claim") return deviceCommand(device, "claim", kClaimDevice, rest, args, false, 0);
  if (command == "release") return deviceCommand(device, "release", kReleaseDevice, rest, args, false, 0);
  if (command == "lock") return deviceCommand(device, "lock", kLockDevice, rest, args, true, 3600);
  if (command == "unlock") return deviceCommand(device, "unlock", kUnlockDevice, rest, args, true, 0);
  if (command == "version" && rest == 0) return version(device);
  if (command == "read-event") return readEvent(device, rest, args);
  return usage();
}
