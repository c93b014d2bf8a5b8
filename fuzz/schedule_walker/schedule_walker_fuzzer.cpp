// The schedule walker on arbitrary guest memory: the input fills a 64 KiB region of the physical memory
// arena (the host driver's schedules and buffers) and the registers the walker reads, then the
// asynchronous and periodic walks run and completions are written, twice.
//
// Input: a 32-byte header, then the region's bytes.
//   0      flags: bit 0 asynchronous schedule enabled, bit 1 periodic schedule enabled, bit 2 the
//          processors answer at once (a local answer inside the walk)
//   4, 8   ASYNCLISTADDR, PERIODICLISTBASE
//   12, 16 FRINDEX of the first and of the second pass
//   20     completion: USB address, endpoint id, interrupt flag, (unused)
//   24     completion: int32 status
//   28     completion: uint32 length (the data is a pattern of min(length, 5 pages) bytes)
// Every 32-bit word of the region and of the two list registers whose top byte is 0xA5 is taken as an
// offset into the region (its low 24 bits), so that inputs need not know where the region lies; other
// words are physical addresses as they stand.
//
// What the processors are handed must be readable for its whole stated length, and isochronous packets
// must add up to their total.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kext/ehci_registers.h"
#include "kext/schedule_walker.h"
#include "kext/transfer_processing.h"
#include "platform/iokit/io_lock.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/physical_memory.h"

namespace {

constexpr uint32_t kRegionSize = 64 * 1024;
constexpr uint32_t kHeaderSize = 32;

// Kept for the life of the process.
IOBufferMemoryDescriptor* gBlockMemory = nullptr;
IOBufferMemoryDescriptor* gRegionMemory = nullptr;
uint8_t* gRegion = nullptr;
uint32_t gRegionBase = 0;
bool gAnswerAtOnce = false;
volatile uint8_t gSink = 0;

void touch(const uint8_t* bytes, uint32_t length) {
  if (length > 0 && bytes == nullptr) std::abort();
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  gSink = sum;
}

std::vector<uint8_t> pattern(uint32_t length) {
  std::vector<uint8_t> bytes(length);
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  return bytes;
}

int fuzzControl(uint32_t usbAddress, const uint8_t setup[8], const uint8_t* data, uint32_t length) {
  touch(setup, 8);
  if (data != nullptr) touch(data, length);
  if (length > 0x7FFF) std::abort();
  if (gAnswerAtOnce) {
    const std::vector<uint8_t> answer = pattern(length);
    finishTransfer(usbAddress, setup[0] & 0x80u, answer.data(), length, 0, 0);
  }
  return 0;
}

int fuzzBulk(uint32_t usbAddress, uint32_t endpointId, const uint8_t* data, uint32_t length,
             int interruptFlag) {
  if (data != nullptr) touch(data, length);
  if (length > kQtdMaxBytes || (endpointId & 0x70u) != 0) std::abort();
  if (gAnswerAtOnce) {
    const std::vector<uint8_t> answer = pattern(length);
    finishTransfer(usbAddress, endpointId, answer.data(), length, 0, interruptFlag);
  }
  return 0;
}

int fuzzIsoc(uint32_t, uint32_t, const uint8_t* packets, uint32_t totalLength, uint32_t packetCount) {
  touch(packets, totalLength);
  uint32_t at = 0;
  for (uint32_t i = 0; i < packetCount; ++i) {
    if (totalLength - at < 4) std::abort();
    uint32_t length = 0;
    std::memcpy(&length, packets + at, 4);
    at += 4;
    if (length > totalLength - at) std::abort();
    at += length;
  }
  if (at != totalLength || packetCount == 0 || packetCount > 8) std::abort();
  return 0;
}

int fuzzCancel(uint32_t, uint32_t) {
  return 0;
}

bool ready() {
  static const bool made = [] {
    iokit::setIOLogToStderr(false);
    gAsyncListLock = IOLockAlloc();
    gBlockMemory =
        IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, kRegisterBlockSize, 0xFFFFFFFF);
    gRegionMemory =
        IOBufferMemoryDescriptor::inTaskWithPhysicalMask(current_task(), 0, kRegionSize, 0xFFFFFFFF);
    if (gAsyncListLock == nullptr || gBlockMemory == nullptr || gRegionMemory == nullptr) return false;
    fakeUsbMemory = static_cast<uint8_t*>(gBlockMemory->getBytesNoCopy());
    fakeUsbMemoryPhy = gBlockMemory->getPhysicalAddress();
    gRegion = static_cast<uint8_t*>(gRegionMemory->getBytesNoCopy());
    gRegionBase = static_cast<uint32_t>(gRegionMemory->getPhysicalAddress());
    gTransferProcessors = {fuzzControl, fuzzBulk, fuzzIsoc, fuzzCancel};
    return true;
  }();
  return made;
}

uint32_t word(const uint8_t* bytes) {
  uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return value;
}

uint32_t relocate(uint32_t value) {
  return (value >> 24) == 0xA5 ? gRegionBase + (value & 0xFFFFFF) : value;
}

void setRegister(uint32_t offset, uint32_t value) {
  blockWrite(offset, value);
  snapshotWrite(offset, value);
}

void pass(uint32_t frindex, uint32_t usbAddress, uint32_t endpointId, int interruptFlag, int32_t status,
          uint32_t length) {
  setRegister(kRegFrIndex, frindex);
  IOLockLock(gAsyncListLock);
  const uint32_t command = blockRead(kRegUsbCmd);
  if ((command & (1u << 5)) != 0 && blockRead(kRegAsyncListAddr) != 0)
    ProcessQueueHead(blockRead(kRegAsyncListAddr), 0, 0);
  if ((command & (1u << 4)) != 0 && blockRead(kRegPeriodicListBase) != 0)
    ProcessPeriodicList(blockRead(kRegPeriodicListBase));
  const std::vector<uint8_t> data = pattern(length < kQtdMaxBytes ? length : kQtdMaxBytes);
  finishTransfer(usbAddress, endpointId, data.data(), length, status, interruptFlag);
  IOLockUnlock(gAsyncListLock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ready() || size < kHeaderSize) return 0;
  resetScheduleWalker();
  std::memset(gRegion, 0, kRegionSize);
  const size_t body = size - kHeaderSize < kRegionSize ? size - kHeaderSize : kRegionSize;
  for (size_t at = 0; at + 4 <= body; at += 4)
    iokit::ioWrite32(gRegion + at, relocate(word(data + kHeaderSize + at)));
  std::memset(snapshot, 0, sizeof snapshot);
  std::memset(fakeUsbMemory, 0, kRegisterBlockSize);
  writeInitialRegisters();
  const uint8_t flags = data[0];
  gAnswerAtOnce = (flags & 4) != 0;
  setRegister(kRegUsbCmd, 1u | ((flags & 1) != 0 ? 1u << 5 : 0u) | ((flags & 2) != 0 ? 1u << 4 : 0u));
  setRegister(kRegAsyncListAddr, relocate(word(data + 4)));
  setRegister(kRegPeriodicListBase, relocate(word(data + 8)));
  const uint32_t usbAddress = data[20] & 0x7Fu;
  const uint32_t endpointId = data[21] & 0x8Fu;
  const int interruptFlag = data[22] & 1;
  int32_t status = 0;
  std::memcpy(&status, data + 24, 4);
  const uint32_t length = word(data + 28) % (2 * kQtdMaxBytes);
  pass(word(data + 12) & 0x3FFF, usbAddress, endpointId, interruptFlag, status, length);
  pass(word(data + 16) & 0x3FFF, usbAddress, endpointId, interruptFlag, status, length / 2);
  return 0;
}
