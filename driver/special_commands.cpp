// Device quirks and the special-command list: the bulk-OUT requests completed as soon as they are
// written, and the thread that completes finished isochronous IN requests at PASSIVE_LEVEL, off the
// receive thread.
#include <atomic>
#include <new>

#include "driver/debug_log.h"
#include "driver/device_hold.h"
#include "driver/lock_hold.h"
#include "driver/tcp_bus.h"
#include "driver/transfer_completion.h"
#include "driver/usb_device.h"
#include "platform/kernel/wdf_request.h"

namespace {

constexpr ULONG kCompleteRequest = 2;
constexpr ULONG kSpecialTag = kernel::poolTag("TSpc");

struct BulkOutQuirk {
  USHORT vendor;
  USHORT productFirst;
  USHORT productLast;
  UCHAR endpointAddress;
  bool logSkip;
};

constexpr BulkOutQuirk kBulkOutQuirks[] = {
    {0x0411, 0xBBBB, 0xBBBB, 0x03, true},
    {0x17E9, 0x4300, 0x43FF, 0x02, false},
};

constexpr int kSkipLogLimit = 5;
std::atomic<int> gSkipLogs{0};  // one count for the whole driver

}  // namespace

struct TcpBus::SpecialNode {
  ULONG command = 0;
  SpecialNode* next = nullptr;
  WDFREQUEST request = nullptr;
  PURB urb = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
};

bool TcpBus::specialProcessForTvAutoBulk_SkipQueueBulkOutTransfer(UCHAR devNO, UCHAR endpointAddress) {
  const DeviceHold device(getAndIncRefUsbDeviceByNo(devNO, "TcpBus::specialProcessForTvAutoBulk", __LINE__),
                          "TcpBus::specialProcessForTvAutoBulk");
  if (device.get() == nullptr) return false;
  const USHORT vendor = device->idVendor();
  const USHORT product = device->idProduct();
  for (const BulkOutQuirk& quirk : kBulkOutQuirks) {
    if (vendor != quirk.vendor || product < quirk.productFirst || product > quirk.productLast ||
        endpointAddress != quirk.endpointAddress) {
      continue;
    }
    if (quirk.logSkip && gSkipLogs.fetch_add(1) < kSkipLogLimit)
      printd("Skip send bulk out to %02X for Buffalo DH-MONE/U2 tv", endpointAddress);
    return true;
  }
  return false;
}

bool TcpBus::queueSpecialCompletion(WDFREQUEST request, PURB urb, NTSTATUS status) {
  void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(SpecialNode), kSpecialTag);
  if (memory == nullptr) {
    printd("special command: malloc error");
    return false;
  }
  auto* node = new (memory) SpecialNode;
  node->command = kCompleteRequest;
  node->request = request;
  node->urb = urb;
  node->status = status;
  {
    SpinHold hold(specialLock_);
    (specialTail_ == nullptr ? specialHead_ : specialTail_->next) = node;
    specialTail_ = node;
  }
  KeSetEvent(&specialEvent_, 0, FALSE_B);
  return true;
}

void TcpBus::runSpecialCommands(bool cancel) {
  for (;;) {
    SpecialNode* node = nullptr;
    {
      SpinHold hold(specialLock_);
      node = specialHead_;
      if (node == nullptr) return;
      specialHead_ = node->next;
      if (specialHead_ == nullptr) specialTail_ = nullptr;
    }
    if (node->command != kCompleteRequest) {
      printd("Unknown cmmand:%d ignore", node->command);
    } else if (cancel) {
      completeRequestWithStatus(node->request, node->urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    } else {
      completeWdfRequest(node->request, node->status);
    }
    node->~SpecialNode();
    ExFreePoolWithTag(node, kSpecialTag);
  }
}

void TcpBus::_specialCommandThread() {
  PVOID events[2] = {&stopEvent_, &specialEvent_};
  for (;;) {
    if (KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE_B, nullptr, nullptr) ==
        STATUS_WAIT_0) {
      break;
    }
    KeClearEvent(&specialEvent_);
    runSpecialCommands(false);
  }
  // The receive loop has ended before the stop event: nothing is queued after this, and what is still
  // queued is on no pending list, so it is completed here.
  runSpecialCommands(true);
  printd("_specialCommandThread terminate");
}
