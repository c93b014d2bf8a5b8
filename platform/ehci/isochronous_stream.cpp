/*
 * Plays packets to an isochronous OUT endpoint by linking descriptors into the periodic frame
 * list, one per frame. send() takes ring slots in order: reap() frees finished ones, fill() writes
 * the packets and descriptor words, and the slot is then linked at nextFrame_. It drains the ring
 * before a normal return, so each call begins a fresh schedule. A slot's busy flag marks it as
 * linked, and its memory may be rewritten or freed only after it is unlinked.
 */
#include "platform/ehci/isochronous_stream.h"

#include "platform/ehci/ehci_host_driver.h"
#include "platform/ehci/ehci_layout.h"
#include "platform/iokit/clock.h"

namespace ehci {
namespace {

constexpr uint32_t kMissedAfterFrames = 64;

// Distance going forward round the frame list; the mask needs a power-of-two length. With 1024
// entries, from 1020 to 4 is 8. A frame slightly in the past shows up as a very large distance,
// which callers tell apart by comparing with half the list.
uint32_t framesAfter(uint32_t from, uint32_t to) {
  return (to - from) & (kFrameListEntries - 1);
}

}  // namespace

// Any early return leaves valid_ false, and send() then refuses to run. The buffer is 32 slots
// long: 256 KiB at high speed, 32 KiB at full speed.
IsochronousOutStream::IsochronousOutStream(EhciHostDriver& driver, const EndpointInfo& info)
    : driver_(driver), info_(info), highSpeed_(info.speed == kSpeedHigh) {
  // A full-speed packet is at most 1023 bytes; a high-speed frame holds eight packets of up to 1024.
  slotBytes_ = highSpeed_ ? 8 * 1024 : 1024;
  if (info.type != kIsochronous || info.in || info.maxPacket == 0 || info.maxPacket > 1024) return;
  buffer_ = driver_.memory().takeBuffer(kRing * slotBytes_);
  if (buffer_ == nullptr) return;
  for (uint32_t i = 0; i < kRing; ++i) {
    slots_[i].descriptor = driver_.memory().allocate(highSpeed_ ? kItdBytes : kSitdBytes);
    slots_[i].data = buffer_->physical() + i * slotBytes_;
    if (slots_[i].descriptor == 0) return;
  }
  valid_ = true;
}

IsochronousOutStream::~IsochronousOutStream() {
  // Unlinking comes first, because the controller could otherwise follow a link into freed
  // descriptors.
  stop();
  for (const Slot& slot : slots_) driver_.memory().free(slot.descriptor, highSpeed_ ? kItdBytes : kSitdBytes);
}

// A high-speed descriptor is finished only when all eight transaction words have lost their Active
// bit; microframes without a packet are written as 0 and never hold it up.
bool IsochronousOutStream::slotActive(const Slot& slot) const {
  if (!highSpeed_) return (readWord(slot.descriptor + sitd::kState) & kSitdActive) != 0;
  for (uint32_t t = 0; t < 8; ++t) {
    if ((readWord(slot.descriptor + itd::transaction(t)) & kItdActive) != 0) return true;
  }
  return false;
}

// Returns how many packets the slot took. The slot must be unlinked, `first` must lie inside the
// list, and send() has already checked packet sizes, so the data fits the slot.
uint32_t IsochronousOutStream::fill(Slot& slot, const std::vector<std::vector<uint8_t>>& packets,
                                    size_t first) {
  const uint32_t d = slot.descriptor;
  if (!highSpeed_) {
    const std::vector<uint8_t>& packet = packets[first];
    const auto bytes = static_cast<uint32_t>(packet.size());
    if (bytes != 0) copyIn(slot.data, packet.data(), bytes);
    // Start splits in as many microframes as 188-byte pieces the payload needs; OUT has no complete split.
    uint32_t count = (bytes + kSplitBytesPerMicroframe - 1) / kSplitBytesPerMicroframe;
    if (count == 0) count = 1;
    writeWord(d + sitd::kEndpoint, (uint32_t{info_.hubPort} << kSitdPortShift) |
                                       (uint32_t{info_.hubAddress} << kSitdHubAddressShift) |
                                       (uint32_t{info_.number} << kSitdEndpointShift) | info_.address);
    writeWord(d + sitd::kSchedule, (1u << count) - 1);
    writeWord(d + sitd::kPage0, slot.data);
    // The low bits of the second page pointer carry the split count and position: "all" when the
    // payload fits one split, "begin" when more follow.
    writeWord(d + sitd::kPage1, ((slot.data & ~(kPageBytes - 1)) + kPageBytes) |
                                    (count == 1 ? kSitdPositionAll : kSitdPositionBegin) | count);
    writeWord(d + sitd::kBackPointer, kLinkTerminate);
    writeWord(d + sitd::kPage0High, 0);
    writeWord(d + sitd::kPage1High, 0);
    // Active goes in with the last word, after the rest of the descriptor is complete.
    writeWord(d + sitd::kState, kSitdInterruptOnComplete | (bytes << kSitdBytesShift) | kSitdActive);
    return 1;
  }
  const uint32_t take = static_cast<uint32_t>(std::min<size_t>(8, packets.size() - first));
  uint32_t offset = 0;
  uint32_t transactions[8] = {};
  for (uint32_t t = 0; t < take; ++t) {
    const std::vector<uint8_t>& packet = packets[first + t];
    const auto bytes = static_cast<uint32_t>(packet.size());
    if (bytes != 0) copyIn(slot.data + offset, packet.data(), bytes);
    const uint32_t at = slot.data + offset;
    // Pages are counted from the one where the slot starts. With 4096-byte pages, an aligned slot
    // and 1024-byte packets, packet 5 lies at 5120: page 1, offset 1024.
    const uint32_t page = (at - (slot.data & ~(kPageBytes - 1))) / kPageBytes;
    transactions[t] =
        kItdActive | (bytes << kItdLengthShift) | (page << kItdPageSelectShift) | (at & kItdOffsetMask);
    // Packets are spaced by the maximum size, not their own, so eight of them never exceed the
    // slot's 8 KiB.
    offset += info_.maxPacket;
  }
  // Only the last packet used raises the interrupt, one per frame at most.
  transactions[take - 1] |= kItdInterruptOnComplete;
  const uint32_t base = slot.data & ~(kPageBytes - 1);
  for (uint32_t p = 0; p < 7; ++p) {
    // Pages past the slot's end get a null pointer. The low bits of the first three pointers hold
    // endpoint and address, packet size, and packets per microframe.
    uint32_t pointer = base + p * kPageBytes < slot.data + slotBytes_ ? base + p * kPageBytes : 0;
    if (p == 0) pointer |= (uint32_t{info_.number} << kItdEndpointShift) | info_.address;
    if (p == 1) pointer |= info_.maxPacket;  // direction OUT
    if (p == 2) pointer |= 1;                // one transaction per microframe
    writeWord(d + itd::buffer(p), pointer);
    writeWord(d + itd::bufferHigh(p), 0);
  }
  for (uint32_t t = 0; t < 8; ++t) writeWord(d + itd::transaction(t), transactions[t]);
  return take;
}

bool IsochronousOutStream::reap() {
  bool any = false;
  const uint32_t now = driver_.currentFrame();
  for (Slot& slot : slots_) {
    if (!slot.busy) continue;
    const bool active = slotActive(slot);
    const uint32_t behind = framesAfter(slot.frame, now);
    // The upper bound excludes slots still ahead. With 1024 entries and a slot at frame 100, frame
    // 97 gives 1021 and the slot is left alone; frame 170 gives 70, so it is missed.
    if (active && !(behind >= kMissedAfterFrames && behind < kFrameListEntries / 2)) continue;
    driver_.unlinkIsochronous(slot.frame, slot.descriptor);
    if (active) {
      // The whole slot counts as missed, even if some of its microframes were sent.
      missed_ += slot.packets;
    } else {
      served_ += slot.packets;
      const uint32_t errorBits = highSpeed_ ? 0 : readWord(slot.descriptor + sitd::kState) & kSitdErrorBits;
      if (errorBits != 0) errors_ = true;
      for (uint32_t t = 0; highSpeed_ && t < 8; ++t) {
        if ((readWord(slot.descriptor + itd::transaction(t)) &
             (kItdBufferError | kItdBabble | kItdTransactionError)) != 0)
          errors_ = true;
      }
    }
    slot.busy = false;
    any = true;
  }
  return any;
}

// An empty list succeeds without scheduling anything. Sizes are checked for the whole list first,
// so a bad packet late in it does not leave earlier ones sent.
IOReturn IsochronousOutStream::send(const std::vector<std::vector<uint8_t>>& packets) {
  if (!valid_) return kIOReturnNoMemory;
  for (const auto& packet : packets) {
    if (packet.size() > info_.maxPacket) return kIOReturnBadArgument;
  }
  errors_ = false;
  size_t next = 0;
  while (next < packets.size()) {
    Slot& slot = slots_[nextSlot_];
    // A free slot, and a frame not too far ahead of the controller.
    AbsoluteTime deadline = 0;
    // The limit starts anew for every slot, so it bounds a stalled controller and not the length
    // of the list.
    clock_interval_to_deadline(kRegisterWaitMs, kMillisecondScale, &deadline);
    for (;;) {
      reap();
      const uint32_t now = driver_.currentFrame();
      // Restarts when nothing is scheduled, or when the controller has reached or passed the next
      // frame; a frame linked behind it would wait for a full turn of the list.
      if (!scheduled_ || framesAfter(now, nextFrame_) == 0 ||
          framesAfter(now, nextFrame_) > kFrameListEntries / 2) {
        nextFrame_ = (now + kLeadFrames) & (kFrameListEntries - 1);  // (re)start ahead of the controller
        scheduled_ = true;
      }
      if (!slot.busy && framesAfter(now, nextFrame_) <= kMostAhead) break;
      AbsoluteTime at = 0;
      clock_get_uptime(&at);
      if (at >= deadline || !driver_.waitFrames(1)) return kIOReturnTimeout;
    }
    const uint32_t used = fill(slot, packets, next);
    // The frame is recorded with the slot because unlinking later needs the same list entry.
    slot.frame = nextFrame_;
    slot.packets = used;
    slot.busy = true;
    driver_.linkIsochronous(slot.frame, slot.descriptor, highSpeed_ ? kLinkTypeItd : kLinkTypeSitd);
    next += used;
    nextFrame_ = (nextFrame_ + 1) & (kFrameListEntries - 1);
    nextSlot_ = (nextSlot_ + 1) % kRing;
  }
  // Every packet served (or missed) before the call returns.
  AbsoluteTime deadline = 0;
  clock_interval_to_deadline(kRegisterWaitMs, kMillisecondScale, &deadline);
  for (;;) {
    reap();
    bool busy = false;
    for (const Slot& slot : slots_) busy = busy || slot.busy;
    if (!busy) break;
    AbsoluteTime at = 0;
    clock_get_uptime(&at);
    if (at >= deadline || !driver_.waitFrames(1)) {
      stop();
      return kIOReturnTimeout;
    }
  }
  // Makes the next call pick a new start frame instead of continuing from a stale one.
  scheduled_ = false;
  return errors_ ? kIOUSBTransactionError : kIOReturnSuccess;
}

// Slots taken out here are counted neither as served nor as missed.
void IsochronousOutStream::stop() {
  bool any = false;
  for (Slot& slot : slots_) {
    if (!slot.busy) continue;
    driver_.unlinkIsochronous(slot.frame, slot.descriptor);
    slot.busy = false;
    any = true;
  }
  // The controller may be reading a descriptor just taken out: let it finish its frame.
  if (any) driver_.waitFrames(2);
  scheduled_ = false;
}

}  // namespace ehci
