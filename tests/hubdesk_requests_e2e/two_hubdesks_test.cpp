// A device request between two hubdesk processes on one machine, each on a sysroot and driver host of
// its own, one simulated box between them. Both computers reach the box from the loopback's own
// address, as two programs on one computer do: the box tells them apart by their host identifiers.
#include <gtest/gtest.h>

#include <string>

#include "hubdesk/ui/receive_request_dlg.h"
#include "hubdesk/ui/send_request_dlg.h"
#include "testbed/serverbox/wire_format.h"
#include "tests/hubdesk_requests_e2e/two_computers.h"

namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using TwoHubDesksTest = TwoComputersTest;

TEST_F(TwoHubDesksTest, BothComputersSeeTheBoxAndTheBoxSeesTwoClients) {
  auto& box = startBox({"msc-flash-kingston-dt20"});
  startBoth(false, 1);
  if (HasFatalFailure()) return;
  // Each driver fetched the device list on a connection of its own, under its own host identifier.
  for (const char* host : {"HOST-A", "HOST-B"}) {
    EXPECT_TRUE(box.record().waitFor(
        [&](const auto& connections) {
          for (const auto& c : connections)
            if (!c.ended && c.deviceListSent && c.localID.starts_with(host)) return true;
          return false;
        },
        std::chrono::seconds(60)))
        << "no connection from " << host;
  }
  // Nobody holds anything yet: no owner in either tree, nothing enumerated by either stack.
  for (auto* computer : {a_.get(), b_.get()}) {
    const std::string disk =
        deviceLine(computer->waitForTree([](const std::string&) { return true; }), "mass-storage");
    EXPECT_FALSE(disk.empty());
    EXPECT_FALSE(contains(disk, "[")) << disk;
    EXPECT_FALSE(contains(computer->stackOutput(), "stack: device")) << computer->stackOutput();
  }
}

// Both hubdesks scripted: A holds the disk, B asks for it through its Request command.
class DeviceRequestProgramsTest : public TwoComputersTest {
 protected:
  void SetUp() override {
    TwoComputersTest::SetUp();
    if (HasFatalFailure()) return;
    startBox({"msc-flash-kingston-dt20"});
    startBoth(true, 1);
    if (HasFatalFailure()) return;
    // The tree is rebuilt while the box's first lists arrive: the disk is read once it shows.
    disk_ = itemText(deviceLine(
        a_->waitForTree([&](const std::string& p) { return !deviceLine(p, "mass-storage").empty(); }),
        "mass-storage"));
    ASSERT_FALSE(disk_.empty());
  }

  bool heldBy(const std::string& host) {
    return waitUntil([&] {
      const auto holding = box_->holding(kDiskNo);
      return holding.owner == host && holding.lockType == 2;
    });
  }

  // The requests to use the disk of one kind the box received from a computer.
  size_t requestsFrom(const std::string& host, uint8_t kind) {
    size_t count = 0;
    for (const auto& c : box_->record().connections()) {
      if (!c.localID.starts_with(host)) continue;
      for (const auto& m : c.messages)
        count += m.op == tethra::serverbox::wire::kOutRequestToUse && m.cmd == kind && m.devNO == kDiskNo;
    }
    return count;
  }

  // A connects the disk through its window: the box has it claimed and locked by A, A's stack
  // enumerated it, and B's tree names A as the holder.
  void connectOnA() {
    ASSERT_TRUE(a_->ok("wait-tree " + disk_));
    ASSERT_TRUE(a_->ok("select " + disk_));
    ASSERT_TRUE(a_->ok("press connect"));
    ASSERT_TRUE(heldBy("HOST-A")) << "the box never had the disk locked by A";
    ASSERT_TRUE(a_->waitForStack([](const std::string& s) { return contains(s, "configured"); }))
        << a_->stackOutput();
    ASSERT_TRUE(b_->ok("wait-tree [Connected by HOST-A]"));
  }

  // B asks through its Request command: B's request window waits and A's incoming-request window
  // shows the request.
  void requestFromB() {
    ASSERT_TRUE(b_->ok("wait-tree " + disk_));
    ASSERT_TRUE(b_->ok("select " + disk_));
    ASSERT_TRUE(b_->ok("press request"));
    ASSERT_TRUE(b_->ok("wait-dialog Waiting for the response"));
    ASSERT_TRUE(a_->ok("wait-dialog Reply to Request"));
    // The requester as A's window names it: its host identifier and the address the box saw.
    EXPECT_TRUE(a_->ok("wait-dialog HOST-B (127.0.0.1)"));
  }

  // B holds the disk: claimed and locked by B on the box, enumerated by B's stack, given up by A's,
  // and both trees name B.
  void expectHeldByB() {
    EXPECT_TRUE(heldBy("HOST-B")) << "the box never had the disk locked by B";
    EXPECT_TRUE(b_->waitForStack([](const std::string& s) { return contains(s, "configured"); }))
        << b_->stackOutput();
    EXPECT_TRUE(a_->waitForStack([](const std::string& s) { return contains(s, "removed"); }))
        << a_->stackOutput();
    EXPECT_TRUE(b_->ok("wait-tree [Connected by HOST-B]"));
    EXPECT_TRUE(a_->ok("wait-tree [Connected by HOST-B]"));
  }

  static constexpr uint8_t kDiskNo = 1;
  std::string disk_;
};

TEST_F(DeviceRequestProgramsTest, AcceptedTheDiskGoesToTheRequester) {
  connectOnA();
  requestFromB();
  ASSERT_TRUE(a_->ok("click Reply to Request " + std::to_string(IDC_RECEIVE_ACCEPT)));
  EXPECT_TRUE(b_->ok("wait-dialog The device is now connected to this computer."));
  EXPECT_TRUE(a_->ok("wait-hidden Reply to Request"));
  expectHeldByB();
  EXPECT_EQ(requestsFrom("HOST-A", 2), 0u) << "accepting sent a rejection";
}

TEST_F(DeviceRequestProgramsTest, RejectedTheRequesterIsToldAndTheOwnerKeepsTheDisk) {
  connectOnA();
  requestFromB();
  ASSERT_TRUE(a_->ok("click Reply to Request " + std::to_string(IDC_RECEIVE_REJECT)));
  // B's retries end with the rejection and its window shows the answer.
  EXPECT_TRUE(b_->ok("wait-dialog Your request was rejected."));
  EXPECT_TRUE(a_->ok("wait-hidden Reply to Request"));
  EXPECT_EQ(requestsFrom("HOST-A", 2), 1u);
  // The box passes a rejection to every connection from the requester's address, here A's as well:
  // A, which asked for nothing, keeps the disk and shows nothing.
  EXPECT_EQ(box_->holding(kDiskNo).owner, "HOST-A");
  EXPECT_TRUE(a_->ok("wait-tree [Connected by HOST-A]"));
  EXPECT_TRUE(a_->ok("wait-hidden Your request was rejected."));
  EXPECT_FALSE(contains(b_->stackOutput(), "stack: device")) << b_->stackOutput();
  EXPECT_FALSE(contains(a_->stackOutput(), "removed")) << a_->stackOutput();
}

TEST_F(DeviceRequestProgramsTest, WithdrawnTheOwnersWindowHidesWithoutAnAnswer) {
  connectOnA();
  requestFromB();
  // B's Cancel while it waits.
  ASSERT_TRUE(b_->ok("click Waiting for the response " + std::to_string(IDC_REQUEST_CANCEL)));
  EXPECT_TRUE(waitUntil([&] { return requestsFrom("HOST-B", 3) == 1; }));
  EXPECT_TRUE(a_->ok("wait-hidden Reply to Request"));
  EXPECT_EQ(requestsFrom("HOST-A", 2), 0u) << "the withdrawal was answered with a rejection";
  EXPECT_EQ(box_->holding(kDiskNo).owner, "HOST-A");

  // A new request is shown and answered as usual.
  requestFromB();
  ASSERT_TRUE(a_->ok("click Reply to Request " + std::to_string(IDC_RECEIVE_ACCEPT)));
  expectHeldByB();
  EXPECT_EQ(requestsFrom("HOST-A", 2), 0u);
}

}  // namespace
