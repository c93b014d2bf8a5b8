// Feeds one `DeviceRecord` (with `portnum`) as an op-2 message into a bus's receive loop, then asks
// for the device-list reply at a size taken from the input. Byte 0: bit 0 streams agreed (USB
// Attached SCSI stays visible), bit 1 the audio product-id change, bit 2 profile 16, bit 3 profile 20.
// The record, its configuration and the reply must be handled without reading or writing past any
// buffer, and the bus must be destroyed with every device freed.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driver/brand_profile.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/debug_print.h"
#include "tests/tcp_bus/scripted_session.h"
#include "tests/tcp_bus/tcp_bus_test_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kernel::setDebugPrintToStderr(false);
    return true;
  }();
  (void)quiet;
  if (size < 3) return 0;

  const uint8_t format = data[0];
  const size_t replySize = data[1] * 16u;
  ULONG options = 0;
  if ((format & 1) != 0) options |= wire::TUNNEL_OPTION_STREAMS;
  gBrandProfile.Product_ID = (format & 2) != 0 ? 2 : 0;
  gBrandProfile.Vendor_ID = (format & 4) != 0 ? 16 : (format & 8) != 0 ? 20 : 0;

  std::vector<uint8_t> stream{wire::USB_IN_NEW_DEVICE_ATTACHED};
  stream.insert(stream.end(), data + 2, data + size);

  auto* session = new (NonPagedPool, kernel::poolTag("TSes")) ScriptedSession(stream);
  if (session == nullptr) return 0;
  TcpBus* bus = TcpBusTestPeer::makeIdleBus(0x0200007F, session, options, true);
  if (bus == nullptr) {
    delete session;
    return 0;
  }
  TcpBusTestPeer::runReceiveLoop(*bus);
  if (session->consumed() > stream.size()) __builtin_trap();

  std::vector<uint8_t> reply(replySize);
  ULONG bytes = 0;
  bus->_handleGetDeviceListRequest(reply.data(), static_cast<ULONG>(reply.size()), &bytes);
  if (bytes > reply.size()) __builtin_trap();

  TcpBusTestPeer::destroy(bus);
  return 0;
}
