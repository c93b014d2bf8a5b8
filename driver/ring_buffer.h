#pragma once
// A fixed-size byte ring with blocking read and write, between one writer thread and one reader thread
// (isochronous OUT data from URB threads to a bus's sender). The owner supplies the memory block and a
// stop event that ends every wait for good.
//
// Each side moves only its own position; the counts change under the spin lock. Emptying the ring
// (ringbufReset, ringbufClear) may come from either side: it never moves memory the other side is
// copying. When the reader is in the middle of a copy, the drop is finished by the reader as its copy
// ends, so the reader owns the reset of what it reads.
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/spin_lock.h"

struct RingBuffer {
  UCHAR* base;
  UCHAR* last;  // base + size - 1
  UCHAR* end;   // base + size
  ULONG size;
  UCHAR* readPos;
  UCHAR* writePos;
  ULONG used;
  ULONG free;  // used + free == size, outside copies in progress
  KEVENT dataEvent;
  KEVENT spaceEvent;
  KEVENT* stopEvent;
  PVOID readerWait[2];  // {stop, data}
  PVOID writerWait[2];  // {stop, space}
  KSPIN_LOCK lock;
  // Bytes the reader or the writer is copying right now (taken under the lock, copied outside it).
  ULONG readInFlight;
  ULONG writeInFlight;
  // Bytes an emptying asked to drop while the reader was copying; the reader drops them when done.
  ULONG pendingDiscard;
};

void ringbufInit(RingBuffer* ring, KEVENT* stopEvent, UCHAR* block, ULONG size);
// Where bytes of the ring lie: one piece, or two when they run past the end of the block (the second
// piece then starts at the base).
struct RingSpan {
  UCHAR* first = nullptr;
  ULONG firstLength = 0;
  UCHAR* second = nullptr;
  ULONG secondLength = 0;
};

// Writing in place: reserves exactly count bytes at the write position, or nothing when fewer are free
// (false); never waits. The writer fills the span and then makes the bytes readable with
// ringbufCommit(count); nothing else may be written in between.
bool ringbufReserve(RingBuffer* ring, ULONG count, RingSpan* span);
void ringbufCommit(RingBuffer* ring, ULONG count);
// Reading in place: the first min(count, used) readable bytes, which stay where they are until
// ringbufConsume(n) with the same n; an emptying meanwhile leaves them alone. Returns n.
ULONG ringbufPeek(RingBuffer* ring, ULONG count, RingSpan* span);
void ringbufConsume(RingBuffer* ring, ULONG count);
// Copies min(count, free) bytes in; never waits. Returns the number copied.
ULONG ringbufWrite(RingBuffer* ring, const UCHAR* data, ULONG count);
// With wait on, waits (up to timeout; null waits without limit) for space when the ring is full.
// Returns 0 when full and not waiting, on stop or time-out; else the bytes written (maybe fewer).
ULONG ringbufWaitWrite(RingBuffer* ring, const UCHAR* data, ULONG count, bool wait,
                       const LARGE_INTEGER* timeout);
// Copies min(count, used) bytes out. Returns the number copied.
ULONG ringbufRead(RingBuffer* ring, UCHAR* target, ULONG count);
ULONG ringbufWaitRead(RingBuffer* ring, UCHAR* target, ULONG count, bool wait, const LARGE_INTEGER* timeout);
// Empties the ring.
void ringbufReset(RingBuffer* ring);
// Empties the ring and lets a writer waiting for space go on.
void ringbufClear(RingBuffer* ring);
