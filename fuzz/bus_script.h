#pragma once
// Pieces the bus fuzzers share: device records for a scripted device list, a session that serves that
// list, runs a hook once it has been read (to submit requests) and then serves the fuzz bytes, a request
// kept with its URB, and the run of one bus over such a session.
#include <algorithm>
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
#include "platform/kernel/urb_buffer.h"
#include "platform/kernel/wdf_test_request.h"
#include "tests/tcp_bus/tcp_bus_test_peer.h"

namespace bus_fuzzing {

inline void putLe16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void putText(std::vector<uint8_t>& out, const char* text) {
  const std::string s(text);
  putLe16(out, static_cast<uint16_t>(s.size()));
  putLe16(out, 0);
  out.insert(out.end(), s.begin(), s.end());
}

inline void putRecord(std::vector<uint8_t>& out, UCHAR devNO, std::vector<uint8_t> configuration,
                      const char* serial) {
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
  putText(out, serial);
}

// The device list, then (once it is read) the submit hook, then the fuzz bytes; then the peer closed.
class ScriptSession final : public TdiTCPSession {
 public:
  ScriptSession(const std::vector<uint8_t>& deviceList, std::span<const uint8_t> completions,
                std::function<void()> afterList)
      : afterList_(std::move(afterList)) {
    stream_ = deviceList;
    listEnd_ = stream_.size();
    stream_.insert(stream_.end(), completions.begin(), completions.end());
  }

  NTSTATUS connect(const IpPort&, ULONG) override { return STATUS_SUCCESS; }
  LONG send(const void*, ULONG length, ULONG) override { return static_cast<LONG>(length); }
  LONG sendGathered(const void*, ULONG headLength, const void*, ULONG bodyLength, ULONG) override {
    return static_cast<LONG>(headLength + bodyLength);
  }
  // Several messages written together (combined sends) are taken whole, as one send each would be.
  LONG sendPieces(const void* const*, const ULONG* lengths, ULONG count, ULONG) override {
    LONG total = 0;
    for (ULONG i = 0; i < count; ++i) total += static_cast<LONG>(lengths[i]);
    return total;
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
  explicit Pending(kernel::usb::UrbBuffer buffer) : urb(std::move(buffer)) {}
  kernel::usb::UrbBuffer urb;
  ULONG capacity = 0;
  std::unique_ptr<kernel::wdf::TestRequest> request;
};

// One bus over a scripted session: the device list, then `submit(bus)` on a thread of its own (not the
// receive thread, at PASSIVE_LEVEL, so requests are written at once as a class driver's are), then the
// completions; once the peer closed, the queues' cleanup, `check(bus)` and the bus's end. The list must
// have been read whole.
template <class Submit, class Check>
void runScriptedBus(const std::vector<uint8_t>& deviceList, std::span<const uint8_t> completions,
                    ULONG options, Submit submit, Check check) {
  TcpBus* bus = nullptr;
  auto* session = new (NonPagedPool, kernel::poolTag("TSes")) ScriptSession(deviceList, completions, [&] {
    std::thread submitter([&] { submit(*bus); });
    submitter.join();
  });
  if (session == nullptr) return;
  bus = TcpBusTestPeer::makeIdleBus(0x0200007F, session, options, false);
  if (bus == nullptr) {
    delete session;
    return;
  }
  TcpBusTestPeer::runReceiveLoop(*bus);
  if (!session->listRead()) __builtin_trap();
  bus->_cleanupAllDeviceQueues();
  check(*bus);
  TcpBusTestPeer::destroy(bus);
}

}  // namespace bus_fuzzing
