#pragma once
// The isochronous part of an endpoint queue (EpQueue::isoc).
//
// OUT: the ring that carries the endpoint's formatted messages to the bus's isochronous writer thread,
// and the completion list of the requests whose data went into it (oldest first), completed by the
// completer thread once their frames have passed. Submitting threads are the ring's one producer (they
// write under isocLock); the writer thread is its one reader and the only one that empties it: a
// producer that finds no room drops its own message and asks the reader to flush. Positions are kept as
// byte totals, so the flush knows which requests lost their data.
//
// IN: the staging area that gathers the packets of completions until a request's count is reached. The
// sizes asked so far are recorded under isocLock by the submitting threads; the staging buffer and
// packet table themselves belong to the receive thread, which alone grows them and fills them.
//
// isocLock is a leaf but for the ring's own count lock: nothing else is taken under it, and no request is
// completed and no socket written while it is held.
#include <cstdint>

#include "driver/ring_buffer.h"
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/urb.h"

struct IsocOutNode {
  WDFREQUEST request = nullptr;
  PURB urb = nullptr;
  IsocOutNode* next = nullptr;
  ULONGLONG endTotal = 0;  // ring byte total after its message
  bool dropped = false;    // its message never reached the socket
  bool cancelled = false;  // still in the ring when its device's queues were cleaned: never sent

  static constexpr ULONG kTag = kernel::poolTag("TIso");
};

struct IsocPacketEntry {
  ULONG length = 0;  // bytes staged (at most the slot size)
  int16_t status = 0;
};

struct IsocEndpointState {
  static constexpr ULONG kRingBytes = 0x100000;
  static constexpr ULONG kRingTag = kernel::poolTag("TRng");
  static constexpr ULONG kStagingTag = kernel::poolTag("TStg");

  IsocEndpointState() = default;
  ~IsocEndpointState();
  IsocEndpointState(const IsocEndpointState&) = delete;
  IsocEndpointState& operator=(const IsocEndpointState&) = delete;

  KSPIN_LOCK isocLock = 0;

  // OUT, under isocLock (the ring's own counts under its lock).
  RingBuffer* ring = nullptr;
  UCHAR* ringBlock = nullptr;
  IsocOutNode* head = nullptr;
  IsocOutNode* tail = nullptr;
  ULONGLONG writtenTotal = 0;  // bytes ever put into the ring
  ULONGLONG takenTotal = 0;    // bytes the reader took out or flushed
  bool flushRequested = false;
  ULONG highWater = 0;        // most bytes held at once
  ULONG droppedMessages = 0;  // messages that never reached the socket

  // IN sizes asked so far, under isocLock.
  ULONG askedPackets = 0;      // most packets of one request
  ULONG askedSlotBytes = 0;    // largest packet slot of one request
  ULONG lastAskedPackets = 0;  // packets of the newest request

  // IN staging, receive thread only.
  UCHAR* staging = nullptr;
  IsocPacketEntry* table = nullptr;
  ULONG slots = 0;      // entries of the table, slots of the staging buffer
  ULONG slotBytes = 0;  // bytes of one staging slot
  ULONG received = 0;   // packets staged for the oldest request
  ULONG errorSum = 0;
  ULONG overflowPackets = 0;  // read off the stream and dropped: beyond the table
  ULONG noIrpDrops = 0;       // completions gathered with no request waiting
};
