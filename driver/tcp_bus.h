#pragma once
// TcpBus: the driver's connection to one server box. Created by MasterBus for each server it decides to
// connect to; found by server address with getBusByIp (bus_list.h). A bus owns its TCP session (through
// TCPTunnel), runs six system threads and serialises every message written to the server.
//
// Life of a bus:
//   connecting  TcpBus::create links the bus at the head of gBusList and starts the six threads; the
//               main thread connects and runs the handshake (with fall-back).
//   up          tunnelUp 1, the main thread runs the receive loop (dispatchFunc).
//   ending      the main thread's deleteBus: tunnelUp 0, stop event, session closed, the bus leaves
//               gBusList and the list's reference is dropped. disconnectSession (disconnectAllTcpBus,
//               a server's boot-up) only makes the main thread get there: it never falls back or
//               connects again.
//   destroyed   the last decRef, on whatever thread and at whatever IRQL it happens, hands the bus to
//               the driver-wide bus reaper (bus_reaper.h). The reaper's own thread joins all six bus
//               threads, deletes the server record, deletes the session and frees the bus. So a bus is
//               never destroyed on one of its own threads, and disconnectAllTcpBus returns only after
//               every bus has been destroyed this way.
//
// References: every lookup returns the bus with a reference that its caller drops with decRef, naming
// itself (caller and line) for diagnostics. The list holds one reference from creation to deleteBus.
//
// Threads, in the order they start (each raises itself to priority 31):
//   _tcpBusMainThreadProc            TCPTunnel::start: connect, handshake, receive loop, deleteBus
//   _ThreadIrpSenderProc             queued transfer requests (the unsent list)
//   _usbSoftwareThreadAckSenderProc  keep-alive: one byte every 3 s while the tunnel is up
//   _ThreadSendIsocWriteDataProc     isochronous OUT data
//   _isocIrpCompleteThreadProc       isochronous OUT completion
//   _specialCommandThreadProc        special commands
// The last three (and the unsent list's content) belong to device work that is not here yet: they
// wait for the stop event and end.
//
// Locks: bus-list lock before a bus's own locks. The unsent-list spin lock may be taken with the send
// mutex held, never the other way round. The send mutex is the only lock held while the socket is
// written; the session mutex (TCPTunnel) only guards the session pointer and is never held across a
// send or receive.
#include "driver/ip_port.h"
#include "driver/tcp_tunnel.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/system_thread.h"

struct SendNode;  // a queued transfer request or cancel

class TcpBus final : public TCPTunnel {
 public:
  static constexpr size_t kMacLength = 6;
  static constexpr ULONG kNameCapacity = 64;  // the name keeps at most 63 bytes and a zero
  static constexpr size_t kThreadCount = 6;

  // Creates a bus for the server at server.ip (the port is always 20005), links it into gBusList and
  // starts its threads. The caller keeps no reference: the bus lives until its connection ends.
  // PASSIVE_LEVEL. On failure (memory, session, threads) nothing stays linked or running once the bus
  // has wound down, and the result is the failure status.
  static NTSTATUS create(const IpPort& server, const UCHAR mac[kMacLength], const char* name,
                         ULONG nameLength, ULONG announceValue);

  LONG incRef(const char* caller, int line);
  LONG decRef(const char* caller, int line);

  // Bracket one whole message that a writer puts on the wire (not the keep-alive or the handshake).
  void acquireSendLock();
  void releaseSendLock();

  // Ends the connection from another thread: the session is cancelled and closed, the handshake does
  // not fall back, and the main thread then ends the bus. PASSIVE_LEVEL.
  void disconnectSession();

  // The next bus in gBusList; read it only under gBusListLock.
  TcpBus* nextInList() const { return next_; }

  const UCHAR* mac() const { return mac_; }
  const char* name() const { return name_; }
  ULONG nameLength() const { return nameLength_; }
  ULONG announceValue() const { return announceValue_; }

 private:
  TcpBus(ULONG serverIp, const UCHAR mac[kMacLength], const char* name, ULONG nameLength,
         ULONG announceValue);
  ~TcpBus() override;

  NTSTATUS startThreads();

  void dispatchFunc() override;
  void deleteBus() override;

  static void _tcpBusMainThreadProc(PVOID context);
  static void _ThreadIrpSenderProc(PVOID context);
  static void _usbSoftwareThreadAckSenderProc(PVOID context);
  static void _ThreadSendIsocWriteDataProc(PVOID context);
  static void _isocIrpCompleteThreadProc(PVOID context);
  static void _specialCommandThreadProc(PVOID context);

  void _sendIrpThreadProc();
  void _sendAckThreadProc();
  void _sendIsocWriteDataThreadProc();
  void _isocIrpCompleteThread();
  void _specialCommandThread();
  void waitForStop();

  TcpBus* next_ = nullptr;               // gBusList link, under its lock
  TcpBus* reapNext_ = nullptr;           // bus reaper's queue link, under its lock
  volatile LONG refCount_ = 1;           // the list's reference
  KEVENT stopEvent_;                     // notification; signalled by deleteBus
  PKTHREAD threads_[kThreadCount] = {};  // referenced thread objects, joined by the destructor
  UCHAR mac_[kMacLength] = {};
  KSPIN_LOCK unsentLock_ = 0;
  SendNode* unsentHead_ = nullptr;
  SendNode* unsentTail_ = nullptr;
  volatile LONG sendActive_ = 0;  // changed only by atomic exchange
  KEVENT idleEvent_;              // notification, never reset
  KEVENT workEvent_;              // notification
  char name_[kNameCapacity] = {};
  ULONG nameLength_ = 0;
  const ULONG announceValue_;

  friend void linkBus(TcpBus* bus);
  friend bool unlinkBus(TcpBus* bus);
  friend class BusReaper;
  friend struct TcpBusTestPeer;  // tests and fuzzers build a bus without threads
};
