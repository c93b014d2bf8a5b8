#pragma once
/*
 * Transfer processing: what the schedule walker found is answered here (the virtual hub, cached
 * descriptors and strings, SET_ADDRESS, device quirks) or sent to the server box in its own message and
 * queue. Runs on the register poller's thread under gAsyncListLock; the box's answers come back through
 * the bus's dispatch thread, which calls finishTransfer (schedule_walker.h).
 */
#include <cstdint>

class USBDevice;

// 0, or -1 when no device holds the address (the transfer then stays pending).
int processControlTransfer(uint32_t usbAddress, const uint8_t setup[8], const uint8_t* data, uint32_t length);
int processBulkInterruptTransfer(uint32_t usbAddress, uint32_t endpointId, const uint8_t* data,
                                 uint32_t length, int interruptFlag);
// `packets`: {uint32 little-endian length, that many bytes} repeated `packetCount` times.
int processIsocTransfer(uint32_t usbAddress, uint32_t endpointId, const uint8_t* packets,
                        uint32_t totalLength, uint32_t packetCount);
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

// Where local answers and the box's completions are written: finishTransfer (schedule_walker.h) unless a
// test records them. Called under gAsyncListLock.
using FinishTransferCall = void (*)(uint32_t usbAddress, uint32_t endpointId, const void* data,
                                    uint32_t length, int32_t status, int interruptFlag);
extern FinishTransferCall gFinishTransfer;

// Device quirks, by the device descriptor's vendor and product id.
bool isSmiSm768(const USBDevice* device);
bool isDisplayLinkDevice(const USBDevice* device);
// True when a quirk completes this OUT transfer locally, so that the box's completion is not written back.
bool quirkCompletesLocally(const USBDevice* device, uint32_t endpointId);
// After a bulk OUT went to the box: a quirk's local completion (job 5 of the virtual hub).
void specialprocess_CompleteBulk(const USBDevice* device, uint32_t usbAddress, uint32_t endpointId,
                                 uint32_t length);
// Queues job 5 (at the tail, due after delayMs; at once for 0) to complete a bulk transfer locally.
bool finishBulkOutputTransfer_useJobQueue(uint32_t usbAddress, uint32_t endpointId, uint32_t length,
                                          uint32_t delayMs);
