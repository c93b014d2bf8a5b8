#include "kext/schedule_walker.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "kext/debug_log.h"
#include "kext/ehci_registers.h"
#include "kext/transfer_processing.h"
#include "platform/iokit/io_memory.h"
#include "platform/iokit/physical_memory.h"

clock_sec_t last_USBIntr_sec = 0;
clock_nsec_t last_USBIntr_nanosec = 0;
std::atomic<int> queueWalkCnt{0};
int ProcessIndex = -1;

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kPageMask = kPage - 1;

// Link words (frame list entries, horizontal and next links).
constexpr uint32_t kLinkTerminate = 1u << 0;
constexpr uint32_t kLinkAddressMask = ~0x1Fu;
constexpr uint32_t kTypeItd = 0;
constexpr uint32_t kTypeQueueHead = 1;
constexpr uint32_t kTypeSitd = 2;
uint32_t linkType(uint32_t link) {
  return (link >> 1) & 3u;
}

// Queue head (mapped as 96 bytes).
constexpr uint32_t kQueueHeadSize = 96;
constexpr uint32_t kQhLink = 0x00;
constexpr uint32_t kQhEndpoint = 0x04;
constexpr uint32_t kQhCurrent = 0x0C;
constexpr uint32_t kQhOverlay = 0x10;
constexpr uint32_t kQhBufferPage4 = kQhOverlay + 4 * 7;

// Transfer descriptor words (qTD and overlay alike).
constexpr uint32_t kQtdSize = 64;
constexpr int kTdNext = 0;
constexpr int kTdAlternate = 1;
constexpr int kTdToken = 2;
constexpr int kTdPage0 = 3;
constexpr int kTdWords = 16;
constexpr uint32_t qhWord(int tdWord) {
  return kQhOverlay + 4u * static_cast<uint32_t>(tdWord);
}

// Token.
constexpr uint32_t kTokenToggle = 1u << 31;
constexpr uint32_t kTokenTotalShift = 16;
constexpr uint32_t kTokenTotalMask = 0x7FFF;
constexpr uint32_t kTokenLowHalf = 0xFFFF;
constexpr uint32_t kStatusActive = 1u << 7;
constexpr uint32_t kStatusHalted = 1u << 6;
constexpr uint32_t kStatusBabble = 1u << 4;
constexpr uint32_t kStatusTransactionError = 1u << 3;
constexpr uint32_t kPidOut = 0;
constexpr uint32_t kPidIn = 1;
constexpr uint32_t kPidSetup = 2;
uint32_t totalBytes(uint32_t token) {
  return (token >> kTokenTotalShift) & kTokenTotalMask;
}
uint32_t pidCode(uint32_t token) {
  return (token >> 8) & 3u;
}
uint32_t currentPage(uint32_t token) {
  return (token >> 12) & 7u;
}

// Isochronous descriptors.
constexpr uint32_t kItdSize = 96;
constexpr uint32_t kItdSlots = 8;
constexpr uint32_t kItdPages = 7;
constexpr uint32_t kItdSlotActive = 1u << 31;
constexpr uint32_t kItdSlotTransactionError = 1u << 28;
constexpr uint32_t kSitdSize = 64;
constexpr uint32_t kSitdPageSelect = 1u << 30;

constexpr uint32_t kUsbCmdAsyncEnable = 1u << 5;
constexpr uint32_t kUsbInt = 0x01;
constexpr uint64_t kReInterruptNs = 500000000;

// Nesting of walks on this thread's lock hold: a completion made while a walk runs (a local answer)
// leaves the immediate walk to the walk in progress.
int walkDepth = 0;

// Guest memory by relaxed atomics: the host driver touches the same memory from its own threads.
void copyFromGuest(uint8_t* to, const uint8_t* from, size_t n) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(from) & 3u) != 0) {
    *to++ = std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(from++)).load(std::memory_order_relaxed);
    --n;
  }
  for (; n >= 4; n -= 4, from += 4, to += 4) {
    const uint32_t word = iokit::ioRead32(from);
    std::memcpy(to, &word, 4);
  }
  while (n-- > 0)
    *to++ = std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(from++)).load(std::memory_order_relaxed);
}

void copyToGuest(uint8_t* to, const uint8_t* from, size_t n) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(to) & 3u) != 0) {
    std::atomic_ref<uint8_t>(*to++).store(*from++, std::memory_order_relaxed);
    --n;
  }
  for (; n >= 4; n -= 4, from += 4, to += 4) {
    uint32_t word = 0;
    std::memcpy(&word, from, 4);
    iokit::ioWrite32(to, word);
  }
  while (n-- > 0) std::atomic_ref<uint8_t>(*to++).store(*from++, std::memory_order_relaxed);
}

// A short-lived mapping of guest memory: made, used and given back in one step.
class Mapped {
 public:
  Mapped(uint64_t physical, uint32_t length, int line = __builtin_LINE()) {
    descriptor_ = IOMemoryDescriptor::withPhysicalAddress(physical, length, kIODirectionInOut);
    if (descriptor_ == nullptr) {
      printd("IOMemoryDescriptor::withPhysicalAddress err line:%d\n", line);
      return;
    }
    if (descriptor_->prepare() != kIOReturnSuccess) {
      printd("prepare err line:%d\n", line);
      return;
    }
    prepared_ = true;
    map_ = descriptor_->map();
    if (map_ == nullptr) {
      printd("map err line:%d\n", line);
      return;
    }
    base_ = reinterpret_cast<uint8_t*>(map_->getVirtualAddress());
    if (base_ == nullptr) printd("getVirtualAddress err line:%d\n", line);
  }
  ~Mapped() {
    if (map_ != nullptr) map_->release();
    if (prepared_) descriptor_->complete();
    if (descriptor_ != nullptr) descriptor_->release();
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;

  explicit operator bool() const { return base_ != nullptr; }
  uint8_t* bytes() const { return base_; }
  uint32_t word(uint32_t offset) const { return iokit::ioRead32(base_ + offset); }
  void write(uint32_t offset, uint32_t value) const { iokit::ioWrite32(base_ + offset, value); }
  void setBits(uint32_t offset, uint32_t bits) const { iokit::ioOr32(base_ + offset, bits); }
  void clearBits(uint32_t offset, uint32_t bits) const { iokit::ioAnd32(base_ + offset, ~bits); }

 private:
  IOMemoryDescriptor* descriptor_ = nullptr;
  IOMemoryMap* map_ = nullptr;
  bool prepared_ = false;
  uint8_t* base_ = nullptr;
};

// Addresses already visited in one walk: a walk over guest memory ends at the first repeat.
template <uint32_t kMax>
class VisitedSet {
 public:
  // False when the address was there already.
  bool insert(uint32_t address) {
    uint32_t slot = ((address >> 5) * 2654435761u) % kSlots;
    while (slots_[slot] != 0) {
      if (slots_[slot] == address) return false;
      slot = (slot + 1) % kSlots;
    }
    slots_[slot] = address;
    return true;
  }

 private:
  static constexpr uint32_t kSlots = 2 * kMax + 1;
  uint32_t slots_[kSlots] = {};
};

struct WalkScope {
  WalkScope() { ++walkDepth; }
  ~WalkScope() { --walkDepth; }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;
};

bool pointerValid(uint32_t pointer) {
  return (pointer & kLinkTerminate) == 0 && (pointer & kLinkAddressMask) != 0;
}

bool readQtdPages(const QtdImage& qtd, uint32_t length, uint32_t* starts, uint32_t* lengths, int* pieces);

// Whether `length` bytes fit the qTD's pages and every page lies in memory.
bool qtdPagesUsable(const QtdImage& qtd, uint32_t length) {
  uint32_t starts[5];
  uint32_t lengths[5];
  int pieces = 0;
  return readQtdPages(qtd, length, starts, lengths, &pieces);
}

QtdImage readOverlay(const Mapped& qh) {
  QtdImage image{};
  for (int i = 0; i < kTdWords; ++i) image.word[i] = qh.word(qhWord(i));
  return image;
}

// The descriptor's words first and its token last, as a controller makes a transfer current.
void writeOverlay(const Mapped& qh, const QtdImage& image) {
  for (int i = 0; i < kTdWords; ++i)
    if (i != kTdToken) qh.write(qhWord(i), image.word[i]);
  qh.write(qhWord(kTdToken), image.word[kTdToken]);
}

void recordInterruptTime() {
  clock_get_system_nanotime(&last_USBIntr_sec, &last_USBIntr_nanosec);
}

uint64_t nanosecondsSinceInterrupt() {
  clock_sec_t seconds = 0;
  clock_nsec_t nanoseconds = 0;
  clock_get_system_nanotime(&seconds, &nanoseconds);
  const uint64_t now = seconds * 1000000000ull + nanoseconds;
  const uint64_t last = last_USBIntr_sec * 1000000000ull + last_USBIntr_nanosec;
  return now >= last ? now - last : 0;
}

// The overlay's transfer ends here: status bits set, marks cleared, written back to the current qTD.
void retireOverlay(const Mapped& qh, uint32_t token) {
  QtdImage image = readOverlay(qh);
  image.word[kTdToken] = token;
  image.word[kTdPage0 + 4] &= ~(kSubmittedMark | kCancelSentMark);
  qh.write(qhWord(kTdPage0 + 4), image.word[kTdPage0 + 4]);
  qh.write(qhWord(kTdToken), token);
  RestoreQtdToAddr(qh.word(kQhCurrent) & kLinkAddressMask, image);
}

// A transfer the walker cannot carry (its buffer lies outside memory, or is longer than its pages) ends
// halted at once, so that the driver hears of it instead of waiting for ever.
void haltOverlay(const Mapped& qh) {
  const uint32_t token = qh.word(qhWord(kTdToken));
  retireOverlay(qh, (token & ~kStatusActive) | kStatusHalted | kStatusTransactionError);
  DO_INTERRUPT(kUsbInt);
}

struct QueueHeadFields {
  uint32_t address;
  uint32_t usbAddress;
  uint32_t endpoint;
  uint32_t nakReload;
};

enum class LoadResult { kLoaded, kNothingActive, kBroken };

// Makes the qTD at `candidate` current when it is active. `throughAlternate`: reached through the
// alternate next pointer.
LoadResult loadQtd(const Mapped& qh, const QueueHeadFields& fields, uint32_t candidate, bool throughAlternate,
                   int logFlag) {
  QtdImage image{};
  if (!LoadQtdToAddr(candidate, &image)) return LoadResult::kNothingActive;
  if ((image.word[kTdToken] & kStatusActive) == 0) return LoadResult::kNothingActive;
  const uint32_t own = image.word[throughAlternate ? kTdAlternate : kTdNext];
  if ((own & kLinkAddressMask) == candidate || (own & kLinkTerminate) != 0) {
    // The driver is still linking this qTD (its tail must point on). A controller would come back to it;
    // the walker leaves this queue head for the pass rather than wait on guest memory.
    printd(throughAlternate ? "    found error td2 %08X:%08X:%08X:%08X\n"
                            : "    found error td1 %08X:%08X:%08X:%08X\n",
           candidate, image.word[kTdNext], image.word[kTdAlternate], image.word[kTdToken]);
    return LoadResult::kBroken;
  }
  if (fields.nakReload != 0) {
    image.word[kTdAlternate] |= fields.nakReload << 1;
    printd("set NakCnt:%d\n", static_cast<int>(fields.nakReload));
  }
  qh.write(kQhCurrent, candidate);
  writeOverlay(qh, image);
  if (logFlag != 0)
    printd("%s QH:%08X load qtd:%d, %08X\n", "ProcessQueueHead", fields.address, __LINE__, candidate);
  return LoadResult::kLoaded;
}

enum class NextChoice {
  kAfterTransfer,  // the alternate next after a short transfer when valid, else the next
  kFirst,          // the next, or the alternate when there is no next
};

LoadResult loadNextTransfer(const Mapped& qh, const QueueHeadFields& fields, NextChoice choice, int logFlag) {
  const uint32_t next = qh.word(qhWord(kTdNext));
  const uint32_t alternate = qh.word(qhWord(kTdAlternate));
  if (choice == NextChoice::kAfterTransfer) {
    if (totalBytes(qh.word(qhWord(kTdToken))) != 0 && pointerValid(alternate))
      return loadQtd(qh, fields, alternate & kLinkAddressMask, true, logFlag);
    if (pointerValid(next)) return loadQtd(qh, fields, next & kLinkAddressMask, false, logFlag);
    return LoadResult::kNothingActive;
  }
  if (pointerValid(next)) return loadQtd(qh, fields, next & kLinkAddressMask, false, logFlag);
  if (pointerValid(alternate)) return loadQtd(qh, fields, alternate & kLinkAddressMask, true, logFlag);
  return LoadResult::kNothingActive;
}

void reInterrupt(const Mapped& qh, const QueueHeadFields& fields) {
  if (nanosecondsSinceInterrupt() < kReInterruptNs) return;
  const uint32_t link = qh.word(kQhLink);
  printd("    re-interrupt for QH:%08X addr:%d epNO:%02X crrrentTD:%08X H-bit:%d T:%d.%d\n", fields.address,
         static_cast<int>(fields.usbAddress), fields.endpoint, qh.word(kQhCurrent),
         static_cast<int>((qh.word(kQhEndpoint) >> 15) & 1u), static_cast<int>(link & kLinkTerminate),
         static_cast<int>(totalBytes(qh.word(qhWord(kTdToken)))));
  recordInterruptTime();
  DO_INTERRUPT(kUsbInt);
}

// Reads the OUT data of the overlay. Null with `ok` true for no data; `ok` false when the transfer cannot
// be carried this pass (`refused`: ever).
uint8_t* readOutData(const Mapped& qh, uint32_t length, bool* ok, bool* refused) {
  *ok = true;
  *refused = false;
  if (length == 0) return nullptr;
  auto* buffer = static_cast<uint8_t*>(IOMalloc(length));
  if (buffer == nullptr) {
    printd("%s LINE:%d buf malloc error\n", "ProcessQueueHead", __LINE__);
    *ok = false;
    return nullptr;
  }
  const int read = ReadAllDataInQtd(readOverlay(qh), buffer, length);
  if (read != static_cast<int>(length)) {
    IOFree(buffer, length);
    *ok = false;
    *refused = read == kQtdCopyRefused;
    return nullptr;
  }
  return buffer;
}

// A SETUP qTD: handed over with the stage that follows it, and retired at once.
void processSetup(const Mapped& qh, const QueueHeadFields& fields) {
  QtdImage setupStage = readOverlay(qh);
  uint8_t setup[8] = {};
  const int read = ReadAllDataInQtd(setupStage, setup, sizeof setup);
  if (read != static_cast<int>(sizeof setup)) {
    printd("    map setupPkt error line:%d\n", __LINE__);
    if (read == kQtdCopyRefused) haltOverlay(qh);
    return;
  }
  const uint32_t setupAddress = qh.word(kQhCurrent) & kLinkAddressMask;
  uint32_t token = setupStage.word[kTdToken];
  const uint32_t next = setupStage.word[kTdNext];
  const uint32_t alternate = setupStage.word[kTdAlternate];
  uint32_t stage = 0;
  if (pointerValid(next) && (next & kLinkAddressMask) != setupAddress)
    stage = next & kLinkAddressMask;
  else if (pointerValid(alternate) && (alternate & kLinkAddressMask) != setupAddress)
    stage = alternate & kLinkAddressMask;
  QtdImage stageImage{};
  if (stage == 0 || !LoadQtdToAddr(stage, &stageImage)) {
    // A control transfer always has a stage after its SETUP: without one the driver is told at once
    // instead of the walker pausing under the list lock.
    printd("ASSERT! line:%d no next qtd\n", __LINE__);
    retireOverlay(qh, (token & ~kStatusActive) | kStatusHalted | kStatusTransactionError);
    qh.write(kQhCurrent, 0);
    DO_INTERRUPT(kUsbInt);
    return;
  }
  token &= ~((kTokenTotalMask << kTokenTotalShift) | kStatusActive);
  retireOverlay(qh, token);
  qh.write(kQhCurrent, stage);
  writeOverlay(qh, stageImage);
  DO_INTERRUPT(kUsbInt);

  const uint32_t stageToken = qh.word(qhWord(kTdToken));
  const uint32_t length = totalBytes(stageToken);
  uint8_t* data = nullptr;
  if (!qtdPagesUsable(readOverlay(qh), length)) {
    // The SETUP is gone already: a data stage the walker could not carry ends the transfer.
    printd("Assert! ReadAllDataInQtd len:%d C_Page:%d\n", static_cast<int>(length),
           static_cast<int>(currentPage(stageToken)));
    haltOverlay(qh);
    return;
  }
  if (pidCode(stageToken) == kPidOut) {
    bool ok = false;
    bool refused = false;
    data = readOutData(qh, length, &ok, &refused);
    if (!ok) {
      // The SETUP is gone already: a data stage that cannot be read ends the transfer.
      haltOverlay(qh);
      return;
    }
  }
  gTransferProcessors.control(fields.usbAddress, setup, data, length);
  if (data != nullptr) IOFree(data, length);
}

// A new bulk or interrupt transfer: marked submitted before it is handed over, so that a completion made
// during the hand-over finds the mark to clear.
void submitTransfer(const Mapped& qh, const QueueHeadFields& fields, uint32_t token, int interruptFlag) {
  const bool in = pidCode(token) == kPidIn;
  const uint32_t endpointId = fields.endpoint | (in ? 0x80u : 0u);
  const uint32_t length = totalBytes(token);
  if (in) {
    // What the qTD cannot hold is not asked for.
    if (!qtdPagesUsable(readOverlay(qh), length)) {
      printd("Assert! WriteAllDataToQtd len:%d C_Page:%d\n", static_cast<int>(length),
             static_cast<int>(currentPage(token)));
      haltOverlay(qh);
      return;
    }
    qh.setBits(qhWord(kTdPage0 + 4), kSubmittedMark);
    gTransferProcessors.bulkInterrupt(fields.usbAddress, endpointId, nullptr, length, interruptFlag);
    return;
  }
  bool ok = false;
  bool refused = false;
  uint8_t* data = readOutData(qh, length, &ok, &refused);
  if (!ok) {
    if (refused) haltOverlay(qh);
    return;
  }
  qh.setBits(qhWord(kTdPage0 + 4), kSubmittedMark);
  gTransferProcessors.bulkInterrupt(fields.usbAddress, endpointId, data, length, interruptFlag);
  if (data != nullptr) IOFree(data, length);
}

// Step 2: a qTD is current.
void serviceCurrent(const Mapped& qh, const QueueHeadFields& fields, int interruptFlag, int logFlag) {
  uint32_t token = qh.word(qhWord(kTdToken));
  if ((token & kStatusActive) == 0) {
    // The driver took back a transfer the server still holds: cancel it at the server before anything
    // else of this queue goes out, so its late completion cannot fill the next qTD.
    const uint32_t marks = qh.word(kQhBufferPage4) & (kSubmittedMark | kCancelSentMark);
    if ((marks & kSubmittedMark) != 0 && (marks & kCancelSentMark) == 0) {
      qh.setBits(kQhBufferPage4, kCancelSentMark);
      gTransferProcessors.cancel(fields.usbAddress,
                                 fields.endpoint | (pidCode(token) == kPidIn ? 0x80u : 0u));
    }
    const LoadResult loaded = loadNextTransfer(qh, fields, NextChoice::kAfterTransfer, logFlag);
    if (loaded == LoadResult::kBroken) return;
    if (loaded == LoadResult::kNothingActive) {
      reInterrupt(qh, fields);
      return;
    }
    token = qh.word(qhWord(kTdToken));
  }
  const uint32_t pid = pidCode(token);
  if (pid == kPidSetup) {
    processSetup(qh, fields);
  } else if (fields.endpoint != 0 && (pid == kPidIn || pid == kPidOut) &&
             (qh.word(kQhBufferPage4) & kSubmittedMark) == 0) {
    submitTransfer(qh, fields, token, interruptFlag);
  }
  // Endpoint 0 without SETUP: the data and status stages are completed by finishTransfer.
}

// One queue head; answers its horizontal link, or nothing when it could not be read.
bool visitQueueHead(uint32_t qhAddress, int interruptFlag, int logFlag, uint32_t* link) {
  for (int round = 0; round < 2; ++round) {
    Mapped qh(qhAddress, kQueueHeadSize);
    if (!qh) return false;
    *link = qh.word(kQhLink);
    const uint32_t endpoint = qh.word(kQhEndpoint);
    const QueueHeadFields fields{qhAddress, endpoint & 0x7Fu, (endpoint >> 8) & 0xFu, endpoint >> 28};
    if ((qh.word(kQhCurrent) & kLinkAddressMask) >= 32) {
      serviceCurrent(qh, fields, interruptFlag, logFlag);
      return true;
    }
    // No qTD current yet: make the first one current and look at the queue head again.
    if (loadNextTransfer(qh, fields, NextChoice::kFirst, logFlag) != LoadResult::kLoaded) return true;
  }
  return true;
}

// The horizontal walk from `first`: every queue head once, at most kQueueHeadWalkMax, ending at the
// list's head, a terminated or empty link, or the first queue head seen twice.
void walkQueueHeads(uint32_t first, int interruptFlag, int logFlag) {
  WalkScope scope;
  const uint32_t listHead = blockRead(kRegAsyncListAddr) & kLinkAddressMask;
  auto visited = std::make_unique<VisitedSet<kQueueHeadWalkMax>>();
  uint32_t qh = first & kLinkAddressMask;
  visited->insert(qh);
  queueWalkCnt = 0;
  for (;;) {
    uint32_t link = 0;
    if (!visitQueueHead(qh, interruptFlag, logFlag, &link)) break;
    logFlag = 0;
    const uint32_t next = link & kLinkAddressMask;
    if ((link & kLinkTerminate) != 0 || next == 0 || next == listHead || next == qh) break;
    if (linkType(link) != kTypeQueueHead) break;
    if (static_cast<uint32_t>(queueWalkCnt.load()) + 1 >= kQueueHeadWalkMax || !visited->insert(next)) {
      printd("    QH walk from %08X to %08X queueEnd:%d AsyncListAddr:%08X queueWalkCnt:%d force end loop\n",
             qh, next, static_cast<int>(link & kLinkTerminate), listHead, queueWalkCnt.load());
      break;
    }
    ++queueWalkCnt;
    qh = next;
  }
  queueWalkCnt = 0;
}

uint32_t slotLength(uint32_t slot) {
  return (slot >> 16) & 0xFFFu;
}

// Collects one iTD's OUT slots. See ReadAllDataInITd.
int collectItd(const Mapped& itd, uint8_t* buffer, uint32_t capacity, uint32_t* transactions,
               uint32_t* totalLength, uint32_t* slots, uint32_t* refused) {
  const uint32_t maxPacket = itd.word(4 * (1 + kItdSlots + 1)) & 0x7FFu;
  uint32_t used = 0;
  uint32_t count = 0;
  uint32_t collected = 0;
  uint32_t bad = 0;
  for (uint32_t i = 0; i < kItdSlots; ++i) {
    const uint32_t offsetOfSlot = 4 * (1 + i);
    const uint32_t slot = itd.word(offsetOfSlot);
    if ((slot & kItdSlotActive) == 0) continue;
    const uint32_t length = slotLength(slot);
    if (length == 0) continue;
    const uint32_t page = (slot >> 12) & 7u;
    const uint32_t offset = slot & kPageMask;
    const uint32_t first = std::min(length, kPage - offset);
    const uint32_t rest = length - first;
    // A slot may carry no more than the endpoint's packet size (the batch is sized by it) and never reads
    // beyond the iTD's seventh page.
    if (length > maxPacket || page >= kItdPages || (rest > 0 && page + 1 >= kItdPages) ||
        used + 4 + length > capacity) {
      printd("ProcessITD: slot:%d len:%d page:%d maxPacket:%d refused\n", static_cast<int>(i),
             static_cast<int>(length), static_cast<int>(page), static_cast<int>(maxPacket));
      bad |= 1u << i;
      continue;
    }
    const uint32_t base = itd.word(4 * (1 + kItdSlots + page)) & ~kPageMask;
    const uint32_t nextBase = rest > 0 ? itd.word(4 * (1 + kItdSlots + page + 1)) & ~kPageMask : 0;
    if (iokit::physicalToVirtual(base + offset, first) == nullptr ||
        (rest > 0 && iokit::physicalToVirtual(nextBase, rest) == nullptr)) {
      bad |= 1u << i;
      continue;
    }
    uint8_t* out = buffer + used;
    out[0] = static_cast<uint8_t>(length);
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = 0;
    out[3] = 0;
    if (memcpyPhyToVir(base + offset, out + 4, first) != 0 ||
        (rest > 0 && memcpyPhyToVir(nextBase, out + 4 + first, rest) != 0)) {
      continue;  // no descriptor for now: the slot stays active
    }
    used += 4 + length;
    ++count;
    collected |= 1u << i;
    uint32_t newPage = page;
    uint32_t newOffset = offset + length;
    if (newOffset >= kPage) {
      ++newPage;
      newOffset -= kPage;
    }
    itd.write(offsetOfSlot,
              (slot & ~((7u << 12) | kPageMask)) | ((newPage & 7u) << 12) | (newOffset & kPageMask));
  }
  *transactions = count;
  *totalLength = used;
  if (slots != nullptr) *slots = collected;
  if (refused != nullptr) *refused = bad;
  return static_cast<int>(count);
}

// Answers the iTD's next link.
uint32_t processOneItd(uint32_t address, int frameIndex) {
  (void)frameIndex;
  Mapped itd(address, kItdSize);
  if (!itd) return kLinkTerminate;
  const uint32_t next = itd.word(0);
  const uint32_t page0 = itd.word(4 * (1 + kItdSlots));
  const uint32_t page1 = itd.word(4 * (1 + kItdSlots + 1));
  const uint32_t usbAddress = page0 & 0x7Fu;
  const uint32_t endpoint = (page0 >> 8) & 0xFu;
  const bool in = (page1 & (1u << 11)) != 0;
  uint32_t activeSlots = 0;
  for (uint32_t i = 0; i < kItdSlots; ++i)
    if ((itd.word(4 * (1 + i)) & kItdSlotActive) != 0) activeSlots |= 1u << i;
  if (activeSlots == 0) return next;
  if (in) {
    // Isochronous IN data is not carried: the slots are given back without an interrupt.
    for (uint32_t i = 0; i < kItdSlots; ++i)
      if ((activeSlots & (1u << i)) != 0) itd.clearBits(4 * (1 + i), kItdSlotActive);
    return next;
  }
  const uint32_t maxPacket = page1 & 0x7FFu;
  const uint32_t capacity = (maxPacket + 4) * kItdSlots;
  auto* buffer = static_cast<uint8_t*>(IOMalloc(capacity));
  if (buffer == nullptr) {
    printd("%s LINE:%d buf malloc error\n", "ProcessITD", __LINE__);
    return next;
  }
  uint32_t transactions = 0;
  uint32_t total = 0;
  uint32_t collected = 0;
  uint32_t refused = 0;
  collectItd(itd, buffer, capacity, &transactions, &total, &collected, &refused);
  if (transactions > 0) gTransferProcessors.isoc(usbAddress, endpoint, buffer, total, transactions);
  IOFree(buffer, capacity);
  uint32_t retired = 0;
  for (uint32_t i = 0; i < kItdSlots; ++i) {
    const uint32_t bit = 1u << i;
    const uint32_t offsetOfSlot = 4 * (1 + i);
    if ((refused & bit) != 0) {
      itd.write(offsetOfSlot, (itd.word(offsetOfSlot) & ~kItdSlotActive) | kItdSlotTransactionError);
      ++retired;
    } else if ((collected & bit) != 0 ||
               ((activeSlots & bit) != 0 && slotLength(itd.word(offsetOfSlot)) == 0)) {
      // An empty slot has nothing to carry: it is given back with the others rather than left active.
      itd.clearBits(offsetOfSlot, kItdSlotActive);
      ++retired;
    }
  }
  for (uint32_t i = 0; i < retired; ++i) DO_INTERRUPT(kUsbInt);
  return next;
}

// Answers the siTD's next link.
uint32_t processOneSitd(uint32_t address, int frameIndex) {
  (void)frameIndex;
  uint32_t next = kLinkTerminate;
  bool wasActive = false;
  {
    Mapped sitd(address, kSitdSize);
    if (!sitd) return kLinkTerminate;
    next = sitd.word(0);
    const uint32_t characteristics = sitd.word(4);
    const uint32_t state = sitd.word(12);
    const uint32_t page0 = sitd.word(16);
    const uint32_t page1 = sitd.word(20);
    wasActive = (state & kStatusActive) != 0;
    if (!wasActive) return next;
    const bool in = (characteristics & (1u << 31)) != 0;
    const uint32_t usbAddress = characteristics & 0x7Fu;
    const uint32_t endpoint = (characteristics >> 8) & 0xFu;
    const uint32_t length = (state >> 16) & 0x3FFu;
    const uint32_t offset = page0 & kPageMask;
    if (!in) {
      uint8_t packet[4 + 0x3FF];
      packet[0] = static_cast<uint8_t>(length);
      packet[1] = static_cast<uint8_t>(length >> 8);
      packet[2] = 0;
      packet[3] = 0;
      const uint32_t first = std::min(length, kPage - offset);
      const uint32_t rest = length - first;
      const bool copied =
          (first == 0 || memcpyPhyToVir((page0 & ~kPageMask) + offset, packet + 4, first) == 0) &&
          (rest == 0 || memcpyPhyToVir(page1 & ~kPageMask, packet + 4 + first, rest) == 0);
      if (copied) {
        gTransferProcessors.isoc(usbAddress, endpoint, packet, length + 4, 1);
      } else {
        printd("ProcessS_ITD: siTD:%08X buffer outside memory\n", address);
      }
    }
    uint32_t newOffset = offset + length;
    uint32_t newState = state & ~((0x3FFu << 16) | kStatusActive);
    if (newOffset >= kPage) {
      newOffset -= kPage;
      newState |= kSitdPageSelect;
    }
    const uint32_t count = page1 & 7u;
    const uint32_t newCount = count > 0 ? count - 1 : 0;
    uint32_t position = (page1 >> 3) & 3u;
    if (position == 1) position = newCount == 1 ? 3 : 2;
    sitd.write(16, (page0 & ~kPageMask) | (newOffset & kPageMask));
    sitd.write(20, (page1 & ~0x1Fu) | (position << 3) | newCount);
    sitd.write(12, newState);
  }
  if (wasActive) DO_INTERRUPT(kUsbInt);
  return next;
}

// A periodic chain from one link: iTDs and siTDs in order, then the queue heads behind them.
void walkPeriodicChain(uint32_t link, int frameIndex) {
  WalkScope scope;
  VisitedSet<kPeriodicChainMax> visited;
  for (uint32_t hops = 0; (link & kLinkTerminate) == 0; ++hops) {
    const uint32_t address = link & kLinkAddressMask;
    if (address == 0) return;
    if (hops >= kPeriodicChainMax || !visited.insert(address)) {
      printd("periodic chain at frame:%d ends at %08X after %d hops\n", frameIndex, link,
             static_cast<int>(hops));
      return;
    }
    switch (linkType(link)) {
      case kTypeItd:
        link = processOneItd(address, frameIndex);
        break;
      case kTypeSitd:
        link = processOneSitd(address, frameIndex);
        break;
      case kTypeQueueHead:
        walkQueueHeads(address, 1, 0);
        return;
      default:
        return;  // frame span traversal nodes are not used
    }
  }
}

bool readQtdPages(const QtdImage& qtd, uint32_t length, uint32_t* starts, uint32_t* lengths, int* pieces) {
  if (length > qtdBufferRoom(qtd)) return false;
  const uint32_t offset = qtd.word[kTdPage0] & kPageMask;
  uint32_t left = length;
  int n = 0;
  uint32_t chunk = std::min(left, kPage - offset);
  starts[n] = (qtd.word[kTdPage0] & ~kPageMask) + offset;
  lengths[n++] = chunk;
  left -= chunk;
  for (uint32_t page = currentPage(qtd.word[kTdToken]) + 1; left > 0 && page <= 4; ++page) {
    chunk = std::min(left, kPage);
    starts[n] = qtd.word[kTdPage0 + page] & ~kPageMask;
    lengths[n++] = chunk;
    left -= chunk;
  }
  *pieces = n;
  for (int i = 0; i < n; ++i)
    if (lengths[i] > 0 && iokit::physicalToVirtual(starts[i], lengths[i]) == nullptr) return false;
  return left == 0;
}

}  // namespace

void resetScheduleWalker() {
  last_USBIntr_sec = 0;
  last_USBIntr_nanosec = 0;
  queueWalkCnt = 0;
  ProcessIndex = -1;
  walkDepth = 0;
}

int ProcessQueueHead(uint32_t queueHead, int interruptFlag, int logFlag) {
  walkQueueHeads(queueHead, interruptFlag, logFlag);
  return 0;
}

int ProcessPeriodicList(uint32_t frameList) {
  WalkScope scope;
  Mapped frames(frameList & ~kPageMask, kPage);
  if (!frames) return 0;
  const int current = static_cast<int>((blockRead(kRegFrIndex) >> 3) & 0x3FFu);
  if (ProcessIndex < 0) ProcessIndex = std::max(current - 4, 0);
  // The same frame twice has nothing new: walking "from the next index round to this one" would run every
  // descriptor of the list, those of frames still to come included.
  if ((current + 1) % 1024 == ProcessIndex) return 0;
  for (int index = ProcessIndex;; index = (index + 1) % 1024) {
    const uint32_t entry = frames.word(4u * static_cast<uint32_t>(index));
    if ((entry & kLinkTerminate) == 0) walkPeriodicChain(entry, index);
    if (index == current) break;
  }
  ProcessIndex = (current + 1) % 1024;
  return 0;
}

int ProcessITD(uint32_t itd, int frameIndex) {
  walkPeriodicChain((itd & kLinkAddressMask) | (kTypeItd << 1), frameIndex);
  return 0;
}

int ProcessS_ITD(uint32_t sitd, int frameIndex) {
  walkPeriodicChain((sitd & kLinkAddressMask) | (kTypeSitd << 1), frameIndex);
  return 0;
}

uint32_t findQueueHead(uint32_t queueHead, uint32_t usbAddress, uint32_t endpointId) {
  const uint32_t listHead = blockRead(kRegAsyncListAddr) & kLinkAddressMask;
  const uint32_t endpoint = endpointId & 0xFu;
  const uint32_t direction = (endpointId >> 7) & 1u;
  auto visited = std::make_unique<VisitedSet<kQueueHeadWalkMax>>();
  uint32_t qhAddress = queueHead & kLinkAddressMask;
  for (uint32_t hops = 0; qhAddress >= 32 && hops < kQueueHeadWalkMax && visited->insert(qhAddress); ++hops) {
    Mapped qh(qhAddress, kQueueHeadSize);
    if (!qh) return 0;
    const uint32_t characteristics = qh.word(kQhEndpoint);
    if ((characteristics & 0x7Fu) == usbAddress && ((characteristics >> 8) & 0xFu) == endpoint &&
        (qh.word(kQhCurrent) & kLinkAddressMask) >= 32 &&
        (endpoint == 0 || pidCode(qh.word(qhWord(kTdToken))) == direction))
      return qhAddress;
    const uint32_t link = qh.word(kQhLink);
    const uint32_t next = link & kLinkAddressMask;
    if ((link & kLinkTerminate) != 0 || linkType(link) != kTypeQueueHead || next == listHead ||
        next == qhAddress)
      return 0;
    qhAddress = next;
  }
  return 0;
}

uint32_t findInterruptQueueHead(uint32_t frameList, uint32_t usbAddress, uint32_t endpointId) {
  Mapped frames(frameList & ~kPageMask, kPage);
  if (frameList == 0 || !frames) {
    printd("findInterruptQueueHead NO _PhyFrameList line:%d\n", __LINE__);
    return 0;
  }
  uint32_t tried = 0;
  for (uint32_t i = 0; i < 1024; ++i) {
    const uint32_t entry = frames.word(4 * i);
    if ((entry & kLinkTerminate) != 0) continue;
    switch (linkType(entry)) {
      case kTypeQueueHead: {
        // The same tree hangs from many frames: a queue head tried already answers the same.
        if (entry == tried) break;
        tried = entry;
        const uint32_t found = findQueueHead(entry, usbAddress, endpointId);
        if (found != 0) return found;
        break;
      }
      case kTypeItd:
        printd("%s Found i:%d Periodic iTD:%08X\n", "findInterruptQueueHead", static_cast<int>(i), entry);
        break;
      case kTypeSitd:
        printd("%s Found i:%d Periodic siTD:%08X\n", "findInterruptQueueHead", static_cast<int>(i), entry);
        break;
      default:
        break;
    }
  }
  return 0;
}

void finishTransfer(uint32_t usbAddress, uint32_t endpointId, const void* data, uint32_t length,
                    int32_t status, int interruptFlag) {
  gIdleCnt = 0;
  const uint32_t qhAddress =
      interruptFlag != 0 ? findInterruptQueueHead(blockRead(kRegPeriodicListBase), usbAddress, endpointId)
                         : findQueueHead(blockRead(kRegAsyncListAddr), usbAddress, endpointId);
  if (qhAddress == 0) {
    printd("%s %d find qh error for addr:%d epID:%02X isIntr:%d len:%d err:%d\n", "finishTransfer", __LINE__,
           static_cast<int>(usbAddress), endpointId, interruptFlag, static_cast<int>(length),
           static_cast<int>(status));
    return;
  }
  recordInterruptTime();
  const uint32_t endpoint = endpointId & 0xFu;
  const bool stall = status == kServerStallStatus || status == kPipeStalledCode;
  // Any failure the server reports ends the transfer halted; a stall is Halted alone.
  const uint32_t statusBits = status == 0 ? kStatusTransactionError
                              : stall     ? kStatusHalted
                                          : kStatusHalted | kStatusTransactionError;
  {
    Mapped qh(qhAddress, kQueueHeadSize);
    if (!qh) return;
    uint32_t token = qh.word(qhWord(kTdToken));
    if ((token & kStatusActive) == 0) {
      printd("Found a non-active td %08X, complete it again, addr:%d epID:%02X\n", qh.word(kQhCurrent),
             static_cast<int>(usbAddress), endpointId);
      DO_INTERRUPT(kUsbInt);
    } else {
      const uint32_t total = totalBytes(token);
      if ((total == 0 && length != 0) || total < length)
        printd("%s %d len error! %d/%d\n", "finishTransfer", __LINE__, static_cast<int>(length),
               static_cast<int>(total));
      bool babble = length > total;
      bool completeCurrent = true;
      if (total != 0) {
        // What the qTD has room for is taken; more is babble, and the remaining length never underflows.
        const QtdImage overlay = readOverlay(qh);
        uint32_t accepted = std::min(length, std::min(total, qtdBufferRoom(overlay)));
        babble = length > accepted;
        bool bufferFault = false;
        if ((endpointId & 0x80u) != 0 && pidCode(token) == kPidIn && accepted > 0 && data != nullptr) {
          const int written =
              WriteAllDataToQtd(overlay, static_cast<const uint8_t*>(data), std::min(accepted, kQtdMaxBytes));
          if (written != static_cast<int>(accepted)) {
            bufferFault = true;
            accepted = written > 0 ? static_cast<uint32_t>(written) : 0;
          }
        }
        uint32_t newToken = (token & (kTokenToggle | kTokenLowHalf)) & ~kStatusActive;
        newToken |= (total - accepted) << kTokenTotalShift;
        newToken |= statusBits;
        if (status == kServerStallStatus) printd("finishTransfer: set qtd halt\n");
        if (babble) newToken |= kStatusHalted | kStatusBabble;
        if (bufferFault) newToken |= kStatusHalted | kStatusTransactionError;
        if (interruptFlag != 0) {
          const uint32_t page2 = qhWord(kTdPage0 + 2);
          qh.write(page2, (qh.word(page2) & ~(0x7Fu << 5)) | ((accepted & 0x7Fu) << 5));
        }
        retireOverlay(qh, newToken);
        DO_INTERRUPT(kUsbInt);
        completeCurrent = false;
        if (endpoint == 0) {
          // A control data stage: the status stage follows.
          const uint32_t current = qh.word(kQhCurrent) & kLinkAddressMask;
          const uint32_t next = qh.word(qhWord(kTdNext));
          const uint32_t alternate = qh.word(qhWord(kTdAlternate));
          uint32_t stage = 0;
          if ((next & kLinkAddressMask) >= 32 && (next & kLinkTerminate) == 0)
            stage = next & kLinkAddressMask;
          else if ((alternate & kLinkAddressMask) >= 32 && (alternate & kLinkTerminate) == 0)
            stage = alternate & kLinkAddressMask;
          QtdImage stageImage{};
          if (stage == 0 || stage == current || !LoadQtdToAddr(stage, &stageImage)) {
            printd("ASSERT!    NextTD is 0\n");
            qh.write(kQhCurrent, 0);
          } else {
            qh.write(kQhCurrent, stage);
            writeOverlay(qh, stageImage);
            // A stage the driver has taken back is not the walker's to complete.
            completeCurrent = (stageImage.word[kTdToken] & kStatusActive) != 0;
          }
          babble = false;
        }
      }
      if (completeCurrent && (endpoint == 0 || total == 0)) {
        // The control status stage, or a transfer without data.
        token = qh.word(qhWord(kTdToken));
        uint32_t newToken = (token & ~((kTokenTotalMask << kTokenTotalShift) | kStatusActive)) | statusBits;
        if (stall) printd("set qtd halt\n");
        if (babble) newToken |= kStatusHalted | kStatusBabble;
        retireOverlay(qh, newToken);
      }
      if (total != 0 && endpoint != 0) {
        // Already interrupted above.
      } else {
        DO_INTERRUPT(kUsbInt);
      }
    }
  }
  if (endpoint != 0) {
    if (walkDepth == 0 && (blockRead(kRegUsbCmd) & kUsbCmdAsyncEnable) != 0 &&
        blockRead(kRegAsyncListAddr) != 0)
      ProcessQueueHead(blockRead(kRegAsyncListAddr), 0, 0);
    resolvePendingUsbstsWrite(3601);
  }
}

bool LoadQtdToAddr(uint32_t qtd, QtdImage* destination) {
  Mapped view(qtd, kQtdSize);
  if (!view) return false;
  for (int i = 0; i < kTdWords; ++i) destination->word[i] = view.word(4u * static_cast<uint32_t>(i));
  return true;
}

bool RestoreQtdToAddr(uint32_t qtd, const QtdImage& source) {
  const uint32_t offset = qtd & kPageMask;
  Mapped page(qtd & ~kPageMask, kPage);
  if (!page) return false;
  const uint32_t room = std::min(kQtdSize, kPage - offset);
  if (room < kQtdSize)
    printd("RestoreQtdToAddr error:%d line:%d qtd:%08X offset:%08X\n", static_cast<int>(room), __LINE__, qtd,
           offset);
  // The token last: the driver owns the qTD again once Active is clear.
  for (uint32_t i = 0; i < room / 4; ++i)
    if (i != kTdToken) page.write(offset + 4 * i, source.word[i]);
  page.write(offset + 4 * kTdToken, source.word[kTdToken]);
  return room >= 32;
}

int memcpyVirToPhy(const void* source, uint32_t physical, uint32_t length) {
  const uint32_t offset = physical & kPageMask;
  if (length > kPage - offset) return -1;
  if (length == 0) return 0;
  Mapped page(physical & ~kPageMask, kPage);
  if (!page) return -1;
  copyToGuest(page.bytes() + offset, static_cast<const uint8_t*>(source), length);
  return 0;
}

int memcpyPhyToVir(uint32_t physical, void* destination, uint32_t length) {
  const uint32_t offset = physical & kPageMask;
  if (length > kPage - offset) return -1;
  if (length == 0) return 0;
  Mapped page(physical & ~kPageMask, kPage);
  if (!page) return -1;
  copyFromGuest(static_cast<uint8_t*>(destination), page.bytes() + offset, length);
  return 0;
}

uint32_t qtdBufferRoom(const QtdImage& qtd) {
  const uint32_t page = currentPage(qtd.word[kTdToken]);
  const uint32_t wholePages = page < 4 ? 4 - page : 0;
  return kPage - (qtd.word[kTdPage0] & kPageMask) + wholePages * kPage;
}

int ReadAllDataInQtd(const QtdImage& qtd, uint8_t* buffer, uint32_t length) {
  uint32_t starts[5];
  uint32_t lengths[5];
  int pieces = 0;
  if (!readQtdPages(qtd, length, starts, lengths, &pieces)) {
    printd("Assert! ReadAllDataInQtd len:%d C_Page:%d\n", static_cast<int>(length),
           static_cast<int>(currentPage(qtd.word[kTdToken])));
    return kQtdCopyRefused;
  }
  uint32_t done = 0;
  for (int i = 0; i < pieces; ++i) {
    if (memcpyPhyToVir(starts[i], buffer + done, lengths[i]) != 0) return kQtdCopyRetry;
    done += lengths[i];
  }
  return static_cast<int>(done);
}

int WriteAllDataToQtd(const QtdImage& qtd, const uint8_t* buffer, uint32_t length) {
  const uint32_t room = qtdBufferRoom(qtd);
  if (length > room) {
    printd("Assert! WriteAllDataToQtd len:%d C_Page:%d\n", static_cast<int>(length),
           static_cast<int>(currentPage(qtd.word[kTdToken])));
    length = room;
  }
  uint32_t starts[5];
  uint32_t lengths[5];
  int pieces = 0;
  if (!readQtdPages(qtd, length, starts, lengths, &pieces)) return kQtdCopyRefused;
  uint32_t done = 0;
  for (int i = 0; i < pieces; ++i) {
    if (memcpyVirToPhy(buffer + done, starts[i], lengths[i]) != 0)
      return done > 0 ? static_cast<int>(done) : kQtdCopyRetry;
    done += lengths[i];
  }
  return static_cast<int>(done);
}

int ReadAllDataInITd(uint32_t itd, uint8_t* buffer, uint32_t capacity, uint32_t* transactions,
                     uint32_t* totalLength, uint32_t* slots, uint32_t* refused) {
  *transactions = 0;
  *totalLength = 0;
  Mapped view(itd & kLinkAddressMask, kItdSize);
  if (!view) return 0;
  return collectItd(view, buffer, capacity, transactions, totalLength, slots, refused);
}
