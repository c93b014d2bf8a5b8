#include "driver/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace {

UCHAR* advance(const RingBuffer* ring, UCHAR* position, ULONG n) {
  position += n;
  if (position > ring->last) position -= ring->size;
  return position;
}

// Drops the readable bytes. Called with the lock held.
void emptyLocked(RingBuffer* ring) {
  if (ring->readInFlight != 0) {
    // The reader is copying out of the ring: leave its bytes and positions alone and let it drop the
    // rest when it is done.
    ring->pendingDiscard = ring->used - ring->readInFlight;
  } else if (ring->writeInFlight != 0) {
    // The writer is filling memory at its position: drop what is readable without moving it.
    ring->readPos = advance(ring, ring->readPos, ring->used);
    ring->free += ring->used;
    ring->used = 0;
  } else {
    ring->readPos = ring->base;
    ring->writePos = ring->base;
    ring->used = 0;
    ring->free = ring->size;
  }
}

// Waits on {stop, event}; true only when `event` ended the wait.
bool waitFor(PVOID objects[2], const LARGE_INTEGER* timeout) {
  KWAIT_BLOCK blocks[2];
  if (objects[0] == nullptr) {
    return KeWaitForSingleObject(objects[1], Executive, KernelMode, FALSE_B, timeout) == STATUS_WAIT_0;
  }
  return KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE_B, timeout, blocks) ==
         STATUS_WAIT_0 + 1;
}

}  // namespace

void ringbufInit(RingBuffer* ring, KEVENT* stopEvent, UCHAR* block, ULONG size) {
  ring->base = block;
  ring->size = size;
  ring->last = block + size - 1;
  ring->end = block + size;
  ring->readPos = block;
  ring->writePos = block;
  ring->used = 0;
  ring->free = size;
  ring->readInFlight = 0;
  ring->writeInFlight = 0;
  ring->pendingDiscard = 0;
  KeInitializeEvent(&ring->dataEvent, SynchronizationEvent, FALSE_B);
  KeInitializeEvent(&ring->spaceEvent, SynchronizationEvent, FALSE_B);
  ring->stopEvent = stopEvent;
  ring->readerWait[0] = stopEvent;
  ring->readerWait[1] = &ring->dataEvent;
  ring->writerWait[0] = stopEvent;
  ring->writerWait[1] = &ring->spaceEvent;
  KeInitializeSpinLock(&ring->lock);
}

namespace {

// The n bytes from position, in one or two pieces.
RingSpan spanAt(const RingBuffer* ring, UCHAR* position, ULONG n) {
  RingSpan span;
  const ULONG toEnd = static_cast<ULONG>(ring->end - position);
  span.first = position;
  span.firstLength = std::min(n, toEnd);
  if (n > toEnd) {
    span.second = ring->base;
    span.secondLength = n - toEnd;
  }
  return span;
}

// Takes up to count free bytes (all of count or none when `whole`) for the writer; lock taken here.
ULONG takeForWriting(RingBuffer* ring, ULONG count, bool whole, RingSpan* span) {
  KIRQL irql;
  KeAcquireSpinLock(&ring->lock, &irql);
  const ULONG n = whole && ring->free < count ? 0 : std::min(count, ring->free);
  *span = spanAt(ring, ring->writePos, n);
  ring->writeInFlight = n;
  KeReleaseSpinLock(&ring->lock, irql);
  return n;
}

}  // namespace

bool ringbufReserve(RingBuffer* ring, ULONG count, RingSpan* span) {
  *span = RingSpan{};
  return takeForWriting(ring, count, true, span) == count;
}

void ringbufCommit(RingBuffer* ring, ULONG count) {
  KIRQL irql;
  KeAcquireSpinLock(&ring->lock, &irql);
  ring->writeInFlight = 0;
  ring->used += count;
  ring->free -= count;
  // From the current position: an emptying may have moved it to the base while nothing was copied.
  ring->writePos = advance(ring, ring->writePos, count);
  KeReleaseSpinLock(&ring->lock, irql);
}

ULONG ringbufWrite(RingBuffer* ring, const UCHAR* data, ULONG count) {
  RingSpan span;
  const ULONG n = takeForWriting(ring, count, false, &span);
  if (span.firstLength != 0) std::memcpy(span.first, data, span.firstLength);
  if (span.secondLength != 0) std::memcpy(span.second, data + span.firstLength, span.secondLength);
  ringbufCommit(ring, n);
  return n;
}

ULONG ringbufPeek(RingBuffer* ring, ULONG count, RingSpan* span) {
  KIRQL irql;
  KeAcquireSpinLock(&ring->lock, &irql);
  const ULONG n = std::min(count, ring->used);
  *span = spanAt(ring, ring->readPos, n);
  ring->readInFlight = n;
  KeReleaseSpinLock(&ring->lock, irql);
  return n;
}

void ringbufConsume(RingBuffer* ring, ULONG n) {
  KIRQL irql;
  KeAcquireSpinLock(&ring->lock, &irql);
  ring->readInFlight = 0;
  ring->used -= n;
  ring->free += n;
  ring->readPos = advance(ring, ring->readPos, n);
  if (ring->pendingDiscard != 0) {
    // An emptying came while the bytes were read: drop what was waiting then.
    const ULONG drop = std::min(ring->pendingDiscard, ring->used);
    ring->readPos = advance(ring, ring->readPos, drop);
    ring->used -= drop;
    ring->free += drop;
    ring->pendingDiscard = 0;
  }
  KeReleaseSpinLock(&ring->lock, irql);
}

ULONG ringbufRead(RingBuffer* ring, UCHAR* target, ULONG count) {
  RingSpan span;
  const ULONG n = ringbufPeek(ring, count, &span);
  if (span.firstLength != 0) std::memcpy(target, span.first, span.firstLength);
  if (span.secondLength != 0) std::memcpy(target + span.firstLength, span.second, span.secondLength);
  ringbufConsume(ring, n);
  return n;
}

ULONG ringbufWaitWrite(RingBuffer* ring, const UCHAR* data, ULONG count, bool wait,
                       const LARGE_INTEGER* timeout) {
  // Clear before looking, so a reader's signal after the look is never lost.
  KeClearEvent(&ring->spaceEvent);
  KIRQL irql;
  KeAcquireSpinLock(&ring->lock, &irql);
  const bool full = ring->free == 0;
  KeReleaseSpinLock(&ring->lock, irql);
  if (full) {
    if (!wait || !waitFor(ring->writerWait, timeout)) return 0;
  }
  const ULONG n = ringbufWrite(ring, data, count);
  KeSetEvent(&ring->dataEvent, 0, FALSE_B);
  return n;
}

ULONG ringbufWaitRead(RingBuffer* ring, UCHAR* target, ULONG count, bool wait, const LARGE_INTEGER* timeout) {
  KeClearEvent(&ring->dataEvent);
  KIRQL irql;
  KeAcquireSpinLock(&ring->lock, &irql);
  const bool empty = ring->used == 0;
  KeReleaseSpinLock(&ring->lock, irql);
  if (empty) {
    if (!wait || !waitFor(ring->readerWait, timeout)) return 0;
  }
  const ULONG n = ringbufRead(ring, target, count);
  KeSetEvent(&ring->spaceEvent, 0, FALSE_B);
  return n;
}

void ringbufReset(RingBuffer* ring) {
  KIRQL irql;
  KeAcquireSpinLock(&ring->lock, &irql);
  emptyLocked(ring);
  KeReleaseSpinLock(&ring->lock, irql);
}

void ringbufClear(RingBuffer* ring) {
  ringbufReset(ring);
  KeSetEvent(&ring->spaceEvent, 0, FALSE_B);
}
