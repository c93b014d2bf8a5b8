// One IO control request per input: byte 0 chooses the code (the 21 codes and one that is not
// handled), bytes 1 and 2 the output length (little-endian, at most 4096), the rest is the input
// buffer. The request is a test request with the transport's buffered method, so a read or write past
// max(input, output) is caught.
//
// Before each request a bus to the server 10.20.7.1 (a simulated box on loopback) is made and has read
// the box's device list, so the device codes find a bus and devices (devNO 1 to 5) and their commands are
// answered. No local address is known, so announcements make remote records only, and the wide-area
// add, which would connect to any address, is left out. The bus, records, clients and the identifier are
// reset after each input.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "driver/brand_profile.h"
#include "driver/bus_list.h"
#include "driver/bus_seams.h"
#include "driver/client_table.h"
#include "driver/control_records.h"
#include "driver/io_device_control.h"
#include "driver/ip_port.h"
#include "driver/local_id.h"
#include "driver/server_records.h"
#include "driver/tcp_bus.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/tdi_notifications.h"
#include "platform/kernel/wdf_test_request.h"
#include "platform/kernel/ws2def.h"
#include "platform/kernel/wsk.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "testbed/serverbox/server_box.h"

namespace {

constexpr ULONG kCodes[] = {
    USBUS_UDP_PACKET_CODE,     USBUS_GET_BUS_LIST_CODE,   USBUS_RESERVED_801_CODE,
    USBUS_RESERVED_802_CODE,   USBUS_SET_LOCAL_ID_CODE,   USBUS_RESERVED_804_CODE,
    USBUS_RESERVED_805_CODE,   USBUS_CLIENT_EXIT_CODE,    USBUS_GET_VERSION_CODE,
    USBUS_DEL_WAN_SERVER_CODE, USBUS_RESERVED_80F_CODE,   USBUS_GET_DEVICE_LIST_CODE,
    USBUS_CLAIM_DEVICE_CODE,   USBUS_RELEASE_DEVICE_CODE, USBUS_CLAIM_DEVICE2_CODE,
    USBUS_IOCTL_LOCK_DEVICE,   USBUS_UNLOCK_DEVICE,       USBUS_REQUEST_TO_USE_DEVICE_CODE,
    IOCTL_ABORT_ALL,           USBUS_RESERVED_8F0_CODE,   0x222024,
};
constexpr size_t kMaxOutput = 4096;
constexpr ULONG kServer = kernel::ipv4(10, 20, 7, 1);

// The default routines, and word of each device list the receive loop has read.
class DeviceListSeams final : public BusSeams {
 public:
  bool handleServerMessage(TcpBus& bus, UCHAR op) override {
    const bool handled = BusSeams::handleServerMessage(bus, op);
    if (handled && op == wire::USB_IN_DEVICE_LIST) {
      std::lock_guard lock(mutex_);
      ++lists_;
      changed_.notify_all();
    }
    return handled;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    lists_ = 0;
  }
  bool waitForList() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return lists_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int lists_ = 0;
};

struct Process {
  tethra::sysroot::ScopedSysroot sysroot;
  kernel::ScopedWskTestState wsk;
  tethra::serverbox::ServerBox box{[] {
    tethra::serverbox::ServerBoxConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    return config;
  }()};
  DeviceListSeams seams;

  Process() {
    kernel::setDebugPrintToStderr(std::getenv("FUZZ_LOG") != nullptr);
    box.start();
    kernel::wskRemap(kernel::ipv4SocketAddress(10, 20, 7, 1, 20005),
                     kernel::ipv4SocketAddress(127, 0, 0, 1, box.port()));
    setBusSeams(&seams);
  }
  ~Process() { setBusSeams(nullptr); }
};

// A bus to the box, up and with its device list read.
void connectBus() {
  static constexpr UCHAR kMac[TcpBus::kMacLength] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  static const char kName[] = "Box";
  if (TcpBus::create(IpPort{kServer, serverPortNetworkOrder()}, kMac, kName, sizeof kName, 0x1234) !=
      STATUS_SUCCESS)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Destroyed at exit, so the box's threads are joined before the process ends.
  static Process instance;
  Process* process = &instance;
  if (size < 3) return 0;

  const ULONG code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  const size_t outLength =
      (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (kMaxOutput + 1);
  const std::vector<uint8_t> input(data + 3, data + size);

  gBrandProfile.nameOffset = static_cast<ULONG>(size & 1);
  InterlockedExchange(&uiActive, 1);
  addHdIdProcess(1);
  process->seams.reset();
  connectBus();
  if (!process->seams.waitForList()) __builtin_trap();

  kernel::wdf::TestRequest request = kernel::wdf::TestRequest::deviceControl(code, input, outLength);
  if (!mbusHandleDeviceControl(nullptr, request.handle(), outLength, input.size(), code)) {
    WdfRequestComplete(request.handle(), STATUS_INVALID_DEVICE_REQUEST);
    if (code != 0x222024) __builtin_trap();
  }
  if (!request.completed()) __builtin_trap();
  if (request.information() > outLength) __builtin_trap();

  disconnectAllTcpBus();
  deleteAllServerRecords();
  clearHdIdTable();
  const UCHAR defaultId[] = "DefaultUser";
  setLocalID(defaultId, sizeof defaultId);
  return 0;
}
