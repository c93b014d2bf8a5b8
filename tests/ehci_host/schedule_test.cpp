// The host driver's queue heads and qTDs as the controller finds them in the arena, completions read back
// from the tokens the controller writes, and the cancel sequence against the emulated registers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kext/ehci_registers.h"
#include "platform/ehci/ehci_layout.h"
#include "tests/ehci_host/host_fixture.h"

namespace {

using namespace ehci;

class Schedule : public HostFixture {
 protected:
  void SetUp() override {
    manualClock_ = false;
    HostFixture::SetUp();
    takeScheduleSide();
  }
  // The qTDs from `first` (by default the overlay's next pointer) to the dummy tail (inactive, next T),
  // dummy included. Nothing moves the overlay on here: the test plays the controller's completions only.
  std::vector<uint32_t> chain(uint32_t queueHead, uint32_t first = 0) {
    std::vector<uint32_t> qtds;
    uint32_t at = first != 0 ? first : word(queueHead + qh::kNext);
    for (int i = 0; i < 200 && (at & kLinkTerminate) == 0; ++i) {
      qtds.push_back(at);
      at = word(at + qtd::kNext);
    }
    return qtds;
  }
  uint32_t dummy(uint32_t queueHead) { return chain(queueHead).back(); }
  // The queue heads of the asynchronous ring after its head, in ring order.
  std::vector<uint32_t> ring() {
    std::vector<uint32_t> heads;
    const uint32_t head = driver_->asyncListHead();
    uint32_t at = word(head + qh::kLink) & kLinkAddressMask;
    for (int i = 0; i < 50 && at != head; ++i) {
      heads.push_back(at);
      at = word(at + qh::kLink) & kLinkAddressMask;
    }
    return heads;
  }
  // The controller's side of a completion: bytes left and status into the token, data into the buffer.
  void complete(uint32_t qtdAddress, uint32_t bytesLeft, uint32_t status,
                const std::vector<uint8_t>& in = {}) {
    if (!in.empty()) copyIn(word(qtdAddress + qtd::buffer(0)), in.data(), static_cast<uint32_t>(in.size()));
    const uint32_t token = word(qtdAddress + qtd::kToken);
    setWord(qtdAddress + qtd::kToken,
            (token & ~(kTokenActive | (kTokenBytesMask << kTokenBytesShift) | 0x7Fu)) |
                (bytesLeft << kTokenBytesShift) | status);
  }
  EndpointInfo bulkIn() {
    EndpointInfo info;
    info.address = 5;
    info.number = 2;
    info.in = true;
    info.type = kBulk;
    info.maxPacket = 512;
    info.speed = kSpeedHigh;
    return info;
  }
};

TEST_F(Schedule, QueueHeadsAreBuiltForTheirEndpointAndLinkedIntoTheirSchedule) {
  struct Case {
    const char* name;
    EndpointInfo info;
    uint32_t characteristics;
    uint32_t capabilities;
    bool periodic;
  };
  const Case cases[] = {
      {"high-speed bulk IN",
       {5, 2, true, kBulk, 512, kSpeedHigh, 0, 0},
       5u | 2u << 8 | 2u << 12 | 512u << 16 | 4u << 28,
       1u << 30,
       false},
      {"full-speed control behind the hub",
       {7, 0, false, kControl, 8, kSpeedFull, 1, 3},
       7u | 0u << 12 | 1u << 14 | 8u << 16 | 1u << 27,
       1u << 30 | 1u << 16 | 3u << 23,
       false},
      {"high-speed control",
       {1, 0, false, kControl, 64, kSpeedHigh, 0, 0},
       1u | 2u << 12 | 1u << 14 | 64u << 16 | 4u << 28,
       1u << 30,
       false},
      {"low-speed interrupt IN behind the hub",
       {9, 1, true, kInterrupt, 8, kSpeedLow, 1, 2},
       9u | 1u << 8 | 1u << 12 | 8u << 16,
       1u << 30 | 1u << 16 | 2u << 23 | 0x1Cu << 8 | 0x01u,
       true},
      {"high-speed interrupt IN",
       {1, 1, true, kInterrupt, 1, kSpeedHigh, 0, 0},
       1u | 1u << 8 | 2u << 12 | 1u << 16,
       1u << 30 | 0x01u,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto queue = driver_->openEndpoint(c.info);
    ASSERT_NE(queue, nullptr);
    const uint32_t q = queue->queueHead();
    EXPECT_EQ(q % 32, 0u);
    EXPECT_LE(q % kPageBytes + kQueueHeadBytes, kPageBytes);
    EXPECT_EQ(word(q + qh::kCharacteristics), c.characteristics);
    EXPECT_EQ(word(q + qh::kCapabilities), c.capabilities);
    EXPECT_EQ(word(q + qh::kCurrent), 0u);
    EXPECT_EQ(word(q + qh::kAlternateNext), kLinkTerminate);
    EXPECT_EQ(word(q + qh::kToken), 0u);
    // The overlay starts on the dummy tail: inactive, both pointers T.
    const uint32_t dummy = word(q + qh::kNext);
    EXPECT_EQ(dummy % 32, 0u);
    EXPECT_EQ(word(dummy + qtd::kNext), kLinkTerminate);
    EXPECT_EQ(word(dummy + qtd::kAlternateNext), kLinkTerminate);
    EXPECT_EQ(word(dummy + qtd::kToken) & kTokenActive, 0u);
    const uint32_t head = c.periodic ? driver_->periodicAnchor() : driver_->asyncListHead();
    EXPECT_EQ(word(head + qh::kLink), q | kLinkTypeQueueHead);
    driver_->closeEndpoint(queue);
    EXPECT_NE(word(head + qh::kLink) & kLinkAddressMask, q);
  }
  // Every frame leads to the anchor; the asynchronous ring is its head alone again.
  const uint32_t frames = driver_->frameListAddress();
  for (uint32_t i = 0; i < kFrameListEntries; i += 97)
    EXPECT_EQ(word(frames + 4 * i), driver_->periodicAnchor() | kLinkTypeQueueHead);
  EXPECT_EQ(word(driver_->asyncListHead() + qh::kLink), driver_->asyncListHead() | kLinkTypeQueueHead);
  EXPECT_EQ(word(driver_->asyncListHead() + qh::kCharacteristics) & kQhHeadOfReclamation,
            kQhHeadOfReclamation);
}

TEST_F(Schedule, ABulkTransferIsAChainOfQtdsWrittenIntoTheDummyAndEndingOnANewOne) {
  const auto queue = driver_->openEndpoint(bulkIn());
  ASSERT_NE(queue, nullptr);
  const uint32_t oldDummy = word(queue->queueHead() + qh::kNext);
  const auto transfer = queue->enqueueIn(40000);
  ASSERT_NE(transfer, nullptr);
  const std::vector<uint32_t> qtds = chain(queue->queueHead());
  ASSERT_EQ(qtds.size(), 4u);  // 16384 + 16384 + 7232, then the new dummy
  EXPECT_EQ(qtds[0], oldDummy);
  const uint32_t lengths[] = {16384, 16384, 7232};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint32_t token = word(qtds[i] + qtd::kToken);
    EXPECT_EQ(token & kTokenActive, kTokenActive);
    EXPECT_EQ((token >> kTokenPidShift) & 3, kPidIn);
    EXPECT_EQ(tokenBytes(token), lengths[i]);
    EXPECT_EQ(token & kTokenErrorCounter3, kTokenErrorCounter3);
    EXPECT_EQ(token & kTokenInterruptOnComplete, i == 2 ? kTokenInterruptOnComplete : 0u);
    EXPECT_EQ(word(qtds[i] + qtd::kAlternateNext), kLinkTerminate);
    EXPECT_EQ(word(qtds[i] + qtd::buffer(4)) & 0xFFF, 0u);
    // Consecutive data: each qTD begins where the one before ended, its pages following page 0's.
    const uint32_t start = word(qtds[i] + qtd::buffer(0));
    if (i > 0) {
      EXPECT_EQ(start, word(qtds[i - 1] + qtd::buffer(0)) + lengths[i - 1]);
    }
    EXPECT_EQ(word(qtds[i] + qtd::buffer(1)), (start & ~0xFFFu) + kPageBytes);
  }
  EXPECT_EQ(word(qtds[3] + qtd::kToken), 0u);
  EXPECT_EQ(word(qtds[3] + qtd::kNext), kLinkTerminate);
  // A second transfer goes into the new dummy.
  const auto second = queue->enqueueIn(512);
  ASSERT_NE(second, nullptr);
  const std::vector<uint32_t> longer = chain(queue->queueHead());
  ASSERT_EQ(longer.size(), 5u);
  EXPECT_EQ(longer[3], qtds[3]);
  EXPECT_EQ(word(longer[3] + qtd::kToken) & kTokenActive, kTokenActive);
  driver_->closeEndpoint(queue);
}

TEST_F(Schedule, AControlTransferIsSetupDataAndStatusWithTheirToggles) {
  EndpointInfo info;
  info.address = 0;
  info.type = kControl;
  info.speed = kSpeedHigh;
  const auto queue = driver_->openEndpoint(info);
  ASSERT_NE(queue, nullptr);
  const uint8_t in[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  const uint8_t outNoData[8] = {0x00, 5, 2, 0, 0, 0, 0, 0};
  const uint8_t outData[8] = {0x22, 1, 0, 1, 6, 0, 3, 0};
  struct Case {
    const char* name;
    const uint8_t* setup;
    std::vector<uint8_t> out;
    std::vector<uint32_t> pids;  // per qTD
    uint32_t dataBytes;
  };
  const Case cases[] = {{"IN data stage", in, {}, {kPidSetup, kPidIn, kPidOut}, 18},
                        {"no data stage", outNoData, {}, {kPidSetup, kPidIn}, 0},
                        {"OUT data stage", outData, {0x80, 0xBB, 0x00}, {kPidSetup, kPidOut, kPidIn}, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t tail = dummy(queue->queueHead());
    const auto transfer = queue->enqueueControl(c.setup, c.out);
    ASSERT_NE(transfer, nullptr);
    const std::vector<uint32_t> qtds = chain(queue->queueHead(), tail);
    ASSERT_EQ(qtds.size(), c.pids.size() + 1);
    for (size_t i = 0; i < c.pids.size(); ++i) {
      const uint32_t token = word(qtds[i] + qtd::kToken);
      EXPECT_EQ((token >> kTokenPidShift) & 3, c.pids[i]) << i;
      EXPECT_EQ(token & kTokenDataToggle, i == 0 ? 0u : kTokenDataToggle) << i;
      EXPECT_EQ(token & kTokenInterruptOnComplete, i + 1 == c.pids.size() ? kTokenInterruptOnComplete : 0u)
          << i;
    }
    uint8_t setup[8];
    copyOut(word(qtds[0] + qtd::buffer(0)), setup, 8);
    EXPECT_EQ(std::vector<uint8_t>(setup, setup + 8), std::vector<uint8_t>(c.setup, c.setup + 8));
    EXPECT_EQ(tokenBytes(word(qtds[0] + qtd::kToken)), 8u);
    if (c.dataBytes != 0) {
      EXPECT_EQ(tokenBytes(word(qtds[1] + qtd::kToken)), c.dataBytes);
      if (!c.out.empty()) {
        std::vector<uint8_t> sent(c.out.size());
        copyOut(word(qtds[1] + qtd::buffer(0)), sent.data(), static_cast<uint32_t>(sent.size()));
        EXPECT_EQ(sent, c.out);
      }
    }
    // The controller's answer: every stage done, IN data in the data stage.
    for (size_t i = 0; i < c.pids.size(); ++i) {
      const bool data = c.dataBytes != 0 && i == 1;
      std::vector<uint8_t> answer;
      if (data && c.out.empty()) answer.assign(c.dataBytes, 0x5A);
      complete(qtds[i], 0, kTokenTransactionError, answer);  // the transaction error bit alone: retried, done
    }
    ASSERT_TRUE(transfer->wait(5000));
    EXPECT_EQ(transfer->status(), kIOReturnSuccess);
    EXPECT_EQ(transfer->actual(), c.dataBytes);
    if (c.out.empty()) {
      EXPECT_EQ(transfer->data(), std::vector<uint8_t>(c.dataBytes, 0x5A));
    }
  }
  driver_->closeEndpoint(queue);
}

TEST_F(Schedule, CompletionsAreReadBackFromTheTokens) {
  struct Case {
    const char* name;
    uint32_t length;
    uint32_t bytesLeft;
    uint32_t status;
    IOReturn expected;
    uint32_t actual;
  };
  const Case cases[] = {
      {"whole", 512, 0, 0, kIOReturnSuccess, 512},
      {"short", 512, 412, 0, kIOReturnSuccess, 100},
      {"stalled", 512, 512, kTokenHalted, kIOUSBPipeStalled, 0},
      {"server error", 512, 512, kTokenHalted | kTokenTransactionError, kIOUSBTransactionError, 0},
      {"babble", 64, 0, kTokenHalted | kTokenBabble, kIOUSBTransactionError, 0},
  };
  const auto queue = driver_->openEndpoint(bulkIn());
  ASSERT_NE(queue, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t first = dummy(queue->queueHead());
    const auto transfer = queue->enqueueIn(c.length);
    ASSERT_NE(transfer, nullptr);
    std::vector<uint8_t> data(c.length - c.bytesLeft);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    complete(first, c.bytesLeft, c.status, data);
    ASSERT_TRUE(transfer->wait(5000));
    EXPECT_EQ(transfer->status(), c.expected);
    EXPECT_EQ(transfer->actual(), c.actual);
    if (c.expected == kIOReturnSuccess) {
      EXPECT_EQ(transfer->data(), data);
    }
    // A halt resets the queue: its overlay back on an inactive dummy, nothing current, still linked.
    ASSERT_TRUE(eventually([&] { return !queue->cancelRequested(); }));
    EXPECT_EQ(word(driver_->asyncListHead() + qh::kLink), queue->queueHead() | kLinkTypeQueueHead);
  }
  driver_->closeEndpoint(queue);
}

TEST_F(Schedule, AHaltEndsTheTransfersQueuedBehindAndTheQueueStartsAgain) {
  const auto queue = driver_->openEndpoint(bulkIn());
  ASSERT_NE(queue, nullptr);
  const auto first = queue->enqueueIn(512);
  const auto second = queue->enqueueIn(512);
  ASSERT_NE(second, nullptr);
  const std::vector<uint32_t> qtds = chain(queue->queueHead());
  complete(qtds[0], 512, kTokenHalted);
  ASSERT_TRUE(first->wait(5000));
  ASSERT_TRUE(second->wait(5000));
  EXPECT_EQ(first->status(), kIOUSBPipeStalled);
  EXPECT_EQ(second->status(), kIOReturnAborted);
  EXPECT_EQ(word(qtds[1] + qtd::kToken) & kTokenActive, 0u);  // taken back before the reset
  ASSERT_TRUE(eventually([&] { return !queue->cancelRequested(); }));
  const uint32_t q = queue->queueHead();
  EXPECT_EQ(word(q + qh::kCurrent), 0u);
  EXPECT_EQ(word(q + qh::kToken), 0u);
  EXPECT_EQ(word(q + qh::buffer(4)), 0u);  // the controller's marks gone with the reset
  EXPECT_EQ(chain(q).size(), 1u);
  // The doorbell was rung for the unlink and answered.
  EXPECT_GE(driver_->asyncAdvanceCount(), 1u);
  const auto third = queue->enqueueIn(13);
  ASSERT_NE(third, nullptr);
  complete(chain(q)[0], 0, 0, std::vector<uint8_t>(13, 7));
  ASSERT_TRUE(third->wait(5000));
  EXPECT_EQ(third->status(), kIOReturnSuccess);
  driver_->closeEndpoint(queue);
}

TEST_F(Schedule, ShortTransferWithMoreQtdsTakesTheRestBack) {
  const auto queue = driver_->openEndpoint(bulkIn());
  ASSERT_NE(queue, nullptr);
  const auto transfer = queue->enqueueIn(3 * kQtdDataBytes);
  ASSERT_NE(transfer, nullptr);
  const std::vector<uint32_t> qtds = chain(queue->queueHead());
  ASSERT_EQ(qtds.size(), 4u);
  complete(qtds[0], 0, 0, std::vector<uint8_t>(kQtdDataBytes, 1));
  complete(qtds[1], kQtdDataBytes - 100, 0, std::vector<uint8_t>(100, 2));
  ASSERT_TRUE(transfer->wait(5000));
  EXPECT_EQ(transfer->status(), kIOReturnSuccess);
  EXPECT_EQ(transfer->actual(), kQtdDataBytes + 100);
  ASSERT_TRUE(eventually([&] { return !queue->cancelRequested(); }));
  EXPECT_EQ(word(qtds[2] + qtd::kToken) & kTokenActive, 0u);
  driver_->closeEndpoint(queue);
}

TEST_F(Schedule, ClosingAnEndpointDeactivatesUnlinksRingsTheDoorbellAndFreesEverything) {
  const size_t before = driver_->memory().blocksInUse();
  auto other = driver_->openEndpoint(bulkIn());
  EndpointInfo outInfo = bulkIn();
  outInfo.number = 1;
  outInfo.in = false;
  auto queue = driver_->openEndpoint(outInfo);
  ASSERT_NE(queue, nullptr);
  const auto transfer = queue->enqueueOut(std::vector<uint8_t>(20000, 9));
  ASSERT_NE(transfer, nullptr);
  const std::vector<uint32_t> qtds = chain(queue->queueHead());
  // The walker's copy: the overlay active as if the controller had loaded the first qTD.
  setWord(queue->queueHead() + qh::kToken, word(qtds[0] + qtd::kToken));
  setWord(queue->queueHead() + qh::kCurrent, qtds[0]);
  driver_->closeEndpoint(queue);
  EXPECT_EQ(transfer->status(), kIOReturnAborted);
  {
    // The doorbell was answered. The driver may see the advance status before the interrupt handler
    // runs and acknowledge it, so the handler's count cannot tell on a busy machine; its note can.
    std::lock_guard guard(driverNotesLock_);
    for (const std::string& note : driverNotes_)
      EXPECT_EQ(note.find("doorbell is not answered"), std::string::npos);
  }
  EXPECT_EQ(ring(), std::vector<uint32_t>{other->queueHead()});
  for (uint32_t q : qtds) EXPECT_EQ(word(q + qtd::kToken) & kTokenActive, 0u);
  EXPECT_EQ(word(queue->queueHead() + qh::kToken) & kTokenActive, 0u);
  driver_->closeEndpoint(other);
  EXPECT_EQ(queue->enqueueOut({1}), nullptr);  // a closed queue takes nothing more
  // The blocks go back with the last reference to the closed queues.
  queue.reset();
  other.reset();
  // (the completion thread may hold a reference for the length of a scan)
  EXPECT_TRUE(eventually([&] { return driver_->memory().blocksInUse() == before; }));
  EXPECT_EQ(driver_->readOperational(0x00) & (1u << 6), 0u);  // the doorbell taken back by the controller
}

TEST_F(Schedule, ATransferThatIsNotAnsweredInTimeIsCancelledAndTheQueueStaysLinked) {
  const auto queue = driver_->openEndpoint(bulkIn());
  ASSERT_NE(queue, nullptr);
  const auto transfer = queue->enqueueIn(512);
  const uint32_t first = chain(queue->queueHead())[0];
  EXPECT_EQ(driver_->waitTransfer(queue, transfer, 50), kIOReturnTimeout);
  EXPECT_EQ(transfer->status(), kIOReturnTimeout);
  EXPECT_EQ(word(first + qtd::kToken) & kTokenActive, 0u);
  EXPECT_EQ(ring(), std::vector<uint32_t>{queue->queueHead()});
  driver_->closeEndpoint(queue);
}

TEST_F(Schedule, StoppingTheDriverEndsWhatIsStillQueuedAndSwitchesTheSchedulesOff) {
  const auto queue = driver_->openEndpoint(bulkIn());
  ASSERT_NE(queue, nullptr);
  const auto transfer = queue->enqueueIn(512);
  driver_->stop();
  ASSERT_TRUE(transfer->finished());
  EXPECT_EQ(transfer->status(), kIOReturnAborted);
  EXPECT_EQ(iokit::ioRead32At(fakeUsbMemory, kRegUsbSts) & 0xD000u, 0x1000u);  // halted, schedules off
  EXPECT_EQ(iokit::ioRead32At(fakeUsbMemory, kRegAsyncListAddr), 0u);
  EXPECT_EQ(iokit::ioRead32At(fakeUsbMemory, kRegPeriodicListBase), 0u);
}

}  // namespace
