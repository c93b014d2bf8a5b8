// One IO control request per input: byte 0 chooses the code (the 21 codes and one that is not
// handled), bytes 1 and 2 the output length (little-endian, at most 4096), the rest is the input
// buffer. The request is a test request with the transport's buffered method, so a read or write past
// max(input, output) is caught. No local address is known and no bus is ever made (the wide-area add,
// which would connect, is left out), so announcements make remote records only. Records, clients and the
// identifier are reset after each input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/brand_profile.h"
#include "driver/client_table.h"
#include "driver/control_records.h"
#include "driver/io_device_control.h"
#include "driver/local_id.h"
#include "driver/server_records.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/wdf_test_request.h"
#include "platform/sysroot/scoped_sysroot.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tethra::sysroot::ScopedSysroot* sysroot = [] {
    kernel::setDebugPrintToStderr(false);
    return new tethra::sysroot::ScopedSysroot();  // lives as long as the process
  }();
  (void)sysroot;
  if (size < 3) return 0;

  const ULONG code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  const size_t outLength =
      (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) % (kMaxOutput + 1);
  const std::vector<uint8_t> input(data + 3, data + size);

  gBrandProfile.nameOffset = static_cast<ULONG>(size & 1);
  InterlockedExchange(&uiActive, 1);
  addHdIdProcess(1);

  kernel::wdf::TestRequest request = kernel::wdf::TestRequest::deviceControl(code, input, outLength);
  if (!mbusHandleDeviceControl(nullptr, request.handle(), outLength, input.size(), code)) {
    WdfRequestComplete(request.handle(), STATUS_INVALID_DEVICE_REQUEST);
    if (code != 0x222024) __builtin_trap();
  }
  if (!request.completed()) __builtin_trap();
  if (request.information() > outLength) __builtin_trap();

  deleteAllServerRecords();
  clearHdIdTable();
  const UCHAR defaultId[] = "DefaultUser";
  setLocalID(defaultId, sizeof defaultId);
  return 0;
}
