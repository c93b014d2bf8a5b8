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
 */
#include <cstddef>
#include <cstdint>

// The server's stall status, and the system's stall code that the virtual hub answers a refusal with.
constexpr int32_t kServerStallStatus = -304;
constexpr int32_t kPipeStalledCode = static_cast<int32_t>(0xE000404F);
// What one transfer descriptor can hold: five 4 KiB buffer pages.
constexpr uint32_t kQtdMaxBytes = 5 * 4096;

int ProcessQueueHead(uint32_t queueHead, int interruptFlag, int logFlag);
int ProcessPeriodicList(uint32_t frameList);
int ProcessITD(uint32_t itd, int frameIndex);
int ProcessS_ITD(uint32_t sitd, int frameIndex);

// Writes a completion for (USB address, endpoint id with bit 7 for IN). `length` is what the server (or a
// local answer) reported; `data` holds min(length, kQtdMaxBytes) bytes of IN data, or is null.
void finishTransfer(uint32_t usbAddress, uint32_t endpointId, const void* data, uint32_t length, int32_t status,
                    int interruptFlag);

// The physical address of the matching queue head, or 0.
uint32_t findQueueHead(uint32_t queueHead, uint32_t usbAddress, uint32_t endpointId);
uint32_t findInterruptQueueHead(uint32_t frameList, uint32_t usbAddress, uint32_t endpointId);
