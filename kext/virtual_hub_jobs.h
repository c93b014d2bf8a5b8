#pragma once
// The virtual hub's job list and job thread, as far as the emulated controller needs them: the hub's state
// words, its reset, and job 3 (connect the hub on root port index 1, 5 s after the port is powered). The
// hub's control requests and the device jobs come with the virtual hub itself.
#include <cstdint>

#include "platform/iokit/kernel_thread.h"

constexpr uint32_t kJobReportHub = 3;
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
// Pushes a job at the head of the list, due `delayMs` from now (0: at once), and wakes the job thread.
// False when the record cannot be allocated.
bool queueVirtualHubJob(uint32_t type, uint32_t delayMs);
void virtualHubJobThread(void* controller, int waitResult);

// The thread's owner: start it, and end and join it (also frees the jobs still queued).
bool startVirtualHubJobThread(void* controller);
void stopVirtualHubJobThread();
