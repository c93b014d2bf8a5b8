#pragma once
// The virtual hub on root port index 1 (7 downstream ports, emulated here: descriptors, hub class
// requests, port status and change words, the status-change interrupt endpoint 0x81) and the job thread
// that does its timed work (the hub's connect, the end of a port reset, status-change interrupts, pipe
// resets, deferred bulk completions).
//
// Lock order: gAsyncListLock may be held while gVirtualHubJobLock is taken, never the reverse; a job is
// unlinked under the job lock and run after it is released. The hub's state is guarded by gAsyncListLock.
#include <cstddef>
#include <cstdint>

#include "platform/iokit/kernel_thread.h"

constexpr uint32_t kJobFakeInterrupt = 1;
constexpr uint32_t kJobPortReset = 2;
constexpr uint32_t kJobReportHub = 3;
constexpr uint32_t kJobPipeReset = 4;
constexpr uint32_t kJobBulkCompletion = 5;
constexpr uint32_t kVirtualHubPorts = 7;

// Port status and change bits (USB 2.0 hub class).
constexpr uint16_t kHubPortConnection = 0x0001;
constexpr uint16_t kHubPortEnable = 0x0002;
constexpr uint16_t kHubPortReset = 0x0010;
constexpr uint16_t kHubPortPower = 0x0100;
constexpr uint16_t kHubPortLowSpeed = 0x0200;
constexpr uint16_t kHubPortHighSpeed = 0x0400;
constexpr uint16_t kHubChangeConnection = 0x0001;
constexpr uint16_t kHubChangeReset = 0x0010;

// Delays of the timed jobs.
constexpr uint32_t kPortResetDelayMs = 100;
constexpr uint32_t kResumedReportDelayMs = 500;
constexpr uint32_t kPipeResetCancelWaitMs = 50;

struct VirtualHubJob {
  uint32_t type;
  uint64_t dueSeconds;  // 0: due at once
  uint32_t dueNanoseconds;
  VirtualHubJob* next;
  uint8_t
      data[16];  // job 1: u8 bitmap; job 2: u16 port; jobs 4, 5: u32 address, u32 endpoint id (5: u32 length)
};
static_assert(sizeof(VirtualHubJob) == 48);

extern uint16_t vHubPortStatus[kVirtualHubPorts + 1];
extern uint16_t vHubPortChange[kVirtualHubPorts + 1];
extern uint32_t virtualHubAddr;
extern int32_t virtualHubPortIndex;
extern uint32_t totalReportedDevice;
extern VirtualHubJob* job_queue_head;

extern const uint8_t virtualHubDevDesc[18];
extern const uint8_t virtualHubDevQualifierDesc[10];
extern const uint8_t virtualHubConfigDesc[25];
extern const uint8_t virtualHubClassHubDesc[11];

void virtualHubReset();
// 0 when the request was the hub's (it completes it through finishTransfer), -1 when it is not for the
// hub. Under gAsyncListLock.
int VirtualHubControlTransfer(uint32_t usbAddress, const uint8_t setup[8], uint32_t length);
// speed: 0 low, 1 full, 2 high. The hub port used (1 to 7), or -1. Without gAsyncListLock.
int reportOneDeviceOnVirtualHub(int speed);
void DisconnectDeviceOnVirtualHub(int hubPort);

// The hub's status-change endpoint (0x81): the host driver keeps one interrupt IN pending there. A change
// is delivered on it at once when one is pending, else latched and delivered with the next one. Under
// gAsyncListLock (the processors' and the cancel's calls).
void virtualHubInterruptInPending();
void virtualHubInterruptInCancelled();

// Pushes a job at the head of the list (job 5 at the tail), due `delayMs` from now (0: at once), with
// `size` bytes of job data, and wakes the job thread. False when the record cannot be allocated.
bool queueVirtualHubJob(uint32_t type, uint32_t delayMs, const void* data = nullptr, size_t size = 0);
void virtualHubJobThread(void* controller, int waitResult);

// The thread's owner: start it, and end and join it (also frees the jobs still queued).
bool startVirtualHubJobThread(void* controller);
void stopVirtualHubJobThread();

// gAsyncListLock, taken unless this thread holds it already (a bus or device reference dropped by code
// that runs under it may take a device off the hub). AsyncListHeld marks code that runs under it.
class AsyncListHeld {
 public:
  AsyncListHeld();
  ~AsyncListHeld();
  AsyncListHeld(const AsyncListHeld&) = delete;
  AsyncListHeld& operator=(const AsyncListHeld&) = delete;
};
class AsyncListGuard {
 public:
  AsyncListGuard();
  ~AsyncListGuard();
  AsyncListGuard(const AsyncListGuard&) = delete;
  AsyncListGuard& operator=(const AsyncListGuard&) = delete;

 private:
  bool taken_ = false;
};
