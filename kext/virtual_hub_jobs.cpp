#include "kext/virtual_hub_jobs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "kext/byte_order.h"
#include "kext/debug_log.h"
#include "kext/ehci_registers.h"
#include "kext/kext_globals.h"
#include "kext/schedule_walker.h"
#include "kext/tcp_bus.h"
#include "kext/transfer_processing.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_memory.h"

uint16_t vHubPortStatus[kVirtualHubPorts + 1] = {0x0100, 0x0100, 0x0100, 0x0100,
                                                 0x0100, 0x0100, 0x0100, 0x0100};
uint16_t vHubPortChange[kVirtualHubPorts + 1] = {};
uint32_t virtualHubAddr = 0;
int32_t virtualHubPortIndex = 0;
uint32_t totalReportedDevice = 0;
VirtualHubJob* job_queue_head = nullptr;

const uint8_t virtualHubDevDesc[18] = {0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0xC5,
                                       0xF1, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
const uint8_t virtualHubDevQualifierDesc[10] = {0x0A, 0x06, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x01, 0x00};
const uint8_t virtualHubConfigDesc[25] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x32,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,  // interface
    0x07, 0x05, 0x81, 0x03, 0x01, 0x00, 0x0C};             // endpoint 0x81, interrupt, 1 byte
const uint8_t virtualHubClassHubDesc[11] = {0x0B, 0x29, 0x07, 0x60, 0x00, 0x32, 0x64, 0x00, 0x00, 0xFF, 0xFF};

namespace {

std::atomic<bool> jobThreadStop{false};
thread_t jobThread = nullptr;
thread_local int asyncListHeldDepth = 0;

// The status-change endpoint: whether the host driver has an interrupt IN pending on it, and the port
// bits of changes that came while none was. Under gAsyncListLock.
bool hubInterruptPending = false;
uint8_t hubLatchedChanges = 0;
// The ports a device is shown on, with the status bits it shows (connection and speed), whatever the
// host driver did to the port's power or a controller reset did to the status words: a port is given to
// one device at a time. Under gAsyncListLock.
uint16_t hubPortDevice[kVirtualHubPorts + 1] = {};

constexpr uint8_t kStandardDeviceIn = 0x80;

uint16_t getLE16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}
void putLE16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// Seconds and nanoseconds both 0: at once (a due time inside the first second of uptime keeps its
// nanoseconds, so it is not taken for "at once").
bool isDue(const VirtualHubJob* job) {
  if (job->dueSeconds == 0 && job->dueNanoseconds == 0) return true;
  clock_sec_t seconds = 0;
  clock_nsec_t nanoseconds = 0;
  clock_get_system_nanotime(&seconds, &nanoseconds);
  return job->dueSeconds < seconds || (job->dueSeconds == seconds && job->dueNanoseconds <= nanoseconds);
}

// Under gAsyncListLock.
void complete(uint32_t usbAddress, uint32_t endpointId, const void* data, uint32_t length, int32_t status,
              int interruptFlag) {
  gFinishTransfer(usbAddress, endpointId, data, length, status, interruptFlag);
}

// Under gAsyncListLock: a status change for the ports of `bitmap`, delivered on the pending interrupt IN
// or latched until the next one.
void statusChange(uint8_t bitmap) {
  hubLatchedChanges |= bitmap;
  if (!hubInterruptPending) return;
  const uint8_t changes = hubLatchedChanges;
  hubLatchedChanges = 0;
  hubInterruptPending = false;
  complete(virtualHubAddr, 0x81, &changes, 1, 0, 1);
}

void answer(uint32_t usbAddress, const uint8_t* bytes, uint32_t size, uint32_t length) {
  complete(usbAddress, kStandardDeviceIn, bytes, std::min(size, length), 0, 0);
}

void completeNoData(uint32_t usbAddress) {
  complete(usbAddress, 0, nullptr, 0, 0, 0);
}

void stall(uint32_t usbAddress, const uint8_t setup[8]) {
  printd("%s %d virtual hub seen unsupport control transfer, stall it\n", "VirtualHubControlTransfer",
         __LINE__);
  dumphex(setup, 8);
  complete(usbAddress, (setup[0] & 0x80) != 0 ? kStandardDeviceIn : 0, nullptr, 0, kPipeStalledCode, 0);
}

VirtualHubJob* newJob(uint32_t type, uint32_t delayMs, const void* data, size_t size) {
  if (size > sizeof(VirtualHubJob::data)) return nullptr;
  auto* job = static_cast<VirtualHubJob*>(IOMalloc(sizeof(VirtualHubJob)));
  if (job == nullptr) return nullptr;
  job->type = type;
  if (size > 0) std::memcpy(job->data, data, size);
  if (delayMs != 0) {
    clock_sec_t seconds = 0;
    clock_nsec_t nanoseconds = 0;
    clock_get_system_nanotime(&seconds, &nanoseconds);
    const uint64_t due = seconds * 1000000000ULL + nanoseconds + delayMs * 1000000ULL;
    job->dueSeconds = due / 1000000000ULL;
    job->dueNanoseconds = static_cast<uint32_t>(due % 1000000000ULL);
  }
  return job;
}

// Job 5 goes at the tail, so that local bulk completions keep their order; the others at the head.
void pushJob(VirtualHubJob* job) {
  IOLockLock(gVirtualHubJobLock);
  if (job->type == kJobBulkCompletion) {
    VirtualHubJob** link = &job_queue_head;
    while (*link != nullptr) link = &(*link)->next;
    *link = job;
  } else {
    job->next = job_queue_head;
    job_queue_head = job;
  }
  IOLockUnlock(gVirtualHubJobLock);
  semaphore_signal(gVirtualHubJobSemaphore);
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

void fakeInterrupt(const VirtualHubJob* job) {
  printd("%s %d do fake interrupt transfer to report device\n", "virtualHubJobThread", __LINE__);
  AsyncListGuard guard;
  statusChange(job->data[0]);
}

void portReset(const VirtualHubJob* job) {
  const uint16_t port = getLE16(job->data);
  // The device shown on the port waits for its address at 0 (the bus list lock is released before the
  // list lock is taken).
  TcpBus::resetAddressOfHubPort(port);
  AsyncListGuard guard;
  statusChange(static_cast<uint8_t>(1u << port));
  completeNoData(virtualHubAddr);
}

void pipeReset(const VirtualHubJob* job) {
  const uint32_t usbAddress = getLE32(job->data);
  const uint32_t endpointId = getLE32(job->data + 4);
  TcpBus* bus = TcpBus::getAndIncRefBusByAddress(static_cast<int32_t>(usbAddress), "pipeReset", __LINE__);
  uint32_t devNO = 0;
  USBDevice* device = bus != nullptr
                          ? bus->getAndIncRefUsbDeviceByAddress(static_cast<int32_t>(usbAddress), &devNO)
                          : nullptr;
  if (device == nullptr) {
    printd("%s %d pipereset find device error\n", "virtualHubJobThread", __LINE__);
    if (bus != nullptr) bus->decRef("pipeReset", __LINE__);
    return;
  }
  const int direction = (endpointId & 0x80) != 0 ? 1 : 0;
  if (device->halted[direction][endpointId & 0x0F].exchange(false)) {
    ++device->pendingEp0;
    printd("%s %d pipe reset -do reset epID:%02X\n", "virtualHubJobThread", __LINE__, endpointId);
    // Its answer completes the host's CLEAR_FEATURE.
    if (bus->sendPipeReset(devNO, static_cast<uint8_t>(endpointId)) != 0) --device->pendingEp0;
  } else {
    printd("%s %d pipe reset -do cancel urb epID:%02X\n", "virtualHubJobThread", __LINE__, endpointId);
    bus->sendCancelUrb(devNO, static_cast<uint8_t>(endpointId));
    IOSleep(kPipeResetCancelWaitMs);
    printd("%s %d pipe reset - skip epID:%02X\n", "virtualHubJobThread", __LINE__, endpointId);
    AsyncListGuard guard;
    completeNoData(usbAddress);
  }
  device->decRef("pipeReset", __LINE__);
  bus->decRef("pipeReset", __LINE__);
}

void bulkCompletion(const VirtualHubJob* job) {
  AsyncListGuard guard;
  complete(getLE32(job->data), getLE32(job->data + 4), nullptr, getLE32(job->data + 8), 0, 0);
}

void runJob(const VirtualHubJob* job) {
  switch (job->type) {
    case kJobFakeInterrupt:
      fakeInterrupt(job);
      break;
    case kJobPortReset:
      portReset(job);
      break;
    case kJobReportHub:
      reportHub();
      break;
    case kJobPipeReset:
      pipeReset(job);
      break;
    case kJobBulkCompletion:
      bulkCompletion(job);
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

bool same(const uint8_t setup[8], std::initializer_list<uint8_t> bytes) {
  return std::equal(bytes.begin(), bytes.end(), setup);
}

// SET_FEATURE, GET_STATUS and CLEAR_FEATURE of a port. False when the port reset's job cannot be queued.
bool portRequest(uint32_t usbAddress, const uint8_t setup[8], uint32_t length) {
  const uint32_t port = setup[4];
  const uint8_t feature = setup[2];
  // The port number comes from the host driver's setup packet: only the hub's 7 ports are indexed.
  if (port < 1 || port > kVirtualHubPorts) {
    printd("%s %d virtual hub port:%d out of range\n", "VirtualHubControlTransfer", __LINE__,
           static_cast<int>(port));
    stall(usbAddress, setup);
    return true;
  }
  if (same(setup, {0x23, 0x03})) {
    switch (feature) {
      case 8:  // PORT_POWER: a device still shown there connects again
        vHubPortStatus[port] |= kHubPortPower;
        if (hubPortDevice[port] != 0 && (vHubPortStatus[port] & kHubPortConnection) == 0) {
          vHubPortStatus[port] |= hubPortDevice[port];
          vHubPortChange[port] |= kHubChangeConnection;
        }
        break;
      case 4: {  // PORT_RESET: answered by job 2, 100 ms later
        uint8_t data[2];
        putLE16(data, static_cast<uint16_t>(port));
        VirtualHubJob* job = newJob(kJobPortReset, kPortResetDelayMs, data, sizeof data);
        if (job == nullptr) {
          printd("%s %d malloc job error", "VirtualHubControlTransfer", __LINE__);
          return false;
        }
        vHubPortStatus[port] |= kHubPortEnable;
        vHubPortChange[port] |= kHubChangeReset;
        pushJob(job);
        return true;
      }
      default:  // PORT_INDICATOR (22) and the rest
        break;
    }
    completeNoData(usbAddress);
    return true;
  }
  if (same(setup, {0xA3, 0x00, 0x00, 0x00})) {
    uint8_t status[4];
    putLE16(status, vHubPortStatus[port]);
    putLE16(status + 2, vHubPortChange[port]);
    answer(usbAddress, status, sizeof status, length);
    return true;
  }
  // CLEAR_FEATURE port
  switch (feature) {
    case 16:  // C_PORT_CONNECTION
      vHubPortChange[port] &= static_cast<uint16_t>(~kHubChangeConnection);
      printd("%s %d virtual hub clear port:%d CONNECTION\n", "VirtualHubControlTransfer", __LINE__,
             static_cast<int>(port));
      break;
    case 20:  // C_PORT_RESET
      vHubPortChange[port] &= static_cast<uint16_t>(~kHubChangeReset);
      printd("%s %d virtual hub clear port:%d reset\n", "VirtualHubControlTransfer", __LINE__,
             static_cast<int>(port));
      break;
    case 8:  // PORT_POWER
      vHubPortStatus[port] = 0;
      vHubPortChange[port] = 0;
      printd("%s %d virtual hub clear port:%d power\n", "VirtualHubControlTransfer", __LINE__,
             static_cast<int>(port));
      break;
    default:
      printd("%s %d virtual hub clear port:%d feature:%02X portChange:%04X\n", "VirtualHubControlTransfer",
             __LINE__, static_cast<int>(port), feature, vHubPortChange[port]);
      break;
  }
  completeNoData(usbAddress);
  return true;
}

}  // namespace

AsyncListHeld::AsyncListHeld() {
  ++asyncListHeldDepth;
}
AsyncListHeld::~AsyncListHeld() {
  --asyncListHeldDepth;
}

AsyncListGuard::AsyncListGuard() {
  if (asyncListHeldDepth > 0) return;
  IOLockLock(gAsyncListLock);
  taken_ = true;
  ++asyncListHeldDepth;
}
AsyncListGuard::~AsyncListGuard() {
  if (!taken_) return;
  --asyncListHeldDepth;
  IOLockUnlock(gAsyncListLock);
}

void virtualHubReset() {
  // A device still shown on a port is connected to the hub that comes back.
  for (uint32_t i = 0; i <= kVirtualHubPorts; ++i) {
    vHubPortStatus[i] = kHubPortPower | hubPortDevice[i];
    vHubPortChange[i] = hubPortDevice[i] != 0 ? kHubChangeConnection : 0;
  }
  virtualHubAddr = 0;
  virtualHubPortIndex = 0;
  hubInterruptPending = false;
  hubLatchedChanges = 0;
}

int VirtualHubControlTransfer(uint32_t usbAddress, const uint8_t setup[8], uint32_t length) {
  if (usbAddress != virtualHubAddr && !(usbAddress == 0 && virtualHubAddr == 0)) return -1;
  const uint16_t wValue = getLE16(setup + 2);
  // A data answer is cut to what the host asked for.
  length = std::min<uint32_t>(length, getLE16(setup + 6));
  if (same(setup, {0x00, 0x05})) {
    printd("%s %d set address:%d For virtual hub\n", "VirtualHubControlTransfer", __LINE__, wValue);
    // Logged only: the design paused here, with the list lock held, for 10 s.
    if (virtualHubAddr != 0) printd("Assert! virtual hub already set address\n");
    virtualHubAddr = wValue;
    complete(usbAddress, kStandardDeviceIn, nullptr, 0, 0, 0);
    return 0;
  }
  if (same(setup, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00})) {
    answer(usbAddress, virtualHubDevDesc, sizeof virtualHubDevDesc, length);
  } else if (same(setup, {0x80, 0x06, 0x00, 0x06, 0x00, 0x00})) {
    answer(usbAddress, virtualHubDevQualifierDesc, sizeof virtualHubDevQualifierDesc, length);
  } else if (same(setup, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00}) ||
             same(setup, {0x80, 0x06, 0x00, 0x07, 0x00, 0x00})) {
    answer(usbAddress, virtualHubConfigDesc, sizeof virtualHubConfigDesc, length);
  } else if (same(setup, {0x80, 0x08, 0x00, 0x00, 0x00, 0x00})) {
    const uint8_t configuration = 1;
    answer(usbAddress, &configuration, 1, length);
  } else if (same(setup, {0x00, 0x09, 0x01, 0x00, 0x00, 0x00}) ||
             same(setup, {0x00, 0x03, 0x01, 0x00, 0x00, 0x00})) {
    completeNoData(usbAddress);
  } else if (same(setup, {0xA0, 0x06, 0x00, 0x29, 0x00, 0x00})) {
    answer(usbAddress, virtualHubClassHubDesc, sizeof virtualHubClassHubDesc, length);
  } else if (same(setup, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00})) {
    const uint8_t selfPowered[2] = {0x01, 0x00};
    answer(usbAddress, selfPowered, sizeof selfPowered, length);
  } else if (same(setup, {0xA0, 0x00, 0x00, 0x00, 0x00, 0x00})) {
    const uint8_t hubStatus[4] = {};
    answer(usbAddress, hubStatus, sizeof hubStatus, length);
  } else if (same(setup, {0x23, 0x03}) || same(setup, {0xA3, 0x00, 0x00, 0x00}) ||
             same(setup, {0x23, 0x01})) {
    if (!portRequest(usbAddress, setup, length)) return -1;
  } else if (same(setup, {0x02, 0x01})) {
    printd("%s %d virtual hub clear endpoint:%02X feature:%02X\n", "VirtualHubControlTransfer", __LINE__,
           setup[4], setup[2]);
    completeNoData(usbAddress);
  } else {
    stall(usbAddress, setup);
  }
  return 0;
}

int reportOneDeviceOnVirtualHub(int speed) {
  // Without the emulated controller (started, its list lock made) there is no hub to show a device on.
  if (gAsyncListLock == nullptr) return -1;
  IOLockLock(gAsyncListLock);
  const int32_t rootPort = virtualHubPortIndex;
  IOLockUnlock(gAsyncListLock);
  const bool resumed = pciReportUSBPortResume(rootPort);
  AsyncListGuard guard;
  int port = -1;
  for (uint32_t i = 1; i <= kVirtualHubPorts; ++i) {
    if (hubPortDevice[i] == 0) {
      port = static_cast<int>(i);
      break;
    }
  }
  if (port < 0) return -1;
  // The job first: a port is marked in use only when its report can go out.
  const uint8_t bitmap = static_cast<uint8_t>(1u << port);
  VirtualHubJob* job = newJob(kJobFakeInterrupt, resumed ? kResumedReportDelayMs : 0, &bitmap, 1);
  if (job == nullptr) {
    printd("%s %d malloc job error", "reportOneDeviceOnVirtualHub", __LINE__);
    return -1;
  }
  ++totalReportedDevice;
  hubPortDevice[port] = kHubPortConnection;
  if (speed == 2) hubPortDevice[port] |= kHubPortHighSpeed;
  if (speed == 0) hubPortDevice[port] |= kHubPortLowSpeed;
  vHubPortStatus[port] &= static_cast<uint16_t>(~(kHubPortHighSpeed | kHubPortLowSpeed));
  vHubPortStatus[port] |= hubPortDevice[port];
  vHubPortChange[port] |= kHubChangeConnection;
  pushJob(job);
  return port;
}

void DisconnectDeviceOnVirtualHub(int hubPort) {
  if (gAsyncListLock == nullptr || hubPort < 1 || hubPort > static_cast<int>(kVirtualHubPorts)) return;
  AsyncListGuard guard;
  if (hubPortDevice[hubPort] == 0) return;
  hubPortDevice[hubPort] = 0;
  --totalReportedDevice;
  vHubPortStatus[hubPort] = kHubPortPower;
  vHubPortChange[hubPort] |= kHubChangeConnection;
  statusChange(static_cast<uint8_t>(1u << hubPort));
}

void virtualHubInterruptInPending() {
  hubInterruptPending = true;
  if (hubLatchedChanges != 0) statusChange(0);
}

void virtualHubInterruptInCancelled() {
  hubInterruptPending = false;
}

bool queueVirtualHubJob(uint32_t type, uint32_t delayMs, const void* data, size_t size) {
  VirtualHubJob* job = newJob(type, delayMs, data, size);
  if (job == nullptr) return false;
  pushJob(job);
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
  // With jobs already queued it goes straight to them.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto waitingOrBusy = [] {
    if (iokit::semaphoreWaiters(gVirtualHubJobSemaphore) != 0) return true;
    IOLockLock(gVirtualHubJobLock);
    const bool queued = job_queue_head != nullptr;
    IOLockUnlock(gVirtualHubJobLock);
    return queued;
  };
  while (!waitingOrBusy() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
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
