#pragma once
// The driver's kernel TCP client socket on the Winsock Kernel interface. One session per server
// connection (or per reachability probe); all operations block and run at PASSIVE_LEVEL.
//
// One thread receives while others send (the owner serialises senders); state changes are serialised
// by the session's own mutex. A failed or short send or receive leaves the session disconnected.
// cancel() may come from any thread: it ends a connect in progress and any pending send or receive at
// once, so an owner tearing down never waits on the network.
//
// Failure statuses worth telling apart: STATUS_CANCELLED after cancel() and for a connect whose time-out
// ran out; STATUS_IO_TIMEOUT for a send or receive whose time-out ran out; STATUS_CONNECTION_ABORTED for a
// transfer ended by a disconnect() from another thread; STATUS_CONNECTION_REFUSED for a refused connect.
// The owner must not delete the session while another thread is still inside one of its calls.
#include <atomic>

#include "driver/ip_port.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/wsk.h"

struct WSK_SOCKET;

class TdiTCPSession : public kernel::PoolObject {
 public:
  enum State : ULONG { kIdle = 1, kConnected = 2 };

  // Registers a WSK client and captures the provider; failures are logged and leave a session whose
  // every operation fails.
  TdiTCPSession();
  virtual ~TdiTCPSession();
  TdiTCPSession(const TdiTCPSession&) = delete;
  TdiTCPSession& operator=(const TdiTCPSession&) = delete;

  // Connects to address (both fields in network order). timeoutMs 0 waits without limit; otherwise a
  // connect still pending after that long is cancelled. Returns 0 or the failure status
  // (STATUS_CONNECTION_REFUSED for a refused connect).
  virtual NTSTATUS connect(const IpPort& address, ULONG timeoutMs);
  // Sends exactly length bytes. timeoutMs 0 waits without limit; otherwise it is a limit on progress:
  // the send fails only when the peer took no byte during a whole period of that length (a period
  // starts with the call and again at the end of each period in which bytes went out), however long
  // the whole send takes.
  // Returns length, 0xFFFFFFFF when not connected, or a negative status; a short send returns the count
  // sent and disconnects.
  virtual LONG send(const void* buffer, ULONG length, ULONG timeoutMs);
  // Receives exactly length bytes. timeoutMs 0 waits without limit; otherwise it is an idle limit that
  // starts again whenever bytes arrive. Returns length, -2 when the peer closed early, 0xFFFFFFFF
  // when not connected, or a negative status.
  virtual LONG receive(void* buffer, ULONG length, ULONG timeoutMs);
  // Closes the socket; returns 0 at once when not connected.
  virtual NTSTATUS disconnect();
  // Ends a connect in progress and any pending send or receive (each returns STATUS_CANCELLED; a transfer
  // also disconnects). Later connects, sends and receives fail with STATUS_CANCELLED; disconnect() still
  // closes. Never blocks on the network.
  virtual void cancel();

  State state() const;

 private:
  // One WSK call whose IRP cancel() may reach: linked on the session from before the call is made until
  // its IRP has completed, so cancel() never touches a freed IRP.
  struct PendingCall {
    PIRP irp;
    PendingCall* next = nullptr;
    PendingCall* previous = nullptr;
    bool linked = false;
  };

  static IO_COMPLETION_ROUTINE completeCall;

  // Makes call.irp ready for its next WSK call; false once cancel() has come.
  bool armCall(PendingCall& call);
  void disarmCall(PendingCall& call);
  bool cancelRequested();
  // Waits for a WSK call that returned `issued`; true when the time ran out and the IRP was cancelled.
  static bool waitForCall(NTSTATUS issued, PIRP irp, KEVENT* done, ULONG timeoutMs);
  // One WSK send or receive of count bytes at offset of the locked buffer.
  NTSTATUS transferOnce(PendingCall& call, PMDL mdl, ULONG offset, ULONG count, bool sending, ULONG timeoutMs,
                        ULONG* moved);
  LONG transfer(const char* name, void* buffer, ULONG length, ULONG timeoutMs, bool sending);
  // Closes `socket` with `irp` (which it frees) and waits for the close.
  NTSTATUS closeSocket(WSK_SOCKET* socket, PIRP irp);
  void lockState();
  void unlockState();

  std::atomic<State> state_{kIdle};  // changed only under stateMutex_
  KMUTEX stateMutex_;                // guards the state, socket_ and closeIrp_
  WSK_CLIENT_DISPATCH clientDispatch_{};
  WSK_CLIENT_NPI clientNpi_{};
  WSK_REGISTRATION registration_{};
  WSK_PROVIDER_NPI providerNpi_{};
  ULONG registered_ = 0;
  ULONG captured_ = 0;
  WSK_SOCKET* socket_ = nullptr;
  // Taken with the connect, so that a connected socket can always be closed, even with no memory left.
  PIRP closeIrp_ = nullptr;

  KSPIN_LOCK callLock_;  // guards calls_ and cancelled_
  PendingCall* calls_ = nullptr;
  bool cancelled_ = false;
};
