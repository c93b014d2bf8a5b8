#pragma once
/*
 * An isochronous OUT stream through the periodic frame list, as the platform's EHCI driver schedules it:
 * a full-speed endpoint behind the high-speed hub gets one split isochronous descriptor (siTD, 64 bytes)
 * per frame, a high-speed endpoint one isochronous descriptor (iTD, 96 bytes) per frame with a packet in
 * each microframe. Descriptors come from a ring of 32, each with its own part of one data buffer; they
 * are linked in front of their frame's chain a few frames ahead of the controller (at most 16) and taken
 * out again once the controller has cleared their Active bits.
 *
 * Promises:
 * - send() returns once every packet it was given has been served (or missed): kIOReturnSuccess, or
 *   kIOReturnTimeout when the controller stops serving frames, or kIOUSBTransactionError when a
 *   descriptor came back with an error bit. A packet longer than the endpoint's maximum packet size is
 *   refused (kIOReturnBadArgument) before anything is scheduled.
 * - A descriptor whose frame passed long ago (64 frames) while still active counts as missed and is
 *   taken out; after a pause the stream starts again a few frames ahead of the controller.
 * - stop() (and the destructor) takes every descriptor out of the frame list; the stream must go before
 *   its host driver.
 * Does not: carry isochronous IN, or keep a schedule running between calls of send().
 */
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ehci/endpoint_queue.h"

namespace ehci {

class EhciHostDriver;

class IsochronousOutStream {
 public:
  static constexpr uint32_t kRing = 32;
  static constexpr uint32_t kLeadFrames = 4;
  static constexpr uint32_t kMostAhead = 16;

  IsochronousOutStream(EhciHostDriver& driver, const EndpointInfo& info);
  ~IsochronousOutStream();
  IsochronousOutStream(const IsochronousOutStream&) = delete;
  IsochronousOutStream& operator=(const IsochronousOutStream&) = delete;

  bool valid() const { return valid_; }
  bool highSpeed() const { return highSpeed_; }
  IOReturn send(const std::vector<std::vector<uint8_t>>& packets);
  void stop();

  uint64_t packetsServed() const { return served_; }
  uint64_t packetsMissed() const { return missed_; }
  // The descriptor of ring slot i (tests look at its words).
  uint32_t descriptor(uint32_t slot) const { return slots_[slot].descriptor; }

 private:
  struct Slot {
    uint32_t descriptor = 0;
    uint32_t data = 0;  // this slot's part of the buffer
    uint32_t frame = 0;
    uint32_t packets = 0;
    bool busy = false;
  };
  // Fills slot `s` with up to 8 (high speed) or 1 (full speed) packets from `packets` at `first`.
  uint32_t fill(Slot& slot, const std::vector<std::vector<uint8_t>>& packets, size_t first);
  // Takes back the slots the controller has served; answers whether any came back.
  bool reap();
  bool slotActive(const Slot& slot) const;

  EhciHostDriver& driver_;
  EndpointInfo info_;
  bool highSpeed_;
  bool valid_ = false;
  std::shared_ptr<DataBuffer> buffer_;
  uint32_t slotBytes_;
  Slot slots_[kRing];
  uint32_t nextSlot_ = 0;
  uint32_t nextFrame_ = 0;
  bool scheduled_ = false;
  uint64_t served_ = 0;
  uint64_t missed_ = 0;
  bool errors_ = false;
};

}  // namespace ehci
