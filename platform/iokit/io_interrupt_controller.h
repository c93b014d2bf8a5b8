#pragma once
/*
 * IOInterruptController: a table of interrupt vectors, each with its handler, its enable state and a
 * pending flag.
 *
 * Promises:
 * - allocateVectors(n) makes n vectors (each with its own lock), all unregistered.
 * - registerInterrupt puts a handler on a vector (registered, disabled); unregisterInterrupt takes it off.
 *   enableInterrupt/disableInterrupt mark the vector and call enableVector/disableVectorHard.
 * - handleInterrupt(source): a source outside the table or without a handler is ignored
 *   (kIOReturnNoInterrupt); a disabled vector gets its pending flag (kIOReturnNotReady); otherwise the
 *   handler runs at once on the calling thread (kIOReturnSuccess). enableVector runs a pending
 *   handler once and clears the flag. A handler never runs twice at once on one vector.
 * - The vector number is the source; a controller that numbers its sources otherwise maps them before
 *   calling these base operations.
 * Does not: preempt, run handlers on an interrupt thread of its own, or share vectors.
 */
#include <memory>
#include <mutex>
#include <vector>

#include "platform/iokit/io_service.h"

constexpr IOReturn kIOReturnNoInterrupt = static_cast<IOReturn>(0xE00002E9);
constexpr int kIOInterruptTypeLevel = 1;
constexpr int kIOInterruptTypePCIMessaged = 0x00010000;

using IOInterruptVectorNumber = uint32_t;
using IOInterruptHandler = void (*)(void* target, void* refCon, IOService* nub, int source);

struct IOInterruptVector {
  std::recursive_mutex lock;  // held while the handler runs
  bool registered = false;
  bool enabled = false;
  bool pending = false;
  IOInterruptHandler handler = nullptr;
  void* target = nullptr;
  void* refCon = nullptr;
  IOService* nub = nullptr;
  int source = 0;
};

class IOInterruptController : public IOService {
 public:
  explicit IOInterruptController(const char* className = "IOInterruptController") : IOService(className) {}

  virtual IOReturn registerInterrupt(IOService* nub, int source, void* target, IOInterruptHandler handler,
                                     void* refCon);
  virtual IOReturn unregisterInterrupt(IOService* nub, int source);
  virtual IOReturn enableInterrupt(IOService* nub, int source);
  virtual IOReturn disableInterrupt(IOService* nub, int source);
  virtual IOReturn handleInterrupt(void* refCon, IOService* nub, int source);

  virtual bool vectorCanBeShared(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector);
  virtual void initVector(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector);
  virtual int getVectorType(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector);
  virtual void disableVectorHard(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector);
  virtual void enableVector(IOInterruptVectorNumber vectorNumber, IOInterruptVector* vector);

  size_t vectorCount() const { return vectors_.size(); }

 protected:
  bool allocateVectors(size_t count);
  IOInterruptVector* vectorAt(int vectorNumber);
  // Runs the vector's handler when one is pending (the base of enableVector).
  void deliverPending(IOInterruptVector* vector);

 private:
  std::vector<std::unique_ptr<IOInterruptVector>> vectors_;
};
