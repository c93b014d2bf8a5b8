// Runs the input as steps against the virtual hub, each chosen by one byte (modulo 5):
//   0  a control transfer: address byte, 8 setup bytes, u16 length of the data stage (little-endian)
//   1  a device shown at the speed in the next byte (modulo 3)
//   2  the device on the hub port in the next byte (signed) taken off
//   3  an interrupt IN pending on the hub's status-change endpoint
//   4  that interrupt IN cancelled
// Every answer must fit what was asked (the data stage and wLength), a request is answered at most once,
// a status change goes out only on a pending interrupt IN, and the count of shown devices matches the
// ports that show one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kext/ehci_registers.h"
#include "kext/kext_globals.h"
#include "kext/schedule_walker.h"
#include "kext/transfer_processing.h"
#include "kext/virtual_hub_jobs.h"
#include "platform/iokit/io_lock.h"
#include "platform/iokit/io_memory.h"

namespace {

struct Seen {
  int completions = 0;
  uint32_t limit = 0;  // what the current request may be answered with
  bool interruptPending = false;
};
Seen seen;

void record(uint32_t, uint32_t endpointId, const void* data, uint32_t length, int32_t status, int) {
  if (endpointId == 0x81) {
    // A status change: one byte, only on a pending interrupt IN.
    if (!seen.interruptPending || length != 1 || data == nullptr || status != 0) std::abort();
    seen.interruptPending = false;
    return;
  }
  ++seen.completions;
  if (length > seen.limit || (length > 0 && data == nullptr)) std::abort();
  if (status != 0 && length != 0) std::abort();
}

bool ready() {
  static const bool made = [] {
    gAsyncListLock = IOLockAlloc();
    gVirtualHubJobLock = IOLockAlloc();
    semaphore_create(current_task(), &gVirtualHubJobSemaphore, SYNC_POLICY_FIFO, 0);
    gFinishTransfer = record;
    return gAsyncListLock != nullptr && gVirtualHubJobLock != nullptr && gVirtualHubJobSemaphore != nullptr;
  }();
  return made;
}

void freeJobs() {
  IOLockLock(gVirtualHubJobLock);
  while (job_queue_head != nullptr) {
    VirtualHubJob* job = job_queue_head;
    job_queue_head = job->next;
    IOFree(job, sizeof *job);
  }
  IOLockUnlock(gVirtualHubJobLock);
}

// Every port the hub shows a device on was given to one; no more than 7 are.
uint32_t given = 0;  // bitmap of the ports reports returned and disconnects have not taken back
void checkPorts() {
  uint32_t count = 0;
  for (uint32_t port = 1; port <= kVirtualHubPorts; ++port) {
    const bool shown = (vHubPortStatus[port] & kHubPortConnection) != 0;
    const bool held = (given & (1u << port)) != 0;
    if (shown && !held) std::abort();
    if (held) ++count;
  }
  if (count != totalReportedDevice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ready()) return 0;
  for (int port = 1; port <= static_cast<int>(kVirtualHubPorts); ++port) DisconnectDeviceOnVirtualHub(port);
  IOLockLock(gAsyncListLock);
  virtualHubReset();
  IOLockUnlock(gAsyncListLock);
  seen = {};
  given = 0;
  size_t at = 0;
  while (at < size) {
    const uint8_t step = data[at++] % 5;
    switch (step) {
      case 0: {
        if (size - at < 11) {
          at = size;
          break;
        }
        const uint32_t address = data[at];
        uint8_t setup[8];
        std::memcpy(setup, data + at + 1, 8);
        const uint32_t length = data[at + 9] | data[at + 10] << 8;
        at += 11;
        const uint32_t wLength = setup[6] | setup[7] << 8;
        seen.limit = length < wLength ? length : wLength;
        seen.completions = 0;
        IOLockLock(gAsyncListLock);
        const int handled = VirtualHubControlTransfer(address, setup, length);
        IOLockUnlock(gAsyncListLock);
        if (seen.completions > 1 || (handled != 0 && seen.completions != 0)) std::abort();
        break;
      }
      case 1:
        if (at >= size) break;
        {
          const int port = reportOneDeviceOnVirtualHub(data[at++] % 3);
          if (port >= 1) {
            if ((given & (1u << port)) != 0) std::abort();  // a port given twice
            given |= 1u << port;
          }
          break;
        }
      case 2:
        if (at >= size) break;
        {
          const int port = static_cast<int8_t>(data[at++]);
          DisconnectDeviceOnVirtualHub(port);
          if (port >= 1 && port <= static_cast<int>(kVirtualHubPorts)) given &= ~(1u << port);
          break;
        }
      case 3:
        IOLockLock(gAsyncListLock);
        seen.interruptPending = true;
        virtualHubInterruptInPending();
        IOLockUnlock(gAsyncListLock);
        break;
      default:
        IOLockLock(gAsyncListLock);
        seen.interruptPending = false;
        virtualHubInterruptInCancelled();
        IOLockUnlock(gAsyncListLock);
        break;
    }
    checkPorts();
  }
  freeJobs();
  return 0;
}
