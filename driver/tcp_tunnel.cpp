/*
 * Drives the client end of one TCP tunnel: connects a session, performs a versioned handshake,
 * then hands the connection to the dispatch loop and tears the bus down when that ends.
 * takeFirstSession() has to succeed before start(), because the later steps use session_ without a
 * null check. sendMutex_ keeps writers apart, while sessionMutex_ guards the session pointer
 * against stop and progress calls from other threads; swapping the pointer takes both. Once the
 * tunnel is up, outgoing data passes through the locked send helpers, and incoming bytes are drawn
 * through a receive buffer that fillBuf() and skipBytes() empty and refill.
 */
#include "driver/tcp_tunnel.h"
#include "driver/lock_hold.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "driver/brand_profile.h"
#include "driver/bus_seams.h"
#include "driver/connection_key.h"
#include "driver/debug_log.h"
#include "driver/local_id.h"
#include "driver/tdi_tcp_session.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/interlocked.h"
#include "platform/kernel/random.h"

namespace {

using Block = std::array<uint8_t, wire::kChallengeBlockSize>;

// Status words are logged as the session returned them: byte counts or negative kernel statuses.
ULONG asHex(LONG result) {
  return static_cast<ULONG>(result);
}

}  // namespace

// The profile check comes last and so wins: with aesHandshake 0 and profileIndex equal to
// kProfileIndexHandshakeV4 the result is kTunnelVersionProfile20, not kTunnelVersionNoChallenge.
UCHAR initialHandshakeVersion(ULONG aesHandshake, ULONG profileIndex) {
  UCHAR version = wire::kTunnelVersionWithOptions;
  if (aesHandshake == 0) version = wire::kTunnelVersionNoChallenge;
  if (profileIndex == kProfileIndexHandshakeV4) version = wire::kTunnelVersionProfile20;
  return version;
}

TCPTunnel::TCPTunnel(ULONG serverIp) : key_{serverIp, serverPortNetworkOrder()} {
  KeInitializeMutex(&sendMutex_, 0);
  KeInitializeMutex(&sessionMutex_, 0);
  KeInitializeEvent(&tunnelUpEvent_, NotificationEvent, FALSE_B);
}

TCPTunnel::~TCPTunnel() {
  delete session_;
}

bool TCPTunnel::takeFirstSession() {
  session_ = busSeams().createSession();
  if (session_ == nullptr) printd("Malloc new TdiTCPSession error");
  return session_ != nullptr;
}

// Pairs with the InterlockedExchange in start(), so other threads can poll the flag without
// holding either mutex.
bool TCPTunnel::tunnelIsUp() const {
  return __atomic_load_n(&tunnelUp_, __ATOMIC_SEQ_CST) != 0;
}

void TCPTunnel::start() {
  // Fixed for all attempts: falling back to another version changes the signature sent, not
  // whether the challenge runs.
  const bool challenge = gBrandProfile.aesHandshake != 0;
  UCHAR version = initialHandshakeVersion(gBrandProfile.aesHandshake, gBrandProfile.Vendor_ID);
  for (;;) {
    printd("TCPTunnel::start try version:%d ip:%08X port:%04X", version, key_.ip, key_.port);
    version_ = version;
    const Outcome outcome = connectAndHandshake(version, challenge);
    if (outcome == Outcome::kUp) {
      // The flag is raised before the event, so a thread released by tunnelUpEvent_ already finds
      // tunnelIsUp() true and its sends are not refused.
      InterlockedExchange(&tunnelUp_, 1);
      KeSetEvent(&tunnelUpEvent_, 0, FALSE_B);
      busSeams().postBusListChanged();
      dispatchFunc();
      break;
    }
    // Only kFallBack leads to another attempt. A version below kTunnelVersionProfile20 is the last
    // one tried, and replaceSession() also ends the loop when no session can be made or a stop was
    // requested.
    if (outcome == Outcome::kGiveUp || version < wire::kTunnelVersionProfile20 || !replaceSession()) break;
    version = version == wire::kTunnelVersionWithOptions ? wire::kTunnelVersionFallback : version - 1;
  }
  printd("tcpbus main thread end");
  deleteBus();
  busSeams().postBusListChanged();
}

// Each step returns kUp to mean "carry on"; any other outcome goes straight back to start(), which
// decides whether to retry. The order of the steps is the order of bytes on the wire, so it cannot
// be changed on this side alone.
TCPTunnel::Outcome TCPTunnel::connectAndHandshake(UCHAR version, bool challenge) {
  if (stopRequested()) return Outcome::kGiveUp;
  const NTSTATUS status = session_->connect(key_, 0);
  if (!NT_SUCCESS(status)) {
    printd("TcpBus connect failed %08X", static_cast<ULONG>(status));
    return Outcome::kGiveUp;
  }

  std::vector<uint8_t> hello;
  wire::encodeTunnelStartSig(hello, version);
  LONG result;
  if (!sendAll(hello.data(), static_cast<ULONG>(hello.size()), result)) {
    printd("TCPTunnel:send tunnelStartSig status=%d", result);
    return failed(Outcome::kGiveUp);
  }
  if (challenge) {
    if (const Outcome outcome = runChallenge(); outcome != Outcome::kUp) return outcome;
  }
  if (const Outcome outcome = sendLocalID(); outcome != Outcome::kUp) return outcome;
  if (version == wire::kTunnelVersionWithOptions) {
    if (const Outcome outcome = exchangeCommandOption(); outcome != Outcome::kUp) return outcome;
  }
  recordsCarryPortnum_ = wire::deviceRecordsCarryPortnum(version);
  return Outcome::kUp;
}

// Authenticates both ends, server first: our random block goes out, its answer is checked, and
// only then is the server's own block encrypted and returned. Failing to send our block or to get
// an answer yields kFallBack, since another version may still work; a wrong answer or any later
// failure yields kGiveUp.
TCPTunnel::Outcome TCPTunnel::runChallenge() {
  const ConnectionKey key;
  if (!key.valid()) {
    printd("TCPTunnel: connection key unavailable");
    return failed(Outcome::kGiveUp);
  }
  // From the operating system's generator: the answer proves the server knows the key only if it cannot
  // foresee the challenge.
  Block randomData;
  kernel::randomFill(randomData.data(), randomData.size());
  LONG result;
  if (!sendAll(randomData.data(), randomData.size(), result)) {
    printd("tpcbus:send randomData status=%08X", asHex(result));
    return failed(Outcome::kFallBack);
  }
  Block cData;
  if (!receiveAll(cData.data(), cData.size(), result)) {
    printd("tpcbus:recv cData status=%08X", asHex(result));
    return failed(Outcome::kFallBack);
  }
  if (!key.verifyChallengeAnswer(randomData, cData)) {
    printd("TCPTunnel:randomData not match!");
    return failed(Outcome::kGiveUp);
  }
  Block serverRandomData;
  if (!receiveAll(serverRandomData.data(), serverRandomData.size(), result)) {
    printd("TCPTunnel:recv randomData status=%d", result);
    return failed(Outcome::kGiveUp);
  }
  Block cryptData;
  if (!key.encryptChallenge(serverRandomData, cryptData)) {
    printd("TCPTunnel: connection key unavailable");
    return failed(Outcome::kGiveUp);
  }
  if (!sendAll(cryptData.data(), cryptData.size(), result)) {
    printd("TCPTunnel:send cryptData status=%d", result);
    return failed(Outcome::kGiveUp);
  }
  return Outcome::kUp;
}

TCPTunnel::Outcome TCPTunnel::sendLocalID() {
  const LocalID localID = readLocalID();
  handshakeID_ = localID;
  std::vector<uint8_t> length;
  // The length travels ahead of the ID in a send of its own, so the receiver knows how many bytes
  // follow.
  wire::encodeLocalIDLength(length, localID.length);
  LONG result;
  if (!sendAll(length.data(), static_cast<ULONG>(length.size()), result)) {
    printd("TCPTunnel:send localIDLength status=%d", result);
    return failed(Outcome::kGiveUp);
  }
  if (!sendAll(localID.bytes, localID.length, result)) {
    printd("TCPTunnel:send localID status=%d", result);
    return failed(Outcome::kGiveUp);
  }
  return Outcome::kUp;
}

TCPTunnel::Outcome TCPTunnel::exchangeCommandOption() {
  std::vector<uint8_t> offer;
  wire::encodeCommandOption(offer, wire::kClientCommandOption);
  LONG result;
  if (!sendAll(offer.data(), static_cast<ULONG>(offer.size()), result)) {
    printd("TCPTunnel:send command option status=%d", result);
    return failed(Outcome::kGiveUp);
  }
  uint8_t maskBytes[wire::kCommandOptionSize];
  if (!receiveAll(maskBytes, sizeof maskBytes, result)) {
    printd("TCPTunnel:recv command option status=%d", result);
    return failed(Outcome::kFallBack);
  }
  const ULONG remote = wire::loadLe32(maskBytes);
  // An option counts only if both ends offer it: a local mask of 5 and a remote mask of 6 would
  // leave 4. This is the last step that can fail, so an attempt that falls back never leaves a
  // mask behind in agreedOptions_.
  const ULONG agreedMask = wire::kClientCommandOption & remote;
  printd("option: local:%08X remote:%08X final:%08x", wire::kClientCommandOption, remote, agreedMask);
  agreedOptions_ = agreedMask;
  return Outcome::kUp;
}

// Disconnects but does not delete: session_ stays valid for requestStop() and sendProgress() until
// replaceSession() or the destructor frees it.
TCPTunnel::Outcome TCPTunnel::failed(Outcome outcome) {
  session_->disconnect();
  return outcome;
}

// Succeeds only on a full send; a short count or a negative status stays in result for the caller
// to log. Zero length succeeds without touching the session. The handshake calls this without
// sendMutex_, which works because the other writers back off until tunnelUp_ is set.
bool TCPTunnel::sendAll(const void* buffer, ULONG length, LONG& result) {
  result = length == 0 ? 0 : session_->send(buffer, length, kReceiveTimeoutMs);
  return result == static_cast<LONG>(length);
}

bool TCPTunnel::receiveAll(void* buffer, ULONG length, LONG& result) {
  result = session_->receive(buffer, length, kReceiveTimeoutMs);
  return result == static_cast<LONG>(length);
}

bool TCPTunnel::replaceSession() {
  // A session is connected once in its life, so each attempt needs a new one. It is made outside the
  // locks; the old one is deleted once no other thread can reach it.
  TdiTCPSession* fresh = busSeams().createSession();
  if (fresh == nullptr) {
    printd("Malloc new TdiTCPSession error");
    return false;
  }
  // Starting with old equal to fresh lets one delete serve both cases: after a swap it frees the
  // previous session, and after a stop it frees the unused new one and the function returns false.
  TdiTCPSession* old = fresh;
  {
    const MutexHold sendHold(sendMutex_);
    // requestStop() works under this mutex too, so a stop either comes first and prevents the
    // swap, or comes later and cancels the new session.
    const MutexHold sessionHold(sessionMutex_);
    if (!stopRequested()) std::swap(old, session_);
  }
  delete old;
  return old != fresh;
}

// Takes only sessionMutex_. Waiting for sendMutex_ as well would leave the stop stuck behind a
// writer blocked in the very send that cancel() is meant to end.
void TCPTunnel::requestStop() {
  const MutexHold hold(sessionMutex_);
  stopping_ = true;
  session_->cancel();
  session_->disconnect();
}

ULONGLONG TCPTunnel::sendProgress() {
  const MutexHold hold(sessionMutex_);
  return session_->sentBytes();
}

void TCPTunnel::sendKeepAlive() {
  // Bounded both ways, so that a box that stops reading never holds every writer up: a writer that
  // keeps the mutex this long is itself limited by the box's progress, and a keep-alive the box takes
  // no byte of within the idle limit ends the connection.
  LARGE_INTEGER timeout;
  // A negative value is a relative wait in units of 100 ns, 10,000 to the millisecond; 5 ms would
  // be -50,000.
  timeout.QuadPart = -static_cast<LONGLONG>(kReceiveTimeoutMs) * 10'000;
  if (KeWaitForSingleObject(&sendMutex_, Executive, KernelMode, FALSE_B, &timeout) != STATUS_SUCCESS) {
    printd("_sendAckThreadProc: send lock busy, keep-alive skipped");
    return;
  }
  if (tunnelIsUp()) {
    const UCHAR keepAlive = wire::USB_OUT_KEEP_ALIVE;
    session_->send(&keepAlive, sizeof keepAlive, kReceiveTimeoutMs);
  }
  releaseSendMutex();
}

// The caller must hold sendMutex_, which also keeps replaceSession() from swapping the session
// mid-send. When the tunnel is down it returns false with result 0, so a refusal can be told from
// a negative status.
bool TCPTunnel::sendLocked(const void* buffer, ULONG length, LONG& result) {
  result = 0;
  if (!tunnelIsUp()) return false;
  return sendAll(buffer, length, result);
}

bool TCPTunnel::sendLocked(const void* head, ULONG headLength, const void* body, ULONG bodyLength,
                           LONG& result) {
  result = 0;
  if (!tunnelIsUp()) return false;
  if (bodyLength == 0) return sendAll(head, headLength, result);
  result = session_->sendGathered(head, headLength, body, bodyLength, kReceiveTimeoutMs);
  // The sign is tested before the cast, which would otherwise turn a negative status into a large
  // unsigned count.
  return result >= 0 && static_cast<ULONG>(result) == headLength + bodyLength;
}

bool TCPTunnel::sendPiecesLocked(const void* const* buffers, const ULONG* lengths, ULONG count, LONG& result) {
  if (count == 1) return sendLocked(buffers[0], lengths[0], result);
  if (count == 2) return sendLocked(buffers[0], lengths[0], buffers[1], lengths[1], result);
  result = 0;
  if (!tunnelIsUp()) return false;
  // Summed in 64 bits so the total cannot wrap: lengths 0x80000000, 0x80000000 and 0x10 give
  // 0x100000010, not 0x10.
  ULONGLONG total = 0;
  for (ULONG i = 0; i < count; ++i) total += lengths[i];
  result = session_->sendPieces(buffers, lengths, count, kReceiveTimeoutMs);
  return result >= 0 && static_cast<ULONGLONG>(result) == total;
}

// Applies to the receives made through refill() and fillBuf(); the handshake's receiveAll() uses
// kReceiveTimeoutMs whatever was agreed.
ULONG TCPTunnel::loopReceiveTimeout() const {
  return agreed(wire::TUNNEL_OPTION_RECV_TIMEOUT) ? kReceiveTimeoutMs : 0;
}

// Discards whatever the buffer holds, so call it only once everything has been consumed. fillBuf()
// and skipBytes() do so: they get here only when the request was larger than what was buffered.
bool TCPTunnel::refill() {
  receiveStart_ = receiveEnd_ = 0;
  const LONG got = session_->receiveSome(receiveBuffer_, kReceiveBufferSize, loopReceiveTimeout());
  // A count of 0 would never advance, and one above the capacity is no count at all.
  if (got <= 0 || static_cast<ULONG>(got) > kReceiveBufferSize) return false;
  receiveEnd_ = static_cast<ULONG>(got);
  return true;
}

// Delivers exactly n bytes or returns false. After a failure part of the destination may be
// written and those bytes are gone from the stream, so the call cannot be repeated. With 10 bytes
// buffered and n at 100, it copies 10, then either refills for the other 90 or, if 90 reaches
// kDirectReceiveMin, receives them directly.
bool TCPTunnel::fillBuf(void* buffer, ULONG n) {
  auto* next = static_cast<UCHAR*>(buffer);
  for (;;) {
    const ULONG buffered = std::min(n, receiveEnd_ - receiveStart_);
    if (buffered != 0) {
      std::memcpy(next, receiveBuffer_ + receiveStart_, buffered);
      receiveStart_ += buffered;
      next += buffered;
      n -= buffered;
    }
    if (n == 0) return true;
    if (n >= kDirectReceiveMin) break;
    if (!refill()) return false;
  }
  // The buffer is empty: a large payload goes straight to its destination.
  const ULONG timeoutMs = loopReceiveTimeout();
  while (n > 0) {
    const LONG got = session_->receive(next, n, timeoutMs);
    // A receive may deliver less than asked, hence the loop. A count above n is refused because
    // subtracting it would wrap n and carry next past the destination.
    if (got <= 0 || static_cast<ULONG>(got) > n) return false;
    next += got;
    n -= static_cast<ULONG>(got);
  }
  return true;
}

// Keeps the stream aligned when a payload is not wanted. Having no destination, it goes through
// the buffer whatever the size, and bytes beyond the skipped ones stay buffered for the next read.
bool TCPTunnel::skipBytes(ULONG n) {
  for (;;) {
    const ULONG buffered = std::min(n, receiveEnd_ - receiveStart_);
    receiveStart_ += buffered;
    n -= buffered;
    if (n == 0) return true;
    if (!refill()) return false;
  }
}
