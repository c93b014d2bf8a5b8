#pragma once
// The schedule walker against schedules built in the physical memory arena as a host driver builds them:
// queue heads (96 bytes) with their qTDs (64 bytes, a dummy tail after the last), the frame list, iTDs
// and siTDs, all through 32-bit relaxed atomics. The register block is the register fixture's; the
// transfer processors are recorders, which a test can also have answer at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kext/schedule_walker.h"
#include "kext/transfer_processing.h"
#include "tests/kext_controller/register_fixture.h"

namespace walker_test {

constexpr uint32_t kActive = 1u << 7;
constexpr uint32_t kHalted = 1u << 6;
constexpr uint32_t kBabble = 1u << 4;
constexpr uint32_t kTransactionError = 1u << 3;
constexpr uint32_t kPidOut = 0;
constexpr uint32_t kPidIn = 1;
constexpr uint32_t kPidSetup = 2;
constexpr uint32_t kTerminate = 1;
constexpr uint32_t kTypeQh = 1u << 1;
constexpr uint32_t kTypeSitd = 2u << 1;

struct ControlCall {
  uint32_t usbAddress;
  std::vector<uint8_t> setup;
  std::vector<uint8_t> data;
  bool hadData;
  uint32_t length;
};
struct BulkCall {
  uint32_t usbAddress;
  uint32_t endpointId;
  std::vector<uint8_t> data;
  bool hadData;
  uint32_t length;
  int interruptFlag;
};
struct IsocCall {
  uint32_t usbAddress;
  uint32_t endpointId;
  std::vector<uint8_t> packets;
  uint32_t totalLength;
  uint32_t packetCount;
};
struct CancelCall {
  uint32_t usbAddress;
  uint32_t endpointId;
};

// What the processors were handed, in order ("control 5", "bulk 81", "cancel 81", "isoc 2").
struct Recorder {
  std::mutex lock;
  std::vector<ControlCall> control;
  std::vector<BulkCall> bulk;
  std::vector<IsocCall> isoc;
  std::vector<CancelCall> cancel;
  std::vector<std::string> events;
  // Runs inside a processor (under gAsyncListLock), e.g. to answer at once.
  std::function<void(const BulkCall&)> onBulk;
  std::function<void(const ControlCall&)> onControl;
};

class WalkerFixture : public RegisterFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Guest memory.
  uint32_t allocate(uint32_t size, uint32_t alignment);
  // Contiguous pages, the first address being `offset` bytes into the first page.
  uint32_t buffer(uint32_t length, uint32_t offset = 0);
  uint32_t r32(uint32_t physical) const;
  void w32(uint32_t physical, uint32_t value) const;
  void fill(uint32_t physical, const std::vector<uint8_t>& bytes) const;
  std::vector<uint8_t> bytesAt(uint32_t physical, uint32_t length) const;
  static std::vector<uint8_t> pattern(uint32_t length, uint8_t seed);

  // A queue head for (address, endpoint) with nothing current and an empty overlay.
  uint32_t queueHead(uint32_t usbAddress, uint32_t endpoint, uint32_t nakReload = 0);
  // A qTD; its buffer pages follow one another from `data` (page 0 with its offset).
  uint32_t qtd(uint32_t pid, uint32_t length, uint32_t data, bool active = true);
  // Links the qTDs in order onto the queue head's overlay, with an inactive dummy qTD after the last.
  // Answers the dummy.
  uint32_t enqueue(uint32_t qh, const std::vector<uint32_t>& qtds);
  // Makes the queue heads the asynchronous ring (the first is the head) and enables the schedule.
  void asyncRing(const std::vector<uint32_t>& qhs);
  void setRegister(uint32_t offset, uint32_t value);
  // A control transfer: SETUP, a data stage of `length` bytes (none for 0), the status stage.
  struct Control {
    uint32_t setup, data, status, buffer;
  };
  Control controlTransfer(uint32_t qh, const std::vector<uint8_t>& setup, bool in, uint32_t length);

  uint32_t token(uint32_t qtdAddress) const { return r32(qtdAddress + 8); }
  uint32_t remaining(uint32_t qtdAddress) const { return (token(qtdAddress) >> 16) & 0x7FFF; }
  uint32_t overlayToken(uint32_t qh) const { return r32(qh + 0x18); }
  uint32_t current(uint32_t qh) const { return r32(qh + 0x0C); }
  uint32_t marks(uint32_t qh) const { return r32(qh + 0x2C) & 3; }
  // The driver takes the current transfer back (clears Active in the overlay).
  void deactivate(uint32_t qh) const;

  // The walks and a completion as the poller and the dispatch thread make them: under gAsyncListLock.
  void walkAsync();
  void walkPeriodic();
  void finish(uint32_t usbAddress, uint32_t endpointId, const std::vector<uint8_t>& data, uint32_t length,
              int32_t status, int interruptFlag = 0);
  size_t interruptCount() { return interrupts().size(); }

  // The frame list (1024 terminated entries) at PERIODICLISTBASE, periodic schedule enabled.
  uint32_t frameList();
  void setFrame(uint32_t frame) { setRegister(kRegFrIndex, frame << 3); }

  Recorder& recorded() { return *recorder_; }

 private:
  IOBufferMemoryDescriptor* memory_ = nullptr;
  uint32_t memoryBase_ = 0;
  uint32_t memoryUsed_ = 0;
  uint32_t memorySize_ = 0;
  TransferProcessors savedProcessors_{};
  std::unique_ptr<Recorder> recorder_;
};

}  // namespace walker_test
