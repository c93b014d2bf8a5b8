/*
 * Keeps one handler per interrupt source in a table and runs it on the thread that reports the
 * interrupt. A controller first sizes the table with allocateVectors; a source is then registered,
 * and after that enabled. Each operation on a source looks up its vector and holds that vector's
 * lock to the end, also while it calls the hooks and the handler. An interrupt that arrives while
 * its vector is disabled leaves a flag, and enableInterrupt delivers it through enableVector and
 * deliverPending.
 */
#include "platform/iokit/io_interrupt_controller.h"

// Replaces the whole table: earlier registrations are lost and pointers from vectorAt dangle. The
// table has no lock of its own, so no other thread may use the controller meanwhile.
bool IOInterruptController::allocateVectors(size_t count) {
  vectors_.clear();
  for (size_t i = 0; i < count; ++i) vectors_.push_back(std::make_unique<IOInterruptVector>());
  return true;
}

// With 8 vectors, sources 0 to 7 are found; -1 and 8 give null.
IOInterruptVector* IOInterruptController::vectorAt(int vectorNumber) {
  if (vectorNumber < 0 || static_cast<size_t>(vectorNumber) >= vectors_.size()) return nullptr;
  return vectors_[static_cast<size_t>(vectorNumber)].get();
}

IOReturn IOInterruptController::registerInterrupt(IOService* nub, int source, void* target,
                                                  IOInterruptHandler handler, void* refCon) {
  IOInterruptVector* vector = vectorAt(source);
  if (vector == nullptr || handler == nullptr) return kIOReturnNoInterrupt;
  std::lock_guard lock(vector->lock);
  if (vector->registered) return kIOReturnNoResources;
  // Runs after the duplicate check, so a refused second registration leaves the first untouched.
  initVector(static_cast<IOInterruptVectorNumber>(source), vector);
  vector->handler = handler;
  vector->target = target;
  vector->refCon = refCon;
  vector->nub = nub;
  vector->source = source;
  vector->enabled = false;
  vector->pending = false;
  vector->registered = true;
  return kIOReturnSuccess;
}

IOReturn IOInterruptController::unregisterInterrupt(IOService*, int source) {
  IOInterruptVector* vector = vectorAt(source);
  if (vector == nullptr) return kIOReturnNoInterrupt;
  // Waits for a handler running on another thread, so after the return the old target is no longer
  // in use there.
  std::lock_guard lock(vector->lock);
  if (!vector->registered) return kIOReturnSuccess;
  disableVectorHard(static_cast<IOInterruptVectorNumber>(source), vector);
  vector->registered = vector->enabled = vector->pending = false;
  vector->handler = nullptr;
  vector->target = vector->refCon = nullptr;
  vector->nub = nullptr;
  return kIOReturnSuccess;
}

IOReturn IOInterruptController::enableInterrupt(IOService*, int source) {
  IOInterruptVector* vector = vectorAt(source);
  if (vector == nullptr) return kIOReturnNoInterrupt;
  std::lock_guard lock(vector->lock);
  if (!vector->registered) return kIOReturnNoInterrupt;
  // Must come before enableVector, because deliverPending does nothing while the vector is marked
  // disabled.
  vector->enabled = true;
  enableVector(static_cast<IOInterruptVectorNumber>(source), vector);
  return kIOReturnSuccess;
}

IOReturn IOInterruptController::disableInterrupt(IOService*, int source) {
  IOInterruptVector* vector = vectorAt(source);
  if (vector == nullptr) return kIOReturnNoInterrupt;
  std::lock_guard lock(vector->lock);
  if (!vector->registered) return kIOReturnNoInterrupt;
  vector->enabled = false;
  disableVectorHard(static_cast<IOInterruptVectorNumber>(source), vector);
  return kIOReturnSuccess;
}

IOReturn IOInterruptController::handleInterrupt(void*, IOService*, int source) {
  IOInterruptVector* vector = vectorAt(source);
  if (vector == nullptr) return kIOReturnNoInterrupt;
  std::lock_guard lock(vector->lock);
  if (!vector->registered) return kIOReturnNoInterrupt;
  if (!vector->enabled) {
    // A flag, not a count: three interrupts while disabled give one handler run on enabling.
    vector->pending = true;
    return kIOReturnNotReady;
  }
  // The lock is recursive, so the handler may disable its own source from here without blocking
  // itself.
  vector->handler(vector->target, vector->refCon, vector->nub, vector->source);
  return kIOReturnSuccess;
}

void IOInterruptController::deliverPending(IOInterruptVector* vector) {
  std::lock_guard lock(vector->lock);
  if (!vector->registered || !vector->enabled || !vector->pending) return;
  // Cleared before the call, so an interrupt flagged while the handler runs is kept for the next
  // enabling.
  vector->pending = false;
  vector->handler(vector->target, vector->refCon, vector->nub, vector->source);
}

bool IOInterruptController::vectorCanBeShared(IOInterruptVectorNumber, IOInterruptVector*) {
  return false;
}
void IOInterruptController::initVector(IOInterruptVectorNumber, IOInterruptVector*) {}
int IOInterruptController::getVectorType(IOInterruptVectorNumber, IOInterruptVector*) {
  return kIOInterruptTypeLevel;
}
void IOInterruptController::disableVectorHard(IOInterruptVectorNumber, IOInterruptVector*) {}
// An override has to call deliverPending as well, or a flagged interrupt stays undelivered.
void IOInterruptController::enableVector(IOInterruptVectorNumber, IOInterruptVector* vector) {
  deliverPending(vector);
}
