// DriverAPI and the driver listener against a scripted control device: the answers a real driver does not
// give on demand (interfaces whose detail cannot be read, refused opens, failed reads, odd replies).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "hubdesk/core/command_queue.h"
#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_api.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/local_interfaces.h"
#include "hubdesk/core/program_state.h"
#include "platform/win32/clock.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/event.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/guid.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/ip_helper.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "platform/win32/win32_error.h"
#include "platform/win32/window.h"
#include "platform/win32/winsock.h"
#include "testbed/controlpeer/control_peer.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

using tethra::controlpeer::ControlPeer;
using tethra::controlpeer::ControlReply;
using tethra::controlpeer::ControlRequest;
using tethra::controlpeer::PeerState;
using Bytes = std::vector<uint8_t>;

// The peers and MasterBusGUID must share this value, since it is how DriverAPI finds their
// interfaces.
constexpr char kGuid[] = "{5A1E0000-0000-4000-8000-0000000000A1}";
// Statuses with which a peer completes a request. The code under test sees the system ones as
// Win32 errors: kUnsuccessful arrives as ERROR_GEN_FAILURE, 31, and kTooManyOpenedFiles as 4.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kUnsuccessful = 0xC0000001;
constexpr uint32_t kInsufficientResources = 0xC000009A;
constexpr uint32_t kProcessIsTerminating = 0xC000010A;
constexpr uint32_t kTooManyOpenedFiles = 0xC000011F;
constexpr uint32_t kCancelled = 0xC0000120;
constexpr uint32_t kInvalidBufferSize = 0xC0000206;
// The driver's answer to releasing a device that is not claimed, which ReleaseDevice counts as
// success.
constexpr uint32_t kNotClaimed = 0xFFFFFFE0;

// The first four bytes are the length of the whole record, low byte first: 4 for the length itself
// and 3 for the version.
Bytes versionReply(uint8_t major, uint8_t minor, uint8_t build) {
  return {7, 0, 0, 0, major, minor, build};
}

// A list reply of `total` bytes that names no entries; only its total when `total` does not fit `outLen`,
// as the driver answers a list that does not fit.
Bytes emptyList(uint32_t total, uint32_t outLen) {
  // `total` must be at least 4, the room its own bytes take. 1500 is 0x05DC and becomes DC 05 00
  // 00; with an `outLen` of 1024 the reply shrinks to just these four bytes.
  Bytes reply(total, 0);
  for (int i = 0; i < 4; ++i) reply[static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
  if (outLen < total) reply.resize(4);
  return reply;
}

// Runs DriverAPI and the listener against peers that answer as scripted. The GUID, the device
// handle and the main window are process-wide, so each test sets them up and has to leave them as
// it found them.
class ScriptedDriverTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    MasterBusGUID = *win32::guidFromString(kGuid);
    masterBusHandle = INVALID_HANDLE_VALUE;
    // The code under test posts its notices to this window, where messages() picks them up.
    g_hMainWnd = win32::createWindow();
  }

  void TearDown() override {
    // Closed before the peers are destroyed, so no open handle outlives the peer it leads to.
    closeControlDevice();
    for (MSG m; PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE);) {
      // A command result left in the queue owns its CCmdResult through lParam, and no one else
      // would delete it.
      if (m.message == WM_USER_CMD_RESULT) delete reinterpret_cast<CCmdResult*>(m.lParam);
    }
    DestroyWindow(g_hMainWnd);
    g_hMainWnd = nullptr;
    // An injected failure that was not used up would otherwise hit the next test.
    win32::clearFailures();
    peers_.clear();
    HubDeskTest::TearDown();
  }

  // The reference stays valid when further peers are added, because the vector holds pointers and
  // not the peers themselves.
  ControlPeer& addPeer(unsigned instance) {
    peers_.push_back(std::make_unique<ControlPeer>(kGuid, instance));
    peers_.back()->start();
    return *peers_.back();
  }

  // The first peer, opened; its version answers 2.0.16.
  ControlPeer& openPeer() {
    ControlPeer& peer = addPeer(0);
    peer.onControl(USBUS_GET_VERSION_CODE, [](const ControlRequest&) {
      return ControlReply{kSuccess, versionReply(2, 0, 16)};
    });
    // EXPECT and not ASSERT, since an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(DriverAPI::GetMasterBus());
    return peer;
  }

  static void closeControlDevice() {
    if (masterBusHandle != INVALID_HANDLE_VALUE) CloseHandle(masterBusHandle);
    // The reset makes a second call harmless: tests close the device themselves and TearDown
    // closes it again.
    masterBusHandle = INVALID_HANDLE_VALUE;
  }

  // Takes the messages off the queue, so a second call gives only those posted since the first.
  static std::vector<UINT> messages() {
    std::vector<UINT> all;
    for (MSG m; PeekMessageW(&m, g_hMainWnd, 0, 0, PM_REMOVE);) all.push_back(m.message);
    return all;
  }

  std::vector<std::unique_ptr<ControlPeer>> peers_;
};

TEST_F(ScriptedDriverTest, OpensTheFirstInterfaceWhoseDetailCanBeRead) {
  struct Case {
    const char* what;
    // With two interfaces, 1 fails the first and lets the second through, and 2 fails both, so the
    // search runs to its end.
    unsigned detailFailures;  // each interface's size query takes one
    uint32_t firstOpenStatus;
    bool opened;
    std::optional<size_t> openedPeer;
    const char* logged;
  };
  const Case cases[] = {
      {"two interfaces: the first", 0, kSuccess, true, 0, "DevicePath"},
      {"the first's detail fails: the second", 1, kSuccess, true, 1,
       "SetupDiGetDeviceInterfaceDetail failed err = 00000008"},
      {"no detail can be read", 2, kSuccess, false, std::nullopt, "No More Items"},
      {"the first refuses the open: no other is tried", 0, kTooManyOpenedFiles, false, std::nullopt,
       "Fail to CreateFile : 4"},
  };
  ControlPeer& first = addPeer(0);
  ControlPeer& second = addPeer(1);
  for (ControlPeer* peer : {&first, &second}) {
    // The build number tells the peers apart: reading back 1.0.40 means the first was opened,
    // 1.0.41 the second.
    const uint8_t build = peer == &first ? 40 : 41;
    peer->onControl(USBUS_GET_VERSION_CODE, [build](const ControlRequest&) {
      return ControlReply{kSuccess, versionReply(1, 0, build)};
    });
  }
  size_t seen[] = {0, 0};  // connections each peer accepted so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so a line logged by an earlier one cannot satisfy the check.
    win32::DebugOutputCapture log;
    win32::failNext(win32::FailurePoint::SetupDiGetDeviceInterfaceDetail, c.detailFailures);
    // The second peer keeps accepting opens. If the search went on after a refusal it would
    // connect there, and the unchanged count below shows that it does not.
    first.setOpenStatus(c.firstOpenStatus);
    EXPECT_EQ(DriverAPI::GetMasterBus(), c.opened);
    EXPECT_TRUE(log.contains(c.logged));
    const size_t now[] = {first.state().connections, second.state().connections};
    if (c.opened) {
      std::string bus, driver;
      ASSERT_TRUE(DriverAPI::GetMasterBusVersion(bus, driver));
      EXPECT_EQ(bus, *c.openedPeer == 0 ? "1.0.40" : "1.0.41");
      // One new connection at the expected peer and none at the other; with two peers, 1 minus the
      // index is the other one.
      EXPECT_EQ(now[*c.openedPeer], seen[*c.openedPeer] + 1);
      EXPECT_EQ(now[1 - *c.openedPeer], seen[1 - *c.openedPeer]);
    } else {
      EXPECT_EQ(masterBusHandle, INVALID_HANDLE_VALUE);
      EXPECT_EQ(now[1], seen[1]);
    }
    seen[0] = now[0];
    seen[1] = now[1];
    // The next case has to open a device anew and must not inherit failures that were left over.
    closeControlDevice();
    win32::clearFailures();
  }
}

TEST_F(ScriptedDriverTest, ControlRequestsSendTheirRecordsAndReportTheDriversAnswer) {
  struct Case {
    const char* what;
    DWORD code;
    // The calls hold `ip` by reference, so it is declared before the table and outlives it.
    std::function<bool()> call;
    Bytes input;
    uint32_t status;
    bool result;
    DWORD error;  // when it fails
  };
  const std::string ip = "10.1.2.3";
  // Each record begins with the server's four address bytes and the device number as one byte; 130
  // shows that it is unsigned. A lock adds the time, where 3600 is 0x0E10 and becomes 10 0E 00 00
  // at offsets 5 to 8, and then the type at 9. A request puts its type at 5, before the four bytes
  // of the asking host, which are zero when no host is named.
  const Case cases[] = {
      {"claim",
       USBUS_CLAIM_DEVICE_CODE,
       [&] { return DriverAPI::ClaimDevice(ip, "7"); },
       {10, 1, 2, 3, 7},
       kSuccess,
       true,
       0},
      {"claim of a server without a bus",
       USBUS_CLAIM_DEVICE_CODE,
       [&] { return DriverAPI::ClaimDevice(ip, "7"); },
       {10, 1, 2, 3, 7},
       kInvalidBufferSize,
       false,
       ERROR_INVALID_USER_BUFFER},
      {"release",
       USBUS_RELEASE_DEVICE_CODE,
       [&] { return DriverAPI::ReleaseDevice(ip, "130"); },
       {10, 1, 2, 3, 130},
       kSuccess,
       true,
       0},
      {"release of a device not claimed",
       USBUS_RELEASE_DEVICE_CODE,
       [&] { return DriverAPI::ReleaseDevice(ip, "7"); },
       {10, 1, 2, 3, 7},
       kNotClaimed,
       true,
       0},
      {"release refused",
       USBUS_RELEASE_DEVICE_CODE,
       [&] { return DriverAPI::ReleaseDevice(ip, "7"); },
       {10, 1, 2, 3, 7},
       kUnsuccessful,
       false,
       ERROR_GEN_FAILURE},
      {"lock: time unaligned at 5, type at 9",
       USBUS_IOCTL_LOCK_DEVICE,
       [&] { return DriverAPI::LockDevice(ip, "7", 3600, 2); },
       {10, 1, 2, 3, 7, 0x10, 0x0E, 0, 0, 2},
       kSuccess,
       true,
       0},
      {"lock refused",
       USBUS_IOCTL_LOCK_DEVICE,
       [&] { return DriverAPI::LockDevice(ip, "7", 3600, 2); },
       {10, 1, 2, 3, 7, 0x10, 0x0E, 0, 0, 2},
       kUnsuccessful,
       false,
       ERROR_GEN_FAILURE},
      {"unlock: time 0",
       USBUS_UNLOCK_DEVICE,
       [&] { return DriverAPI::UnlockDevice(ip, "7", 1); },
       {10, 1, 2, 3, 7, 0, 0, 0, 0, 1},
       kSuccess,
       true,
       0},
      {"reject names the asking host",
       USBUS_REQUEST_TO_USE_DEVICE_CODE,
       [&] { return DriverAPI::RequestDevice(ip, "7", "10.9.8.7", 2); },
       {10, 1, 2, 3, 7, 2, 10, 9, 8, 7},
       kSuccess,
       true,
       0},
      {"request without a host",
       USBUS_REQUEST_TO_USE_DEVICE_CODE,
       [&] { return DriverAPI::RequestDevice(ip, "7", "", 1); },
       {10, 1, 2, 3, 7, 1, 0, 0, 0, 0},
       kUnsuccessful,
       false,
       ERROR_GEN_FAILURE},
  };
  ControlPeer& peer = openPeer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Copied for the handler, which stays with the peer after the locals of this test are gone.
    const uint32_t status = c.status;
    peer.onControl(c.code, [status](const ControlRequest&) { return ControlReply{status, {}}; });
    const size_t before = peer.state().requests.size();
    EXPECT_EQ(c.call(), c.result);
    if (!c.result) {
      // Read before any further call that could replace the thread's last error.
      EXPECT_EQ(GetLastError(), c.error);
    }
    const auto requests = peer.state().requests;
    // Each call sends one request, with no retry after a refusal. The ASSERT also guards the uses
    // of back() below.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().code, c.code);
    EXPECT_EQ(requests.back().input, c.input);
    EXPECT_EQ(requests.back().outLen, c.input.size());  // one buffer for input and output
  }
}

TEST_F(ScriptedDriverTest, DataRepliesAreJudgedByTheirWholeTotalAndListsAreAskedForAgainAtTheirSize) {
  ControlPeer& peer = openPeer();
  struct VersionCase {
    const char* what;
    uint32_t status;
    Bytes reply;
    bool valid;
    const char* bus;
    const char* driver;
  };
  // A reply counts when the request succeeded, its total is not 0 and more than the total arrived.
  // The total 0, 1, 0, 0 is 256, which a test of the low byte alone would take for 0. The driver
  // text leaves out the middle number, so 2.0.16 gives "2.16". When no version is read, both
  // outputs stay as they were.
  const VersionCase versions[] = {
      {"whole record", kSuccess, versionReply(2, 0, 16), true, "2.0.16", "2.16"},
      {"a total of 256 is still a total", kSuccess, {0, 1, 0, 0, 1, 2, 3}, true, "1.2.3", "1.3"},
      {"only the total", kSuccess, {7, 0, 0, 0}, false, "kept", "kept"},
      {"failed", kUnsuccessful, versionReply(2, 0, 16), false, "kept", "kept"},
      {"a total of 0", kSuccess, {0, 0, 0, 0, 2, 0, 16}, false, "kept", "kept"},
  };
  for (const VersionCase& c : versions) {
    SCOPED_TRACE(c.what);
    peer.onControl(USBUS_GET_VERSION_CODE, [&c](const ControlRequest& r) {
      EXPECT_EQ(r.outLen, 64u);
      return ControlReply{c.status, c.reply};
    });
    std::string bus = "kept", driver = "kept";
    EXPECT_EQ(DriverAPI::GetMasterBusVersion(bus, driver), c.valid);
    EXPECT_EQ(bus, c.bus);
    EXPECT_EQ(driver, c.driver);
  }

  // Lists that do not fit are asked for again with the size their total gave; a reply that still does
  // not add up is no list.
  struct ListCase {
    const char* what;
    uint32_t total;
    bool fitsTheSecondTime;
    std::vector<uint32_t> asked;
    bool read;
  };
  // The output sizes asked for with one code, counted from request `from` on, so requests of
  // earlier cases stay out.
  const auto outLens = [&](DWORD code, size_t from) {
    std::vector<uint32_t> sizes;
    const auto requests = peer.state().requests;
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].code == code) sizes.push_back(requests[i].outLen);
    }
    return sizes;
  };
  // The first request offers 1024 bytes. A total of 1500 does not fit and leads to a second
  // request of exactly 1500; if that is answered short as well, there is no third.
  const ListCase busLists[] = {
      {"fits", 256, true, {1024}, true},
      {"larger", 1500, true, {1024, 1500}, true},
      {"larger again at its size", 1500, false, {1024, 1500}, false},
  };
  for (const ListCase& c : busLists) {
    SCOPED_TRACE(c.what);
    int answers = 0;
    peer.onControl(USBUS_GET_BUS_LIST_CODE, [&](const ControlRequest& r) {
      // The counter goes up at each request because it stands first in the condition. Room for 4
      // bytes makes emptyList send the bare total again, as if the list still did not fit.
      const uint32_t room = ++answers == 1 || c.fitsTheSecondTime ? r.outLen : 4;
      return ControlReply{kSuccess, emptyList(c.total, room)};
    });
    const size_t from = peer.state().requests.size();
    BusListTexts servers;
    // The list names no servers, yet it counts as read and gives 0; -1 stands for a list that
    // could not be read.
    EXPECT_EQ(DriverAPI::GetBusList(servers), c.read ? 0 : -1);
    EXPECT_EQ(outLens(USBUS_GET_BUS_LIST_CODE, from), c.asked);
  }
  // Device lists start at 2048 bytes, and a total of exactly 2048 must still fit without a second
  // request.
  const ListCase deviceLists[] = {
      {"fits", 2048, true, {2048}, true},
      {"larger", 3000, true, {2048, 3000}, true},
      {"larger again at its size", 3000, false, {2048, 3000}, false},
  };
  for (const ListCase& c : deviceLists) {
    SCOPED_TRACE(c.what);
    int answers = 0;
    peer.onControl(USBUS_GET_DEVICE_LIST_CODE, [&](const ControlRequest& r) {
      // The address goes out in the order it is written, whatever the byte order of the value
      // handed in.
      EXPECT_EQ(Bytes(r.input.begin(), r.input.begin() + 4), (Bytes{10, 1, 2, 3}));
      const uint32_t room = ++answers == 1 || c.fitsTheSecondTime ? r.outLen : 4;
      return ControlReply{kSuccess, emptyList(c.total, room)};
    });
    const size_t from = peer.state().requests.size();
    auto devices = DriverAPI::GetDeviceList(ipValue("10.1.2.3"));
    // Null means that the list could not be read; a server without devices gives an empty list
    // instead.
    EXPECT_EQ(devices != nullptr, c.read);
    if (devices != nullptr) {
      EXPECT_TRUE(devices->empty());
    }
    EXPECT_EQ(outLens(USBUS_GET_DEVICE_LIST_CODE, from), c.asked);
  }
}

TEST_F(ScriptedDriverTest, AnEventReadFailsWithTheCodeOfItsKind) {
  ControlPeer& peer = openPeer();
  OVERLAPPED overlapped{};
  // Manual reset and not signaled at the start. The same event and OVERLAPPED serve each read of
  // this test, one after the other.
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Bytes buffer(kDriverEventSize);
  DWORD bytes = 0;
  struct Case {
    const char* what;
    ControlReply reply;
    int code;
  };
  // A read that completes gives 0 even when its byte says that nothing happened. One that was
  // started and then failed gives 254, whatever the driver's reason.
  const Case cases[] = {
      {"an event", {kSuccess, {2}}, 0},
      {"nothing within the driver's wait", {kSuccess, {0}}, 0},
      {"the client was removed", {kProcessIsTerminating, {}}, 254},
      {"a buffer the driver refuses", {kInsufficientResources, {}}, 254},
      {"cancelled", {kCancelled, {}}, 254},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Queued before the read starts, so the call below finds its answer and does not block.
    peer.queueRead(c.reply);
    EXPECT_EQ(GetDriverEvent(buffer.data(), overlapped, bytes), c.code);
    // The count is set on failure too: it drops to 0 and does not keep the size of the last event.
    EXPECT_EQ(bytes, c.reply.output.size());
  }
  EXPECT_EQ(peer.state().requests.back().outLen, kDriverEventSize);

  // The driver going away fails the pending read; later reads fail at once, with another code.
  win32::DebugOutputCapture log;
  // A second thread is needed because the read below blocks. It waits until that read is pending:
  // a connection dropped earlier would make the read fail at its start, with 253 in place of 254.
  std::thread drop([&] {
    peer.waitFor([](const PeerState& s) { return s.waitingReads == 1; });
    peer.dropConnections();
  });
  EXPECT_EQ(GetDriverEvent(buffer.data(), overlapped, bytes), 254);
  drop.join();
  // With the driver gone the read cannot even be started, which gives 253 and the logged error 31.
  // Once the handle is closed, the answer is 255.
  EXPECT_EQ(GetDriverEvent(buffer.data(), overlapped, bytes), 253);
  EXPECT_TRUE(log.contains("GetDriverEvent Fail ! Error : 31"));
  closeControlDevice();
  EXPECT_EQ(GetDriverEvent(buffer.data(), overlapped, bytes), 255);
  CloseHandle(overlapped.hEvent);
}

TEST_F(ScriptedDriverTest, TheListenerAsksTheProgramToShutDownOnlyWhenTheDriverFailsItsRead) {
  ControlPeer& peer = openPeer();
  // The three replies are taken in this order: a failure, an empty wait, a failure. The two
  // failures alone lead to a pause and a message, which is why the first loop below has two
  // passes.
  peer.queueRead({kProcessIsTerminating, {}});
  peer.queueRead({kSuccess, {0}});  // the driver's wait ran out: no pause, no message
  peer.queueRead({kCancelled, {}});
  win32::DebugOutputCapture log;
  // The listener's pauses end only when the test advances this clock, so both run in step without
  // real waiting.
  win32::ScopedManualClock clock;
  auto context = std::make_unique<CDriverListenerThread>();
  context->thread = CreateThread(nullptr, 0, DriverListenerThread, context.get(), 0, nullptr);
  ASSERT_NE(context->thread, nullptr);
  // Each failed pass pauses 10 ms on the clock.
  for (int pass = 0; pass < 2; ++pass) {
    // The listener must be in its pause before the clock moves; time advanced earlier would not
    // count towards it.
    ASSERT_TRUE(clock->waitForTimedWaiters(1));
    clock->advance(std::chrono::milliseconds(10));
  }
  // The driver goes away under a pending read: one more notice; the reads after it fail at once and
  // are only logged.
  ASSERT_TRUE(peer.waitFor([](const PeerState& s) { return s.waitingReads == 1; }));
  peer.dropConnections();
  // The first pause follows the dropped read, the other two follow reads that failed at once. The
  // wait after the loop catches a third such read, which makes the three log lines counted below.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(clock->waitForTimedWaiters(1));
    clock->advance(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(clock->waitForTimedWaiters(1));
  // Cleared while the listener is held in its pause, so it stops on waking and does not add
  // another failed read to the log.
  context->run = 0;
  clock->advance(std::chrono::milliseconds(10));
  // The context's end waits for the thread and closes the control device.
  context.reset();
  // Two notices come from the queued failures and one from the dropped read. The empty wait and
  // the reads that failed at once add none, and the thread's end is reported last.
  EXPECT_EQ(messages(), (std::vector<UINT>{WM_USER_DRIVER_GONE, WM_USER_DRIVER_GONE, WM_USER_DRIVER_GONE,
                                           WM_USER_THREAD_END}));
  EXPECT_EQ(log.count("GetDriverEvent Fail ! Error : 31"), 3u);
  EXPECT_EQ(masterBusHandle, INVALID_HANDLE_VALUE);
}

// 1.0.35 is the first version accepted. A text without all three numbers counts as too old, even
// "2.0", whose major number alone would pass.
TEST(BusVersionRule, OnlyVersionsBefore1_0_35AreTooOld) {
  struct Case {
    const char* version;
    bool tooOld;
  };
  // By number, not by text: "1.0.4" sorts after "1.0.35" and "1.0.100" before it.
  const Case cases[] = {
      {"1.0.34", true}, {"1.0.35", false}, {"2.0.16", false}, {"1.0.4", true}, {"1.0.100", false},
      {"0.9.99", true}, {"1.1.0", false},  {"10.0.0", false}, {"", true},      {"2.0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBusVersionTooOld(c.version), c.tooOld) << c.version;
}

TEST_F(ScriptedDriverTest, ATooOldDriverIsOnlyLoggedAndStillServes) {
  struct Case {
    Bytes version;
    bool tooOld;
  };
  const Case cases[] = {
      {versionReply(1, 0, 34), true},
      {versionReply(1, 0, 35), false},
      {versionReply(2, 0, 16), false},
      {{4, 0, 0, 0}, true},  // no version could be read
  };
  ControlPeer& peer = addPeer(0);
  // A total of 8 with no entries is enough for the refresh command to read a valid list.
  peer.onControl(USBUS_GET_BUS_LIST_CODE, [](const ControlRequest& r) {
    return ControlReply{kSuccess, emptyList(8, r.outLen)};
  });
  // Has to exist before Execute, which queues its refresh command there.
  g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 2);
  // No adapters: the socket step opens nothing and broadcasts nothing on the host's network.
  win32::setNetworkAdapters({});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.version));
    peer.onControl(USBUS_GET_VERSION_CODE, [&c](const ControlRequest&) {
      return ControlReply{kSuccess, c.version};
    });
    win32::DebugOutputCapture log;
    CIntiSocketUDPListener(false).Execute();
    EXPECT_EQ(log.contains("Master Bus Version is too old !"), c.tooOld);
    // Either way the control device stays open and the refresh is queued.
    ASSERT_NE(masterBusHandle, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    // A timeout of 0 demands that the command is already queued when Execute returns.
    ASSERT_TRUE(GetQueuedCompletionStatus(g_hCommandPort, &count, &key, &overlapped, 0));
    // The completion key carries the command as a pointer, and whoever takes it from the port has
    // to delete it.
    std::unique_ptr<CCommand> refresh(reinterpret_cast<CCommand*>(key));
    // Applied to a reference to the base class, typeid gives the type of the actual command.
    const CCommand& queued = *refresh;
    EXPECT_EQ(typeid(queued), typeid(CGetAllServerDeviceListCmd));
    // Running the refresh shows that the device still answers after the version was found too old.
    // The messages checked next are those of Execute and of this command together.
    refresh->Execute();
    EXPECT_EQ(messages(),
              (std::vector<UINT>{WM_USER_NETWORK_STATE, WM_USER_TREE_CLEARED, WM_USER_CMD_RESULT}));
    closeControlDevice();
  }
  // Balances a socket start made during Execute. Clearing the flag lets later code start the
  // sockets again.
  if (g_socketStarted) winsock::WSACleanup();
  g_socketStarted = false;
  // The empty adapter list holds for the whole process, so it is taken back for the tests that
  // follow.
  win32::useHostAdapters();
  CloseHandle(g_hCommandPort);
  g_hCommandPort = nullptr;
}

}  // namespace
