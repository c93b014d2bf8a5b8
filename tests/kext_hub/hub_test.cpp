// The virtual hub: its requests byte for byte, port reset and status changes on the manual clock,
// devices shown and taken off its ports.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kext/ehci_registers.h"
#include "kext/kext_globals.h"
#include "kext/schedule_walker.h"
#include "kext/virtual_hub_jobs.h"
#include "platform/iokit/io_memory.h"
#include "tests/kext_hub/hub_fixture.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The job thread does not run unless a test starts it. Until then queued jobs stay where they are,
// and a test may read job_queue_head without gVirtualHubJobLock.
class VirtualHub : public HubFixture {
 protected:
  // Waits in real time (bounded) for the condition, the clock standing still.
  static bool eventually(const std::function<bool()>& condition) {
    // Good for jobs that are due at once. A job with a later due time needs advanceUntil, since
    // the clock does not move here and the wait would run to its limit.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // Leaves a one-byte read on the hub's status change endpoint. Bit n of that byte stands for port
  // n, so seven ports fit in it. The read completes at once if a change is already latched;
  // otherwise it stays until one comes or it is cancelled.
  void interruptInPending() { ASSERT_EQ(bulkInterrupt(kHubAddress, 0x81, 1, {}, 1), 0); }
};

// The length is what the host asks for and data is what the hub must return, which may be shorter.
// The endpointId is 0x80 for the IN requests and 0 for the others.
struct HubRequestCase {
  const char* name;
  std::array<uint8_t, 8> setup;
  uint32_t length;
  uint32_t endpointId;
  Bytes data;
  int32_t status;
};

// The rows run in order on one hub, so a row must not disturb the next. A reply is cut to the
// smaller of the request and the descriptor: 64 bytes asked of the 18-byte device descriptor give
// 18, and 8 asked give 8. Resetting a port that exists has its own test, because it queues a job
// and completes later.
const HubRequestCase kHubRequests[] = {
    {"device descriptor",
     {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00},
     64,
     0x80,
     {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0xC5, 0xF1, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
      0x01},
     0},
    {"device descriptor, first 8 bytes",
     {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00},
     8,
     0x80,
     {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40},
     0},
    {"device qualifier",
     {0x80, 0x06, 0x00, 0x06, 0x00, 0x00, 0x0A, 0x00},
     10,
     0x80,
     {0x0A, 0x06, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x01, 0x00},
     0},
    {"configuration",
     {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00},
     255,
     0x80,
     {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x32, 0x09, 0x04, 0x00, 0x00,
      0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x01, 0x00, 0x0C},
     0},
    {"configuration, header only",
     {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00},
     9,
     0x80,
     {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x32},
     0},
    {"other-speed configuration",
     {0x80, 0x06, 0x00, 0x07, 0x00, 0x00, 0x19, 0x00},
     25,
     0x80,
     {0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x32, 0x09, 0x04, 0x00, 0x00,
      0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x01, 0x00, 0x0C},
     0},
    {"get configuration", {0x80, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 1, 0x80, {0x01}, 0},
    {"set configuration 1", {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0, {}, 0},
    {"set remote wake-up", {0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0, {}, 0},
    {"hub descriptor",
     {0xA0, 0x06, 0x00, 0x29, 0x00, 0x00, 0x40, 0x00},
     64,
     0x80,
     {0x0B, 0x29, 0x07, 0x60, 0x00, 0x32, 0x64, 0x00, 0x00, 0xFF, 0xFF},
     0},
    {"device status", {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}, 2, 0x80, {0x01, 0x00}, 0},
    {"hub status", {0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, 4, 0x80, {0x00, 0x00, 0x00, 0x00}, 0},
    {"port 3 status", {0xA3, 0x00, 0x00, 0x00, 0x03, 0x00, 0x04, 0x00}, 4, 0x80, {0x00, 0x01, 0x00, 0x00}, 0},
    {"port power on", {0x23, 0x03, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00}, 0, 0, {}, 0},
    {"port indicator", {0x23, 0x03, 0x16, 0x00, 0x02, 0x00, 0x00, 0x00}, 0, 0, {}, 0},
    {"other port feature", {0x23, 0x03, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}, 0, 0, {}, 0},
    {"clear port connection change", {0x23, 0x01, 0x10, 0x00, 0x07, 0x00, 0x00, 0x00}, 0, 0, {}, 0},
    {"clear other port feature", {0x23, 0x01, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00}, 0, 0, {}, 0},
    {"clear endpoint halt", {0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}, 0, 0, {}, 0},
    {"unknown IN request", {0x80, 0x06, 0x00, 0x03, 0x00, 0x00, 0xFF, 0x00}, 255, 0x80, {}, kPipeStalledCode},
    {"unknown OUT request", {0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, 0, {}, kPipeStalledCode},
    {"device descriptor of another index",
     {0x80, 0x06, 0x01, 0x01, 0x00, 0x00, 0x12, 0x00},
     18,
     0x80,
     {},
     kPipeStalledCode},
    // A port number from the setup packet outside 1..7 indexes nothing.
    {"status of port 0", {0xA3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00}, 4, 0x80, {}, kPipeStalledCode},
    {"status of port 8", {0xA3, 0x00, 0x00, 0x00, 0x08, 0x00, 0x04, 0x00}, 4, 0x80, {}, kPipeStalledCode},
    {"reset of port 255", {0x23, 0x03, 0x04, 0x00, 0xFF, 0x00, 0x00, 0x00}, 0, 0, {}, kPipeStalledCode},
    {"clear power of port 9", {0x23, 0x01, 0x08, 0x00, 0x09, 0x00, 0x00, 0x00}, 0, 0, {}, kPipeStalledCode},
};

TEST_F(VirtualHub, AnswersEachRequestWithItsBytes) {
  addressHub();
  for (const HubRequestCase& c : kHubRequests) {
    SCOPED_TRACE(c.name);
    clearRecords();
    // The stalled rows return 0 as well: the hub takes the transfer and reports the stall through
    // the completion.
    ASSERT_EQ(control(kHubAddress, c.setup, c.length), 0);
    const auto done = completions();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].address, kHubAddress);
    EXPECT_EQ(done[0].endpointId, c.endpointId);
    EXPECT_EQ(done[0].data, c.data);
    // The bytes returned, not the bytes asked for: the first row asks for 64 and completes with
    // 18.
    EXPECT_EQ(done[0].length, c.data.size());
    EXPECT_EQ(done[0].status, c.status);
    // The hub answers by itself, so its requests must not send anything to the box.
    EXPECT_TRUE(sent().empty());
  }
  EXPECT_EQ(job_queue_head, nullptr);
}

TEST_F(VirtualHub, PortFeaturesChangeTheStatusWords) {
  addressHub();
  // Both changes are set by hand so that each clear below can be seen to take away its own bit.
  // Feature 0x10 clears the connection change and leaves the reset change, and 0x14 then clears
  // that one.
  vHubPortChange[4] = kHubChangeConnection | kHubChangeReset;
  ASSERT_EQ(control(kHubAddress, {0x23, 0x01, 0x10, 0x00, 0x04, 0x00, 0x00, 0x00}, 0), 0);
  EXPECT_EQ(vHubPortChange[4], kHubChangeReset);
  ASSERT_EQ(control(kHubAddress, {0x23, 0x01, 0x14, 0x00, 0x04, 0x00, 0x00, 0x00}, 0), 0);
  EXPECT_EQ(vHubPortChange[4], 0);
  // With no device on the port, power is the one bit set. Clearing it leaves the whole status word
  // 0, and setting it brings back just that bit.
  ASSERT_EQ(control(kHubAddress, {0x23, 0x01, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00}, 0), 0);
  EXPECT_EQ(vHubPortStatus[4], 0);
  ASSERT_EQ(control(kHubAddress, {0x23, 0x03, 0x08, 0x00, 0x04, 0x00, 0x00, 0x00}, 0), 0);
  EXPECT_EQ(vHubPortStatus[4], kHubPortPower);
  clearRecords();
  ASSERT_EQ(control(kHubAddress, {0xA3, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00}, 4), 0);
  // Two little-endian words, status then change: 0x0100 for power, then 0 since both changes were
  // cleared.
  EXPECT_EQ(completions().at(0).data, (Bytes{0x00, 0x01, 0x00, 0x00}));
}

TEST_F(VirtualHub, TakesAddressZeroOnlyUntilItHasAnAddressAndASecondAddressReplacesTheFirst) {
  // An address that belongs neither to the hub nor to a device on the bus is refused, and no
  // completion follows: the count below is 1 after the next request.
  EXPECT_EQ(control(5, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18), -1);
  ASSERT_EQ(control(0, {0x00, 0x05, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}, 0), 0);
  EXPECT_EQ(virtualHubAddr, 3u);
  ASSERT_EQ(completions().size(), 1u);
  // The completion names the address the request was sent to, not the new one, because the host
  // still waits on the old address for this transfer.
  EXPECT_EQ(completions()[0].address, 0u);
  EXPECT_EQ(completions()[0].status, 0);
  // Address 0 now belongs to whatever device waits there, not to the hub.
  EXPECT_EQ(control(0, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}, 18), -1);
  clearRecords();
  // Answered at once, with no pause, the clock standing still.
  ASSERT_EQ(control(3, {0x00, 0x05, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00}, 0), 0);
  EXPECT_EQ(virtualHubAddr, 9u);
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0].address, 3u);
}

// The status words follow the USB hub layout: bit 0 connected, bit 8 powered, bit 9 low speed, bit
// 10 high speed. Speed 2 therefore gives 0x0501, speed 0 gives 0x0301, and speed 1, full speed,
// gives 0x0101 with neither speed bit.
TEST_F(VirtualHub, ShowsDevicesOnTheLowestFreePortsAtTheirSpeedsAndRefusesAnEighth) {
  const struct {
    int speed;
    uint16_t status;
  } speeds[] = {{2, 0x0501}, {1, 0x0101}, {0, 0x0301}, {2, 0x0501}, {2, 0x0501}, {1, 0x0101}, {0, 0x0301}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(reportOneDeviceOnVirtualHub(speeds[i].speed), i + 1);
    EXPECT_EQ(vHubPortStatus[i + 1], speeds[i].status);
    EXPECT_EQ(vHubPortChange[i + 1], kHubChangeConnection);
    // The newest report is found at the head, although the earlier ones have not run. Its data
    // byte has the port's bit: 0x02 for port 1, up to 0x80 for port 7. A due time of zero makes it
    // due at once.
    ASSERT_NE(job_queue_head, nullptr);
    EXPECT_EQ(job_queue_head->type, kJobFakeInterrupt);
    EXPECT_EQ(job_queue_head->data[0], 1u << (i + 1));
    EXPECT_EQ(job_queue_head->dueSeconds, 0u);
    EXPECT_EQ(job_queue_head->dueNanoseconds, 0u);
  }
  EXPECT_EQ(totalReportedDevice.load(), 7u);
  // Kept to show that the refused eighth device neither counts nor queues a job.
  VirtualHubJob* const head = job_queue_head;
  EXPECT_EQ(reportOneDeviceOnVirtualHub(2), -1);
  EXPECT_EQ(totalReportedDevice.load(), 7u);
  EXPECT_EQ(job_queue_head, head);
  // A port given up is the next one used.
  DisconnectDeviceOnVirtualHub(3);
  // The count drops with the port, and the status returns to power alone, which marks port 3 as
  // free. It is then chosen again as the lowest free one.
  EXPECT_EQ(totalReportedDevice.load(), 6u);
  EXPECT_EQ(vHubPortStatus[3], kHubPortPower);
  EXPECT_EQ(reportOneDeviceOnVirtualHub(2), 3);
}

TEST_F(VirtualHub, AReportThatCannotQueueItsJobLeavesNoPortInUse) {
  {
    iokit::ScopedAllocationFailure failing(0);
    EXPECT_EQ(reportOneDeviceOnVirtualHub(2), -1);
  }
  // The failed report must undo everything: a port left marked as connected would be lost for
  // later devices, and the host driver would not hear of it.
  EXPECT_EQ(totalReportedDevice.load(), 0u);
  for (uint32_t port = 1; port <= kVirtualHubPorts; ++port) {
    EXPECT_EQ(vHubPortStatus[port], kHubPortPower);
    EXPECT_EQ(vHubPortChange[port], 0);
  }
  EXPECT_EQ(job_queue_head, nullptr);
  // Port 1 again, so the failed attempt kept nothing.
  EXPECT_EQ(reportOneDeviceOnVirtualHub(2), 1);
}

TEST_F(VirtualHub, APortResetThatCannotQueueItsJobChangesNothing) {
  addressHub();
  {
    iokit::ScopedAllocationFailure failing(0);
    // A reset is completed by its job. Without the job the request has to be refused, or the host
    // would wait for a completion that does not come.
    EXPECT_EQ(control(kHubAddress, {0x23, 0x03, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00}, 0), -1);
  }
  // A reset that goes through sets the enable and the reset change at once, so their absence here
  // shows that the failure left both words alone.
  EXPECT_EQ(vHubPortStatus[2], kHubPortPower);
  EXPECT_EQ(vHubPortChange[2], 0);
  EXPECT_TRUE(completions().empty());
}

TEST_F(VirtualHub, ADeviceReportedWhileTheHubsRootPortIsSuspendedIsAnnouncedHalfASecondLater) {
  // Puts the hub on root port 1 by hand, which saves the five seconds its own connect takes. Both
  // fields are changed under gAsyncListLock.
  IOLockLock(gAsyncListLock);
  virtualHubPortIndex = 1;
  portUsed[1] = true;
  IOLockUnlock(gAsyncListLock);
  write(PORTSC(1), reg(PORTSC(1)) | 0x00000080);  // suspended
  // The resume takes a millisecond of the clock.
  auto report = std::async(std::launch::async, [] { return reportOneDeviceOnVirtualHub(2); });
  // The report blocks on the manual clock during the resume, and this thread is the one that moves
  // it. That is why the report runs on another thread: called directly, it would wait for a clock
  // that stands still.
  ASSERT_TRUE(advanceUntil([&] { return report.wait_for(0s) == std::future_status::ready; }, 1ms));
  EXPECT_EQ(report.get(), 1);
  EXPECT_EQ(reg(PORTSC(1)) & 0x00000080, 0u);  // resumed
  AbsoluteTime now = 0;
  clock_get_uptime(&now);
  ASSERT_NE(job_queue_head, nullptr);
  EXPECT_EQ(job_queue_head->type, kJobFakeInterrupt);
  // Due half a second after it was queued, which was after the resume's millisecond and before now.
  const uint64_t due = job_queue_head->dueSeconds * 1'000'000'000ull + job_queue_head->dueNanoseconds;
  // If the resume ends at 1 ms, the job is due at 501 ms. A due time of exactly 500 ms would mean
  // it was queued before the clock had moved.
  EXPECT_GT(due, 500ull * kMillisecondScale);
  EXPECT_LE(due, 500ull * kMillisecondScale + now);
}

TEST_F(VirtualHub, ConnectAndDisconnectAreAnnouncedOnThePendingInterruptIn) {
  addressHub();
  // Pending before the thread starts, so the connect job finds a read to complete.
  interruptInPending();
  ASSERT_TRUE(startVirtualHubJobThread(nullptr));
  EXPECT_EQ(reportOneDeviceOnVirtualHub(2), 1);
  ASSERT_TRUE(eventually([&] { return completions().size() == 1; }));
  auto done = completions();
  EXPECT_EQ(done[0].address, kHubAddress);
  EXPECT_EQ(done[0].endpointId, 0x81u);
  // 0x02 is bit 1, for port 1.
  EXPECT_EQ(done[0].data, Bytes{0x02});
  EXPECT_EQ(done[0].interrupt, 1);
  clearRecords();
  // The host driver reads the port's status and clears the change.
  ASSERT_EQ(control(kHubAddress, {0xA3, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00}, 4), 0);
  // Status 0x0501, then change 0x0001. Delivering the announcement does not clear the change; the
  // host's clear request below does.
  EXPECT_EQ(completions().at(0).data, (Bytes{0x01, 0x05, 0x01, 0x00}));
  ASSERT_EQ(control(kHubAddress, {0x23, 0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00}, 0), 0);
  clearRecords();
  interruptInPending();
  // A disconnect is announced within the call, without the job thread, so its completion can be
  // read straight away.
  DisconnectDeviceOnVirtualHub(1);
  done = completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].endpointId, 0x81u);
  EXPECT_EQ(done[0].data, Bytes{0x02});
  EXPECT_EQ(vHubPortStatus[1], kHubPortPower);
  EXPECT_EQ(vHubPortChange[1], kHubChangeConnection);
  EXPECT_EQ(totalReportedDevice.load(), 0u);
  // A port without a device: nothing to announce.
  clearRecords();
  // The connection change of port 1 is still set in vHubPortChange, yet this read stays pending.
  // It completes on changes not yet announced, not on the change words.
  interruptInPending();
  // Port 1 is empty by now, and 0 and 8 lie outside the hub's ports. None of the three may
  // complete the pending read.
  DisconnectDeviceOnVirtualHub(1);
  DisconnectDeviceOnVirtualHub(0);
  DisconnectDeviceOnVirtualHub(8);
  EXPECT_TRUE(completions().empty());
}

TEST_F(VirtualHub, AChangeWithoutAPendingInterruptInIsLatchedAndDeliveredWithTheNextOne) {
  addressHub();
  // No read is pending, so these two changes have to be remembered until one comes.
  EXPECT_EQ(reportOneDeviceOnVirtualHub(2), 1);
  EXPECT_EQ(reportOneDeviceOnVirtualHub(2), 2);
  ASSERT_TRUE(startVirtualHubJobThread(nullptr));
  ASSERT_TRUE(eventually([] {
    // The job thread is running and unlinks jobs, so the head has to be read under its lock here.
    IOLockLock(gVirtualHubJobLock);
    const bool empty = job_queue_head == nullptr;
    IOLockUnlock(gVirtualHubJobLock);
    return empty;
  }));
  // The jobs ran after their unlink; they may still be delivering. Nothing is pending: nothing completes.
  stopVirtualHubJobThread();
  EXPECT_TRUE(completions().empty());
  // The next interrupt IN takes both changes at once.
  interruptInPending();
  auto done = completions();
  ASSERT_EQ(done.size(), 1u);
  // 0x02 for port 1 and 0x04 for port 2, joined in one byte. Delivery empties the latch, so the
  // next read has to wait again.
  EXPECT_EQ(done[0].data, Bytes{0x06});
  clearRecords();
  // The next interrupt IN waits for a change; one cancelled leaves the change latched.
  interruptInPending();
  // The cancelled read must not take the coming change with it: the disconnect of port 2 finds no
  // read, is latched as 0x04, and goes to the read after it.
  EXPECT_EQ(cancel(kHubAddress, 0x81), 0);
  DisconnectDeviceOnVirtualHub(2);
  EXPECT_TRUE(completions().empty());
  interruptInPending();
  done = completions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].data, Bytes{0x04});
}

TEST_F(VirtualHub, APortResetEndsAfterOneHundredMillisecondsWithTheDeviceAtAddressZero) {
  addressHub();
  // The device gets address 7 so that its loss through the reset can be seen at the end. Its
  // connect job stays queued until the thread starts.
  const int port = addDevice({.devNO = 4, .endpoints = {{0x81, 2}}}, 7);
  ASSERT_EQ(port, 1);
  ASSERT_TRUE(startVirtualHubJobThread(nullptr));
  interruptInPending();
  ASSERT_TRUE(eventually([&] { return completions().size() == 1; }));  // the connect
  clearRecords();
  // The connect used up the first read. This one is there for the reset's announcement.
  interruptInPending();
  AbsoluteTime asked = 0;
  clock_get_uptime(&asked);
  ASSERT_EQ(control(kHubAddress, {0x23, 0x03, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00}, 0), 0);
  // The enable and the reset change are set as soon as the request is taken, but the host hears
  // nothing until the reset time is over.
  EXPECT_EQ(vHubPortStatus[1] & kHubPortEnable, kHubPortEnable);
  EXPECT_EQ(vHubPortChange[1] & kHubChangeReset, kHubChangeReset);
  EXPECT_TRUE(completions().empty());
  ASSERT_TRUE(advanceUntil([&] { return completions().size() == 2; }, 1ms));
  AbsoluteTime now = 0;
  clock_get_uptime(&now);
  // The clock moves in steps of 1 ms and may run past the due time, so this is a lower bound.
  EXPECT_GE(now - asked, 100ull * kMillisecondScale);
  const auto done = completions();
  // The order is fixed: the change on the status endpoint first, then the reset request itself,
  // which completes on endpoint 0 with no data.
  EXPECT_EQ(done[0].endpointId, 0x81u);
  EXPECT_EQ(done[0].data, Bytes{0x02});
  EXPECT_EQ(done[1].address, kHubAddress);
  EXPECT_EQ(done[1].endpointId, 0u);
  EXPECT_EQ(done[1].length, 0u);
  EXPECT_EQ(done[1].status, 0);
  // The reset took address 7 away. The device is back at address 0, ready for a new SET_ADDRESS.
  EXPECT_EQ(usbAddressOf(4), 0);
}

TEST_F(VirtualHub, TheHubConnectsOnRootPortOneFiveSecondsAfterItsPowerAndOnlyOnce) {
  // Bits of the EHCI port register: 12 is port power, 0 is the current connect status.
  constexpr uint32_t kPortPower = 1u << 12;
  constexpr uint32_t kPortConnect = 1u << 0;
  // Takes gAsyncListLock because the job thread sets the index while the test polls it.
  const auto hubRootPort = [] {
    IOLockLock(gAsyncListLock);
    const int32_t index = virtualHubPortIndex;
    IOLockUnlock(gAsyncListLock);
    return index;
  };
  AbsoluteTime powered = 0;
  clock_get_uptime(&powered);
  write(PORTSC(1), kPortPower);
  // The clock does not move here, so the report's delay counts from the time in powered.
  passAfter(0ms);  // the poller sees the power and queues the report
  ASSERT_TRUE(startVirtualHubJobThread(nullptr));
  // Steps of 10 ms, so about 500 of them pass before the report is due.
  ASSERT_TRUE(advanceUntil([&] { return hubRootPort() == 1; }, 10ms));
  AbsoluteTime connected = 0;
  clock_get_uptime(&connected);
  EXPECT_GE(connected - powered, 5000ull * kMillisecondScale);
  EXPECT_EQ(reg(PORTSC(1)) & kPortConnect, kPortConnect);
  // The report queued again: the hub is there already, no other root port is taken. A bulk completion
  // queued behind it tells when it has run.
  ASSERT_TRUE(queueVirtualHubJob(kJobReportHub, 0));
  const uint8_t bulk[12] = {9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(queueVirtualHubJob(kJobBulkCompletion, 0, bulk, sizeof bulk));
  ASSERT_TRUE(advanceUntil([&] { return completions().size() == 1; }, 10ms));
  // A second connect would show in one of three places: the hub's index moved, root port 2 marked
  // as used, or its connect bit set.
  EXPECT_EQ(hubRootPort(), 1);
  IOLockLock(gAsyncListLock);
  EXPECT_FALSE(portUsed[2]);
  IOLockUnlock(gAsyncListLock);
  EXPECT_EQ(reg(PORTSC(2)) & kPortConnect, 0u);
}

}  // namespace
