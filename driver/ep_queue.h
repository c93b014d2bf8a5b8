#pragma once
// The queue of one endpoint number and direction of a USBDevice: what the configuration parsing
// recorded about the endpoint, and the transfer requests that wait for the server, oldest first.
//
// The pending list is guarded by `listLock`, a leaf spin lock: nothing else is taken while it is held,
// and no request is completed and no socket written under it. A request on the list belongs to the
// list; whoever unlinks it completes it, exactly once. A request whose buffer the receive thread is
// filling outside the lock is marked busy: a cleanup or cancel that wants it then leaves it linked and
// records its wish, and the receive thread completes it when it lets go.
//
// A placeholder is a node whose request was completed here while the server still owes it an answer
// (an endpoint abort, a cancelled control request, the rest of a bulk IN transfer in parts): it keeps
// the request's place in the list with no request, so that the late answer is read into nothing instead
// of into the next request of the endpoint.
//
// Destruction completes whatever is still pending with the device-gone status.
#include <cstdint>

#include "driver/isoc_endpoint.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/urb.h"

// One request on a pending list.
struct PendingNode {
  enum class State : UCHAR {
    kUnwritten,     // waits for the IRP sender thread; the server has not seen it
    kWritten,       // its message went to the server (or the bus ended before it could)
    kAwaitingAuto,  // an interrupt IN served by the server's repeating completions; no message of its own
  };

  WDFREQUEST request = nullptr;
  PURB urb = nullptr;
  PendingNode* next = nullptr;
  ULONG splitOffset = 0;  // bytes of a bulk IN transfer in parts already placed in its buffer
  UCHAR streamID = 0;
  State state = State::kUnwritten;
  bool cancelQueued = false;          // a cancel message was queued for it
  bool completeAtOnce = false;        // bulk-OUT quirk: completed as soon as its message is written
  UCHAR isocReads = 0;                // isochronous IN: read messages its write sends (1, or 2 to start)
  bool busy = false;                  // its buffer is in use outside the lock (filled, or sent from)
  bool abandoned = false;             // wanted by a cleanup or cancel while busy
  bool abandonToPlaceholder = false;  // when abandoned: the rest of its answer is still to come
  int16_t abandonStatus = 0;          // server status to complete it with when abandoned
  // Its OUT data is being written from the request's own buffer (busy as well): nobody completes it
  // until the writer lets go. An answer that comes meanwhile is kept here for the writer to complete.
  bool sending = false;
  bool answered = false;
  int16_t answerStatus = 0;

  bool isPlaceholder() const { return request == nullptr; }
  // Under the list lock: hands the request to the caller and keeps the node as a placeholder.
  WDFREQUEST takeRequestLeavingPlaceholder(PURB* urbOut) {
    WDFREQUEST taken = request;
    *urbOut = urb;
    request = nullptr;
    urb = nullptr;
    state = State::kWritten;
    return taken;
  }

  static constexpr ULONG kTag = kernel::poolTag("TPnd");
};

struct EpQueue {
  static constexpr UCHAR kNoInterface = 255;

  EpQueue() = default;
  ~EpQueue();
  EpQueue(const EpQueue&) = delete;
  EpQueue& operator=(const EpQueue&) = delete;

  // The interface the endpoint belongs to; kNoInterface until the configuration names one.
  UCHAR interfaceNumber = kNoInterface;
  // bmAttributes & 3 of the endpoint descriptor: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
  ULONG transferType = 0;
  // An isochronous IN endpoint whose descriptor asks not to start reading on its own.
  ULONG NoAutoIsocIn = 0;
  ULONG isocInStarted = 0;
  // An automatic interrupt IN runs on the server (under listLock).
  ULONG intrXferStart = 0;
  LONG nextIsocFrame = -1;  // under isoc.isocLock
  IsocEndpointState isoc;

  KSPIN_LOCK listLock = 0;
  PendingNode* head = nullptr;  // under listLock
  PendingNode* tail = nullptr;

  // List operations; the caller holds listLock.
  void appendLocked(PendingNode* node);
  // False when the node is not on this list.
  bool unlinkLocked(PendingNode* node);
};
