#include "driver/server_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/bus_reaper.h"
#include "driver/client_table.h"
#include "driver/driver_events.h"
#include "driver/local_address_seams.h"
#include "driver/local_address_table.h"
#include "driver/master_bus.h"
#include "driver/tcp_bus.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/system_thread.h"
#include "platform/kernel/wdf_test_request.h"
#include "platform/kernel/ws2def.h"
#include "platform/kernel/wsk.h"
#include "testbed/announce/box_datagram.h"
#include "testbed/serverbox/server_box.h"
#include "tests/server_records/closed_port.h"

namespace {

using namespace std::chrono_literals;
using kernel::ipv4;
using tethra::announce::Announcement;
using tethra::serverbox::ServerBox;
using tethra::serverbox::ServerBoxConfig;

constexpr ULONG kObserver = 5150;  // a client that never reads: its queue shows what was posted
const ULONG kMask24 = ipv4(255, 255, 255, 0);

template <typename Predicate>
bool pollFor(std::chrono::milliseconds limit, Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct RecordView {
  ULONG location = 0;
  std::string name;
  ULONG nameLen = 0;
  std::vector<uint8_t> mac;
  ULONG announceValue = 0;
  int missedPasses = 0;
};

std::optional<RecordView> recordOf(ULONG serverIp) {
  KIRQL irql;
  KeAcquireSpinLock(&gServerRecordLock, &irql);
  std::optional<RecordView> view;
  if (const ipRecord* record = findIpRecord(serverRecordKey(serverIp))) {
    view =
        RecordView{record->location,      std::string(record->name),
                   record->nameLen,       std::vector<uint8_t>(record->mac, record->mac + kServerMacLength),
                   record->announceValue, record->missedPasses};
  }
  KeReleaseSpinLock(&gServerRecordLock, irql);
  return view;
}

bool busExists(ULONG serverIp) {
  TcpBus* bus = getBusByIp(serverIp);
  if (bus != nullptr) bus->decRef("test", __LINE__);
  return bus != nullptr;
}

bool tunnelUp(ULONG serverIp) {
  TcpBus* bus = getBusByIp(serverIp);
  if (bus == nullptr) return false;
  const bool up = bus->tunnelIsUp();
  bus->decRef("test", __LINE__);
  return up;
}

// The types of the events waiting in the observer's queue, oldest first; the queue is emptied.
std::vector<UCHAR> takeObserverEvents() {
  const int index = addHdIdProcess(kObserver);
  std::vector<UCHAR> types;
  HdIdSlot& slot = hdIdTable[index];
  KIRQL irql;
  KeAcquireSpinLock(&slot.lock, &irql);
  // A bus that comes up posts a device-list event once the box's first list has arrived, whenever that
  // is; these tests look at the events of the server records and the buses' coming and going.
  for (const HdEvent* event = slot.queueHead; event != nullptr; event = event->next)
    if (event->type != OP_UBUS_UPDATE_DEVICE_LIST) types.push_back(event->type);
  KeReleaseSpinLock(&slot.lock, irql);
  // Emptied the ordinary way, so that nothing is freed behind the table's back.
  removeHdIdProcess(kObserver);
  addHdIdProcess(kObserver);
  return types;
}

void addLocalAddress(ULONG address, ULONG mask) {
  KIRQL irql;
  KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
  for (SystemIpEntry*& slot : gAllSystemIpTable) {
    if (slot != nullptr) continue;
    slot = static_cast<SystemIpEntry*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SystemIpEntry), kLocalAddressTag));
    slot->address = address;
    slot->mask = mask;
    break;
  }
  KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
}

void clearLocalAddresses() {
  KIRQL irql;
  KeAcquireSpinLock(&gAllSystemIpTableLock, &irql);
  for (SystemIpEntry*& slot : gAllSystemIpTable) {
    if (slot != nullptr) ExFreePoolWithTag(slot, kLocalAddressTag);
    slot = nullptr;
  }
  KeReleaseSpinLock(&gAllSystemIpTableLock, irql);
}

SOCKADDR_IN socketAddress(ULONG ip, USHORT hostPort) {
  return kernel::ipv4SocketAddress(static_cast<UCHAR>(ip), static_cast<UCHAR>(ip >> 8),
                                   static_cast<UCHAR>(ip >> 16), static_cast<UCHAR>(ip >> 24), hostPort);
}

class ServerRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::setDebugPrintToStderr(std::getenv("SERVER_RECORDS_TEST_LOG") != nullptr);
    wsk_.emplace();
    clock_.emplace();
    gBrandProfile = BrandProfile{};
    KeInitializeEvent(&gMasterBusStopEvent, NotificationEvent, FALSE_B);
    clearHdIdTable();
    addHdIdProcess(kObserver);
    InterlockedExchange(&uiActive, 1);
    kernel::poolResetAccounting();
  }

  void TearDown() override {
    disconnectAllTcpBus();
    EXPECT_EQ(gBusList, nullptr);
    deleteAllServerRecords();
    clearLocalAddresses();
    clearHdIdTable();
    boxes_.clear();
    clock_.reset();
    EXPECT_EQ(kernel::wskOpenSocketCount(), 0u);
    EXPECT_EQ(kernel::activeSystemThreadCount(), 0u);
    EXPECT_EQ(kernel::poolLeakReport(), "");
    wsk_.reset();
    gBrandProfile = BrandProfile{};
    kernel::poolClearFailures();
    kernel::setDebugPrintToStderr(true);
  }

  kernel::ManualClock& clock() { return **clock_; }

  // A box on loopback that buses for serverIp reach on port 20005.
  ServerBox& startBox(ULONG serverIp) {
    ServerBoxConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    auto box = std::make_unique<ServerBox>(std::move(config));
    box->start();
    kernel::wskRemap(socketAddress(serverIp, 20005), kernel::ipv4SocketAddress(127, 0, 0, 1, box->port()));
    boxes_.push_back(std::move(box));
    return *boxes_.back();
  }

  // Hands a datagram from serverIp to the driver as the control interface does; the input exactly as
  // long as the record, so that a read beyond it is caught.
  NTSTATUS deliver(ULONG serverIp, const std::vector<uint8_t>& datagram) {
    return deliverRaw(tethra::announce::frameForDriver(serverIp, datagram));
  }
  NTSTATUS deliverRaw(const std::vector<uint8_t>& input) {
    auto buffer = std::make_unique<UCHAR[]>(input.size());
    std::memcpy(buffer.get(), input.data(), input.size());
    const NTSTATUS status = handleUdpPacket(buffer.get(), input.size());
    lastInput_.assign(buffer.get(), buffer.get() + input.size());
    return status;
  }
  NTSTATUS announce(ULONG serverIp, Announcement announcement = {}) {
    return deliver(serverIp, tethra::announce::encodeAnnouncement(announcement));
  }
  NTSTATUS bootup(ULONG serverIp) { return deliver(serverIp, tethra::announce::encodeBootup()); }

  std::vector<uint8_t> lastInput_;
  kernel::DebugPrintCapture log;

 private:
  std::optional<kernel::ScopedWskTestState> wsk_;
  std::optional<kernel::ScopedManualClock> clock_;
  std::vector<std::unique_ptr<ServerBox>> boxes_;
};

// ---------------------------------------------------------------------------------------------------
// Announcements

TEST_F(ServerRecordsTest, ALocalServerGetsOneRecordAndOneBusAtOnce) {
  const ULONG server = ipv4(10, 20, 0, 7);
  addLocalAddress(ipv4(10, 20, 0, 1), kMask24);
  ServerBox& box = startBox(server);
  Announcement announcement;
  announcement.serverName = "Desk";
  announcement.mac = {1, 2, 3, 4, 5, 6};
  announcement.announceValue = 0x77;
  announcement.tcpPort = 5000;  // the driver connects to 20005 whatever the box announces

  EXPECT_EQ(announce(server, announcement), STATUS_SUCCESS);
  EXPECT_EQ(lastInput_, std::vector<uint8_t>(lastInput_.size(), 0)) << "the input is zeroed once handled";
  const auto record = recordOf(server);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->location, kLocationLocal);
  EXPECT_EQ(record->name, "Desk");
  EXPECT_EQ(record->nameLen, 5u);
  EXPECT_EQ(record->mac, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(record->announceValue, 0x77u);
  ASSERT_TRUE(pollFor(60s, [&] { return tunnelUp(server); }));
  EXPECT_TRUE(log.contains("Status changes(Here comes 10.20.0.7:20005(Desk(5)))!"));
  EXPECT_TRUE(pollFor(60s, [] {
    const auto events = takeObserverEvents();
    return std::find(events.begin(), events.end(), OP_MBUS_UPDATE_BUS_LIST) != events.end();
  })) << "the bus posts the bus list once its tunnel is up";

  EXPECT_EQ(announce(server, announcement), STATUS_SUCCESS);
  EXPECT_EQ(box.record().connections().size(), 1u) << "a known server gets nothing new";

  UCHAR reply[256] = {};
  const ULONG bytes = _handleGetBusListRequest(reply, sizeof reply);
  ASSERT_EQ(bytes, 8u + 22 + 5);
  EXPECT_EQ(reply[0], 8 + 22 + 5);
  EXPECT_EQ(reply[4], 1);
  ULONG ip;
  std::memcpy(&ip, reply + 8, 4);
  EXPECT_EQ(ip, server);
  EXPECT_EQ(reply[12], kLocationLocal);
  EXPECT_EQ(reply[26], 5);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply + 30), "Desk");

  // The end of the bus takes the record with it, although the box announced another port.
  disconnectAllTcpBus();
  EXPECT_FALSE(recordOf(server));
}

TEST_F(ServerRecordsTest, ARemoteServerIsListedWithoutProbeWhenSmartDetectionIsOff) {
  const ULONG server = ipv4(172, 16, 5, 5);
  addLocalAddress(ipv4(10, 20, 0, 1), kMask24);
  Announcement announcement;
  announcement.serverName = "Far";
  announcement.mac = {9, 8, 7, 6, 5, 4};
  announcement.announceValue = 0x01020304;
  ASSERT_EQ(announce(server, announcement), STATUS_SUCCESS);

  const auto record = recordOf(server);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->location, kLocationRemote);
  EXPECT_EQ(takeObserverEvents(), std::vector<UCHAR>{OP_MBUS_UPDATE_BUS_LIST});
  const size_t connects = kernel::wskCompletedCalls(kernel::WskCall::kSocketConnect);
  stationStatusPass();
  EXPECT_EQ(kernel::wskCompletedCalls(kernel::WskCall::kSocketConnect), connects) << "no probe, no bus";
  EXPECT_FALSE(busExists(server));

  const std::vector<uint8_t> entry = {172, 16, 5, 5, 2, 0, 0, 0, 9, 8,   7,   6,   5,
                                      4,   4,  3, 2, 1, 4, 0, 0, 0, 'F', 'a', 'r', 0};
  struct Case {
    size_t outLength;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {4, {34, 0, 0, 0}},
      {8, {34, 0, 0, 0, 1, 0, 0, 0}},
      {20, {34, 0, 0, 0, 1, 0, 0, 0, 172, 16, 5, 5, 2, 0, 0, 0, 9, 8, 7, 6}},
      {200, {}},
  };
  for (const Case& c : cases) {
    std::vector<UCHAR> out(c.outLength, 0xEE);
    const ULONG bytes = _handleGetBusListRequest(out.data(), out.size());
    std::vector<uint8_t> expected = c.expected;
    if (expected.empty()) {
      expected = {34, 0, 0, 0, 1, 0, 0, 0};
      expected.insert(expected.end(), entry.begin(), entry.end());
    }
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + bytes), expected) << "out " << c.outLength;
  }
}

// More servers than the list takes: the entries stop at the cap, but totalLength still counts every
// server, so a caller is not told the list is complete when it is not.
TEST_F(ServerRecordsTest, TheBusListIsCappedButReportsTheTrueTotal) {
  const ULONG servers = kBusListMaxEntries + 100;
  KIRQL irql;
  KeAcquireSpinLock(&gServerRecordLock, &irql);
  for (ULONG i = 0; i < servers; ++i) {
    ipRecord* record =
        insertIP2Table(serverRecordKey(ipv4(172, 17, static_cast<UCHAR>(i >> 8), static_cast<UCHAR>(i))));
    ASSERT_NE(record, nullptr);
    record->location = kLocationRemote;
    record->name[0] = 'S';
    record->nameLen = 2;
  }
  KeReleaseSpinLock(&gServerRecordLock, irql);

  constexpr size_t kEntry = kBusListEntryFixedSize + 2;
  std::vector<UCHAR> out(kBusListHeaderSize + kBusListWorkingBlock);
  const ULONG bytes = _handleGetBusListRequest(out.data(), out.size());
  EXPECT_EQ(bytes, kBusListHeaderSize + kBusListMaxEntries * kEntry);
  auto le32 = [&](size_t at) {
    return ULONG(out[at]) | ULONG(out[at + 1]) << 8 | ULONG(out[at + 2]) << 16 | ULONG(out[at + 3]) << 24;
  };
  EXPECT_EQ(le32(0), kBusListHeaderSize + servers * kEntry);
  EXPECT_EQ(le32(4), kBusListMaxEntries);
}

TEST_F(ServerRecordsTest, TheNameComesFromItsFieldOnlyOrFromTheDescriptionWhenTheProfileSaysSo) {
  struct Case {
    ULONG nameOffset;
    std::string serverName;
    std::string description;
    std::string expected;
  };
  const Case cases[] = {
      {0, "Box", "A long description", "Box"},
      {0, "SixteenCharsName", "", "SixteenCharsName"},  // fills its field: no zero, not run on into the model
      {1, "Box", "Description of the box", "Description of the box"},
      {1, "Box", std::string(40, 'd'), std::string(32, 'd')},
  };
  ULONG last = 1;
  for (const Case& c : cases) {
    gBrandProfile.nameOffset = c.nameOffset;
    Announcement announcement;
    announcement.serverName = c.serverName;
    announcement.description = c.description;
    announcement.modelName = "MODEL";
    const ULONG server = ipv4(192, 0, 2, static_cast<UCHAR>(last++));
    ASSERT_EQ(announce(server, announcement), STATUS_SUCCESS);
    const auto record = recordOf(server);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, c.expected);
    EXPECT_EQ(record->nameLen, c.expected.size() + 1);
  }
}

TEST_F(ServerRecordsTest, ShortAndMalformedDatagramsAreRefusedBeforeAnyFieldIsRead) {
  const std::vector<uint8_t> full = tethra::announce::encodeAnnouncement({});
  const ULONG server = ipv4(192, 0, 2, 1);
  auto framed = [&](std::vector<uint8_t> datagram) {
    return tethra::announce::frameForDriver(server, datagram);
  };
  auto withLength = [&](ULONG length, size_t payloadBytes) {
    std::vector<uint8_t> input = framed(std::vector<uint8_t>(full.begin(), full.begin() + payloadBytes));
    std::memcpy(input.data() + 4, &length, 4);
    return input;
  };
  std::vector<uint8_t> wrongMagic = full;
  wrongMagic[5] = 'X';
  struct Case {
    const char* what;
    std::vector<uint8_t> input;
    NTSTATUS status;
    const char* logged;
  };
  const Case cases[] = {
      {"no header", {1, 2, 3, 4, 5, 6, 7}, STATUS_INVALID_BUFFER_SIZE, "does not hold"},
      {"length beyond the input", withLength(173, 100), STATUS_INVALID_BUFFER_SIZE, "does not hold"},
      {"length near 4 GB", withLength(0xFFFFFFFF, 173), STATUS_INVALID_BUFFER_SIZE, "does not hold"},
      {"empty datagram", framed({}), STATUS_SUCCESS, "invalid announcement!"},
      {"wrong magic", framed(wrongMagic), STATUS_SUCCESS, "invalid announcement!"},
      {"announcement cut before its value", framed({full.begin(), full.begin() + 124}), STATUS_SUCCESS,
       "invalid announcement!"},
      {"boot-up cut short", framed({'Q', 'B', 'O', 'O', 'T'}), STATUS_SUCCESS, "invalid announcement!"},
      {"boot-up with another byte after it", framed({'Q', 'B', 'O', 'O', 'T', 'U', 'P', 'X'}), STATUS_SUCCESS,
       "invalid announcement!"},
  };
  for (const Case& c : cases) {
    const size_t before = log.count(c.logged);
    EXPECT_EQ(deliverRaw(c.input), c.status) << c.what;
    EXPECT_GT(log.count(c.logged), before) << c.what;
    if (c.status != STATUS_SUCCESS) {
      EXPECT_EQ(lastInput_, c.input) << c.what << ": nothing zeroed";
    }
  }
  EXPECT_FALSE(recordOf(server));
  EXPECT_TRUE(takeObserverEvents().empty());

  // The shortest announcement taken: up to and including announceValue.
  EXPECT_EQ(deliverRaw(framed({full.begin(), full.begin() + 125})), STATUS_SUCCESS);
  EXPECT_TRUE(recordOf(server));
}

TEST_F(ServerRecordsTest, AnnouncementsAreIgnoredFromAnAbortUntilAClientReadsAgain) {
  const ULONG server = ipv4(192, 0, 2, 9);
  const ULONG local = ipv4(10, 20, 0, 9);
  addLocalAddress(ipv4(10, 20, 0, 1), kMask24);
  startBox(local);
  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  ASSERT_EQ(announce(local), STATUS_SUCCESS);
  ASSERT_TRUE(pollFor(60s, [&] { return tunnelUp(local); }));

  MasterBus::_handleAbort(0);
  EXPECT_EQ(uiActive, 0);
  EXPECT_FALSE(recordOf(server));
  EXPECT_FALSE(recordOf(local));
  EXPECT_EQ(gBusList, nullptr);
  EXPECT_EQ(BusReaper::liveBuses(), 0);

  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  EXPECT_TRUE(log.contains("ignore new packet when ui doing down"));
  EXPECT_FALSE(recordOf(server));

  // A read (here one that fails for its short buffer) marks the user interface active again.
  auto read = kernel::wdf::TestRequest::read(16);
  handleReadRequest(nullptr, read.handle(), 16);
  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  EXPECT_TRUE(recordOf(server));
}

TEST_F(ServerRecordsTest, ABusThatCannotBeCreatedLeavesNoRecord) {
  const ULONG server = ipv4(10, 20, 0, 8);
  addLocalAddress(ipv4(10, 20, 0, 1), kMask24);
  kernel::poolFailTag(kernel::poolTag("TBus"));
  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  kernel::poolClearFailures();
  EXPECT_TRUE(log.contains("Malloc new tcpbus error"));
  EXPECT_FALSE(recordOf(server)) << "the next announcement must start afresh";

  startBox(server);
  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  EXPECT_TRUE(pollFor(60s, [&] { return tunnelUp(server); }));
}

// ---------------------------------------------------------------------------------------------------
// Boot-ups

TEST_F(ServerRecordsTest, ABootUpDropsOnlyARecordOlderThanFiveSeconds) {
  struct Case {
    std::chrono::nanoseconds age;
    bool kept;
  };
  const Case cases[] = {{3s, true}, {5s, true}, {5s + 100ns, false}, {6s, false}};
  UCHAR last = 1;
  for (const Case& c : cases) {
    const ULONG server = ipv4(192, 0, 2, last++);
    ASSERT_EQ(announce(server), STATUS_SUCCESS);
    takeObserverEvents();
    clock().advance(c.age);
    ASSERT_EQ(bootup(server), STATUS_SUCCESS);
    EXPECT_EQ(recordOf(server).has_value(), c.kept) << c.age.count();
    if (c.kept) {
      EXPECT_TRUE(log.contains("bootup receive in 5sec"));
      EXPECT_TRUE(takeObserverEvents().empty());
    } else {
      EXPECT_EQ(takeObserverEvents(), std::vector<UCHAR>{OP_MBUS_UPDATE_BUS_LIST});
    }
    deleteAllServerRecords();
  }
  ASSERT_EQ(bootup(ipv4(192, 0, 2, 99)), STATUS_SUCCESS);
  EXPECT_TRUE(takeObserverEvents().empty()) << "a boot-up of an unknown server changes nothing";
}

TEST_F(ServerRecordsTest, ABootUpOfALocalServerEndsItsBusAndTheNextAnnouncementStartsAfresh) {
  const ULONG server = ipv4(10, 20, 0, 7);
  addLocalAddress(ipv4(10, 20, 0, 1), kMask24);
  ServerBox& box = startBox(server);
  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  ASSERT_TRUE(pollFor(60s, [&] { return tunnelUp(server); }));

  clock().advance(6s);
  ASSERT_EQ(bootup(server), STATUS_SUCCESS);
  EXPECT_FALSE(recordOf(server));
  ASSERT_TRUE(pollFor(60s, [] { return BusReaper::liveBuses() == 0; }));

  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  EXPECT_TRUE(pollFor(60s, [&] { return tunnelUp(server); }));
  EXPECT_EQ(box.record().connections().size(), 2u);
}

// ---------------------------------------------------------------------------------------------------
// Station status

TEST_F(ServerRecordsTest, ARemoteRecordGoesAfterSixPassesWithoutAnAnnouncement) {
  const ULONG server = ipv4(192, 0, 2, 50);
  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  for (int i = 0; i < 5; ++i) stationStatusPass();
  ASSERT_TRUE(recordOf(server));
  EXPECT_EQ(recordOf(server)->missedPasses, 5);
  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  EXPECT_EQ(recordOf(server)->missedPasses, 0) << "an announcement keeps a known server";
  takeObserverEvents();

  for (int i = 0; i < 5; ++i) stationStatusPass();
  EXPECT_TRUE(recordOf(server));
  EXPECT_TRUE(takeObserverEvents().empty());
  stationStatusPass();
  EXPECT_FALSE(recordOf(server));
  EXPECT_EQ(takeObserverEvents(), std::vector<UCHAR>{OP_MBUS_UPDATE_BUS_LIST});
}

TEST_F(ServerRecordsTest, AProbeThatIsAnsweredOrRefusedMakesTheServerLocalAndGivesItABus) {
  gBrandProfile.Smart_Detect_Location = 1;
  struct Case {
    const char* what;
    bool refuse;
  };
  const Case cases[] = {{"refused", true}, {"answered", false}};
  UCHAR last = 60;
  for (const Case& c : cases) {
    const ULONG server = ipv4(192, 0, 2, last++);
    ServerBox& box = startBox(server);
    const USHORT probePort = c.refuse ? closedLoopbackPort() : box.port();
    kernel::wskRemap(socketAddress(server, 80), kernel::ipv4SocketAddress(127, 0, 0, 1, probePort));
    ASSERT_EQ(announce(server), STATUS_SUCCESS);
    ASSERT_EQ(recordOf(server)->location, kLocationUnknown) << c.what;
    takeObserverEvents();

    stationStatusPass();
    EXPECT_TRUE(log.contains("Try to connect(192.0.2." + std::to_string(server >> 24) + ")port(20005)"))
        << c.what;
    EXPECT_EQ(recordOf(server)->location, kLocationLocal) << c.what;
    EXPECT_EQ(takeObserverEvents(), std::vector<UCHAR>{OP_MBUS_UPDATE_BUS_LIST}) << c.what;
    EXPECT_TRUE(pollFor(60s, [&] { return tunnelUp(server); })) << c.what;
    stationStatusPass();
    EXPECT_EQ(recordOf(server)->location, kLocationLocal) << "a local record is not probed again";
  }
}

TEST_F(ServerRecordsTest, AProbeThatTimesOutMakesTheServerRemote) {
  gBrandProfile.Smart_Detect_Location = 1;
  const ULONG server = ipv4(192, 0, 2, 70);
  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  kernel::wskStallNext(kernel::WskCall::kSocketConnect);
  std::thread pass(stationStatusPass);
  ASSERT_TRUE(clock().waitForTimedWaiters(1));
  clock().advance(2999ms);
  EXPECT_EQ(recordOf(server)->location, kLocationUnknown);
  clock().advance(1ms);
  pass.join();
  EXPECT_TRUE(log.contains("connect failed, location change to 2"));
  EXPECT_EQ(recordOf(server)->location, kLocationRemote);
  EXPECT_FALSE(busExists(server));
}

TEST_F(ServerRecordsTest, TheStationStatusThreadPassesAtOnceAndEveryFiveSecondsUntilStopped) {
  const ULONG server = ipv4(192, 0, 2, 80);
  ASSERT_EQ(announce(server), STATUS_SUCCESS);
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, &threadStationStatus,
                                 nullptr),
            STATUS_SUCCESS);
  PVOID thread = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  ASSERT_TRUE(clock().waitForTimedWaiters(1));
  EXPECT_EQ(recordOf(server)->missedPasses, 1);
  clock().advance(5s);
  ASSERT_TRUE(pollFor(60s, [&] { return recordOf(server)->missedPasses == 2; }));

  KeSetEvent(&gMasterBusStopEvent, 0, FALSE_B);
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE_B, nullptr);
  ObDereferenceObject(thread);
  EXPECT_TRUE(log.contains("threadStationStatus terminate!"));
}

// ---------------------------------------------------------------------------------------------------
// Address changes

TEST_F(ServerRecordsTest, AnAddressChangeDropsRecordsThatBecameLocalSoTheirNextAnnouncementMakesABus) {
  const ULONG nowLocal = ipv4(10, 30, 0, 5);
  const ULONG stillRemote = ipv4(10, 40, 0, 5);
  ASSERT_EQ(announce(nowLocal), STATUS_SUCCESS);
  ASSERT_EQ(announce(stillRemote), STATUS_SUCCESS);
  takeObserverEvents();

  addLocalAddress(ipv4(10, 30, 0, 1), kMask24);
  localAddressSeams().postIpUpdate();
  localAddressSeams().refreshServerLocation();
  EXPECT_TRUE(log.contains("refreshServerLocation delete ip:05001E0A 2->1"));
  EXPECT_FALSE(recordOf(nowLocal));
  EXPECT_EQ(recordOf(stillRemote)->location, kLocationRemote);
  EXPECT_EQ(takeObserverEvents(), std::vector<UCHAR>{OP_MBUS_UPDATE_IP});

  startBox(nowLocal);
  ASSERT_EQ(announce(nowLocal), STATUS_SUCCESS);
  EXPECT_EQ(recordOf(nowLocal)->location, kLocationLocal);
  EXPECT_TRUE(pollFor(60s, [&] { return tunnelUp(nowLocal); }));

  // A record whose server has a bus stays, whatever the table says now.
  clearLocalAddresses();
  localAddressSeams().refreshServerLocation();
  EXPECT_TRUE(recordOf(nowLocal));
}

}  // namespace
