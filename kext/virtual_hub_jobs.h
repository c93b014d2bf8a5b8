#pragma once
// The virtual hub on root port index 1 (7 downstream ports, emulated here) and the job thread that does
// its timed work. So far: the hub's state words, its reset, and job 3 (connect the hub on root port
// index 1, 5 s after the port is powered); the hub's requests and the other jobs answer nothing yet.
#include <cstdint>

#include "platform/iokit/kernel_thread.h"

constexpr uint32_t kJobFakeInterrupt = 1;
constexpr uint32_t kJobPortReset = 2;
constexpr uint32_t kJobReportHub = 3;
constexpr uint32_t kJobPipeReset = 4;
constexpr uint32_t kJobBulkCompletion = 5;
constexpr uint32_t kVirtualHubPorts = 7;

struct VirtualHubJob {
  uint32_t type;
  uint64_t dueSeconds;  // 0: due at once
  uint32_t dueNanoseconds;
  VirtualHubJob* next;
  uint8_t data[16];
};
static_assert(sizeof(VirtualHubJob) == 48);

extern uint16_t vHubPortStatus[kVirtualHubPorts + 1];
extern uint16_t vHubPortChange[kVirtualHubPorts + 1];
extern uint32_t virtualHubAddr;
extern int32_t virtualHubPortIndex;
extern uint32_t totalReportedDevice;
extern VirtualHubJob* job_queue_head;

void virtualHubReset();
// 0 when the request was the hub's (it completes it through finishTransfer), -1 when it is not for the
// hub. Under gAsyncListLock.
int VirtualHubControlTransfer(uint32_t usbAddress, const uint8_t setup[8], uint32_t length);
// speed: 0 low, 1 full, 2 high. The hub port used (1 to 7), or -1. Without gAsyncListLock.
int reportOneDeviceOnVirtualHub(int speed);
void DisconnectDeviceOnVirtualHub(int hubPort);
// Pushes a job at the head of the list, due `delayMs` from now (0: at once), and wakes the job thread.
// False when the record cannot be allocated.
bool queueVirtualHubJob(uint32_t type, uint32_t delayMs);
void virtualHubJobThread(void* controller, int waitResult);

// The thread's owner: start it, and end and join it (also frees the jobs still queued).
bool startVirtualHubJobThread(void* controller);
void stopVirtualHubJobThread();
