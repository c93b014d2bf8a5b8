/*
 * Hands made-up adapter lists to the emulated IP helper, calls GetWindowsVersion and reads the
 * resulting interface table through LocalInterfaces. Despite its name, GetWindowsVersion is what
 * refreshes the table here, so the adapters have to be set before it is called. It also starts the
 * socket library, which the fixture shuts down again after each test. Two further tests cover
 * restarting that library and reading the computer's name.
 */
#include "hubdesk/core/local_interfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hubdesk_fixture.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/ip_helper.h"
#include "platform/win32/winsock.h"

namespace {

// The last argument supplies both the name and the final MAC byte: 3 gives "if3" and
// 00-1A-2B-3C-4D-03.
win32::NetworkAdapter adapter(UINT type, std::string ip, BYTE lastMacByte = 1) {
  win32::NetworkAdapter a;
  a.name = a.description = a.device = "if" + std::to_string(lastMacByte);
  a.type = type;
  a.mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, lastMacByte};
  a.addresses = {{std::move(ip), "255.255.255.0"}};
  return a;
}

class LocalInterfacesTest : public HubDeskTest {
 protected:
  void TearDown() override {
    win32::useHostAdapters();
    // WSACleanup has to pair with a successful start, so it runs only when the flag says there was
    // one. Clearing the flag lets the next test begin with the library stopped.
    if (g_socketStarted) winsock::WSACleanup();
    g_socketStarted = false;
    HubDeskTest::TearDown();
  }

  static std::vector<std::string> tableAddresses() {
    std::vector<std::string> ips;
    const LocalInterfaceTable table = LocalInterfaces();
    // Only the first count entries belong to the table, and they are returned in table order,
    // which the comparisons rely on.
    for (int i = 0; i < table.count; ++i) ips.emplace_back(table.entries[i].ip);
    return ips;
  }
};

TEST_F(LocalInterfacesTest, OnlyAddressedAdaptersOfUsableTypesGetASlot) {
  struct Case {
    const char* what;
    std::vector<win32::NetworkAdapter> adapters;
    std::vector<std::string> table;
  };
  win32::NetworkAdapter zeroMac = adapter(MIB_IF_TYPE_ETHERNET, "192.168.5.2");
  // An all-zero address stands for an adapter without a MAC address.
  zeroMac.mac = {};
  const std::vector<Case> cases = {
      {"wired and wireless",
       {adapter(MIB_IF_TYPE_ETHERNET, "192.168.1.2", 1), adapter(IF_TYPE_IEEE80211, "10.0.0.7", 2)},
       {"192.168.1.2", "10.0.0.7"}},
      {"one adapter, which fits the first buffer",
       {adapter(MIB_IF_TYPE_ETHERNET, "192.168.1.2")},
       {"192.168.1.2"}},
      {"skipped types",
       {adapter(MIB_IF_TYPE_OTHER, "10.0.1.1", 1), adapter(MIB_IF_TYPE_TOKENRING, "10.0.2.1", 2),
        adapter(MIB_IF_TYPE_FDDI, "10.0.3.1", 3), adapter(MIB_IF_TYPE_PPP, "10.0.4.1", 4),
        adapter(MIB_IF_TYPE_LOOPBACK, "127.0.0.1", 5), adapter(MIB_IF_TYPE_SLIP, "10.0.6.1", 6),
        adapter(MIB_IF_TYPE_ETHERNET, "10.0.7.1", 7)},
       {"10.0.7.1"}},
      {"no IPv4 address or no MAC address",
       {adapter(MIB_IF_TYPE_ETHERNET, "0.0.0.0", 1), zeroMac, adapter(MIB_IF_TYPE_ETHERNET, "10.0.0.9", 3)},
       {"10.0.0.9"}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win32::setNetworkAdapters(c.adapters);
    GetWindowsVersion();
    EXPECT_EQ(tableAddresses(), c.table);
    // The ready flag follows the table in both directions: the last case empties a table that the
    // cases before it had filled, and the flag has to drop with it.
    EXPECT_EQ(g_networkReady.load(), !c.table.empty());
  }
  EXPECT_TRUE(g_socketStarted.load());
}

TEST_F(LocalInterfacesTest, TheTableHoldsThirtyAndKeepsTheirMacAddresses) {
  std::vector<win32::NetworkAdapter> many;
  for (int i = 0; i < 35; ++i) {
    many.push_back(
        adapter(MIB_IF_TYPE_ETHERNET, "10.0." + std::to_string(i) + ".1", static_cast<BYTE>(i + 1)));
  }
  win32::setNetworkAdapters(many);
  // Capturing starts before the call, since the lines checked below are written while it runs.
  win32::DebugOutputCapture log;
  GetWindowsVersion();
  const LocalInterfaceTable table = LocalInterfaces();
  ASSERT_EQ(table.count, MAX_LOCAL_INTERFACES);
  EXPECT_STREQ(table.entries[29].ip, "10.0.29.1");
  EXPECT_EQ(table.entries[29].mac[5], 30);
  EXPECT_EQ(table.entries[0].mac[0], 0x00);
  EXPECT_EQ(table.entries[0].mac[1], 0x1A);
  EXPECT_TRUE(log.contains("GetMacAddress(): g_macNum (total # of mac): 30"));
  EXPECT_TRUE(log.contains("GetWindowsVersion(): Major: 10, Minor: 0"));
}

TEST_F(LocalInterfacesTest, ARestartedLibraryClosesTheOldSockets) {
  StartSocket();
  ASSERT_TRUE(g_socketStarted.load());
  const winsock::SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, winsock::INVALID_SOCKET);
  StartSocket();
  EXPECT_TRUE(g_socketStarted.load());
  // Closing fails because the second StartSocket has already invalidated this socket, even though
  // the library is running again.
  EXPECT_EQ(winsock::closesocket(s), winsock::SOCKET_ERROR);
}

TEST_F(LocalInterfacesTest, TheComputerNameIsTheRegistrysName) {
  ASSERT_EQ(tethra::sysroot::loadRegistryFixture(
                *tethra::sysroot::registry(),
                "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName | ComputerName | "
                "REG_SZ | OFFICE-PC"),
            tethra::sysroot::RegistryResult::Ok);
  win32::DebugOutputCapture log;
  EXPECT_EQ(GetComputerName(), "OFFICE-PC");
  EXPECT_TRUE(log.contains("GetComputerName() : OFFICE-PC"));
}

}  // namespace
