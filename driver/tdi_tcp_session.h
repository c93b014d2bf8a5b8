#pragma once
// The driver's kernel TCP client socket on the Winsock Kernel interface. One session per server
// connection (or per reachability probe); all operations block and run at PASSIVE_LEVEL.
//
// One thread receives while others send (the owner serialises senders); connects and disconnects are
// serialised by the session's own mutex. Sends and receives never take that mutex: the socket is reached
// under a spin lock and a count of threads entering the provider, which a disconnect waits out before it
// closes, so a receive waiting on its socket never holds up a send. Each direction keeps its IRP and
// memory descriptors from the connect on: a transfer allocates nothing. A failed or short send or
// receive leaves the session disconnected.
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
#include "platform/kernel/mdl.h"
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
  // starts with the call, with each piece of a long send and again at the end of each period in which
  // bytes went out), however long the whole send takes. Bytes count in sentBytes() piece by piece.
  // Returns length, 0xFFFFFFFF when not connected, or a negative status; a short send returns the count
  // sent and disconnects.
  virtual LONG send(const void* buffer, ULONG length, ULONG timeoutMs);
  // As send, for head and then body as one run of bytes handed to the provider in one call (a chained
  // list), so that a message's header and payload leave together without being copied into one buffer.
  // The count returned covers both pieces.
  virtual LONG sendGathered(const void* head, ULONG headLength, const void* body, ULONG bodyLength,
                            ULONG timeoutMs);
  // As send, for `count` pieces (at most kMaxPieces) as one run of bytes in one call: several messages
  // that leave together. The count returned covers all pieces.
  virtual LONG sendPieces(const void* const* buffers, const ULONG* lengths, ULONG count, ULONG timeoutMs);
  static constexpr ULONG kMaxPieces = 64;
  // Receives exactly length bytes. timeoutMs 0 waits without limit; otherwise it is an idle limit that
  // starts again whenever bytes arrive. Returns length, -2 when the peer closed early, 0xFFFFFFFF
  // when not connected, or a negative status.
  virtual LONG receive(void* buffer, ULONG length, ULONG timeoutMs);
  // Receives what has arrived: at least one byte, at most capacity. timeoutMs 0 waits for the first byte
  // without limit; otherwise a wait that long without a byte fails with STATUS_IO_TIMEOUT. Returns the
  // count, -2 when the peer closed, 0xFFFFFFFF when not connected, or a negative status.
  virtual LONG receiveSome(void* buffer, ULONG capacity, ULONG timeoutMs);
  // Closes the socket; returns 0 at once when not connected.
  virtual NTSTATUS disconnect();
  // Ends a connect in progress and any pending send or receive (each returns STATUS_CANCELLED; a transfer
  // also disconnects). Later connects, sends and receives fail with STATUS_CANCELLED; disconnect() still
  // closes. Never blocks on the network.
  virtual void cancel();

  State state() const;
  // Bytes every send of this session has moved so far; read from any thread to tell whether a writer
  // makes progress.
  ULONGLONG sentBytes() const { return sentBytes_.load(std::memory_order_relaxed); }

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

  // What one direction keeps from the connect on: its IRP (in `call`) and up to kMaxPieces memory
  // descriptors.
  struct Channel {
    PendingCall call{nullptr};
    MDL mdls[kMaxPieces] = {};
  };
  enum class Mode { kExact, kSome };
  // The most one WSK send call is given: the granularity of sentBytes() during a long send. Larger than
  // a bulk message of 64 KiB with its header, so common messages still leave in one call.
  static constexpr ULONG kSendPiece = 256u << 10;

  // Makes call.irp ready for its next WSK call; false once cancel() has come. Call lock held.
  bool armCallLocked(PendingCall& call);
  bool armCall(PendingCall& call);
  void disarmCall(PendingCall& call);
  bool cancelRequested();
  // Waits for a WSK call that returned `issued`; true when the time ran out and the IRP was cancelled.
  static bool waitForCall(NTSTATUS issued, PIRP irp, KEVENT* done, ULONG timeoutMs);
  // One WSK send or receive of count bytes at offset along the channel's locked descriptors.
  NTSTATUS transferOnce(Channel& channel, ULONG offset, ULONG count, bool sending, ULONG flags,
                        ULONG timeoutMs, ULONG* moved);
  // Moves the bytes the channel's descriptors hold (pieces: 1 or 2).
  LONG transfer(const char* name, Channel& channel, const void* const* buffers, const ULONG* lengths,
                ULONG pieces, ULONG timeoutMs, bool sending, Mode mode);
  // Takes the IRPs a connected session needs; false (nothing kept) when there is no memory.
  bool takeIrps();
  // Closes `socket` with `irp` (which it frees) and waits for the close.
  NTSTATUS closeSocket(WSK_SOCKET* socket, PIRP irp);
  void lockState();
  void unlockState();

  std::atomic<ULONGLONG> sentBytes_{0};
  std::atomic<State> state_{kIdle};  // changed only under stateMutex_ and callLock_ both
  KMUTEX stateMutex_;                // orders connects and disconnects; guards closeIrp_
  WSK_CLIENT_DISPATCH clientDispatch_{};
  WSK_CLIENT_NPI clientNpi_{};
  WSK_REGISTRATION registration_{};
  WSK_PROVIDER_NPI providerNpi_{};
  ULONG registered_ = 0;
  ULONG captured_ = 0;
  // Taken with the connect, so that a connected socket can always be closed, even with no memory left.
  PIRP closeIrp_ = nullptr;
  Channel sending_;
  Channel receiving_;

  KSPIN_LOCK callLock_;  // guards socket_, calls_, cancelled_, entering_ and closeWaiting_
  WSK_SOCKET* socket_ = nullptr;
  PendingCall* calls_ = nullptr;
  bool cancelled_ = false;
  // Threads between taking socket_ and returning from the provider; a disconnect closes the socket only
  // once none is left, signalled through providerLeft_ when closeWaiting_ is set.
  ULONG entering_ = 0;
  bool closeWaiting_ = false;
  KEVENT providerLeft_;
};
