// The control requests through the real transport: the driver loaded with DriverEntry and device add,
// its control device served on a socket, a program's calls through CreateFileW and DeviceIoControl, and
// simulated boxes behind the buses (connections to port 20005 remapped onto them).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/client_table.h"
#include "driver/control_records.h"
#include "driver/driver_entry.h"
#include "driver/io_device_control.h"
#include "driver/local_address_table.h"
#include "driver/local_id.h"
#include "driver/server_records.h"
#include "driver/tcp_bus.h"
#include "platform/kernel/control_device_server.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/guid.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/tdi_notifications.h"
#include "platform/kernel/unicode_string.h"
#include "platform/kernel/wdf_driver.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "testbed/announce/box_datagram.h"
#include "testbed/serverbox/server_box.h"
#include "tests/control_interface/win32_client.h"
#include "tests/control_interface/wsk_support.h"

namespace {

using namespace std::chrono_literals;
using control_test::CallResult;
using control_test::Win32Client;
using kernel::ipv4;
using tethra::serverbox::ServerBox;
using tethra::serverbox::ServerBoxConfig;
using Bytes = std::vector<uint8_t>;

constexpr char kServicePath[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\TethraUDSMBus";
const ULONG kLocalAddress = ipv4(10, 20, 0, 1);  // /16 by default
const ULONG kLocalServer = ipv4(10, 20, 0, 7);
const ULONG kRemoteServer = ipv4(172, 16, 5, 5);
const ULONG kWanServer = ipv4(10, 30, 0, 9);  // another subnet, reached by address

template <typename Predicate>
bool pollFor(std::chrono::milliseconds limit, Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

Bytes ipBytes(ULONG ip) {
  Bytes out(4);
  std::memcpy(out.data(), &ip, 4);
  return out;
}
Bytes deviceRequest(ULONG ip, UCHAR devNO) {
  Bytes out = ipBytes(ip);
  out.push_back(devNO);
  return out;
}
Bytes lockRequest(ULONG ip, UCHAR devNO, ULONG time, UCHAR type) {
  Bytes out = deviceRequest(ip, devNO);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(time >> (8 * i)));
  out.push_back(type);
  return out;
}
ULONG le32(const Bytes& bytes, size_t at) {
  return static_cast<ULONG>(bytes.at(at)) | static_cast<ULONG>(bytes.at(at + 1)) << 8 |
         static_cast<ULONG>(bytes.at(at + 2)) << 16 | static_cast<ULONG>(bytes.at(at + 3)) << 24;
}

bool noBuses() {
  KIRQL irql;
  KeAcquireSpinLock(&gBusListLock, &irql);
  const bool none = gBusList == nullptr;
  KeReleaseSpinLock(&gBusListLock, irql);
  return none;
}

bool tunnelUp(ULONG serverIp) {
  TcpBus* bus = getBusByIp(serverIp);
  if (bus == nullptr) return false;
  const bool up = bus->tunnelIsUp();
  bus->decRef("test", __LINE__);
  return up;
}

bool recordExists(ULONG serverIp) {
  KIRQL irql;
  KeAcquireSpinLock(&gServerRecordLock, &irql);
  const bool found = findIpRecord(serverRecordKey(serverIp)) != nullptr;
  KeReleaseSpinLock(&gServerRecordLock, irql);
  return found;
}

class ControlInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::setDebugPrintToStderr(std::getenv("CONTROL_TEST_LOG") != nullptr);
    gBrandProfile = BrandProfile{};
    armComputerNameRead();
    const UCHAR defaultId[] = "DefaultUser";
    setLocalID(defaultId, sizeof defaultId);
    const OwnedUnicodeString path{std::string(kServicePath)};
    ASSERT_EQ(DriverEntry(&driverObject, path.get()), STATUS_SUCCESS);
    ASSERT_EQ(kernel::wdf::addDevice(&driverObject), STATUS_SUCCESS);
    ASSERT_EQ(server.start(), STATUS_SUCCESS);
    devicePath = control_test::findInterfacePath(kernel::guidText(gBrandProfile.masterBusGuid));
    ASSERT_FALSE(devicePath.empty());
    client = std::make_unique<Win32Client>(devicePath);
    ASSERT_TRUE(client->opened());
    // As if a program read events: announcements are taken from now on.
    InterlockedExchange(&uiActive, 1);
  }

  void TearDown() override {
    client.reset();
    server.stop();
    kernel::wdf::unloadDriver(&driverObject);
    EXPECT_TRUE(noBuses());
    boxes.clear();
    kernel::setDebugPrintToStderr(true);
  }

  ServerBox& startBox(ULONG serverIp, ServerBoxConfig config = {}) {
    config.address = "127.0.0.1";
    config.port = 0;
    auto box = std::make_unique<ServerBox>(std::move(config));
    box->start();
    control_test::remapServerPort(serverIp, box->port());
    boxes.push_back(std::move(box));
    return *boxes.back();
  }

  CallResult call(ULONG code, const Bytes& input = {}, uint32_t outputLength = 0) {
    return client->ioctl(code, input, outputLength);
  }

  CallResult announce(ULONG serverIp, tethra::announce::Announcement announcement = {}) {
    return call(USBUS_UDP_PACKET_CODE, tethra::announce::frameForDriver(
                                           serverIp, tethra::announce::encodeAnnouncement(announcement)));
  }

  // A local server announced, its bus up and its device list in.
  ServerBox& connectedBox(ULONG serverIp = kLocalServer, ServerBoxConfig config = {}) {
    ServerBox& box = startBox(serverIp, std::move(config));
    EXPECT_TRUE(announce(serverIp).ok);
    EXPECT_TRUE(pollFor(60s, [&] { return tunnelUp(serverIp); }));
    EXPECT_TRUE(box.record().waitFor(
        [](const auto& connections) { return !connections.empty() && connections.back().deviceListSent; },
        60s));
    // The records reach the bus one after another, a moment after the box sent them.
    EXPECT_TRUE(pollFor(60s, [&] {
      const CallResult list = call(USBUS_GET_DEVICE_LIST_CODE, ipBytes(serverIp), 8192);
      return list.ok && list.output.size() >= 8 && le32(list.output, 4) == box.devices().size();
    }));
    return box;
  }

  // The messages the box received that are not transfers, from its newest connection.
  std::vector<tethra::serverbox::ClientMessage> commands(ServerBox& box) {
    const auto connections = box.record().connections();
    std::vector<tethra::serverbox::ClientMessage> out;
    if (connections.empty()) return out;
    for (const auto& message : connections.back().messages) {
      if (!message.transfer) out.push_back(message);
    }
    return out;
  }

  tethra::sysroot::ScopedSysroot sysroot;
  std::shared_ptr<void> wsk = control_test::makeWskTestState();
  kernel::TdiAddressInjection network{{kLocalAddress}};
  kernel::DebugPrintCapture log;
  std::vector<std::unique_ptr<ServerBox>> boxes;  // outlive the driver's buses
  DRIVER_OBJECT driverObject;
  kernel::wdf::ControlDeviceServer server;
  std::string devicePath;
  std::unique_ptr<Win32Client> client;
};

// ---------------------------------------------------------------------------------------------------
// Codes without a server

TEST_F(ControlInterfaceTest, VersionReplyFollowsTheOutputLength) {
  struct Case {
    uint32_t out;
    bool ok;
    Bytes expected;
  };
  const Case cases[] = {
      {0, false, {}},
      {3, false, {}},
      {4, true, {7, 0, 0, 0}},
      {6, true, {7, 0, 0, 0}},
      {7, true, {7, 0, 0, 0, 2, 0, 16}},
      {64, true, {7, 0, 0, 0, 2, 0, 16}},
  };
  for (const Case& c : cases) {
    const CallResult r = call(USBUS_GET_VERSION_CODE, {}, c.out);
    EXPECT_EQ(r.ok, c.ok) << "out " << c.out;
    if (!c.ok) {
      EXPECT_EQ(r.error, control_test::kErrorInvalidUserBuffer) << "out " << c.out;
    }
    EXPECT_EQ(r.output, c.expected) << "out " << c.out;
  }
}

TEST_F(ControlInterfaceTest, ReservedCodesSucceedAnd802AlwaysFails) {
  for (const ULONG code : {USBUS_RESERVED_801_CODE, USBUS_RESERVED_804_CODE, USBUS_RESERVED_805_CODE,
                           USBUS_RESERVED_80F_CODE, USBUS_RESERVED_8F0_CODE}) {
    const CallResult r = call(code, Bytes(16, 0xAB), 16);
    EXPECT_TRUE(r.ok) << std::hex << code;
    EXPECT_TRUE(r.output.empty()) << std::hex << code;
  }
  for (const uint32_t size : {0u, 4u, 4096u}) {
    const CallResult r = call(USBUS_RESERVED_802_CODE, Bytes(size, 1), size);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, control_test::kErrorInvalidUserBuffer);
  }
}

TEST_F(ControlInterfaceTest, CodesInTheGapsAreNotHandled) {
  for (const ULONG code :
       {0x222024u, 0x222028u, 0x222034u, 0x222038u, 0x222040u, 0x222054u, 0x222058u, 0x22205Cu, 0x22206Cu,
        0x222070u, 0x222078u, 0x2223BCu, 0x2223C4u, 0x221FFCu, 0x222001u, 0x00222000u | 0x8000u}) {
    const CallResult r = call(code, Bytes(8, 0), 8);
    EXPECT_FALSE(r.ok) << std::hex << code;
    EXPECT_EQ(r.error, control_test::kErrorInvalidFunction) << std::hex << code;
    char text[80];
    std::snprintf(text, sizeof text, "DeviceControl not handled, IoControlCode = 0x%08X", code);
    EXPECT_TRUE(log.contains(text)) << text;
  }
  EXPECT_TRUE(log.contains("IoDeviceControl : Queue 0x"));
  // The count of requests in progress came back down: a known code still runs at once.
  EXPECT_TRUE(call(USBUS_GET_VERSION_CODE, {}, 7).ok);
  EXPECT_FALSE(log.contains("wait cnt:"));
}

TEST_F(ControlInterfaceTest, ShortInputsAndMissingBusesFailWithInvalidBufferSize) {
  const ULONG nobody = ipv4(10, 20, 9, 9);
  struct Case {
    const char* what;
    ULONG code;
    Bytes input;
    uint32_t out;
    const char* logLine;  // null: none expected
  };
  Bytes requestToUse = deviceRequest(nobody, 1);
  requestToUse.push_back(1);
  const Case cases[] = {
      {"bus list, out 3", USBUS_GET_BUS_LIST_CODE, {}, 3, nullptr},
      {"local id, empty", USBUS_SET_LOCAL_ID_CODE, {}, 0, nullptr},
      {"local id, text cut", USBUS_SET_LOCAL_ID_CODE, {5, 'a', 'b', 'c', 'd'}, 0, nullptr},
      {"local id, 200 needs 65", USBUS_SET_LOCAL_ID_CODE, Bytes(64, 200), 0, nullptr},
      {"udp, 7 bytes", USBUS_UDP_PACKET_CODE, Bytes(7, 0), 0, nullptr},
      {"udp, payload cut", USBUS_UDP_PACKET_CODE, {1, 2, 3, 4, 9, 0, 0, 0, 'Q'}, 0, nullptr},
      {"add wan, 3", USBUS_ADD_WAN_SERVER_CODE, {10, 30, 0}, 0, nullptr},
      {"del wan, 3", USBUS_DEL_WAN_SERVER_CODE, {10, 30, 0}, 0, nullptr},
      {"device list, in 3", USBUS_GET_DEVICE_LIST_CODE, {10, 20, 0}, 64, nullptr},
      {"device list, out 3", USBUS_GET_DEVICE_LIST_CODE, ipBytes(nobody), 3, nullptr},
      {"device list, no bus", USBUS_GET_DEVICE_LIST_CODE, ipBytes(nobody), 64,
       "USBUS_GET_DEVICE_LIST_CODE: no bus, ip:0909140A"},
      {"claim, 4", USBUS_CLAIM_DEVICE_CODE, ipBytes(nobody), 0, nullptr},
      {"claim, no bus", USBUS_CLAIM_DEVICE_CODE, deviceRequest(nobody, 1), 0,
       "USBUS_CLAIM_DEVICE_CODE no bus, targetIp:0909140A"},
      {"claim2, no bus", USBUS_CLAIM_DEVICE2_CODE, deviceRequest(nobody, 1), 0,
       "USBUS_CLAIM_DEVICE_CODE no bus, targetIp:0909140A"},
      {"release, 4", USBUS_RELEASE_DEVICE_CODE, ipBytes(nobody), 0, nullptr},
      {"release, no bus", USBUS_RELEASE_DEVICE_CODE, deviceRequest(nobody, 1), 0,
       "USBUS_RELEASE_DEVICE_CODE no bus"},
      {"lock, 4", USBUS_IOCTL_LOCK_DEVICE, ipBytes(nobody), 0, "USBUS_IOCTL_LOCK_DEVICE called"},
      {"lock, no bus", USBUS_IOCTL_LOCK_DEVICE, lockRequest(nobody, 1, 3600, 2), 0,
       "USBUS_LOCK_DEVICE no bus, ip:0909140A"},
      {"unlock, 4", USBUS_UNLOCK_DEVICE, ipBytes(nobody), 0, "USBUS_UNLOCK_DEVICE err: inBuf too small"},
      {"unlock, no bus", USBUS_UNLOCK_DEVICE, lockRequest(nobody, 1, 0, 2), 0, "USBUS_UNLOCK_DEVICE no bus"},
      {"request to use, 5", USBUS_REQUEST_TO_USE_DEVICE_CODE, deviceRequest(nobody, 1), 0, nullptr},
      {"request to use, cmd 2 short",
       USBUS_REQUEST_TO_USE_DEVICE_CODE,
       {10, 20, 9, 9, 1, 2, 0, 0, 0},
       0,
       nullptr},
      {"request to use, cmd 11 short", USBUS_REQUEST_TO_USE_DEVICE_CODE,
       [] {
         Bytes b{10, 20, 9, 9, 1, 11};
         b.resize(73, 0);
         return b;
       }(),
       0, nullptr},
      {"request to use, no bus", USBUS_REQUEST_TO_USE_DEVICE_CODE, requestToUse, 0, nullptr},
  };
  for (const Case& c : cases) {
    const CallResult r = call(c.code, c.input, c.out);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, control_test::kErrorInvalidUserBuffer) << c.what;
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.contains(c.logLine)) << c.what;
    }
  }
  EXPECT_EQ(readLocalID().length, 12u) << "a refused identifier changes nothing";
}

// ---------------------------------------------------------------------------------------------------
// Local identifier

TEST_F(ControlInterfaceTest, TheComputerNameIsReadOnceAndASetIdentifierReachesTheNextHandshake) {
  // The name is there before the first request; a later change of it is not read again.
  ASSERT_EQ(tethra::sysroot::loadRegistryFixture(
                *tethra::sysroot::registry(),
                "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName | ComputerName | "
                "REG_SZ | DESK-\xC3\xA9T\n"),
            tethra::sysroot::RegistryResult::Ok);
  ASSERT_TRUE(call(USBUS_RESERVED_801_CODE).ok);
  LocalID id = readLocalID();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.bytes), id.length), "DESK-?T");

  ServerBox& box = connectedBox();
  EXPECT_EQ(box.record().connections().back().localID, "DESK-?T");

  Bytes request{9};
  const std::string text = "demo-host";
  request.insert(request.end(), text.begin(), text.end());
  ASSERT_TRUE(call(USBUS_SET_LOCAL_ID_CODE, request).ok);
  EXPECT_EQ(box.record().connections().size(), 1u) << "the running connection keeps its identifier";

  // The next handshake carries it: end the bus and let the server announce itself again.
  ASSERT_TRUE(call(USBUS_DEL_WAN_SERVER_CODE, ipBytes(kLocalServer)).ok);
  ASSERT_TRUE(pollFor(60s, [] { return noBuses(); }));
  ASSERT_TRUE(pollFor(60s, [&] {
    announce(kLocalServer);
    return box.record().connections().size() == 2 && box.record().connections().back().localIdRead;
  }));
  EXPECT_EQ(box.record().connections().back().localID, "demo-host");

  // A length byte over 64 sets 64 bytes from an input of 65.
  Bytes longest(65, 'x');
  longest[0] = 200;
  ASSERT_TRUE(call(USBUS_SET_LOCAL_ID_CODE, longest).ok);
  id = readLocalID();
  EXPECT_EQ(id.length, 64u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.bytes), 64), std::string(64, 'x'));
}

TEST_F(ControlInterfaceTest, AMissingComputerNameKeepsTheIdentifier) {
  ASSERT_TRUE(call(USBUS_GET_VERSION_CODE, {}, 7).ok);
  ASSERT_TRUE(call(USBUS_GET_VERSION_CODE, {}, 7).ok);
  EXPECT_EQ(log.count("_getComputerNameAndSetLocalID failed"), 1u) << "read once, not retried";
  const LocalID id = readLocalID();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.bytes), id.length), std::string("DefaultUser", 12));
}

// ---------------------------------------------------------------------------------------------------
// Servers and the bus list

TEST_F(ControlInterfaceTest, BusListHoldsUpBusesAndRemoteRecordsAtEveryBufferSize) {
  connectedBox(kLocalServer);
  tethra::announce::Announcement far;
  far.serverName = "Far";
  far.mac = {9, 8, 7, 6, 5, 4};
  far.announceValue = 0x01020304;
  ASSERT_TRUE(announce(kRemoteServer, far).ok);

  const CallResult full = call(USBUS_GET_BUS_LIST_CODE, {}, 4096);
  ASSERT_TRUE(full.ok);
  const ULONG total = le32(full.output, 0);
  ASSERT_EQ(full.output.size(), total);
  ASSERT_EQ(le32(full.output, 4), 2u);
  // The bus first (location 1), then the remote record (location 2).
  ULONG ip;
  std::memcpy(&ip, full.output.data() + 8, 4);
  EXPECT_EQ(ip, kLocalServer);
  EXPECT_EQ(le32(full.output, 12), 1u);
  const ULONG firstNameLen = le32(full.output, 8 + 18);
  const size_t second = 8 + 22 + firstNameLen;
  const Bytes remote = {172, 16, 5, 5, 2, 0, 0, 0, 9, 8,   7,   6,   5,
                        4,   4,  3, 2, 1, 4, 0, 0, 0, 'F', 'a', 'r', 0};
  EXPECT_EQ(Bytes(full.output.begin() + static_cast<long>(second), full.output.end()), remote);

  struct Case {
    uint32_t out;
    size_t bytes;
  };
  const Case cases[] = {{4, 4}, {7, 4}, {8, 8}, {total - 1, total - 1}, {total, total}};
  for (const Case& c : cases) {
    const CallResult r = call(USBUS_GET_BUS_LIST_CODE, {}, c.out);
    ASSERT_TRUE(r.ok) << "out " << c.out;
    EXPECT_EQ(r.output, Bytes(full.output.begin(), full.output.begin() + static_cast<long>(c.bytes)))
        << "out " << c.out;
  }
}

TEST_F(ControlInterfaceTest, AWideAreaServerIsAddedOnceListedWhenUpAndDeleted) {
  startBox(kWanServer);
  const CallResult added = call(USBUS_ADD_WAN_SERVER_CODE, ipBytes(kWanServer));
  ASSERT_TRUE(added.ok);
  EXPECT_TRUE(log.contains("ADD wan server :create bus 09001E0A ."));
  ASSERT_TRUE(pollFor(60s, [] { return tunnelUp(kWanServer); }));
  const CallResult list = call(USBUS_GET_BUS_LIST_CODE, {}, 4096);
  ASSERT_TRUE(list.ok);
  ASSERT_EQ(le32(list.output, 4), 1u);
  EXPECT_EQ(le32(list.output, 12), 1u) << "listed as a bus once its tunnel is up";
  EXPECT_EQ(le32(list.output, 26), 7u);
  EXPECT_STREQ(reinterpret_cast<const char*>(list.output.data() + 30), "Server");

  ASSERT_TRUE(call(USBUS_ADD_WAN_SERVER_CODE, ipBytes(kWanServer)).ok);
  EXPECT_TRUE(log.contains("ADD wan server ip 09001E0A already exist."));

  ASSERT_TRUE(call(USBUS_DEL_WAN_SERVER_CODE, ipBytes(kWanServer)).ok);
  ASSERT_TRUE(pollFor(60s, [] { return noBuses(); }));
  EXPECT_TRUE(pollFor(60s, [] {
    KIRQL irql;
    KeAcquireSpinLock(&gServerRecordLock, &irql);
    const bool gone = findIpRecord(serverRecordKey(kWanServer)) == nullptr;
    KeReleaseSpinLock(&gServerRecordLock, irql);
    return gone;
  })) << "the record goes with its bus";
  EXPECT_TRUE(call(USBUS_DEL_WAN_SERVER_CODE, ipBytes(kWanServer)).ok);
  EXPECT_TRUE(log.contains("DEL wan server : bus not exist"));
}

// ---------------------------------------------------------------------------------------------------
// Devices

TEST_F(ControlInterfaceTest, DeviceListAndCommandsReachTheBox) {
  ServerBox& box = connectedBox();
  const CallResult list = call(USBUS_GET_DEVICE_LIST_CODE, ipBytes(kLocalServer), 8192);
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(le32(list.output, 0), list.output.size());
  EXPECT_EQ(le32(list.output, 4), box.devices().size());
  const CallResult head = call(USBUS_GET_DEVICE_LIST_CODE, ipBytes(kLocalServer), 4);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.output, Bytes(list.output.begin(), list.output.begin() + 4));

  const UCHAR devNO = box.devices().front().devNO;
  ASSERT_TRUE(call(USBUS_CLAIM_DEVICE_CODE, deviceRequest(kLocalServer, devNO)).ok);
  EXPECT_EQ(box.holding(devNO).owner.substr(0, 11), "DefaultUser");
  ASSERT_TRUE(call(USBUS_CLAIM_DEVICE2_CODE, deviceRequest(kLocalServer, devNO)).ok) << "held already";

  // Lock and unlock: time and type as the input's length allows.
  struct LockCase {
    ULONG code;
    size_t length;
    uint32_t time;
    uint8_t type;
  };
  const LockCase locks[] = {
      {USBUS_IOCTL_LOCK_DEVICE, 10, 3600, 2}, {USBUS_IOCTL_LOCK_DEVICE, 12, 3600, 2},
      {USBUS_IOCTL_LOCK_DEVICE, 9, 3600, 1},  {USBUS_IOCTL_LOCK_DEVICE, 7, 0, 1},
      {USBUS_UNLOCK_DEVICE, 10, 5, 3},        {USBUS_UNLOCK_DEVICE, 5, 0, 1},
  };
  for (const LockCase& c : locks) {
    Bytes input = lockRequest(kLocalServer, devNO, 3600, 2);
    if (c.code == USBUS_UNLOCK_DEVICE) input = lockRequest(kLocalServer, devNO, 5, 3);
    input.resize(c.length, 0x77);
    const size_t before = commands(box).size();
    ASSERT_TRUE(call(c.code, input).ok) << c.length;
    const auto sent = commands(box);
    ASSERT_GT(sent.size(), before);
    const auto& message = sent[before];
    EXPECT_EQ(message.devNO, devNO);
    EXPECT_EQ(message.time, c.time) << c.length;
    EXPECT_EQ(message.type, c.type) << c.length;
  }

  // A lock the box answers with a failure is still answered: the request succeeds.
  ASSERT_TRUE(call(USBUS_RELEASE_DEVICE_CODE, deviceRequest(kLocalServer, devNO)).ok);
  EXPECT_TRUE(box.holding(devNO).owner.empty());
  // The release answer comes before the box's released notice; wait until the driver has taken the
  // notice (the owner of the first device-list entry is empty again).
  constexpr size_t kFirstOwnerLength = 8 + 11;
  bool ownerCleared = false;
  for (int i = 0; i < 500 && !ownerCleared; ++i) {
    const CallResult list = call(USBUS_GET_DEVICE_LIST_CODE, ipBytes(kLocalServer), 8192);
    ownerCleared = list.ok && list.output.size() >= kFirstOwnerLength + 4 &&
                   std::all_of(list.output.begin() + kFirstOwnerLength,
                               list.output.begin() + kFirstOwnerLength + 4, [](uint8_t b) { return b == 0; });
    if (!ownerCleared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ownerCleared);

  // Release of a device not held: the driver's own negative result reaches the program unchanged.
  const CallResult notHeld = call(USBUS_RELEASE_DEVICE_CODE, deviceRequest(kLocalServer, devNO));
  EXPECT_FALSE(notHeld.ok);
  EXPECT_EQ(static_cast<int32_t>(notHeld.error), -32);
  EXPECT_TRUE(log.contains("USBUS_RELEASE_DEVICE_CODE status=FFFFFFE0"));

  // A claim the box refuses fails with the general failure.
  box.claimForHost(devNO, "OTHERHOST");
  const CallResult refused = call(USBUS_CLAIM_DEVICE_CODE, deviceRequest(kLocalServer, devNO));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, control_test::kErrorGenFailure);
  EXPECT_TRUE(log.contains("USBUS_CLAIM_DEVICE_CODE status=00000002"));

  // Request to use: cmd 2 carries the remote address, cmd 11 the device block.
  Bytes ask = deviceRequest(kLocalServer, devNO);
  ask.push_back(2);
  const Bytes remote = ipBytes(ipv4(10, 20, 0, 99));
  ask.insert(ask.end(), remote.begin(), remote.end());
  ASSERT_TRUE(call(USBUS_REQUEST_TO_USE_DEVICE_CODE, ask).ok);
  Bytes several = deviceRequest(kLocalServer, devNO);
  several.push_back(11);
  several.resize(74, 0);
  several[10] = 3;
  ASSERT_TRUE(call(USBUS_REQUEST_TO_USE_DEVICE_CODE, several).ok);
  ASSERT_TRUE(pollFor(60s, [&] {
    const auto sent = commands(box);
    return std::count_if(sent.begin(), sent.end(), [](const auto& m) { return m.cmd == 2 || m.cmd == 11; }) >=
           2;
  }));
  const auto sent = commands(box);
  const auto two = std::find_if(sent.begin(), sent.end(), [](const auto& m) { return m.cmd == 2; });
  ASSERT_NE(two, sent.end());
  EXPECT_EQ(two->remoteIp, ipv4(10, 20, 0, 99));
  const auto eleven = std::find_if(sent.begin(), sent.end(), [](const auto& m) { return m.cmd == 11; });
  ASSERT_NE(eleven, sent.end());
  ASSERT_EQ(eleven->data.size(), 64u);
  EXPECT_EQ(eleven->data[0], 3);
}

// ---------------------------------------------------------------------------------------------------
// Ordering and ending

// A claim that the box never answers, sent on its own handle; resolves when the claim completes.
std::future<CallResult> stalledClaim(const std::string& path, ServerBox& box, UCHAR devNO) {
  tethra::serverbox::CommandAnswers silent;
  silent.silent = true;
  box.setCommandAnswers(devNO, silent);
  return std::async(std::launch::async, [path, devNO] {
    Win32Client other(path);
    return other.ioctl(USBUS_CLAIM_DEVICE_CODE, deviceRequest(kLocalServer, devNO), 0);
  });
}

TEST_F(ControlInterfaceTest, TheSecondRequestWaitsAndAbortAllDoesNot) {
  ServerBox& box = connectedBox();
  const UCHAR devNO = box.devices().front().devNO;
  auto claim = stalledClaim(devicePath, box, devNO);
  ASSERT_TRUE(box.record().waitFor(
      [](const auto& connections) {
        for (const auto& m : connections.back().messages)
          if (m.name == "USB_OUT_CLAIM_DEVICE_REQUEST") return true;
        return false;
      },
      60s));

  auto version = std::async(std::launch::async, [this] {
    Win32Client other(devicePath);
    return other.ioctl(USBUS_GET_VERSION_CODE, {}, 7);
  });
  ASSERT_TRUE(log.waitFor("wait cnt:2 uiActiveNum:1"));
  EXPECT_TRUE(log.contains("wait cnt:1 uiActiveNum:1"));
  EXPECT_EQ(version.wait_for(0ms), std::future_status::timeout) << "the second request waits its turn";

  // Abort-all does not queue: it ends the bus, which releases the claim, and then the waiting request.
  const CallResult abort = call(IOCTL_ABORT_ALL, {1, 2, 3});
  EXPECT_TRUE(abort.ok);
  ASSERT_EQ(claim.wait_for(10s), std::future_status::ready) << "well inside the claim's own 15 s";
  EXPECT_FALSE(claim.get().ok);
  ASSERT_EQ(version.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(version.get().output, (Bytes{7, 0, 0, 0, 2, 0, 16}));
  EXPECT_TRUE(noBuses());
  EXPECT_EQ(InterlockedExchange(&uiActive, 0), 0) << "announcements wait for a reader again";
}

TEST_F(ControlInterfaceTest, ClientExitRemovesTheCallerAndEndsEveryBusPastAStalledClaim) {
  ServerBox& box = connectedBox();
  ASSERT_GE(addHdIdProcess(static_cast<ULONG>(::getpid())), 0);
  const UCHAR devNO = box.devices().front().devNO;
  auto claim = stalledClaim(devicePath, box, devNO);
  ASSERT_TRUE(box.record().waitFor(
      [](const auto& connections) {
        for (const auto& m : connections.back().messages)
          if (m.name == "USB_OUT_CLAIM_DEVICE_REQUEST") return true;
        return false;
      },
      60s));

  EXPECT_TRUE(call(USBUS_CLIENT_EXIT_CODE).ok);
  ASSERT_EQ(claim.wait_for(10s), std::future_status::ready) << "well inside the claim's own 15 s";
  EXPECT_TRUE(noBuses());
  KIRQL irql;
  KeAcquireSpinLock(&hdIdTableLock, &irql);
  bool present = false;
  for (const HdIdSlot& slot : hdIdTable) present |= slot.occupied && slot.process == ULONG(::getpid());
  KeReleaseSpinLock(&hdIdTableLock, irql);
  EXPECT_FALSE(present);
}

// An announcement has the turn when abort-all arrives: the abort stops the buses at once, but drops the
// records and ends the buses only in its own turn, so the bus the announcement makes does not survive.
TEST_F(ControlInterfaceTest, AbortAllTakesItsTurnAfterAnAnnouncementAndLeavesNothingBehind) {
  startBox(kLocalServer);
  auto onOwnHandle = [this](ULONG code, Bytes input) {
    return std::async(std::launch::async, [path = devicePath, code, input] {
      Win32Client other(path);
      return other.ioctl(code, input, 0);
    });
  };
  KIRQL irql;
  KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);  // holds the announcement at its location lookup
  auto announcement =
      onOwnHandle(USBUS_UDP_PACKET_CODE,
                  tethra::announce::frameForDriver(kLocalServer, tethra::announce::encodeAnnouncement({})));
  const bool announcing = log.waitFor("Status changes(Here comes");
  auto abort = onOwnHandle(IOCTL_ABORT_ALL, {});
  const bool abortWaited = announcing && log.waitFor("wait cnt:1 uiActiveNum:1");
  KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
  ASSERT_TRUE(announcing);
  EXPECT_TRUE(abortWaited) << "the abort waits for the announcement's turn to end";

  ASSERT_EQ(announcement.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(announcement.get().ok);
  ASSERT_EQ(abort.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(abort.get().ok);
  EXPECT_TRUE(noBuses());
  EXPECT_FALSE(recordExists(kLocalServer));
}

// Many boxes keep announcing while abort-all ends their buses: from the abort's start announcements are
// ignored, so no ended bus comes back (at most one announcement that already had the turn may still make
// its record), and the abort ends with nothing left.
TEST_F(ControlInterfaceTest, AbortAllIgnoresTheAnnouncementsThatKeepComing) {
  constexpr int kBoxes = 16;
  std::vector<ULONG> servers;
  for (int i = 0; i < kBoxes; ++i) {
    servers.push_back(ipv4(10, 20, 1, static_cast<UCHAR>(10 + i)));
    startBox(servers.back());
    ASSERT_TRUE(announce(servers.back()).ok);
  }
  for (ULONG server : servers) ASSERT_TRUE(pollFor(60s, [&] { return tunnelUp(server); }));

  std::atomic<bool> aborted{false};
  std::atomic<int> rounds{0};
  auto announcer = std::async(std::launch::async, [&] {
    Win32Client forwarder(devicePath);  // Hub Desk forwards what its listener hears
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!aborted && std::chrono::steady_clock::now() < deadline) {
      for (ULONG server : servers) {
        forwarder.ioctl(USBUS_UDP_PACKET_CODE,
                        tethra::announce::frameForDriver(server, tethra::announce::encodeAnnouncement({})),
                        0);
      }
      ++rounds;
    }
  });
  ASSERT_TRUE(pollFor(60s, [&] { return rounds > 0; }));
  const size_t before = log.count("Status changes(Here comes");
  const CallResult abort = call(IOCTL_ABORT_ALL);
  aborted = true;
  const size_t made = log.count("Status changes(Here comes") - before;
  ASSERT_EQ(announcer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(abort.ok);
  EXPECT_LE(made, 1u) << "records made again while the abort ended the buses";
  EXPECT_TRUE(noBuses());
  for (ULONG server : servers) EXPECT_FALSE(recordExists(server));
}

}  // namespace
