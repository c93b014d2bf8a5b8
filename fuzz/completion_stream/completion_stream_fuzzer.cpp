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
#include "platform/kernel/debug_print.h"
#include "platform/kernel/urb_buffer.h"
#include "platform/kernel/wdf_test_request.h"
#include "tests/tcp_bus/tcp_bus_test_peer.h"

namespace {

using kernel::usb::UrbBuffer;

constexpr UCHAR kHid = 1;   // interrupt IN 0x81 on a HID interface
constexpr UCHAR kBulk = 2;  // bulk IN 0x81, bulk OUT 0x02, interrupt IN 0x83

void putLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void putText(std::vector<uint8_t>& out, const char* text) {
  const std::string s(text);
  putLe16(out, static_cast<uint16_t>(s.size()));
  putLe16(out, 0);
  out.insert(out.end(), s.begin(), s.end());
}

void putRecord(std::vector<uint8_t>& out, UCHAR devNO, std::vector<uint8_t> configuration) {
  out.push_back(devNO);
  out.push_back(0);  // createNow
  const uint8_t device[wire::kDeviceDescriptorSize] = {0x12, 0x01, 0x00, 0x02, 0,    0, 0, 0x40, 0x34,
                                                       0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3,    1};
  out.insert(out.end(), device, device + sizeof device);
  wire::storeLe16(configuration.data() + 2, static_cast<uint16_t>(configuration.size()));
  putLe16(out, static_cast<uint16_t>(configuration.size()));
  out.insert(out.end(), configuration.begin(), configuration.end());
  putText(out, "");
  putText(out, "Acme");
  putText(out, "Fuzz");
  putText(out, devNO == kHid ? "SN1" : "SN2");
}

const std::vector<uint8_t>& deviceList() {
  static const std::vector<uint8_t> list = [] {
    std::vector<uint8_t> out{wire::USB_IN_DEVICE_LIST, 2};
    putRecord(out, kHid, {0x09, 0x02, 0,    0,    0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
                          0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x01, 0x01, 0x00,  // HID interface
                          0x09, 0x21, 0x11, 0x01, 0x00, 0x01, 0x22, 0x3F, 0x00,  // HID descriptor
                          0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A});
    putRecord(out, kBulk, {0x09, 0x02, 0,    0,    0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
                           0x09, 0x04, 0x00, 0x00, 0x03, 0xFF, 0x00, 0x00, 0x00,  // vendor interface
                           0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN
                           0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // bulk OUT
                           0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x0A});            // interrupt IN
    return out;
  }();
  return list;
}

// The device list, then (once it is read) the submit hook, then the fuzz bytes; then the peer closed.
class ScriptSession final : public TdiTCPSession {
 public:
  ScriptSession(std::span<const uint8_t> completions, std::function<void()> afterList)
      : afterList_(std::move(afterList)) {
    stream_ = deviceList();
    listEnd_ = stream_.size();
    stream_.insert(stream_.end(), completions.begin(), completions.end());
  }

  NTSTATUS connect(const IpPort&, ULONG) override { return STATUS_SUCCESS; }
  LONG send(const void*, ULONG length, ULONG) override { return static_cast<LONG>(length); }
  LONG sendGathered(const void*, ULONG headLength, const void*, ULONG bodyLength, ULONG) override {
    return static_cast<LONG>(headLength + bodyLength);
  }
  // Never past the end of the list in one go, so the hook runs before any completion is read.
  LONG receiveSome(void* buffer, ULONG capacity, ULONG timeoutMs) override {
    const size_t end = offset_ < listEnd_ ? listEnd_ : stream_.size();
    const size_t length = std::max<size_t>(std::min<size_t>(capacity, end - offset_), 1);
    return receive(buffer, static_cast<ULONG>(length), timeoutMs);
  }
  LONG receive(void* buffer, ULONG length, ULONG) override {
    if (offset_ == listEnd_ && afterList_) {
      auto hook = std::move(afterList_);
      afterList_ = nullptr;
      hook();
    }
    if (stream_.size() - offset_ < length) {
      offset_ = stream_.size();
      return -2;
    }
    std::memcpy(buffer, stream_.data() + offset_, length);
    offset_ += length;
    return static_cast<LONG>(length);
  }
  NTSTATUS disconnect() override { return STATUS_SUCCESS; }
  void cancel() override {}

  bool listRead() const { return offset_ >= listEnd_; }

 private:
  std::vector<uint8_t> stream_;
  size_t listEnd_ = 0;
  size_t offset_ = 0;
  std::function<void()> afterList_;
};

struct Pending {
  explicit Pending(UrbBuffer buffer) : urb(std::move(buffer)) {}
  UrbBuffer urb;
  ULONG capacity = 0;
  std::unique_ptr<kernel::wdf::TestRequest> request;
};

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
  TcpBus* bus = nullptr;
  auto* session = new (NonPagedPool, kernel::poolTag("TSes"))
      ScriptSession(std::span<const uint8_t>(data + 1, size - 1), [&] {
        // Not the receive thread, at PASSIVE_LEVEL: written at once, as a class driver's requests are.
        std::thread submitter([&] { submitAll(*bus, streams, pending); });
        submitter.join();
      });
  if (session == nullptr) return 0;
  bus = TcpBusTestPeer::makeIdleBus(0x0200007F, session, options, false);
  if (bus == nullptr) {
    delete session;
    return 0;
  }
  TcpBusTestPeer::runReceiveLoop(*bus);
  if (!session->listRead()) __builtin_trap();
  bus->_cleanupAllDeviceQueues();
  for (const auto& p : pending) {
    if (!p->request->completed()) __builtin_trap();
    if (p->urb.urb().UrbBulkOrInterruptTransfer.TransferBufferLength > p->capacity) __builtin_trap();
  }
  TcpBusTestPeer::destroy(bus);
  return 0;
}
