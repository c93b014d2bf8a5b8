// The kext host as a process: its refusal of a too-new kernel, a whole run with the real socket helper and
// the management tool ended by SIGTERM, and the management road against a simulated box.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/iokit/io_connect.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "testbed/serverbox/server_box.h"
#include "tests/kext_e2e/child_process.h"

namespace {

using kext_e2e::Child;
using kext_e2e::freePort;
using kext_e2e::run;

using namespace std::chrono_literals;

const std::string kHost = TETHRA_KEXT_HOST_PATH;
const std::string kHelper = TETHRA_SOCKETHELPER_PATH;
const std::string kCtl = TETHRA_KEXTCTL_PATH;

TEST(KextHost, RefusesAKernelThatIsTooNew) {
  tethra::sysroot::ScopedSysroot sysroot;
  Child host({kHost, "--kernel-version", "21"});
  EXPECT_EQ(host.wait(), 1);
}

TEST(KextHost, ServesTheHelperAndTheToolAndEndsCleanlyOnSigterm) {
  tethra::sysroot::ScopedSysroot sysroot;
  const std::string me = std::to_string(::getuid());
  Child host({kHost, "--admin-uid", me});
  ASSERT_TRUE(host.waitFor("."));
  EXPECT_EQ(host.lines[0].rfind("ready: ", 0), 0u);
  Child helper({kHelper});
  Child version({kCtl, "version"});
  EXPECT_EQ(version.rest(), "version 2.51\nversion: 0x00000000\n");
  EXPECT_EQ(version.wait(), 0);
  Child connect({kCtl, "connect", "127.0.0.2"});
  EXPECT_EQ(connect.rest(), "connect: 0xE00002C2\n");
  EXPECT_EQ(connect.wait(), 1);
  ::kill(host.pid, SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(helper.wait(), 0);  // its user client closed
}

// A call the extension refuses hands back nothing, not zeroes of the size the caller offered.
TEST(KextHost, ARefusedCallHandsBackNoOutputs) {
  tethra::sysroot::ScopedSysroot sysroot;
  Child host({kHost, "--admin-uid", std::to_string(::getuid())});
  ASSERT_TRUE(host.waitFor("^ready: ", 120s));
  io_connect_t connect = nullptr;
  ASSERT_EQ(IOServiceOpen("ov_uds_tethra_controller", 0, &connect), kIOReturnSuccess);
  const uint64_t unknownBus = 0x0900007F;
  const struct {
    const char* what;
    uint32_t selector, scalarsIn;
    IOReturn result;
  } cases[] = {
      {"selector 23", 23, 0, kIOReturnBadArgument},
      {"the device list of an unknown bus", 3, 1, static_cast<IOReturn>(0xE00002C2)},
      {"the version with a scalar too many", 0, 1, kIOReturnBadArgument},
  };
  std::vector<uint8_t> out(2048, 0xEE);
  uint64_t scalars[4] = {};
  for (const auto& c : cases) {
    uint32_t scalarCount = 0;
    size_t outSize = out.size();
    EXPECT_EQ(IOConnectCallMethod(connect, c.selector, &unknownBus, c.scalarsIn, nullptr, 0, scalars,
                                  &scalarCount, out.data(), &outSize),
              c.result)
        << c.what;
    EXPECT_EQ(outSize, 0u) << c.what;
    EXPECT_EQ(scalarCount, 0u) << c.what;
  }
  size_t outSize = out.size();
  ASSERT_EQ(IOConnectCallMethod(connect, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, out.data(), &outSize),
            kIOReturnSuccess);
  EXPECT_EQ(outSize, 8u);
  IOServiceClose(connect);
  EXPECT_EQ(host.terminate(120s), 0);
}

}  // namespace

namespace {

// The management road through the processes: a box on the loopback network heard through the helper on
// the discovery port, connected, its devices listed, the disk claimed, locked, unlocked and released,
// each answer as tethra_kextctl prints it.
TEST(KextHost, AnAnnouncedBoxIsConnectedAndItsDiskClaimedLockedAndGivenBack) {
  tethra::sysroot::ScopedSysroot sysroot;
  const uint16_t discovery = freePort(SOCK_DGRAM);
  tethra::serverbox::ServerBoxConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  config.announceAddress = "127.0.0.1";
  config.announcePort = discovery;
  config.announcement.serverName = "Loopback Box";
  tethra::serverbox::ServerBox box(config);
  box.start();
  const std::string me = std::to_string(::getuid());
  Child host({kHost, "--admin-uid", me});
  ASSERT_TRUE(host.waitFor("."));
  EXPECT_EQ(host.lines[0].rfind("ready: ", 0), 0u);
  Child helper({kHelper, "--connect-port", "20005=" + std::to_string(box.port()), "--bind-port",
                "7428=" + std::to_string(discovery)});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string buses;
  while (buses.find("127.0.0.1") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    box.sendAnnouncementNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    buses = run({kCtl, "buses"});
  }
  EXPECT_NE(buses.find("127.0.0.1 location 1 name \"Loopback Box\""), std::string::npos) << buses;

  EXPECT_EQ(run({kCtl, "connect", "127.0.0.1"}), "connect: 0x00000000\n");
  std::string devices;
  while (devices.find("devices: 5") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    devices = run({kCtl, "devices", "127.0.0.1"});
  }
  EXPECT_NE(devices.find("dev 2 0951:1665 lock 0/0 portnum 2 type \"Mass Storage\" owner \"\""),
            std::string::npos)
      << devices;
  EXPECT_EQ(run({kCtl, "claim", "127.0.0.1", "2"}), "claim: 0x00000000\n");
  EXPECT_EQ(run({kCtl, "lock", "127.0.0.1", "2", "3600", "2"}), "lock: 0x00000000\n");
  devices = run({kCtl, "devices", "127.0.0.1"});
  EXPECT_NE(devices.find("type \"Mass Storage\" owner \"testpc\""), std::string::npos) << devices;
  EXPECT_EQ(run({kCtl, "unlock", "127.0.0.1", "2", "0", "2"}), "unlock: 0x00000000\n");
  EXPECT_EQ(run({kCtl, "release", "127.0.0.1", "2"}), "release: 0x00000000\n");
  EXPECT_EQ(box.holding(2).owner, "");

  // The events the road raised, read by one tool; its abort ends the reads and the buses, and the next
  // tool's open reads again: the new address table it reports comes back as op 4.
  const std::string events = run({kCtl, "events", "1"});
  EXPECT_EQ(events.rfind("event op ", 0), 0u) << events;
  EXPECT_EQ(run({kCtl, "abort"}), "abort: 0x00000000\n");
  EXPECT_EQ(run({kCtl, "reportip", "10.1.2.3/255.255.0.0"}), "reportip: 0x00000000\n");
  std::string after;
  for (int i = 0; i < 200 && after.find("event op 4,") == std::string::npos; ++i)
    after += run({kCtl, "events", "1"});
  EXPECT_NE(after.find("event op 4, 0 payload bytes"), std::string::npos) << after;
  ::kill(host.pid, SIGTERM);
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(helper.wait(), 0);
}

}  // namespace
