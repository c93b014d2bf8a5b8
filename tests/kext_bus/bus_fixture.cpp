#include "tests/kext_bus/bus_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <cstring>
#include "kext/ip_table.h"
#include "kext/kext_globals.h"
#include "kext/socket_relay.h"
#include "kext/user_client.h"

namespace {

// The controller is not started here (no emulated hub): shown devices get ports that are only counted.
std::atomic<int> gCountedHubPorts{0};
// Gives out 1, 2, 3 and so on. forgetPort takes nothing back, so no number is used twice within a
// test.
int countPort(int) {
  return ++gCountedHubPorts;
}
void forgetPort(int) {}
VirtualHubCalls gSavedHubCalls;

}  // namespace

void BusFixture::SetUp() {
  KextFixture::SetUp();
  gSavedHubCalls = gVirtualHubCalls;
  gCountedHubPorts = 0;
  gVirtualHubCalls = {countPort, forgetPort};
  config_.address = "127.0.0.1";
  config_.port = 0;
}

void BusFixture::TearDown() {
  if (bus_ != nullptr) bus_->decRef("BusFixture", __LINE__);
  bus_ = nullptr;
  // The buses end (and their threads are joined) while the helper still closes their sockets.
  TcpBus::shutdown();
  if (helper_ > 0) {
    ::kill(helper_, SIGTERM);
    int status = 0;
    ::waitpid(helper_, &status, 0);
  }
  if (box_) box_->stop();
  // Restored after the shutdown, so that buses ending there still use the counting calls.
  gVirtualHubCalls = gSavedHubCalls;
  KextFixture::TearDown();
}

void BusFixture::startWorld() {
  // The box starts first because its port is known only then and goes into the helper's remap
  // argument.
  box_ = std::make_unique<tethra::serverbox::ServerBox>(config_);
  box_->start();
  const std::string remap = "20005=" + std::to_string(box_->port());
  std::vector<std::string> arguments = {TETHRA_SOCKETHELPER_PATH, "--connect-port", remap};
  arguments.insert(arguments.end(), extraHelperArguments_.begin(), extraHelperArguments_.end());
  std::vector<char*> argv;
  // argv points into these strings, so arguments must not change before the exec.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  helper_ = ::fork();
  if (helper_ == 0) {
    ::execv(TETHRA_SOCKETHELPER_PATH, argv.data());
    ::_exit(127);
  }
  ASSERT_GT(helper_, 0);
  ASSERT_TRUE(
      eventually([] { return socket_helper_up.load() != 0 || ov_uds_tethra_UserClient::helper.load(); }));
  // The helper reports the host's own table once at its start (and again only when it changes): the
  // test's table goes in after it.
  ASSERT_TRUE(eventually([] {
    IOLockLock(gAllSystemIpTableLock);
    const bool reported = gAllSystemIpTable[0].address != 0;
    IOLockUnlock(gAllSystemIpTableLock);
    return reported;
  }));
  // In memory the netmask is FF 00 00 00, which puts the box on this host's subnet;
  // buildConnection refuses a box on another one.
  reportTable(0x0100007F, 0x000000FF);
}

void BusFixture::reportTable(uint32_t address, uint32_t netmask) {
  uint8_t table[kIpTableSize] = {};
  std::memcpy(table, &address, 4);
  std::memcpy(table + 4, &netmask, 4);
  ipmgr_report_ip(table, sizeof table);
}

TcpBus* BusFixture::makeBus() {
  const uint8_t id[kBusIdSize] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  bus_ = TcpBus::newBus(kBoxAddress, __builtin_bswap16(kServerPort), "box", id, 7, 9);
  // Keeps bus_ valid when the connection ends during a test; TearDown drops this reference.
  if (bus_ != nullptr) bus_->incRef("BusFixture", __LINE__);
  return bus_;
}

TcpBus* BusFixture::connectedBus() {
  TcpBus* bus = makeBus();
  EXPECT_NE(bus, nullptr);
  if (bus == nullptr) return nullptr;
  EXPECT_EQ(bus->buildConnection(), 0);
  const size_t devices = config_.devices.size();
  EXPECT_TRUE(eventually([&] {
    for (const auto& device : config_.devices) {
      if (!bus->hasDevice(device.devNO)) return false;
    }
    // Without a configured device the wait would run to its limit and fail.
    return devices > 0;
  }));
  return bus;
}

bool BusFixture::eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
