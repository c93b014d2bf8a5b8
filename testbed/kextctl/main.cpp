// tethra_kextctl: opens the kernel extension's user client as a management application (type 0) and
// makes one call per command, printing the answer.
//
//   tethra_kextctl version | buses | devices IP | connect IP | claim IP DEV | release IP DEV
//                  | lock IP DEV TIME TYPE | unlock IP DEV TIME TYPE | request IP DEV CMD REMOTE-IP
//                  | hostname NAME | events [N] | abort | master IP DEV TIME | addwan IP | delwan IP
//                  | request2 IP DEV CMD REMOTE-IP [BLOCK-HEX] | reportip ADDR/MASK...
//
// Addresses are dotted IPv4; they travel in network order as the extension keeps them. Exit status 0
// when the call answered 0, 1 otherwise, 2 for a bad command line.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/iokit/io_connect.h"
#include "platform/sysroot/sysroot.h"

namespace {

constexpr const char* kClassName = "ov_uds_tethra_controller";

int usage() {
  std::fprintf(
      stderr,
      "usage: tethra_kextctl version | buses | devices IP | connect IP | claim IP DEV | release IP DEV\n"
      "       | lock IP DEV TIME TYPE | unlock IP DEV TIME TYPE | request IP DEV CMD REMOTE-IP\n"
      "       | hostname NAME | events [N] | abort | master IP DEV TIME | addwan IP | delwan IP\n"
      "       | request2 IP DEV CMD REMOTE-IP [BLOCK-HEX] | reportip ADDR/MASK...\n");
  return 2;
}

bool address(const char* text, uint64_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::string dotted(uint32_t networkOrder) {
  in_addr a{};
  a.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A text of the device list: `length` bytes, printed up to its zero.
std::string listText(const uint8_t* p, uint32_t length) {
  std::string text(reinterpret_cast<const char*>(p), length);
  return text.substr(0, text.find('\0'));
}

// The device list's entries: a 35-byte header, then the type, owner, manufacturer, product, serial and
// masterID texts; false when an entry runs past the output.
bool printDevices(const std::vector<uint8_t>& out, size_t size) {
  const uint32_t count = le32(&out[0]);
  std::printf("devices: %u\n", count);
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 35 > size) return false;
    const uint8_t* p = &out[at];
    uint32_t lengths[6];
    size_t total = 35;
    for (int t = 0; t < 6; ++t) total += lengths[t] = le32(p + 11 + 4 * t);
    if (at + total > size) return false;
    std::string texts[6];
    size_t offset = 35;
    for (int t = 0; t < 6; ++t) {
      texts[t] = listText(p + offset, lengths[t]);
      offset += lengths[t];
    }
    std::printf(
        "  dev %u %04x:%04x lock %u/%u portnum %u type \"%s\" owner \"%s\" manufacturer \"%s\" "
        "product \"%s\" serial \"%s\" master \"%s\"\n",
        p[0], p[1] | p[2] << 8, p[3] | p[4] << 8, p[5], p[6], le32(p + 7), texts[0].c_str(), texts[1].c_str(),
        texts[2].c_str(), texts[3].c_str(), texts[4].c_str(), texts[5].c_str());
    at += total;
  }
  return true;
}

bool hexBytes(const char* text, std::vector<uint8_t>* out) {
  const size_t n = std::strlen(text);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const unsigned long value = std::strtoul(pair, &end, 16);
    if (end != pair + 2) return false;
    out->push_back(static_cast<uint8_t>(value));
  }
  return true;
}

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int report(const char* what, IOReturn result) {
  std::printf("%s: 0x%08X\n", what, static_cast<unsigned>(result));
  return result == kIOReturnSuccess ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (!tethra::sysroot::usableRoot("tethra_kextctl")) return 1;
  const std::string command = argv[1];
  std::vector<uint64_t> scalars;
  // Every command but hostname takes an address first, then numbers.
  for (int i = 2; i < argc && command != "hostname" && command != "events" && command != "reportip" &&
                  !(command == "request2" && i == 6);
       ++i) {
    uint64_t value = 0;
    if (i == 2 || ((command == "request" || command == "request2") && i == 5)) {
      if (!address(argv[i], &value)) return usage();
    } else {
      value = std::strtoull(argv[i], nullptr, 0);
    }
    scalars.push_back(value);
  }
  struct Scalar {
    const char* name;
    uint32_t selector;
    size_t count;
  } scalarCommands[] = {{"connect", 2, 1}, {"claim", 4, 2},   {"release", 5, 2}, {"lock", 6, 4},
                        {"unlock", 7, 4},  {"request", 8, 4}, {"abort", 11, 0},  {"master", 13, 3},
                        {"addwan", 14, 1}, {"delwan", 15, 1}};

  io_connect_t connect = nullptr;
  const IOReturn opened = IOServiceOpen(kClassName, 0, &connect);
  if (opened != kIOReturnSuccess) {
    std::fprintf(stderr, "tethra_kextctl: cannot open the user client (0x%08X)\n",
                 static_cast<unsigned>(opened));
    return 1;
  }
  int status = 2;
  std::vector<uint8_t> out(2048);
  size_t outSize = out.size();
  if (command == "version") {
    const IOReturn r = IOConnectCallStructMethod(connect, 0, nullptr, 0, out.data(), &outSize);
    if (r == kIOReturnSuccess && outSize == 8) std::printf("version %u.%02u\n", le32(&out[0]), le32(&out[4]));
    status = report("version", r);
  } else if (command == "buses") {
    const IOReturn r = IOConnectCallStructMethod(connect, 1, nullptr, 0, out.data(), &outSize);
    if (r == kIOReturnSuccess && outSize >= 4) {
      const uint32_t count = le32(&out[0]);
      std::printf("buses: %u\n", count);
      for (uint32_t i = 0; i < count && 4 + (i + 1) * 110 <= outSize; ++i) {
        const uint8_t* entry = &out[4 + i * 110];
        std::printf(
            "  %s location %u name \"%s\" model \"%s\" mac %02x:%02x:%02x:%02x:%02x:%02x version \"%s\"\n",
            dotted(le32(entry)).c_str(), le32(entry + 4), listText(entry + 12, 64).c_str(),
            listText(entry + 76, 20).c_str(), entry[96], entry[97], entry[98], entry[99], entry[100],
            entry[101], listText(entry + 102, 8).c_str());
      }
    }
    status = report("buses", r);
  } else if (command == "devices" && scalars.size() == 1) {
    const IOReturn r = IOConnectCallMethod(connect, 3, scalars.data(), 1, nullptr, 0, nullptr, nullptr,
                                           out.data(), &outSize);
    if (r == kIOReturnSuccess && outSize >= 4 && !printDevices(out, outSize))
      std::printf("devices: malformed list\n");
    status = report("devices", r);
  } else if (command == "request2" && (argc == 6 || argc == 7) && scalars.size() == 4) {
    std::vector<uint8_t> in(16 + 64, 0);
    for (int i = 0; i < 4; ++i) putLe32(&in[4 * i], static_cast<uint32_t>(scalars[i]));
    std::vector<uint8_t> block;
    if (argc == 7 && (!hexBytes(argv[6], &block) || block.size() > 64)) return usage();
    std::copy(block.begin(), block.end(), in.begin() + 16);
    status =
        report("request2", IOConnectCallStructMethod(connect, 16, in.data(), in.size(), nullptr, nullptr));
  } else if (command == "reportip" && argc >= 3 && argc <= 32) {
    std::vector<uint8_t> table(240, 0);
    for (int i = 2; i < argc; ++i) {
      const std::string entry = argv[i];
      const size_t slash = entry.find('/');
      uint64_t addressValue = 0;
      uint64_t mask = 0;
      if (slash == std::string::npos || !address(entry.substr(0, slash).c_str(), &addressValue) ||
          !address(entry.substr(slash + 1).c_str(), &mask)) {
        return usage();
      }
      const auto a = static_cast<uint32_t>(addressValue);
      const auto m = static_cast<uint32_t>(mask);
      std::memcpy(&table[8 * (i - 2)], &a, 4);
      std::memcpy(&table[8 * (i - 2) + 4], &m, 4);
    }
    status = report("reportip",
                    IOConnectCallStructMethod(connect, 22, table.data(), table.size(), nullptr, nullptr));
  } else if (command == "hostname" && argc == 3) {
    const std::string name = argv[2];
    status = report("hostname",
                    IOConnectCallStructMethod(connect, 9, name.c_str(), name.size() + 1, nullptr, nullptr));
  } else if (command == "events") {
    const long n = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 1;
    status = 0;
    for (long i = 0; i < n && status == 0; ++i) {
      outSize = out.size();
      const IOReturn r = IOConnectCallStructMethod(connect, 10, nullptr, 0, out.data(), &outSize);
      if (r == kIOReturnSuccess && outSize >= 4) {
        const uint32_t op = le32(&out[0]);
        std::printf("event op %u, %zu payload bytes", op, outSize - 4);
        if (op == 1 && outSize >= 8) std::printf(": server %s", dotted(le32(&out[4])).c_str());
        if (op == 3 && outSize >= 4 + 180) {
          std::printf(": cmd %u dev %u server %s remote 0x%08X name \"%s\"", le32(&out[4]), le32(&out[8]),
                      dotted(le32(&out[12])).c_str(), le32(&out[16]),
                      listText(&out[24], std::min<uint32_t>(le32(&out[20]), 64)).c_str());
        }
        if (op == 10 && outSize >= 20) {
          std::printf(": %08X %08X %08X %08X", le32(&out[4]), le32(&out[8]), le32(&out[12]), le32(&out[16]));
        }
        std::printf("\n");
        std::fflush(stdout);
      } else {
        status = report("events", r);
      }
    }
  } else {
    for (const Scalar& c : scalarCommands) {
      if (command == c.name && scalars.size() == c.count) {
        status = report(c.name,
                        IOConnectCallScalarMethod(connect, c.selector, scalars.data(),
                                                  static_cast<uint32_t>(scalars.size()), nullptr, nullptr));
      }
    }
  }
  IOServiceClose(connect);
  if (status == 2) return usage();
  return status;
}
