#pragma once
/*
 * The schedule walker: the emulated controller has no bus master, so once per frame the register poller
 * walks the host driver's schedules (the asynchronous ring of queue heads and the periodic frame list)
 * by physical address, hands every newly active transfer to the transfer processors
 * (transfer_processing.h), and writes completions back where a controller would: the queue head's overlay
 * and the transfer descriptor, then an interrupt.
 *
 * Everything here runs with gAsyncListLock held (the poller's pass, the dispatch thread's completion, the
 * hub's and the jobs' local answers).
 *
 * What the host driver sees (EHCI layouts; a queue head is read as 96 bytes, a qTD as 64, an iTD as 96,
 * an siTD as 64):
 * - The overlay is the 64 bytes at offset 0x10 of the queue head: a qTD is copied there whole when it
 *   becomes current, and written back whole when it completes.
 * - A completion clears Active and sets the remaining length. Halted (bit 6) means the transfer failed:
 *   alone for a stall, with Babble (bit 4) for data beyond the qTD's room, with Transaction Error (bit 3)
 *   for any other failure. Transaction Error without Halted is what every successful completion carries.
 * - The low two bits of the overlay's buffer page 4 are the walker's own marks (submitted, cancel sent);
 *   a qTD written back has them clear.
 * - Guest memory (schedules and data buffers) is touched only through relaxed atomics, word by word where
 *   aligned: the host driver touches it through the same kind of access.
 */
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/iokit/clock.h"

// The server's stall status, and the system's stall code that the virtual hub answers a refusal with.
constexpr int32_t kServerStallStatus = -304;
constexpr int32_t kPipeStalledCode = static_cast<int32_t>(0xE000404F);
// What one transfer descriptor can hold: five 4 KiB buffer pages.
constexpr uint32_t kQtdMaxBytes = 5 * 4096;

// The walker's marks in the low bits of the overlay's buffer page 4.
constexpr uint32_t kSubmittedMark = 1u << 0;
constexpr uint32_t kCancelSentMark = 1u << 1;

// Bounds of one walk over guest memory: queue heads in one horizontal walk, descriptors in one periodic
// chain (iTDs and siTDs before the frame's queue heads).
constexpr uint32_t kQueueHeadWalkMax = 1024;
constexpr uint32_t kPeriodicChainMax = 64;

// Time of the last transfer completion or re-interrupt (kernel clock).
extern clock_sec_t last_USBIntr_sec;
extern clock_nsec_t last_USBIntr_nanosec;
// Queue heads visited so far in the current horizontal walk.
extern std::atomic<int> queueWalkCnt;
// The next frame-list index to process; -1 before the first periodic walk.
extern int ProcessIndex;

// The walker's state as at load.
void resetScheduleWalker();

int ProcessQueueHead(uint32_t queueHead, int interruptFlag, int logFlag);
int ProcessPeriodicList(uint32_t frameList);
// Process the descriptor and the periodic chain that follows it.
int ProcessITD(uint32_t itd, int frameIndex);
int ProcessS_ITD(uint32_t sitd, int frameIndex);

// Writes a completion for (USB address, endpoint id with bit 7 for IN). `length` is what the server (or a
// local answer) reported; `data` holds min(length, kQtdMaxBytes) bytes of IN data, or is null.
void finishTransfer(uint32_t usbAddress, uint32_t endpointId, const void* data, uint32_t length,
                    int32_t status, int interruptFlag);

// The physical address of the matching queue head, or 0.
uint32_t findQueueHead(uint32_t queueHead, uint32_t usbAddress, uint32_t endpointId);
uint32_t findInterruptQueueHead(uint32_t frameList, uint32_t usbAddress, uint32_t endpointId);

// A transfer descriptor as 16 words: next, alternate next, token, buffer pages 0 to 4, the rest as found.
struct QtdImage {
  uint32_t word[16];
};

// Copy helpers. LoadQtdToAddr and RestoreQtdToAddr answer whether the whole 64 bytes (Restore: at least
// the 32 bytes a controller uses) were copied.
bool LoadQtdToAddr(uint32_t qtd, QtdImage* destination);
bool RestoreQtdToAddr(uint32_t qtd, const QtdImage& source);
// Within the 4 KiB page that holds `physical` only. 0, or -1 when no descriptor could be made or the copy
// would cross the page.
int memcpyVirToPhy(const void* source, uint32_t physical, uint32_t length);
int memcpyPhyToVir(uint32_t physical, void* destination, uint32_t length);

// Data of a qTD: from buffer page 0 at its offset to the page end, then whole pages from the current
// page + 1, never beyond page 4.
constexpr int kQtdCopyRetry = -1;    // a descriptor could not be made for now
constexpr int kQtdCopyRefused = -2;  // a page outside physical memory, or more than the pages hold
// The bytes a qTD's buffer pages hold from its offset on.
uint32_t qtdBufferRoom(const QtdImage& qtd);
// `length` bytes out of the buffer pages: `length`, or one of the errors above.
int ReadAllDataInQtd(const QtdImage& qtd, uint8_t* buffer, uint32_t length);
// At most `length` bytes into the buffer pages: the bytes written (fewer when the pages hold fewer), or
// one of the errors above.
int WriteAllDataToQtd(const QtdImage& qtd, const uint8_t* buffer, uint32_t length);
// Collects the active, non-empty transaction slots of an iTD as {uint32 little-endian length, bytes}
// into `buffer` (room for (maximum packet size + 4) x 8 bytes), advancing each slot's page and offset.
// Answers the number of slots collected; `slots` gets a bit per collected slot, `refused` one per slot
// whose length or pages were out of bounds.
int ReadAllDataInITd(uint32_t itd, uint8_t* buffer, uint32_t capacity, uint32_t* transactions,
                     uint32_t* totalLength, uint32_t* slots = nullptr, uint32_t* refused = nullptr);
