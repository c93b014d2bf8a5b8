#include "platform/win32/ip_helper.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sysroot/scoped_sysroot.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/winsock.h"

namespace {

class IpHelper : public testing::Test {
 protected:
  void TearDown() override { win32::useHostAdapters(); }

  // The adapter list as a program reads it: ask for the size, then read.
  static std::vector<char> readAdapters(ULONG* result) {
    ULONG size = sizeof(IP_ADAPTER_INFO);
    std::vector<char> buffer(size);
    *result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    if (*result != ERROR_BUFFER_OVERFLOW) return buffer;
    buffer.assign(size, 0);
    *result = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    return buffer;
  }
};

TEST_F(IpHelper, AnInstalledTableIsListedWithEveryAddressChained) {
  win32::NetworkAdapter wired{.name = std::string(300, 'n'),
                              .description = "Wired",
                              .mac = {0, 0x11, 0x22, 0x33, 0x44, 0x55},
                              .type = MIB_IF_TYPE_ETHERNET,
                              .index = 2,
                              .addresses = {{"192.168.1.10", "255.255.255.0"}, {"10.0.0.5", "255.0.0.0"}},
                              .device = "eth0"};
  win32::NetworkAdapter wireless{.name = "wlan0",
                                 .description = "Wireless",
                                 .mac = {2, 0, 0, 0, 0, 1},
                                 .type = IF_TYPE_IEEE80211,
                                 .index = 3,
                                 .addresses = {},
                                 .device = "wlan0"};
  win32::setNetworkAdapters({wired, wireless});

  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 2 * sizeof(IP_ADAPTER_INFO) + sizeof(IP_ADDR_STRING));
  EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), ERROR_INVALID_PARAMETER);

  ULONG result = 0;
  std::vector<char> buffer = readAdapters(&result);
  ASSERT_EQ(result, ERROR_SUCCESS);
  const auto* first = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data());
  EXPECT_EQ(std::string(first->AdapterName), std::string(MAX_ADAPTER_NAME_LENGTH + 3, 'n'));
  EXPECT_STREQ(first->Description, "Wired");
  EXPECT_EQ(first->Type, MIB_IF_TYPE_ETHERNET);
  EXPECT_EQ(first->Address[5], 0x55);
  EXPECT_STREQ(first->IpAddressList.IpAddress.String, "192.168.1.10");
  EXPECT_STREQ(first->IpAddressList.IpMask.String, "255.255.255.0");
  ASSERT_NE(first->IpAddressList.Next, nullptr);
  EXPECT_STREQ(first->IpAddressList.Next->IpAddress.String, "10.0.0.5");
  EXPECT_EQ(first->IpAddressList.Next->Next, nullptr);

  const IP_ADAPTER_INFO* second = first->Next;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Type, IF_TYPE_IEEE80211);
  EXPECT_STREQ(second->IpAddressList.IpAddress.String, "0.0.0.0");  // no IPv4 address
  EXPECT_EQ(second->Next, nullptr);

  win32::setNetworkAdapters({});
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);
}

TEST_F(IpHelper, TheMachineDescriptionReplacesTheHostsInterfaces) {
  tethra::sysroot::ScopedSysroot sysroot;
  std::filesystem::create_directories(win32::machineAdaptersFile().parent_path());
  std::ofstream(win32::machineAdaptersFile())
      << "# name type mac device addresses\n"
         "\n"
         "eth-lo 6 02:54:00:00:00:01 lo 127.0.0.1/255.0.0.0\n"
         "bad-mac 6 02:54:00 lo 127.0.0.2/255.0.0.0\n"
         "bad-address 6 02:54:00:00:00:03 lo 127.0.0.300/255.0.0.0\n"
         "wifi 71 02:54:00:00:00:04 wl0 10.1.0.2/255.255.0.0 10.2.0.2/255.255.0.0\n"
         "  unaddressed 6 02:54:00:00:00:05 eth9\n";
  const std::vector<win32::NetworkAdapter> described = win32::networkAdapters();
  ASSERT_EQ(described.size(), 3u);
  EXPECT_EQ(described[0].name, "eth-lo");
  EXPECT_EQ(described[0].type, MIB_IF_TYPE_ETHERNET);
  EXPECT_EQ(described[0].device, "lo");
  EXPECT_EQ(described[0].mac, (std::array<BYTE, 6>{2, 0x54, 0, 0, 0, 1}));
  ASSERT_EQ(described[0].addresses.size(), 1u);
  EXPECT_EQ(described[0].addresses[0].mask, "255.0.0.0");
  EXPECT_EQ(described[1].type, IF_TYPE_IEEE80211);
  EXPECT_EQ(described[1].addresses.size(), 2u);
  EXPECT_TRUE(described[2].addresses.empty());

  // A table a test installs still wins over the description.
  win32::setNetworkAdapters({});
  ULONG size = 0;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_NO_DATA);
}

TEST_F(IpHelper, TheHostsLoopbackIsALoopbackAdapter) {
  ULONG result = 0;
  std::vector<char> buffer = readAdapters(&result);
  ASSERT_EQ(result, ERROR_SUCCESS);
  bool found = false;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data()); a != nullptr; a = a->Next) {
    if (std::string(a->IpAddressList.IpAddress.String) == "127.0.0.1") {
      found = true;
      EXPECT_EQ(a->Type, MIB_IF_TYPE_LOOPBACK);
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(IpHelper, TheUdpTableHoldsABoundSocket) {
  winsock::WSADATA data;
  ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &data), 0);
  const winsock::SOCKET s = winsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = winsock::inet_addr("127.0.0.1");
  ASSERT_EQ(winsock::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  int length = sizeof(address);
  ASSERT_EQ(winsock::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);

  ULONG size = 0;
  ASSERT_EQ(GetUdpTable(nullptr, &size, TRUE), ERROR_INSUFFICIENT_BUFFER);
  size += 16 * sizeof(MIB_UDPROW);  // room for sockets opened meanwhile
  std::vector<DWORD> buffer(size / sizeof(DWORD) + 1);
  auto* table = reinterpret_cast<MIB_UDPTABLE*>(buffer.data());
  ASSERT_EQ(GetUdpTable(table, &size, TRUE), ERROR_SUCCESS);
  bool found = false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_UDPROW& row = table->table[i];
    found |= row.dwLocalAddr == address.sin_addr.s_addr && row.dwLocalPort == address.sin_port;
    if (i > 0) {
      const MIB_UDPROW& before = table->table[i - 1];
      EXPECT_LE(ntohl(before.dwLocalAddr), ntohl(row.dwLocalAddr));
    }
  }
  EXPECT_TRUE(found);
  winsock::closesocket(s);
  winsock::WSACleanup();
}

}  // namespace
