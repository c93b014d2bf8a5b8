// tethra_kextctl: opens the kernel extension's user client as a management application (type 0) and
// makes one call per command, printing the answer.
//
//   tethra_kextctl version | buses | devices IP | connect IP | claim IP DEV | release IP DEV
//                  | lock IP DEV TIME TYPE | unlock IP DEV TIME TYPE | request IP DEV CMD REMOTE-IP
//                  | hostname NAME | events [N] | abort
//
// Addresses are dotted IPv4; they travel in network order as the extension keeps them. Exit status 0
// when the call answered 0, 1 otherwise, 2 for a bad command line.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/iokit/io_connect.h"

namespace {

constexpr const char* kClassName = "ov_uds_tethra_controller";

int usage() {
  std::fprintf(stderr,
               "usage: tethra_kextctl version | buses | devices IP | connect IP | claim IP DEV | release IP DEV\n"
               "       | lock IP DEV TIME TYPE | unlock IP DEV TIME TYPE | request IP DEV CMD REMOTE-IP\n"
               "       | hostname NAME | events [N] | abort\n");
  return 2;
}

bool address(const char* text, uint64_t* out) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

uint32_t le32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

std::string dotted(uint32_t networkOrder) {
  in_addr a{};
  a.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

int report(const char* what, IOReturn result) {
  std::printf("%s: 0x%08X\n", what, static_cast<unsigned>(result));
  return result == kIOReturnSuccess ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::vector<uint64_t> scalars;
  // Every command but hostname takes an address first, then numbers.
  for (int i = 2; i < argc && command != "hostname" && command != "events"; ++i) {
    uint64_t value = 0;
    if (i == 2 || (command == "request" && i == 5)) {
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
  } scalarCommands[] = {{"connect", 2, 1}, {"claim", 4, 2},  {"release", 5, 2}, {"lock", 6, 4},
                        {"unlock", 7, 4},  {"request", 8, 4}, {"abort", 11, 0}};

  io_connect_t connect = nullptr;
  const IOReturn opened = IOServiceOpen(kClassName, 0, &connect);
  if (opened != kIOReturnSuccess) {
    std::fprintf(stderr, "tethra_kextctl: cannot open the user client (0x%08X)\n", static_cast<unsigned>(opened));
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
        std::printf("  %s location %u name %.64s\n", dotted(le32(entry)).c_str(), le32(entry + 4),
                    reinterpret_cast<const char*>(entry + 12));
      }
    }
    status = report("buses", r);
  } else if (command == "devices" && scalars.size() == 1) {
    const IOReturn r =
        IOConnectCallMethod(connect, 3, scalars.data(), 1, nullptr, 0, nullptr, nullptr, out.data(), &outSize);
    if (r == kIOReturnSuccess && outSize >= 4) std::printf("devices: %u\n", le32(&out[0]));
    status = report("devices", r);
  } else if (command == "hostname" && argc == 3) {
    const std::string name = argv[2];
    status = report("hostname", IOConnectCallStructMethod(connect, 9, name.c_str(), name.size() + 1, nullptr, nullptr));
  } else if (command == "events") {
    const long n = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 1;
    status = 0;
    for (long i = 0; i < n && status == 0; ++i) {
      outSize = out.size();
      const IOReturn r = IOConnectCallStructMethod(connect, 10, nullptr, 0, out.data(), &outSize);
      if (r == kIOReturnSuccess && outSize >= 4) {
        std::printf("event op %u, %zu payload bytes\n", le32(&out[0]), outSize - 4);
        std::fflush(stdout);
      } else {
        status = report("events", r);
      }
    }
  } else {
    for (const Scalar& c : scalarCommands) {
      if (command == c.name && scalars.size() == c.count) {
        status = report(c.name, IOConnectCallScalarMethod(connect, c.selector, scalars.data(),
                                                          static_cast<uint32_t>(scalars.size()), nullptr, nullptr));
      }
    }
  }
  IOServiceClose(connect);
  if (status == 2) return usage();
  return status;
}
