#include "driver/local_address_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/local_address_seams.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/kernel_registry.h"
#include "platform/kernel/pool.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"

using kernel::ipv4;
using namespace tethra::sysroot;

// Found by the comparisons of the standard containers (the entry is a global type).
bool operator==(const SystemIpEntry& a, const SystemIpEntry& b) {
  return a.address == b.address && a.mask == b.mask;
}

namespace {

constexpr std::string_view kInterfaces = R"(
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{A} | IPAddress | REG_MULTI_SZ | 10.1.1.1;192.168.1.20;172.20.0.9
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{A} | SubnetMask | REG_MULTI_SZ | 255.0.0.0;255.255.255.0
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{B} | DhcpIPAddress | REG_SZ | 10.0.0.5
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{B} | DhcpSubnetMask | REG_SZ | 255.255.252.0
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{B} | IPAddress | REG_MULTI_SZ | 10.0.0.5;10.9.9.9
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{B} | SubnetMask | REG_MULTI_SZ | 255.255.255.255;255.255.255.0
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{C} | IPAddress | REG_MULTI_SZ | 192.168.7.1;not an address;192.168.9.9;192.168.8.8
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{C} | SubnetMask | REG_MULTI_SZ | 255.255.255.128;255.255.255.0;255.255.256.0;255.255.255.0
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{D} | ipaddress | REG_MULTI_SZ | 10.1.1.1;10.7.7.7
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{D} | subnetmask | REG_MULTI_SZ | 255.255.255.255;255.255.255.248
HKLM\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\{E}
)";

const ULONG kMask24 = ipv4(255, 255, 255, 0);

// What the table's follow-ups saw, in order.
class RecordingSeams : public LocalAddressSeams {
 public:
  void postIpUpdate() override { add("post"); }
  void refreshServerLocation() override { add("refresh"); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(lock_);
    return calls_;
  }
  size_t count(const std::string& call) const {
    size_t n = 0;
    for (const std::string& c : calls()) n += c == call;
    return n;
  }

 private:
  void add(const char* call) {
    std::lock_guard lock(lock_);
    calls_.emplace_back(call);
  }
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
};

// A TA_ADDRESS record in storage of its own.
class AddressRecord {
 public:
  AddressRecord(ULONG address, USHORT type = TDI_ADDRESS_TYPE_IP, USHORT length = TDI_ADDRESS_LENGTH_IP) {
    storage_.assign((offsetof(TA_ADDRESS, Address) + length + 7) / 8 + 1, 0);
    auto* record = get();
    record->AddressLength = length;
    record->AddressType = type;
    if (length >= kTdiAddressIpMinimumLength) {
      std::memcpy(
          reinterpret_cast<UCHAR*>(record) + offsetof(TA_ADDRESS, Address) + kTdiAddressIpAddressOffset,
          &address, sizeof(address));
    }
  }
  PTA_ADDRESS get() { return reinterpret_cast<PTA_ADDRESS>(storage_.data()); }

 private:
  std::vector<uint64_t> storage_;
};

std::string hex(ULONG value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

class LocalAddressTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::poolResetAccounting();
    std::string error;
    ASSERT_EQ(loadRegistryFixture(*registry(), kInterfaces, &error), RegistryResult::Ok) << error;
    setLocalAddressSeams(&seams);
    initLocalAddressTable();
  }
  void TearDown() override {
    deregisterTdiPnPHandlers();
    setLocalAddressSeams(nullptr);
    kernel::poolClearFailures();
    EXPECT_EQ(table(), (std::vector<std::optional<SystemIpEntry>>(kSystemIpTableSlots)));
    EXPECT_EQ(kernel::poolLeakReport(), "");
    EXPECT_EQ(kernelRegistryOpenKeys(), 0u);
    EXPECT_EQ(kernel::tdiRegistrationCount(), 0u);
  }

  // The slots in order, taken under the table lock.
  static std::vector<std::optional<SystemIpEntry>> table() {
    std::vector<std::optional<SystemIpEntry>> slots;
    KIRQL irql;
    KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
    for (const SystemIpEntry* entry : gAllSystemIpTable) {
      slots.push_back(entry != nullptr ? std::optional(*entry) : std::nullopt);
    }
    KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
    return slots;
  }
  static std::vector<std::pair<ULONG, ULONG>> entries() {
    std::vector<std::pair<ULONG, ULONG>> found;
    for (const auto& slot : table()) {
      if (slot) found.emplace_back(slot->address, slot->mask);
    }
    return found;
  }

  ScopedSysroot sysroot;
  kernel::DebugPrintCapture log;
  RecordingSeams seams;
};

TEST_F(LocalAddressTableTest, MaskComesFromTheInterfaceThatListsTheAddress) {
  struct Case {
    const char* what;
    ULONG address;
    ULONG mask;
  };
  const Case cases[] = {
      {"same position of the static lists", ipv4(192, 168, 1, 20), kMask24},
      {"first position", ipv4(10, 1, 1, 1), ipv4(255, 0, 0, 0)},
      {"no mask at its position", ipv4(172, 20, 0, 9), kDefaultSubnetMask},
      {"the DHCP address takes the DHCP mask before the static list", ipv4(10, 0, 0, 5),
       ipv4(255, 255, 252, 0)},
      {"static list of an interface that also has DHCP", ipv4(10, 9, 9, 9), kMask24},
      {"an unreadable entry keeps the positions after it", ipv4(192, 168, 9, 9), kDefaultSubnetMask},
      {"fourth position after an unreadable one", ipv4(192, 168, 8, 8), kMask24},
      {"first entry of the list", ipv4(192, 168, 7, 1), ipv4(255, 255, 255, 128)},
      {"value names in other case", ipv4(10, 7, 7, 7), ipv4(255, 255, 255, 248)},
      {"listed nowhere", ipv4(8, 8, 8, 8), kDefaultSubnetMask},
  };
  for (const Case& c : cases) {
    ULONG mask = kDefaultSubnetMask;
    searchSubnetFromRegistry(c.address, &mask);
    EXPECT_EQ(hex(mask), hex(c.mask)) << c.what;
  }
  // The search ends at the first interface that knows the address ({A} before {D}).
  ULONG mask = 0x12345678;
  searchSubnetFromRegistry(ipv4(10, 1, 1, 1), &mask);
  EXPECT_EQ(mask, ipv4(255, 0, 0, 0));
  mask = 0x12345678;
  searchSubnetFromRegistry(ipv4(1, 2, 3, 4), &mask);
  EXPECT_EQ(mask, 0x12345678u) << "an unknown address leaves the mask alone";
}

TEST_F(LocalAddressTableTest, OnlyTheFirstSixteenListedAddressesCount) {
  std::string addresses, masks;
  for (int i = 1; i <= 17; ++i) {
    addresses += (i > 1 ? ";" : "") + ("172.31.0." + std::to_string(i));
    masks += (i > 1 ? ";" : "") + std::string("255.255.255.252");
  }
  const std::string fixture =
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{F} | IPAddress | "
      "REG_MULTI_SZ | " +
      addresses +
      "\nHKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{F} | SubnetMask | "
      "REG_MULTI_SZ | " +
      masks + "\n";
  ASSERT_EQ(loadRegistryFixture(*registry(), fixture), RegistryResult::Ok);
  ULONG mask = kDefaultSubnetMask;
  searchSubnetFromRegistry(ipv4(172, 31, 0, 16), &mask);
  EXPECT_EQ(mask, ipv4(255, 255, 255, 252));
  mask = kDefaultSubnetMask;
  searchSubnetFromRegistry(ipv4(172, 31, 0, 17), &mask);
  EXPECT_EQ(mask, kDefaultSubnetMask);
}

TEST_F(LocalAddressTableTest, RegistryFailuresKeepTheMaskAndAreLogged) {
  // An interface key that cannot be opened is skipped; the next one still answers.
  int opens = 0;
  registry()->setFailureHook(
      [&](RegistryOperation op) { return op == RegistryOperation::OpenKey && ++opens == 2; });
  ULONG mask = kDefaultSubnetMask;
  searchSubnetFromRegistry(ipv4(10, 0, 0, 5), &mask);
  registry()->setFailureHook(nullptr);
  EXPECT_EQ(mask, ipv4(255, 255, 252, 0));
  EXPECT_TRUE(log.contains("open interface key failed"));
  EXPECT_TRUE(log.contains(
      "\tkey=\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{A}"));

  registry()->setFailureHook([](RegistryOperation op) { return op == RegistryOperation::OpenKey; });
  mask = kDefaultSubnetMask;
  searchSubnetFromRegistry(ipv4(192, 168, 1, 20), &mask);
  registry()->setFailureHook(nullptr);
  EXPECT_EQ(mask, kDefaultSubnetMask);
  EXPECT_TRUE(log.contains("open tcpip base key failed"));
}

TEST_F(LocalAddressTableTest, SearchWithoutMemoryKeepsTheMask) {
  kernel::poolFailTag(kSubnetSearchTag);
  ULONG mask = kDefaultSubnetMask;
  searchSubnetFromRegistry(ipv4(192, 168, 1, 20), &mask);
  EXPECT_EQ(mask, kDefaultSubnetMask);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("searchSubnetFromRegistry ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" malloc failed")) << lines[0];
  kernel::poolClearFailures();

  // Only the third block missing: the first two go back to the pool (checked in TearDown).
  kernel::poolFailAfter(2);
  searchSubnetFromRegistry(ipv4(192, 168, 1, 20), &mask);
  kernel::poolClearFailures();
  EXPECT_EQ(mask, kDefaultSubnetMask);
}

TEST_F(LocalAddressTableTest, AddedAddressIsStoredWithItsMaskThenFollowedUp) {
  AddressRecord record(ipv4(192, 168, 1, 20));
  PnPAddNetAddress(record.get());
  EXPECT_EQ(entries(), (std::vector<std::pair<ULONG, ULONG>>{{ipv4(192, 168, 1, 20), kMask24}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"PnP Add NetAddress(): IP 1401A8C0 Detected len=14",
                                                   "_updateIPAddress:Add ip:1401A8C0 subnetMask:00FFFFFF"}));
  EXPECT_EQ(seams.calls(), (std::vector<std::string>{"post", "refresh"}));
  EXPECT_EQ(kernel::poolUsage(kLocalAddressTag).blocks, 1u);

  AddressRecord unknown(ipv4(8, 8, 8, 8));
  PnPAddNetAddress(unknown.get());
  EXPECT_EQ(entries().back(), std::make_pair(ipv4(8, 8, 8, 8), kDefaultSubnetMask));
  EXPECT_TRUE(log.contains("_updateIPAddress:Add ip:08080808 subnetMask:0000FFFF"));
}

TEST_F(LocalAddressTableTest, SeventeenthAddressIsNotStoredButStillPosted) {
  for (UCHAR i = 1; i <= 17; ++i) {
    AddressRecord record(ipv4(10, 50, 0, i));
    PnPAddNetAddress(record.get());
  }
  const auto stored = entries();
  ASSERT_EQ(stored.size(), kSystemIpTableSlots);
  for (UCHAR i = 1; i <= 16; ++i) EXPECT_EQ(stored[i - 1].first, ipv4(10, 50, 0, i));
  EXPECT_EQ(seams.count("post"), 17u);
  EXPECT_EQ(seams.count("refresh"), 17u);
  EXPECT_FALSE(log.contains("malloc failed"));

  // A freed slot takes the next address.
  AddressRecord gone(ipv4(10, 50, 0, 4));
  PnPDelNetAddress(gone.get());
  AddressRecord late(ipv4(10, 50, 0, 17));
  PnPAddNetAddress(late.get());
  EXPECT_EQ(table()[3]->address, ipv4(10, 50, 0, 17));
}

TEST_F(LocalAddressTableTest, RemovalTakesTheFirstMatchingSlotOnly) {
  AddressRecord twice(ipv4(10, 0, 0, 5));
  AddressRecord other(ipv4(192, 168, 1, 20));
  PnPAddNetAddress(twice.get());
  PnPAddNetAddress(other.get());
  PnPAddNetAddress(twice.get());
  PnPDelNetAddress(twice.get());
  const auto slots = table();
  EXPECT_FALSE(slots[0].has_value());
  EXPECT_EQ(slots[1]->address, ipv4(192, 168, 1, 20));
  EXPECT_EQ(slots[2]->address, ipv4(10, 0, 0, 5)) << "the same address reported twice holds two slots";
  EXPECT_TRUE(log.contains("Del NetAddress(): IP 0500000A Detected "));
  EXPECT_TRUE(log.contains("_updateIPAddress:Del ip:0500000A"));
}

TEST_F(LocalAddressTableTest, RemovingAnAbsentAddressStillPostsAndRefreshes) {
  AddressRecord present(ipv4(192, 168, 1, 20));
  PnPAddNetAddress(present.get());
  const auto before = table();
  AddressRecord absent(ipv4(172, 16, 0, 1));
  PnPDelNetAddress(absent.get());
  EXPECT_EQ(table(), before);
  EXPECT_EQ(seams.calls(), (std::vector<std::string>{"post", "refresh", "post", "refresh"}));
  EXPECT_TRUE(log.contains("_updateIPAddress:Del ip:010010AC"));
}

TEST_F(LocalAddressTableTest, RecordsThatAreNotUsableIPv4AreIgnoredCompletely) {
  struct Case {
    const char* what;
    USHORT type;
    USHORT length;
  };
  const Case cases[] = {
      {"IPv6", 23, 26},
      {"NetBIOS", 17, 18},
      {"IPv4 too short for the address", TDI_ADDRESS_TYPE_IP, 5},
      {"IPv4 with no address at all", TDI_ADDRESS_TYPE_IP, 0},
  };
  for (const Case& c : cases) {
    AddressRecord record(ipv4(192, 168, 1, 20), c.type, c.length);
    PnPAddNetAddress(record.get());
    PnPDelNetAddress(record.get());
  }
  PnPAddNetAddress(nullptr);
  PnPDelNetAddress(nullptr);
  EXPECT_TRUE(seams.calls().empty());
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(log.contains("Detected"));
  EXPECT_FALSE(log.contains("_updateIPAddress"));
  EXPECT_EQ(log.count("IPv4 address of"), 4u) << "a short IPv4 record is reported as such";

  // Exactly the port and the address is enough.
  AddressRecord minimal(ipv4(192, 168, 1, 20), TDI_ADDRESS_TYPE_IP, kTdiAddressIpMinimumLength);
  PnPAddNetAddress(minimal.get());
  EXPECT_EQ(entries(), (std::vector<std::pair<ULONG, ULONG>>{{ipv4(192, 168, 1, 20), kMask24}}));
}

TEST_F(LocalAddressTableTest, EntryWithoutMemoryIsLoggedAndStillPosted) {
  kernel::poolFailTag(kLocalAddressTag);
  AddressRecord record(ipv4(192, 168, 1, 20));
  PnPAddNetAddress(record.get());
  kernel::poolClearFailures();
  EXPECT_TRUE(entries().empty());
  bool logged = false;
  for (const std::string& line : log.lines()) {
    logged |= line.starts_with("_updateIPAddress ") && line.ends_with(" malloc failed");
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(seams.calls(), (std::vector<std::string>{"post", "refresh"}));
}

TEST_F(LocalAddressTableTest, RegistrationFillsTheTableAndFollowsChanges) {
  kernel::TdiAddressInjection network({ipv4(192, 168, 1, 20), ipv4(10, 0, 0, 5)});
  registerTdiPnPHandlers();
  EXPECT_EQ(entries(), (std::vector<std::pair<ULONG, ULONG>>{{ipv4(192, 168, 1, 20), kMask24},
                                                             {ipv4(10, 0, 0, 5), ipv4(255, 255, 252, 0)}}));
  EXPECT_EQ(seams.count("post"), 2u);

  network.addAddress(ipv4(8, 8, 8, 8));
  network.removeAddress(ipv4(192, 168, 1, 20));
  const UCHAR ipv6[26] = {};
  network.injectRecord(true, 23, ipv6);
  ASSERT_TRUE(network.waitDelivered());
  const auto slots = table();
  EXPECT_FALSE(slots[0].has_value());
  EXPECT_EQ(slots[1]->address, ipv4(10, 0, 0, 5));
  EXPECT_EQ(*slots[2], (SystemIpEntry{ipv4(8, 8, 8, 8), kDefaultSubnetMask}));
  EXPECT_EQ(seams.count("post"), 4u) << "the IPv6 record posts nothing";
  EXPECT_EQ(seams.count("refresh"), 4u);
  EXPECT_EQ(kernel::poolUsage(kLocalAddressTag).blocks, 2u);

  deregisterTdiPnPHandlers();
  EXPECT_EQ(kernel::poolUsage(kLocalAddressTag).blocks, 0u);
  EXPECT_EQ(kernel::tdiRegistrationCount(), 0u);
  network.addAddress(ipv4(10, 0, 0, 9));
  EXPECT_TRUE(network.waitDelivered());
  EXPECT_TRUE(entries().empty()) << "nothing arrives after deregistration";
}

TEST_F(LocalAddressTableTest, FailedRegistrationLeavesTheTableEmpty) {
  kernel::TdiAddressInjection network({ipv4(192, 168, 1, 20)});
  kernel::poolFailTag(kernel::kTdiBindingTag);
  registerTdiPnPHandlers();
  kernel::poolClearFailures();
  EXPECT_TRUE(log.contains("TdiRegisterPnPHandlers failed C000009A"));
  EXPECT_TRUE(entries().empty());
  deregisterTdiPnPHandlers();  // nothing to deregister; must not fail
  EXPECT_TRUE(seams.calls().empty());
}

TEST_F(LocalAddressTableTest, SameSubnetTestUsesEachEntrysMask) {
  EXPECT_FALSE(isIpInLocalSubnet(ipv4(192, 168, 1, 77))) << "empty table";
  for (ULONG address : {ipv4(192, 168, 1, 20), ipv4(10, 0, 0, 5), ipv4(8, 8, 8, 8)}) {
    AddressRecord record(address);
    PnPAddNetAddress(record.get());
  }
  struct Case {
    ULONG ip;
    bool local;
  };
  const Case cases[] = {
      {ipv4(192, 168, 1, 77), true}, {ipv4(192, 168, 1, 255), true}, {ipv4(192, 168, 2, 20), false},
      {ipv4(10, 0, 3, 200), true},   {ipv4(10, 0, 4, 1), false},     {ipv4(8, 8, 200, 1), true},
      {ipv4(8, 9, 0, 1), false},     {ipv4(127, 0, 0, 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isIpInLocalSubnet(c.ip), c.local) << hex(c.ip);
    KIRQL irql;
    KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
    const bool locked = isIpInLocalSubnetLocked(c.ip);
    KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
    EXPECT_EQ(locked, c.local) << hex(c.ip);
  }
}

TEST_F(LocalAddressTableTest, NotificationsRaceReadersOfTheTable) {
  kernel::TdiAddressInjection network({ipv4(192, 168, 1, 20)});
  registerTdiPnPHandlers();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) isIpInLocalSubnet(ipv4(192, 168, 1, 99));
  });
  for (UCHAR i = 1; i <= 20; ++i) {
    network.addAddress(ipv4(10, 60, 0, i));
    if (i % 2 == 0) network.removeAddress(ipv4(10, 60, 0, i - 1));
  }
  ASSERT_TRUE(network.waitDelivered());
  stop = true;
  reader.join();
  EXPECT_TRUE(isIpInLocalSubnet(ipv4(192, 168, 1, 99)));
  EXPECT_EQ(entries().size(), 11u);
  deregisterTdiPnPHandlers();
}

TEST(DottedAddressText, ParsesFourGroupsOfOneToThreeDigits) {
  struct Case {
    std::u16string text;
    std::optional<ULONG> address;
  };
  const Case cases[] = {
      {u"192.168.1.20", ipv4(192, 168, 1, 20)},
      {u"0.0.0.0", ipv4(0, 0, 0, 0)},
      {u"255.255.255.255", ipv4(255, 255, 255, 255)},
      {u"010.001.1.1", ipv4(10, 1, 1, 1)},  // leading zeros are decimal, not octal
      {u"", std::nullopt},
      {u"1.2.3", std::nullopt},
      {u"1.2.3.4.5", std::nullopt},
      {u"1.2.3.4.", std::nullopt},
      {u".1.2.3.4", std::nullopt},
      {u"1..2.3", std::nullopt},
      {u"256.1.1.1", std::nullopt},
      {u"1.2.3.999", std::nullopt},
      {u"1921.168.1.1", std::nullopt},  // four digits in a group
      {u"0001.2.3.4", std::nullopt},
      {u" 1.2.3.4", std::nullopt},
      {u"1.2.3.4 ", std::nullopt},
      {u"1.2.3.a", std::nullopt},
      {u"+1.2.3.4", std::nullopt},
      {u"1.2.3.4/24", std::nullopt},
      {u"\uFF11.2.3.4", std::nullopt},  // a full-width digit
      {std::u16string(u"1.2\0.3.4", 8), std::nullopt},
  };
  for (const Case& c : cases) {
    ULONG address = 0xDEADBEEF;
    const bool parsed = parseDottedIpv4(c.text, &address);
    EXPECT_EQ(parsed, c.address.has_value()) << std::string(c.text.begin(), c.text.end());
    EXPECT_EQ(address, c.address.value_or(0xDEADBEEF)) << std::string(c.text.begin(), c.text.end());
  }
}

}  // namespace
