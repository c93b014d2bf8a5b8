#pragma once
/*
 * Transfer processing: what the schedule walker found is answered here (the virtual hub, cached
 * descriptors and strings, SET_ADDRESS, device quirks) or sent to the server box in its own message and
 * queue. Runs on the register poller's thread under gAsyncListLock; the box's answers come back through
 * the bus's dispatch thread, which calls finishTransfer (schedule_walker.h).
 */
#include <cstdint>

// 0, or -1 when no device holds the address (the transfer then stays pending).
int processControlTransfer(uint32_t usbAddress, const uint8_t setup[8], const uint8_t* data, uint32_t length);
int processBulkInterruptTransfer(uint32_t usbAddress, uint32_t endpointId, const uint8_t* data, uint32_t length,
                                 int interruptFlag);
// `packets`: {uint32 little-endian length, that many bytes} repeated `packetCount` times.
int processIsocTransfer(uint32_t usbAddress, uint32_t endpointId, const uint8_t* packets, uint32_t totalLength,
                        uint32_t packetCount);
// 0 queued, 254 queuing failed, 255 no device.
int processCancelTransfer(uint32_t usbAddress, uint32_t endpointId);

// The processors the walker hands transfers to: these by default; the walker's own tests record instead.
struct TransferProcessors {
  int (*control)(uint32_t usbAddress, const uint8_t setup[8], const uint8_t* data, uint32_t length);
  int (*bulkInterrupt)(uint32_t usbAddress, uint32_t endpointId, const uint8_t* data, uint32_t length,
                       int interruptFlag);
  int (*isoc)(uint32_t usbAddress, uint32_t endpointId, const uint8_t* packets, uint32_t totalLength,
              uint32_t packetCount);
  int (*cancel)(uint32_t usbAddress, uint32_t endpointId);
};
extern TransferProcessors gTransferProcessors;
