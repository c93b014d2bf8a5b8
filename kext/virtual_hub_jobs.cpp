#include "kext/virtual_hub_jobs.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "kext/debug_log.h"
#include "kext/ehci_registers.h"
#include "kext/kext_globals.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_memory.h"

uint16_t vHubPortStatus[kVirtualHubPorts + 1] = {0x0100, 0x0100, 0x0100, 0x0100,
                                                 0x0100, 0x0100, 0x0100, 0x0100};
uint16_t vHubPortChange[kVirtualHubPorts + 1] = {};
uint32_t virtualHubAddr = 0;
int32_t virtualHubPortIndex = 0;
uint32_t totalReportedDevice = 0;
VirtualHubJob* job_queue_head = nullptr;

namespace {

std::atomic<bool> jobThreadStop{false};
thread_t jobThread = nullptr;

bool isDue(const VirtualHubJob* job) {
  if (job->dueSeconds == 0) return true;
  clock_sec_t seconds = 0;
  clock_nsec_t nanoseconds = 0;
  clock_get_system_nanotime(&seconds, &nanoseconds);
  return job->dueSeconds < seconds || (job->dueSeconds == seconds && job->dueNanoseconds <= nanoseconds);
}

void reportHub() {
  IOLockLock(gAsyncListLock);
  const bool reported = virtualHubPortIndex >= 1;
  IOLockUnlock(gAsyncListLock);
  if (reported) {
    printd("Report v-hub device: already reported, do nothing\n");
    return;
  }
  const int index = pciReportUSBPortConnect();
  IOLockLock(gAsyncListLock);
  virtualHubPortIndex = index;
  IOLockUnlock(gAsyncListLock);
  if (index != 1) {
    printd("\n\nAssert! report v-hub device on port:%d (should be 1)\n", index);
    IOSleep(10000);
  }
  printd("Report v-hub device on port:%d (should be 1)\n", index);
}

void runJob(const VirtualHubJob* job) {
  switch (job->type) {
    case kJobReportHub:
      reportHub();
      break;
    default:
      printd("virtualHubJobThread: unknown job id:%d\n", static_cast<int>(job->type));
      break;
  }
}

void freeAllJobs() {
  IOLockLock(gVirtualHubJobLock);
  while (job_queue_head != nullptr) {
    VirtualHubJob* job = job_queue_head;
    job_queue_head = job->next;
    IOFree(job, sizeof *job);
  }
  IOLockUnlock(gVirtualHubJobLock);
}

}  // namespace

void virtualHubReset() {
  for (uint32_t i = 0; i <= kVirtualHubPorts; ++i) {
    vHubPortStatus[i] = 0x0100;
    vHubPortChange[i] = 0;
  }
  virtualHubAddr = 0;
  virtualHubPortIndex = 0;
}

int VirtualHubControlTransfer(uint32_t, const uint8_t*, uint32_t) {
  return -1;
}

int reportOneDeviceOnVirtualHub(int) {
  return -1;
}

void DisconnectDeviceOnVirtualHub(int) {}

bool queueVirtualHubJob(uint32_t type, uint32_t delayMs) {
  auto* job = static_cast<VirtualHubJob*>(IOMalloc(sizeof(VirtualHubJob)));
  if (job == nullptr) return false;
  job->type = type;
  if (delayMs != 0) {
    clock_sec_t seconds = 0;
    clock_nsec_t nanoseconds = 0;
    clock_get_system_nanotime(&seconds, &nanoseconds);
    const uint64_t due = seconds * 1000000000ULL + nanoseconds + delayMs * 1000000ULL;
    // Seconds 0 means "at once": a due time inside the first second of uptime still waits.
    job->dueSeconds = due / 1000000000ULL == 0 ? 1 : due / 1000000000ULL;
    job->dueNanoseconds = due / 1000000000ULL == 0 ? 0 : static_cast<uint32_t>(due % 1000000000ULL);
  }
  IOLockLock(gVirtualHubJobLock);
  job->next = job_queue_head;
  job_queue_head = job;
  IOLockUnlock(gVirtualHubJobLock);
  semaphore_signal(gVirtualHubJobSemaphore);
  return true;
}

void virtualHubJobThread(void*, int) {
  while (!jobThreadStop.load()) {
    if (semaphore_wait(gVirtualHubJobSemaphore) != KERN_SUCCESS) return;
    for (;;) {
      if (jobThreadStop.load()) return;
      // Unlink one due job under the list lock, run it after releasing the lock: jobs take
      // gAsyncListLock, which producers may hold while they insert.
      IOLockLock(gVirtualHubJobLock);
      VirtualHubJob** link = &job_queue_head;
      VirtualHubJob* due = nullptr;
      while (*link != nullptr) {
        if (isDue(*link)) {
          due = *link;
          *link = due->next;
          break;
        }
        link = &(*link)->next;
      }
      const bool empty = job_queue_head == nullptr && due == nullptr;
      IOLockUnlock(gVirtualHubJobLock);
      if (due != nullptr) {
        runJob(due);
        IOFree(due, sizeof *due);
        continue;
      }
      if (empty) break;
      IOSleep(1);
    }
  }
}

bool startVirtualHubJobThread(void* controller) {
  jobThreadStop = false;
  if (kernel_thread_start(virtualHubJobThread, controller, &jobThread) != KERN_SUCCESS) {
    jobThread = nullptr;
    return false;
  }
  // The thread's first wait begins before init returns, on the clock in force at load (a test's manual
  // clock installed later does not count it among its waiters).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (iokit::semaphoreWaiters(gVirtualHubJobSemaphore) == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  return true;
}

void stopVirtualHubJobThread() {
  if (jobThread == nullptr) return;
  jobThreadStop = true;
  semaphore_signal(gVirtualHubJobSemaphore);
  iokit::threadJoin(jobThread);
  thread_deallocate(jobThread);
  jobThread = nullptr;
  freeAllJobs();
}
