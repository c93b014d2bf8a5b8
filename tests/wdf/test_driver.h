#pragma once
// A small driver for the framework's tests: one device with a default queue whose callbacks are
// std::functions set by each test, created and unloaded the way the driver host does it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/guid.h"
#include "platform/kernel/wdf_device.h"
#include "platform/kernel/wdf_driver.h"
#include "platform/kernel/wdf_queue.h"
#include "platform/kernel/wdf_request.h"

namespace wdf_test {

struct QueueBehaviour {
  std::function<void(WDFQUEUE, WDFREQUEST, size_t outputLength, size_t inputLength, ULONG code)>
      deviceControl;
  std::function<void(WDFQUEUE, WDFREQUEST, size_t outputLength, size_t inputLength, ULONG code)>
      internalDeviceControl;
  std::function<void(WDFQUEUE, WDFREQUEST, size_t length)> read;
  std::function<void(WDFQUEUE, WDFREQUEST)> defaultIo;
  std::function<void(WDFQUEUE, WDFREQUEST, ULONG actionFlags)> stop;
  std::function<void(WDFQUEUE, WDFREQUEST)> canceledOnQueue;
};

struct DeviceContext {
  int marker;  // stays zero: contexts start zeroed
};
WDF_DECLARE_CONTEXT_TYPE(DeviceContext)

class TestDriver {
 public:
  struct Options {
    WDF_IO_QUEUE_DISPATCH_TYPE dispatchType = WdfIoQueueDispatchParallel;
    QueueBehaviour behaviour;
    std::vector<GUID> interfaces;
  };

  explicit TestDriver(Options options);
  TestDriver() : TestDriver(Options{}) {}
  ~TestDriver();
  TestDriver(const TestDriver&) = delete;
  TestDriver& operator=(const TestDriver&) = delete;

  WDFDRIVER driver() const { return driver_; }
  WDFDEVICE device() const { return device_; }
  WDFQUEUE queue() const { return queue_; }
  NTSTATUS addStatus() const { return addStatus_; }

  // Another queue of the device with its own callbacks.
  WDFQUEUE addQueue(WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, QueueBehaviour behaviour);
  void unload();

  // Cleanup and unload callbacks in the order they ran ("queue", "device", "unload", "driver").
  std::vector<std::string> lifecycle() const;
  void record(std::string what);

 private:
  static NTSTATUS deviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
  WDFQUEUE createQueue(WDF_IO_QUEUE_DISPATCH_TYPE dispatchType, bool isDefault, QueueBehaviour behaviour);

  Options options_;
  DRIVER_OBJECT driverObject_;
  WDFDRIVER driver_ = nullptr;
  WDFDEVICE device_ = nullptr;
  WDFQUEUE queue_ = nullptr;
  NTSTATUS addStatus_ = STATUS_PENDING;
  std::vector<std::unique_ptr<QueueBehaviour>> behaviours_;
  mutable std::mutex lock_;
  std::vector<std::string> lifecycle_;
};

// A one-shot flag that threads wait on, bounded in real time. A kernel event, as a driver's callback
// waits for a server: the queue then goes on with its next callback on another thread.
class Signal {
 public:
  Signal() { KeInitializeEvent(&event_, NotificationEvent, FALSE_B); }
  void set() { KeSetEvent(&event_, 0, FALSE_B); }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -static_cast<LONGLONG>(limit.count()) * 10'000;
    return KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE_B, &timeout) == STATUS_WAIT_0;
  }
  bool isSet() { return KeReadStateEvent(&event_) != 0; }

 private:
  KEVENT event_;
};

// Completes with the status and copies `output` into the system buffer first.
void completeWith(WDFREQUEST request, NTSTATUS status, const std::vector<uint8_t>& output = {});

}  // namespace wdf_test
