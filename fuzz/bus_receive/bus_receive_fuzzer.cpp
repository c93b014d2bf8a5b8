// Feeds arbitrary bytes as the server's stream to a bus, over a session that serves the bytes and then
// reports the peer closed, having first copied what was left into the receive buffer (a short read).
//
// Byte 0, bit 3 clear: a bus whose handshake is done runs its receive loop (dispatchFunc with the
// default message handlers); bit 0 streams agreed, bit 1 device records carry `portnum`, bit 2 the
// receive time-out.
// Bit 3 set: a bus is created as for an announced server and starts connecting, so the stream is read by
// the handshake (and its fall-backs, each on a fresh session that goes on with the same stream) and then
// by the receive loop, with the bus's own threads; bit 0 runs the AES challenge, bit 1 takes the brand
// profile that starts at version 4, bit 2 makes the box know the key (the session answers the challenge
// itself rather than from the stream).
// Bits 4-5 cut the stream once with a failed receive at the offset in bytes 1-2 (little-endian): 1 the
// peer closed, 2 the receive timed out, 3 the connection was aborted.
//
// Every run must end, the bus gone, having read no byte twice and none beyond the stream.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "driver/brand_profile.h"
#include "driver/bus_reaper.h"
#include "driver/bus_seams.h"
#include "driver/connection_key.h"
#include "driver/tcp_bus.h"
#include "driver/tdi_tcp_session.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/debug_print.h"
#include "tests/tcp_bus/tcp_bus_test_peer.h"

namespace {

// The server's side of one run, shared by every session the bus makes.
struct Script {
  std::vector<uint8_t> stream;
  size_t offset = 0;
  size_t cutAt = SIZE_MAX;
  LONG cutResult = -2;
  bool answerChallenge = false;
};

class FuzzSession final : public TdiTCPSession {
 public:
  explicit FuzzSession(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  NTSTATUS connect(const IpPort&, ULONG) override { return STATUS_SUCCESS; }
  LONG send(const void* buffer, ULONG length, ULONG) override {
    // The 16 bytes sent after the hello are the challenge; the box that knows the key answers it.
    if (script_->answerChallenge && ++sends_ == 2 && length == wire::kChallengeBlockSize)
      std::memcpy(challenge_.data(), buffer, length);
    return static_cast<LONG>(length);
  }
  LONG sendGathered(const void*, ULONG headLength, const void*, ULONG bodyLength, ULONG) override {
    return static_cast<LONG>(headLength + bodyLength);
  }
  // Several messages written together (combined sends) are taken whole, as one send each would be.
  LONG sendPieces(const void* const*, const ULONG* lengths, ULONG count, ULONG) override {
    LONG total = 0;
    for (ULONG i = 0; i < count; ++i) total += static_cast<LONG>(lengths[i]);
    return total;
  }
  // What is left before the cut or the stream's end; at either, the cut's result or the peer's close.
  LONG receiveSome(void* buffer, ULONG capacity, ULONG timeoutMs) override {
    const Script& s = *script_;
    const size_t end = s.cutAt < s.stream.size() ? s.cutAt : s.stream.size();
    const size_t left = end > s.offset ? end - s.offset : 0;
    const size_t length = std::max<size_t>(std::min<size_t>(capacity, left), 1);
    return receive(buffer, static_cast<ULONG>(length), timeoutMs);
  }
  LONG receive(void* buffer, ULONG length, ULONG) override {
    if (sends_ == 2 && receives_++ == 0 && script_->answerChallenge) {
      const ConnectionKey key;
      if (length != challenge_.size() || !key.encryptChallenge(challenge_, answer_)) return -2;
      std::memcpy(buffer, answer_.data(), length);
      return static_cast<LONG>(length);
    }
    Script& s = *script_;
    const size_t end = s.cutAt < s.stream.size() ? s.cutAt : s.stream.size();
    const size_t left = end > s.offset ? end - s.offset : 0;
    if (left < length) {
      if (left > 0) std::memcpy(buffer, s.stream.data() + s.offset, left);
      s.offset = end;
      if (end != s.cutAt) return -2;
      s.cutAt = SIZE_MAX;  // a later session (after a fall-back) goes on with the rest
      return s.cutResult;
    }
    std::memcpy(buffer, s.stream.data() + s.offset, length);
    s.offset += length;
    return static_cast<LONG>(length);
  }
  NTSTATUS disconnect() override { return STATUS_SUCCESS; }
  void cancel() override {}

 private:
  std::shared_ptr<Script> script_;
  // Sends come from the bus's writers too (keep-alives); receives only from its main thread.
  std::atomic<int> sends_{0};
  int receives_ = 0;
  std::array<uint8_t, wire::kChallengeBlockSize> challenge_{};
  std::array<uint8_t, wire::kChallengeBlockSize> answer_{};
};

class FuzzSeams final : public BusSeams {
 public:
  TdiTCPSession* createSession() override {
    return new (NonPagedPool, kernel::poolTag("TSes")) FuzzSession(script);
  }
  std::shared_ptr<Script> script;
};

void runConnecting(uint8_t format, const std::shared_ptr<Script>& script) {
  static FuzzSeams seams;
  seams.script = script;
  setBusSeams(&seams);
  gBrandProfile.aesHandshake = (format & 1) != 0 ? 1 : 0;
  gBrandProfile.Vendor_ID = (format & 2) != 0 ? kProfileIndexHandshakeV4 : 0;
  script->answerChallenge = (format & 4) != 0;

  static constexpr UCHAR kMac[TcpBus::kMacLength] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
  const IpPort server{0x0200007F, serverPortNetworkOrder()};
  if (TcpBus::create(server, kMac, "peer", 5, 0x1234) == STATUS_SUCCESS) {
    LARGE_INTEGER limit;
    limit.QuadPart = -600'000'000LL;  // 60 s: a run that takes longer hangs
    if (!BusReaper::waitAllDestroyed(&limit)) __builtin_trap();
    BusReaper::stop();  // no system thread outlives the run
  }
  setBusSeams(nullptr);
  gBrandProfile = BrandProfile{};
}

void runUp(uint8_t format, const std::shared_ptr<Script>& script) {
  ULONG options = 0;
  if ((format & 1) != 0) options |= wire::TUNNEL_OPTION_STREAMS;
  if ((format & 4) != 0) options |= wire::TUNNEL_OPTION_RECV_TIMEOUT;
  auto* session = new (NonPagedPool, kernel::poolTag("TSes")) FuzzSession(script);
  if (session == nullptr) return;
  TcpBus* bus = TcpBusTestPeer::makeIdleBus(0x0200007F, session, options, (format & 2) != 0);
  if (bus == nullptr) {
    delete session;
    return;
  }
  TcpBusTestPeer::runReceiveLoop(*bus);
  TcpBusTestPeer::destroy(bus);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kernel::setDebugPrintToStderr(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;

  const uint8_t format = data[0];
  size_t start = 1;
  auto script = std::make_shared<Script>();
  if (const int cut = (format >> 4) & 3; cut != 0) {
    if (size < 3) return 0;
    script->cutAt = static_cast<size_t>(data[1] | data[2] << 8);
    script->cutResult = cut == 1 ? -2 : cut == 2 ? STATUS_IO_TIMEOUT : STATUS_CONNECTION_ABORTED;
    start = 3;
  }
  script->stream.assign(data + start, data + size);

  if ((format & 8) != 0) {
    runConnecting(format, script);
  } else {
    runUp(format, script);
  }
  if (script->offset > script->stream.size()) __builtin_trap();
  return 0;
}
