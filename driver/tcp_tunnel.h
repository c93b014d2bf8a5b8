#pragma once
// The connection half of a server bus: owns the TCP session, runs the handshake with its fall-back to
// older versions, holds what the handshake agreed, and receives for the receive loop. TcpBus builds the
// bus (threads, references, teardown) on it; `TCPTunnel::start` is the body of the bus's main thread.
//
// Session ownership. Only the main thread connects, runs the handshake, receives and replaces the
// session; writers use it under the send mutex, and only while the tunnel is up. Other threads reach
// the session only through requestStop, under the session mutex. A replacement happens with both
// mutexes held (send mutex first), so no thread ever uses a session that is being deleted.
//
// Stopping. requestStop marks the tunnel as stopping and cancels the session: a connect in progress
// and any pending receive or send end at once, later connects fail, and the handshake neither starts
// nor falls back once the flag is set.
#include <array>
#include <atomic>

#include "driver/ip_port.h"
#include "driver/local_id.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/pool.h"

class TdiTCPSession;

class TCPTunnel : public kernel::PoolObject {
 public:
  TCPTunnel(const TCPTunnel&) = delete;
  TCPTunnel& operator=(const TCPTunnel&) = delete;

  // Receives exactly n bytes from the server; the receive thread only. With
  // `TUNNEL_OPTION_RECV_TIMEOUT` agreed a receive gives up after 10 s without a byte.
  // Reads go through the receive buffer, so one receive brings several small fields (a run of
  // completion headers); what the buffer does not hold of a read of kDirectReceiveMin bytes or more
  // lands directly in `buffer`.
  bool fillBuf(void* buffer, ULONG n);
  // Receives n bytes and drops them.
  bool skipBytes(ULONG n);
  // Sends one piece of a message; the caller holds the send lock (TcpBus::acquireSendLock). False, with
  // the session's result, when the tunnel is not up or fewer than length bytes went out.
  bool sendLocked(const void* buffer, ULONG length, LONG& result);
  // As sendLocked for a message in two pieces (a header and the caller's payload), handed to the
  // session in one call without copying the payload.
  bool sendLocked(const void* head, ULONG headLength, const void* body, ULONG bodyLength, LONG& result);

  // As sendLocked for `count` pieces (several messages) handed to the session in one call.
  bool sendPiecesLocked(const void* const* buffers, const ULONG* lengths, ULONG count, LONG& result);

  static constexpr ULONG kReceiveBufferSize = 16 * 1024;
  static constexpr ULONG kDirectReceiveMin = 2 * 1024;

  const IpPort& key() const { return key_; }
  ULONG serverIp() const { return key_.ip; }
  // The version of the current (or last) handshake attempt.
  UCHAR handshakeVersion() const { return version_.load(); }
  // The agreed `commandOption` bits; 0 unless a version-5 handshake completed.
  ULONG agreedOptions() const { return agreedOptions_.load(); }
  bool agreed(ULONG option) const { return (agreedOptions() & option) != 0; }
  // Every `DeviceRecord` ends with `portnum` (the handshake ran with version 4 or 5).
  bool recordsCarryPortnum() const { return recordsCarryPortnum_.load(); }
  // 1 while the receive loop runs after a complete handshake.
  bool tunnelIsUp() const;
  bool stopRequested() const { return stopping_.load(); }
  // Bytes the session has sent so far, so that a thread waiting for the send mutex can tell a writer
  // that makes progress from one that is stuck. Any thread at PASSIVE_LEVEL.
  ULONGLONG sendProgress();
  // The host identifier this bus sent in its handshake: the server names this host by it, whatever
  // `localID` has become since. Written and read on the main thread only (handshake, receive loop).
  const LocalID& handshakeID() const { return handshakeID_; }

  // Receive idle limit with `TUNNEL_OPTION_RECV_TIMEOUT`, and the limit of every handshake step.
  static constexpr ULONG kReceiveTimeoutMs = 10000;

 protected:
  explicit TCPTunnel(ULONG serverIp);
  virtual ~TCPTunnel();

  // Takes the first session (from the session seam); false when none can be had.
  bool takeFirstSession();
  // The main thread's work: handshake (with fall-back), receive loop, then deleteBus.
  void start();
  // Any thread at PASSIVE_LEVEL: no further connect or fall-back; the session is cancelled and closed.
  void requestStop();
  // Sends `USB_OUT_KEEP_ALIVE` under the send mutex alone, when the tunnel is up.
  void sendKeepAlive();

  // Lets go of the send mutex after the keep-alive; a bus first writes what writers left to it.
  virtual void releaseSendMutex() { KeReleaseMutex(&sendMutex_, FALSE_B); }
  virtual void dispatchFunc() = 0;
  virtual void deleteBus() = 0;

  // Orders every writer of the socket (re-entrant).
  KMUTEX sendMutex_;
  // Signalled once the handshake has completed; never reset.
  KEVENT tunnelUpEvent_;
  volatile LONG tunnelUp_ = 0;

 private:
  enum class Outcome { kUp, kFallBack, kGiveUp };

  Outcome connectAndHandshake(UCHAR version, bool challenge);
  Outcome runChallenge();
  Outcome sendLocalID();
  Outcome exchangeCommandOption();
  Outcome failed(Outcome outcome);  // disconnects the session and passes the outcome on
  bool sendAll(const void* buffer, ULONG length, LONG& result);
  bool receiveAll(void* buffer, ULONG length, LONG& result);
  bool replaceSession();
  ULONG loopReceiveTimeout() const;
  // Empties the receive buffer and fills it with what the session has (at least one byte).
  bool refill();

  const IpPort key_;
  TdiTCPSession* session_ = nullptr;
  // Guards session_ against the main thread's replacement for threads other than the main one.
  KMUTEX sessionMutex_;
  std::atomic<bool> stopping_{false};
  std::atomic<UCHAR> version_{0};
  std::atomic<ULONG> agreedOptions_{0};
  std::atomic<bool> recordsCarryPortnum_{false};
  LocalID handshakeID_{};
  // The receive loop's buffer: bytes receiveStart_ to receiveEnd_ are read from the session but not yet
  // taken. Main thread only.
  ULONG receiveStart_ = 0;
  ULONG receiveEnd_ = 0;
  UCHAR receiveBuffer_[kReceiveBufferSize];

  friend struct TcpBusTestPeer;  // tests and fuzzers set what a handshake would have agreed
};

// The first hello version for a brand profile: 5; 2 without the AES challenge; 4 for profile index 20.
// The steps apply in this order, so a profile with index 20 and without the challenge says 4 and runs
// no challenge.
UCHAR initialHandshakeVersion(ULONG aesHandshake, ULONG profileIndex);
