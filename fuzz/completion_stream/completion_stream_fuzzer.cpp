// Feeds arbitrary bytes as transfer completions to a bus whose devices have requests pending: bulk IN
// (two streams when streams are agreed) and OUT, control IN and OUT, interrupt IN (automatic on the HID
// device when that option is agreed) and a stream open. The session serves a fixed device list, then
// lets the requests be submitted (from another thread, so they are written at once as a class driver's
// would be), then serves the fuzz bytes and reports the peer closed. Byte 0 chooses what the handshake
// agreed: bit 0 streams, bit 1 automatic interrupt transfers.
//
// Afterwards the bus's cleanup completes what is left. Every request must then be completed exactly once
// with no more bytes than its buffer holds, and nothing read twice or past the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "driver/tcp_bus.h"
#include "driver/tdi_tcp_session.h"
#include "driver/wire_protocol.h"
#include "fuzz/bus_script.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/urb_buffer.h"
#include "platform/kernel/wdf_test_request.h"
#include "tests/tcp_bus/tcp_bus_test_peer.h"

namespace {

using bus_fuzzing::Pending;
using bus_fuzzing::putRecord;
using bus_fuzzing::ScriptSession;
using kernel::usb::UrbBuffer;

constexpr UCHAR kHid = 1;   // interrupt IN 0x81 on a HID interface
constexpr UCHAR kBulk = 2;  // bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83

const std::vector<uint8_t>& deviceList() {
  static const std::vector<uint8_t> list = [] {
    std::vector<uint8_t> out{wire::USB_IN_DEVICE_LIST, 2};
    putRecord(out, kHid, {0x09, 0x02, 0,    0,    0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
                          0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x00,  // HID interface
                          0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3F, 0x00,  // HID descriptor
                          0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A},
              "SN1");
    putRecord(out, kBulk, {0x09, 0x02, 0,    0,    0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
                           0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x00,  // vendor interface
                           0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN
                           0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // bulk OUT
                           0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x0A},             // interrupt IN
              "SN2");
    return out;
  }();
  return list;
}

USB_DEFAULT_PIPE_SETUP_PACKET setup(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
  return {type, request, value, index, length};
}

void submitAll(TcpBus& bus, bool streams, std::vector<std::unique_ptr<Pending>>& pending) {
  auto add = [&](UCHAR devNO, UCHAR endpoint, UrbBuffer urb, UCHAR streamID = 0) {
    auto p = std::make_unique<Pending>(std::move(urb));
    if (!p->urb.attachData()) return;
    p->capacity = p->urb.urb().UrbBulkOrInterruptTransfer.TransferBufferLength;
    kernel::wdf::RequestSpec spec;
    spec.type = WdfRequestTypeDeviceControlInternal;
    spec.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    spec.arg1 = &p->urb.urb();
    p->request = std::make_unique<kernel::wdf::TestRequest>(spec);
    bus.startIO(devNO, endpoint, p->request->handle(), streamID);
    pending.push_back(std::move(p));
  };
  add(kBulk, 0x81, UrbBuffer::bulkOrInterruptIn(512));
  add(kBulk, 0x81, UrbBuffer::bulkOrInterruptIn(64), streams ? 1 : 0);
  add(kBulk, 0x81, UrbBuffer::bulkOrInterruptIn(13));
  add(kBulk, 0x02, UrbBuffer::bulkOrInterruptOut({1, 2, 3, 4, 5, 6, 7, 8}));
  add(kBulk, 0x02, UrbBuffer::bulkOrInterruptOut({9}), streams ? 1 : 0);
  add(kBulk, 0x80, UrbBuffer::controlTransfer(setup(0x80, 6, 0x0100, 0, 18)));
  add(kBulk, 0x00, UrbBuffer::controlTransfer(setup(0x40, 1, 0, 0, 4), {1, 2, 3, 4}));
  add(kBulk, 0x83, UrbBuffer::bulkOrInterruptIn(8));
  add(kHid, 0x81, UrbBuffer::bulkOrInterruptIn(8));
  add(kHid, 0x81, UrbBuffer::bulkOrInterruptIn(8));  // waits behind an automatic one
  if (streams) add(kBulk, 0x81, UrbBuffer::openStaticStreams(4));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kernel::setDebugPrintToStderr(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;

  const bool streams = (data[0] & 1) != 0;
  ULONG options = 0;
  if (streams) options |= wire::TUNNEL_OPTION_STREAMS;
  if ((data[0] & 2) != 0) options |= wire::TUNNEL_OPTION_AUTO_INTR_XFER;

  std::vector<std::unique_ptr<Pending>> pending;
  bus_fuzzing::runScriptedBus(
      deviceList(), std::span<const uint8_t>(data + 1, size - 1), options,
      [&](TcpBus& bus) { submitAll(bus, streams, pending); },
      [&](TcpBus&) {
        for (const auto& p : pending) {
          if (!p->request->completed()) __builtin_trap();
          if (p->urb.urb().UrbBulkOrInterruptTransfer.TransferBufferLength > p->capacity) __builtin_trap();
        }
      });
  return 0;
}
