#pragma once
// The user client's event lists: UI events for the management application, socket events for the socket
// helper, and the audio-data list (nothing fills it; its reader returns only after an abort).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/iokit/io_lock.h"
#include "platform/iokit/iokit_types.h"
#include "platform/iokit/mach_semaphore.h"

constexpr uint32_t OP_UBUS_UPDATE_DEVICE_LIST = 1;
constexpr uint32_t OP_MBUS_UPDATE_BUS_LIST = 2;
constexpr uint32_t OP_UBUS_REQUEST_TO_USE_DEVICE = 3;
constexpr uint32_t OP_MBUS_UPDATE_IP = 4;
constexpr uint32_t OP_UBUS_SPECIAL_EVENT = 10;

constexpr uint32_t kUiEventQueueMax = 100;
// SEND data waiting for the helper; a sender beyond it waits (the design's list had no limit).
constexpr size_t kSocketEventQueuedBytesMax = 1024 * 1024;

extern std::atomic<uint32_t> gInited;
extern IOLock* gUiEventListLock;
extern uint32_t gUiEventQueueCnt;
extern IOLock* gSocketEventListLock;
extern semaphore_t gSocketEventSemaphore;
extern semaphore_t gSocketEventSpaceSemaphore;
extern IOLock* gAudioDataListLock;
extern semaphore_t gAudioDataSemaphore;
extern std::atomic<uint32_t> gAbortIo;
extern std::atomic<uint32_t> gAbortAudioDataIo;

// Creates the locks and semaphores of the lists once; false when an allocation failed.
bool initAll();
// Frees what initAll made and every queued element (the extension is going).
void freeAll();

void addEventToUiEventList(uint32_t op, const void* payload, uint32_t length);
void addEventToSocketEventList(uint32_t op, const void* payload, uint32_t length);
// Payload: the 32-bit descriptor then the data; nothing is queued for length 0. Waits while the queued
// data is at its limit and `keepWaiting` says so; false when nothing was queued.
bool addTransferEventToSocketEventList(uint32_t op, int32_t descriptor, const void* data, uint32_t length,
                                       bool (*keepWaiting)(void*) = nullptr, void* context = nullptr);

// One UI event into `out` (op then payload); -1 after an abort or a failed wait.
IOReturn tethraGetEvent(uint8_t* out, uint32_t* outSize);
// One socket event into `out`; -1 when `stillHelper` says the caller is no longer the helper.
// kIOReturnBadArgument (the event stays queued) when `out` is too small for it.
IOReturn tethraGetSocketEvent(uint8_t* out, uint32_t* outSize, bool (*stillHelper)(void*), void* context);
IOReturn tethraGetAudioData(uint8_t* out, uint32_t* outSize);
// Selector 11's list work: sets the abort flags, wakes the readers, empties the audio list.
void abortEventReaders();
// Drops every queued socket event and wakes every reader and sender (the helper went).
void flushSocketEvents();
// Makes senders waiting for room look at their socket again (it was closed).
void wakeSocketEventSpaceWaiters();
