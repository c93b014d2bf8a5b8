#pragma once
// A small host controller driver for the UCX stand-in's tests: one device with a UCX controller and root
// hub, USB devices and endpoints whose callbacks record what reached them and complete (or hold) what
// they are given, the way the real driver's callbacks do. One instance at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/ucx_controller.h"
#include "platform/kernel/ucx_endpoint.h"
#include "platform/kernel/ucx_root_hub.h"
#include "platform/kernel/ucx_static_streams.h"
#include "platform/kernel/ucx_usb_device.h"
#include "platform/kernel/urb.h"
#include "platform/kernel/wdf_driver.h"

namespace ucx_test {

// A capability the fake answers with the 16-bit value 3.
inline constexpr GUID kAnsweredCapability = {
    0x09051E1F, 0x0DC9, 0x4E6B, {0x8B, 0x12, 0x96, 0x0C, 0xBD, 0x81, 0xAA, 0x8F}};

// What one endpoint or stream queue received.
struct UrbArrival {
  UCHAR epID = 0;
  ULONG streamId = 0;
  ULONG ioControlCode = 0;
  USHORT function = 0;
  ULONG transferFlags = 0;
  ULONG transferLength = 0;
  bool viaMdl = false;
  std::vector<uint8_t> outData;
  ULONG numberOfStreams = 0;
};

struct UsbDeviceContext {
  ULONG portPath[USB_DEVICE_PORT_PATH_MAX_DEPTH];
  USB_DEVICE_SPEED speed;
};

struct EndpointContext {
  UCHAR epID;
  WDFQUEUE queue;
  WDFQUEUE streams[8];
  ULONG streamCount;
};

struct QueueContext {
  UCHAR epID;
  ULONG streamId;
};

class FakeController {
 public:
  FakeController();
  ~FakeController();
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  static FakeController& current();

  void unload();
  WDFDEVICE device() const { return device_; }
  UCXCONTROLLER controller() const { return controller_; }
  UCXROOTHUB rootHub() const { return rootHub_; }

  // Callback names (with details) in the order they ran.
  std::vector<std::string> events() const;
  size_t count(const std::string& prefix) const;
  bool waitFor(const std::string& prefix, size_t times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  void record(std::string event);

  // Endpoint URBs: completed at once (IN: with `inReply`, cut to the buffer) or held cancelable.
  std::atomic<bool> holdUrbs{false};
  std::vector<uint8_t> inReply;
  std::vector<UrbArrival> arrivals() const;
  size_t heldCount() const;
  bool waitForHeld(size_t count) const;
  // Completes the oldest held URB the way the driver does when its answer comes; false when a cancel
  // took it first.
  bool completeOldestHeld(NTSTATUS status, USBD_STATUS urbStatus, ULONG length);
  std::atomic<int> cancelRoutineRuns{0};
  std::thread::id lastCompletingThread() const;

  // Root-hub interrupt request: held until completeInterrupt or a cancel.
  bool waitForInterrupt() const;
  bool completeInterrupt(const std::vector<uint8_t>& bitmap);

  // Handshakes the fake may leave unanswered, for the test to answer.
  std::atomic<bool> holdReset{false};
  std::atomic<bool> holdPurge{false};
  // Makes the endpoint add callbacks fail after creating the endpoint.
  std::atomic<bool> failAfterEndpointCreate{false};
  std::atomic<ULONG> nextAddress{1};

  // Callbacks (free functions in the .cpp reach them through current()).
  void onUrb(WDFQUEUE queue, WDFREQUEST request, ULONG ioControlCode);
  void onUrbCancel(WDFREQUEST request);
  void onInterrupt(WDFREQUEST request);
  void onInterruptCancel(WDFREQUEST request);
  void exitController();

 private:
  static NTSTATUS deviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT deviceInit);
  void completeUrbLocked(WDFREQUEST request, NTSTATUS status, USBD_STATUS urbStatus, ULONG length);

  DRIVER_OBJECT driverObject_;
  bool loaded_ = false;
  WDFDEVICE device_ = nullptr;
  UCXCONTROLLER controller_ = nullptr;
  UCXROOTHUB rootHub_ = nullptr;

  // The driver's own lock: requests are completed with it held, as a driver may.
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<UrbArrival> arrivals_;
  std::vector<WDFREQUEST> held_;
  WDFREQUEST interrupt_ = nullptr;
  std::thread::id completingThread_;
};

}  // namespace ucx_test

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ucx_test::UsbDeviceContext, usbDeviceContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ucx_test::EndpointContext, endpointContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(ucx_test::QueueContext, queueContext)
