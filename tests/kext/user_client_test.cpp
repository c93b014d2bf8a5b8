/*
 * Calls the extension's user client by selector number and checks the result codes, the output
 * bytes and the globals that the calls change. The management tests open a ManagementClient and
 * mostly go through call(), while the helper tests let a FakeHelper open the connection and take
 * the events. The UI event queue and the abort state are shared between connections, so a call
 * through one client shows in another's reads, and the order of opens and aborts decides what a
 * read returns.
 */
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kext/byte_order.h"
#include "kext/event_lists.h"
#include "kext/kext_globals.h"
#include "kext/socket_relay.h"
#include "kext/tcp_bus.h"
#include "kext/user_client.h"
#include "platform/iokit/io_user_client.h"
#include "tests/kext/kext_fixture.h"

namespace {

using UserClient = KextFixture;

IOReturn call(io_connect_t c, uint32_t selector, uint32_t scalars, size_t structIn, size_t structOut,
              std::vector<uint8_t>* out = nullptr, const std::vector<uint8_t>* in = nullptr) {
  uint64_t input[8] = {0x0100007F, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> inBytes = in != nullptr ? *in : std::vector<uint8_t>(structIn, 'a');
  // The default input ends in a zero because selector 9 refuses a host name without one.
  if (in == nullptr && structIn > 0) inBytes.back() = 0;
  std::vector<uint8_t> outBytes(structOut);
  size_t outSize = structOut;
  const IOReturn result = IOConnectCallMethod(c, selector, input, scalars, inBytes.data(), inBytes.size(),
                                              nullptr, nullptr, outBytes.data(), &outSize);
  outBytes.resize(outSize);
  if (out != nullptr) *out = outBytes;
  return result;
}

// Each selector once as the table declares it and once with a wrong scalar count or structure size. Calls
// that would block (events, audio data, socket events) are made after an abort or from a non-helper.
TEST_F(UserClient, EverySelectorChecksItsScalarCountAndStructureSizes) {
  ManagementClient management;
  ASSERT_EQ(management.open, kIOReturnSuccess);
  ASSERT_EQ(call(management.connect, 11, 0, 0, 0), kIOReturnSuccess);  // abort: event reads return at once
  const std::vector<uint8_t> ipTable(240, 0);
  // A row gives the declared sizes with their result, then a second set with something off. For
  // selector 7 the second call keeps the four scalars but offers 8 output bytes where none are
  // declared.
  struct Case {
    uint32_t selector, scalars;
    size_t structIn, structOut;
    IOReturn right;
    uint32_t wrongScalars;
    size_t wrongIn, wrongOut;
  } cases[] = {
      {0, 0, 0, 2048, kIOReturnSuccess, 1, 0, 2049},
      {1, 0, 0, 2048, kIOReturnSuccess, 0, 4, 2048},
      {2, 1, 0, 0, kBusNotFound, 0, 0, 0},
      {3, 1, 0, 2048, kBusNotFound, 2, 0, 2048},
      {4, 2, 0, 0, kBusNotFound, 1, 0, 0},
      {5, 2, 0, 0, kBusNotFound, 3, 0, 0},
      {6, 4, 0, 0, kBusNotFound, 3, 0, 0},
      {7, 4, 0, 0, kBusNotFound, 4, 0, 8},
      {8, 4, 0, 0, kBusNotFound, 4, 1, 0},
      {9, 0, 16, 0, kIOReturnSuccess, 0, 2049, 0},
      {10, 0, 0, 2048, -1, 1, 0, 2048},
      {11, 0, 0, 0, kIOReturnSuccess, 1, 0, 0},
      {12, 0, 0, 2048, -1, 0, 0, 4096},
      {13, 3, 0, 0, kBusNotFound, 2, 0, 0},
      {14, 1, 0, 0, -10, 0, 0, 0},  // with a bus of that address made first (no connect is tried)
      {15, 1, 0, 0, kIOReturnSuccess, 2, 0, 0},
      {16, 0, 80, 0, kBusNotFound, 0, 79, 0},
      {17, 1, 0, 0, kIOReturnNotPrivileged, 0, 0, 0},
      {18, 2, 0, 0, kIOReturnNotPrivileged, 1, 0, 0},
      {19, 4, 0, 0, kIOReturnNotPrivileged, 2, 0, 0},
      {20, 0, 40, 0, kIOReturnNotPrivileged, 0, 4097, 0},
      {21, 0, 0, 4096, kIOReturnNotPrivileged, 0, 0, 4097},
      {22, 0, 240, 0, kIOReturnSuccess, 0, 239, 0},
  };
  for (const Case& c : cases) {
    // The default 'a' bytes would be reported as addresses of this host, so selector 22 gets a
    // table without entries.
    const std::vector<uint8_t>* in = c.selector == 22 ? &ipTable : nullptr;
    TcpBus* existing = nullptr;
    if (c.selector == 14) {
      const uint8_t id[kBusIdSize] = {};
      existing = TcpBus::newBus(0x0100007F, 0x254E, "box", id, 0, 0);
      ASSERT_NE(existing, nullptr);
    }
    EXPECT_EQ(call(management.connect, c.selector, c.scalars, c.structIn, c.structOut, nullptr, in), c.right)
        << "selector " << c.selector;
    // Removed before the next row, so that the later selectors run without this bus again.
    if (existing != nullptr) TcpBus::deleteBus(existing);
    // kIOReturnBadArgument also comes back for selectors whose first call gave kBusNotFound or
    // kIOReturnNotPrivileged, so the sizes are checked before the bus is looked up and before the
    // caller's role.
    EXPECT_EQ(call(management.connect, c.selector, c.wrongScalars, c.wrongIn, c.wrongOut),
              kIOReturnBadArgument)
        << "selector " << c.selector << " with the wrong sizes";
  }
  // The table ends at selector 22, so this is the first number past it.
  EXPECT_EQ(call(management.connect, 23, 0, 0, 0), kIOReturnBadArgument);
}

TEST_F(UserClient, VersionAndAnEmptyBusList) {
  ManagementClient management;
  std::vector<uint8_t> out;
  ASSERT_EQ(call(management.connect, 0, 0, 0, 2048, &out), kIOReturnSuccess);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(getLE32(&out[0]), 2u);
  EXPECT_EQ(getLE32(&out[4]), 51u);
  // An empty list is still four bytes long: a count of zero with no entries behind it.
  ASSERT_EQ(call(management.connect, 1, 0, 0, 2048, &out), kIOReturnSuccess);
  EXPECT_EQ(out, std::vector<uint8_t>(4, 0));
}

TEST_F(UserClient, HostNameIsCutAtTheFirstDotAndAnUnterminatedOneChangesNothing) {
  ManagementClient management;
  const std::string name = "myhost.example.com";
  // The extra byte stays zero and is the terminator that pop_back removes further down.
  std::vector<uint8_t> text(name.size() + 1, 0);
  std::copy(name.begin(), name.end(), text.begin());
  ASSERT_EQ(call(management.connect, 9, 0, text.size(), 0, nullptr, &text), kIOReturnSuccess);
  EXPECT_STREQ(gHostname, "myhost");
  // The length counts the terminator: six letters and the zero.
  EXPECT_EQ(gHostnameLen, 7u);
  text.pop_back();
  EXPECT_EQ(call(management.connect, 9, 0, text.size(), 0, nullptr, &text), kIOReturnBadArgument);
  EXPECT_STREQ(gHostname, "myhost");
  // 100 letters without a dot: 63 are kept, and with the zero the length becomes 64.
  std::vector<uint8_t> longName(101, 'x');
  longName.back() = 0;
  ASSERT_EQ(call(management.connect, 9, 0, longName.size(), 0, nullptr, &longName), kIOReturnSuccess);
  EXPECT_EQ(std::strlen(gHostname), 63u);
  EXPECT_EQ(gHostnameLen, 64u);
}

TEST_F(UserClient, UiEventsAreCoalescedBoundedAndEndedByAnAbortUntilTheNextClient) {
  ManagementClient management;
  addEventToUiEventList(OP_MBUS_UPDATE_BUS_LIST, nullptr, 0);
  addEventToUiEventList(OP_MBUS_UPDATE_BUS_LIST, nullptr, 0);
  const uint8_t address[4] = {192, 168, 1, 9};
  // Device events are not merged even when their payloads are equal: with the one bus-list event
  // 102 are offered, 100 fit and two are lost.
  for (int i = 0; i < 101; ++i) addEventToUiEventList(OP_UBUS_UPDATE_DEVICE_LIST, address, 4);
  std::vector<uint8_t> out;
  ASSERT_EQ(call(management.connect, 10, 0, 0, 2048, &out), kIOReturnSuccess);
  EXPECT_EQ(getLE32(&out[0]), OP_MBUS_UPDATE_BUS_LIST);
  EXPECT_EQ(out.size(), 4u);
  int deviceEvents = 0;
  // The count is looked at first because a read on an empty queue would block.
  while (gUiEventQueueCnt > 0) {
    ASSERT_EQ(call(management.connect, 10, 0, 0, 2048, &out), kIOReturnSuccess);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[4], 192);
    ++deviceEvents;
  }
  EXPECT_EQ(deviceEvents, 99);  // the queue holds 100 with the bus-list event

  // A reader blocked on an empty queue ends with the abort; later reads end at once.
  std::atomic<IOReturn> blocked{0};
  std::thread reader([&] { blocked = call(management.connect, 10, 0, 0, 2048); });
  // Opened before the abort, since opening a management client re-arms the reads and would undo
  // it. The reader gets -1 whether it is already waiting or only starts after the abort, so the
  // two threads need no further synchronisation.
  ManagementClient other;
  ASSERT_EQ(call(other.connect, 11, 0, 0, 0), kIOReturnSuccess);
  reader.join();
  EXPECT_EQ(blocked.load(), -1);
  // Queued while the reads are aborted: the old client still gets -1, but the event is kept and is
  // the first one that the next client reads.
  addEventToUiEventList(OP_MBUS_UPDATE_IP, nullptr, 0);
  EXPECT_EQ(call(management.connect, 10, 0, 0, 2048), -1);
  ManagementClient next;  // a new management client re-arms the reads
  ASSERT_EQ(call(next.connect, 10, 0, 0, 2048, &out), kIOReturnSuccess);
  EXPECT_EQ(getLE32(&out[0]), OP_MBUS_UPDATE_IP);
}

TEST_F(UserClient, ReportingTheSameIpTableTwiceRaisesOneEvent) {
  ManagementClient management;
  std::vector<uint8_t> table(240, 0);
  const uint8_t entry[8] = {192, 168, 1, 20, 255, 255, 255, 0};
  std::memcpy(table.data(), entry, 8);
  ASSERT_EQ(call(management.connect, 22, 0, 240, 0, nullptr, &table), kIOReturnSuccess);
  ASSERT_EQ(call(management.connect, 22, 0, 240, 0, nullptr, &table), kIOReturnSuccess);
  // Each report re-evaluates the buses (one bus-list event, coalesced); the table changed once.
  std::vector<uint32_t> ops;
  std::vector<uint8_t> out;
  while (gUiEventQueueCnt > 0 && call(management.connect, 10, 0, 0, 2048, &out) == kIOReturnSuccess) {
    ops.push_back(getLE32(out.data()));
  }
  EXPECT_EQ(ops, (std::vector<uint32_t>{OP_MBUS_UPDATE_BUS_LIST, OP_MBUS_UPDATE_IP}));
  std::vector<uint8_t> shortTable(239, 0);
  EXPECT_EQ(call(management.connect, 22, 0, 239, 0, nullptr, &shortTable), kIOReturnBadArgument);
  EXPECT_EQ(gUiEventQueueCnt, 0u);
}

TEST_F(UserClient, OnlyRootOpensItAndOnlyOneHelperAtATime) {
  // With another uid as the only administrator this process is refused for both connection types,
  // 0 and 1.
  iokit::setAdministratorUids({::getuid() + 1});
  io_connect_t refused = nullptr;
  EXPECT_EQ(IOServiceOpen("ov_uds_tethra_controller", 0, &refused), kIOReturnNotPrivileged);
  EXPECT_EQ(IOServiceOpen("ov_uds_tethra_controller", 1, &refused), kIOReturnNotPrivileged);
  iokit::setAdministratorUids({::getuid()});
  FakeHelper first(nullptr, 1);
  ASSERT_EQ(first.openResult(), kIOReturnSuccess);
  // A refused open must leave the first helper's place alone: the counter stays at 1, and only
  // first.close() makes room for the third.
  FakeHelper second(nullptr, 1);
  EXPECT_EQ(second.openResult(), kIOReturnExclusiveAccess);
  EXPECT_EQ(socket_helper_up.load(), 1u);
  first.close();
  FakeHelper third(nullptr, 1);
  EXPECT_EQ(third.openResult(), kIOReturnSuccess);
}

// The helper waits in selector 21 on two threads while it answers a creation and a connect through
// 17 and 18 on the same connection.
TEST_F(UserClient, AHelperAnswersThroughOneConnectionWhileItWaitsForEvents) {
  FakeHelper helper(standardAnswers(), 2);  // two reading while one answers
  ASSERT_EQ(helper.openResult(), kIOReturnSuccess);
  _qv_socket* so = nullptr;
  // The descriptor 10 checked below comes from the helper's answer, so this call cannot finish
  // until one helper thread has taken the event and replied.
  ASSERT_EQ(qv_sock_socket(2, 1, 0, &so), 0);
  EXPECT_EQ(qv_sock_descriptor(so), 10);
  // 20005 is 0x4E25, and swapped to network byte order it is 0x254E, the value the connect event
  // has to carry.
  EXPECT_EQ(qv_sock_connect(so, 0x0100007F, __builtin_bswap16(20005), 10), 0);
  qv_sock_close(so);
  // This 17 is the op of the close event, not selector 17. Once it has arrived, the creation, the
  // connect and the close are all recorded and the list can be copied.
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return !events.empty() && events.back().op == 17; }));
  const auto events = helper.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].fields, (std::vector<uint32_t>{2, 1, 0}));
  EXPECT_EQ(events[1].op, 23u);
  // address 127.0.0.1 and port 20005 as their bytes: 7F 00 00 01, 4E 25 00 00
  EXPECT_EQ(events[1].fields, (std::vector<uint32_t>{10, 0x0100007F, 0x0000254E, 10}));
}

}  // namespace
