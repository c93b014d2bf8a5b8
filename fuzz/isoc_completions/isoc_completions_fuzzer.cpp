// Feeds arbitrary bytes as isochronous IN completions (and anything else) to a bus whose audio device
// has isochronous requests of different packet counts pending on two IN endpoints, one of them with
// NoAutoIsocIn, and an OUT request in its ring. The session serves a fixed device list, then lets the
// requests be submitted and their read messages written (from another thread), then serves the fuzz
// bytes and reports the peer closed. Byte 0 chooses what the handshake agreed: bit 0 streams, bit 1
// every isochronous IN request sent, bit 2 the version-1 OUT header.
//
// Afterwards the bus's cleanup and its special commands complete what is left. Every request must then
// be completed exactly once, no packet longer than its slot, and no more bytes than its buffer holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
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

constexpr UCHAR kAudio = 1;  // isochronous IN 0x81, IN 0x82 with NoAutoIsocIn, OUT 0x03

const std::vector<uint8_t>& deviceList() {
  static const std::vector<uint8_t> list = [] {
    std::vector<uint8_t> out{wire::USB_IN_DEVICE_LIST, 1};
    putRecord(out, kAudio, {0x09, 0x02, 0,    0,    0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
                            0x09, 0x04, 0x01, 0x00, 0x03, 0x01, 0x02, 0x00, 0x00,  // audio streaming
                            0x07, 0x05, 0x81, 0x05, 0xC0, 0x00, 0x01,              // isochronous IN
                            0x09, 0x05, 0x82, 0x05, 0x40, 0x00, 0x01, 0x01, 0x00,  // IN, NoAutoIsocIn
                            0x07, 0x05, 0x03, 0x09, 0xC0, 0x00, 0x01},             // isochronous OUT
              "SN1");
    return out;
  }();
  return list;
}

struct IsocRequest {
  ULONG packets;
  ULONG packetSize;
  UCHAR endpoint;
};

constexpr IsocRequest kRequests[] = {
    {3, 192, 0x81}, {8, 192, 0x81}, {32, 192, 0x81}, {1, 192, 0x81}, {8, 64, 0x82}, {2, 64, 0x82},
};

void submitAll(TcpBus& bus, std::vector<std::unique_ptr<Pending>>& pending) {
  auto add = [&](UCHAR endpoint, UrbBuffer urb) {
    auto p = std::make_unique<Pending>(std::move(urb));
    if (!p->urb.attachData()) return;
    p->capacity = p->urb.urb().UrbIsochronousTransfer.TransferBufferLength;
    kernel::wdf::RequestSpec spec;
    spec.type = WdfRequestTypeDeviceControlInternal;
    spec.ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    spec.arg1 = &p->urb.urb();
    p->request = std::make_unique<kernel::wdf::TestRequest>(spec);
    bus.startIO(kAudio, endpoint, p->request->handle());
    pending.push_back(std::move(p));
  };
  for (const IsocRequest& r : kRequests) add(r.endpoint, UrbBuffer::isochronousIn(r.packets, r.packetSize));
  add(0x03, UrbBuffer::isochronousOut(4, 192, std::vector<uint8_t>(4 * 192, 0x11)));
  TcpBusTestPeer::sendQueued(bus);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kernel::setDebugPrintToStderr(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;

  ULONG options = 0;
  if ((data[0] & 1) != 0) options |= wire::TUNNEL_OPTION_STREAMS;
  if ((data[0] & 2) != 0) options |= wire::TUNNEL_OPTION_ISOC_IN_PER_REQUEST;
  if ((data[0] & 4) != 0) options |= wire::TUNNEL_OPTION_ISOC_OUT_V1;

  std::vector<std::unique_ptr<Pending>> pending;
  bus_fuzzing::runScriptedBus(
      deviceList(), std::span<const uint8_t>(data + 1, size - 1), options,
      [&](TcpBus& bus) { submitAll(bus, pending); },
      [&](TcpBus& bus) {
        TcpBusTestPeer::runSpecialCommands(bus);
        for (const auto& p : pending) {
          if (!p->request->completed()) __builtin_trap();
          const _URB_ISOCH_TRANSFER& iso = p->urb.urb().UrbIsochronousTransfer;
          if (iso.TransferBufferLength > p->capacity) __builtin_trap();
          for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
            const ULONG end = k + 1 < iso.NumberOfPackets ? iso.IsoPacket[k + 1].Offset : p->capacity;
            if (iso.IsoPacket[k].Length > end - iso.IsoPacket[k].Offset) __builtin_trap();
          }
        }
      });
  return 0;
}
