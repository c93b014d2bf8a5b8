// Transfers through a connected bus to the simulated box and back: the requests as the box reads them
// off the wire, and its completions handed on (recorded in place of the schedule walker's).
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "kext/ehci_registers.h"
#include "kext/schedule_walker.h"
#include "kext/transfer_processing.h"
#include "tests/kext_bus/bus_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDisk = 2;
constexpr uint32_t kDiskAddress = 5;

struct Done {
  uint32_t address;
  uint32_t endpointId;
  uint32_t length;
  int32_t status;
};
std::mutex gDoneLock;
std::vector<Done> gDone;

void recordCompletion(uint32_t address, uint32_t endpointId, const void*, uint32_t length, int32_t status,
                      int) {
  std::lock_guard lock(gDoneLock);
  gDone.push_back({address, endpointId, length, status});
}

std::vector<Done> done() {
  std::lock_guard lock(gDoneLock);
  return gDone;
}

class TransferWire : public BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    config_.capturePayloads = true;
    // The controller is not started here: the list lock the completions are written under is the test's.
    gAsyncListLock = IOLockAlloc();
    gFinishTransfer = recordCompletion;
    std::lock_guard lock(gDoneLock);
    gDone.clear();
  }
  void TearDown() override {
    BusFixture::TearDown();
    gFinishTransfer = finishTransfer;
    if (gAsyncListLock != nullptr) IOLockFree(gAsyncListLock);
    gAsyncListLock = nullptr;
  }
};

TEST_F(TransferWire, RequestsReachTheBoxAsEncodedAndItsAnswersComeBack) {
  startWorld();
  TcpBus* bus = connectedBus();
  ASSERT_NE(bus, nullptr);
  USBDevice* disk = bus->getAndIncRefUsbDeviceByNo(kDisk);
  ASSERT_NE(disk, nullptr);
  disk->usbAddress = kDiskAddress;  // as if enumerated
  disk->decRef("test", __LINE__);

  // One control transfer at a time, as a host driver runs its default pipe; then a bulk IN the disk
  // cannot answer (no command came), and its cancel.
  const uint8_t setups[3][8] = {{0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00},
                                {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
                                {0x01, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
  for (size_t i = 0; i < 3; ++i) {
    IOLockLock(gAsyncListLock);
    EXPECT_EQ(gTransferProcessors.control(kDiskAddress, setups[i], nullptr, i == 0 ? 255 : 0), 0);
    IOLockUnlock(gAsyncListLock);
    ASSERT_TRUE(eventually([&] { return done().size() == i + 1; }));
  }
  IOLockLock(gAsyncListLock);
  EXPECT_EQ(gTransferProcessors.bulkInterrupt(kDiskAddress, 0x81, nullptr, 512, 0), 0);
  EXPECT_EQ(gTransferProcessors.cancel(kDiskAddress, 0x81), 0);
  IOLockUnlock(gAsyncListLock);

  ASSERT_TRUE(eventually([&] {
    const auto connections = box_->record().connections();
    return !connections.empty() && connections.back().completions.size() == 4;
  }));
  const auto connection = box_->record().connections().back();
  const auto transfers = connection.transfers(kDisk);
  ASSERT_EQ(transfers.size(), 5u);
  EXPECT_EQ(transfers[0].raw,
            (Bytes{0x82, 0x40, 0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
  EXPECT_EQ(transfers[1].raw, (Bytes{0x82, 0x30, 0x01, 0x00}));
  EXPECT_EQ(transfers[2].raw, (Bytes{0x82, 0x60, 0x00, 0x00}));
  EXPECT_EQ(transfers[3].raw, (Bytes{0x82, 0x91, 0x00, 0x02, 0x00, 0x00}));
  EXPECT_EQ(transfers[4].raw, (Bytes{0x82, 0xC1}));
  EXPECT_EQ(connection.completions[3].status, -2);

  // The cancelled bulk IN's answer is read off and dropped: a later answer still comes through.
  IOLockLock(gAsyncListLock);
  EXPECT_EQ(gTransferProcessors.control(kDiskAddress, setups[1], nullptr, 0), 0);
  IOLockUnlock(gAsyncListLock);
  ASSERT_TRUE(eventually([&] { return done().size() == 4; }));
  const auto written = done();
  EXPECT_EQ(written[0].address, kDiskAddress);
  EXPECT_EQ(written[0].endpointId, 0x80u);
  EXPECT_EQ(written[0].length, connection.completions[0].lengthWord);
  EXPECT_GT(written[0].length, 9u);
  EXPECT_EQ(written[0].status, 0);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(written[i].address, kDiskAddress);
    EXPECT_EQ(written[i].endpointId, 0u);
    EXPECT_EQ(written[i].status, 0);
  }
  USBDevice* after = bus->getAndIncRefUsbDeviceByNo(kDisk);
  EXPECT_EQ(after->pendingEp0.load(), 0);
  after->decRef("test", __LINE__);
}

}  // namespace
