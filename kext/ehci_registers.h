#pragma once
// The emulated EHCI controller's registers. The host driver reads and writes the 4096-byte register block
// (BAR0 of the EHCI function) as plain memory; the register poller compares it once per frame with the
// snapshot of what it last accepted and does what a controller does on each change. Both sides touch the
// block only through 32-bit relaxed atomics (platform/iokit/physical_memory.h).
#include <atomic>
#include <cstdint>

#include "platform/iokit/io_lock.h"
#include "platform/iokit/physical_memory.h"

constexpr uint32_t kRegisterBlockSize = 4096;

// Register offsets in the block (capability registers first, operational registers from CAPLENGTH).
constexpr uint32_t kCapLength = 0x14;
constexpr uint32_t kRegUsbCmd = 0x14;
constexpr uint32_t kRegUsbSts = 0x18;
constexpr uint32_t kRegUsbIntr = 0x1C;
constexpr uint32_t kRegFrIndex = 0x20;
constexpr uint32_t kRegPeriodicListBase = 0x28;
constexpr uint32_t kRegAsyncListAddr = 0x2C;
constexpr uint32_t kRegConfigFlag = 0x54;
constexpr uint32_t kRegPortSc0 = 0x58;
constexpr uint32_t kRootPorts = 15;
constexpr uint32_t kComparedEnd = 0x90;  // last register the poller compares
constexpr uint32_t PORTSC(uint32_t n) {
  return kRegPortSc0 + 4 * n;
}

extern uint8_t* fakeUsbMemory;
extern uint64_t fakeUsbMemoryPhy;
extern IOLock* gAsyncListLock;
extern uint8_t snapshot[kRegisterBlockSize];
// Read by the poller without gAsyncListLock, reset by completions under it.
extern std::atomic<uint32_t> gIdleCnt;
extern uint32_t ClearAsyncDoorbellCounter;
extern bool portUsed[kRootPorts];
extern int gIntSource;
extern uint32_t oldHighBits;

// The block as the poller sees it (caller holds gAsyncListLock or owns the block alone).
inline uint32_t blockRead(uint32_t offset) {
  return iokit::ioRead32At(fakeUsbMemory, offset);
}
inline void blockWrite(uint32_t offset, uint32_t value) {
  iokit::ioWrite32At(fakeUsbMemory, offset, value);
}
uint32_t snapshotRead(uint32_t offset);
void snapshotWrite(uint32_t offset, uint32_t value);

// The poller's state as at load (snapshot, counters, used root ports, the frame's high bit), for a start.
void resetRegisterEmulation();
// Writes the capability registers and the halted controller's operational registers into a zeroed block.
void writeInitialRegisters();

void DO_INTERRUPT(uint32_t bits);
// Resolves a USBSTS write of the driver that the poller has not seen yet (caller holds gAsyncListLock);
// `line` goes into the log line.
void resolvePendingUsbstsWrite(int line);
int UpdateFrameNumber();
int pciReportUSBPortConnect();
bool pciReportUSBPortResume(int portIndex);

// One pass of the poller without its pacing: the comparison (steps 1 to 5), then one look at the frame
// number, and the frame's end when it changed. Tests drive the emulation with it on the manual clock.
// Answers whether the frame number changed.
bool checkMemoryOnePass();
// One step of the poller's wait for the next frame: a driver's USBSTS write is resolved, and within a few
// frames of a completion or a register change the asynchronous ring is walked again, so that a transfer
// queued after a completion goes out within the frame. `line` goes into the USBSTS log line.
void checkMemoryStep(int line);
// Copies the whole block into the snapshot (the poller's first step).
void checkMemoryTakeSnapshot();
// The poller: copies the block into the snapshot, then passes until told to end.
void checkMemorythread(void* parameter, int waitResult);
void requestCheckMemoryStop();
void resetCheckMemoryStop();
