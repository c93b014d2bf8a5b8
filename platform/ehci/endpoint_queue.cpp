/*
 * Runs the transfers of one USB endpoint over an EHCI queue head. The enqueue calls turn a request
 * into tokens, and link() writes them as a qTD chain over the current dummy and activates it. The
 * controller reports progress in those tokens, from which scan() ends transfers at the front and
 * retires their qTDs. A halt, a cut-short chain or a requested cancel makes scan() answer true
 * until the owner has gone through deactivate() and reset(). Submitters share the Transfer, which
 * has its own lock and semaphore and can outlive the queue.
 */
#include "platform/ehci/endpoint_queue.h"

#include "platform/ehci/ehci_layout.h"
#include "platform/iokit/clock.h"

namespace ehci {
namespace {

// NAK count reload of high-speed asynchronous endpoints; periodic and split endpoints reload nothing.
constexpr uint32_t kHighSpeedNakReload = 4;
// Control transfers keep the SETUP packet at the start of their buffer and the data behind it.
constexpr uint32_t kSetupBytes = 8;
constexpr uint32_t kControlDataOffset = 64;

// `bits` is the mask of bits to keep, so callers pass the complement of what they clear. An
// address without a mapping is skipped.
void andWord(uint32_t physical, uint32_t bits) {
  void* at = iokit::physicalToVirtual(physical, 4);
  if (at != nullptr) iokit::ioAnd32(at, bits);
}

}  // namespace

Transfer::Transfer() {
  semaphore_create(current_task(), &done_, SYNC_POLICY_FIFO, 0);
}

Transfer::~Transfer() {
  if (done_ != nullptr) semaphore_destroy(current_task(), done_);
}

bool Transfer::wait(uint32_t limitMs) {
  if (finished()) return true;
  if (done_ == nullptr) return false;
  AbsoluteTime deadline = 0;
  clock_interval_to_deadline(limitMs, kMillisecondScale, &deadline);
  for (;;) {
    AbsoluteTime now = 0;
    clock_get_uptime(&now);
    // One last look at the deadline, so a transfer that ended during the final sleep still counts
    // as finished.
    if (now >= deadline) return finished();
    const uint64_t left = deadline - now;
    // The sleep may end early, so the loop works out the time left again on each pass instead of
    // sleeping the full limit anew.
    semaphore_timedwait(done_,
                        {static_cast<unsigned>(left / kSecondScale), static_cast<int>(left % kSecondScale)});
    if (finished()) return true;
  }
}

bool Transfer::finished() const {
  std::lock_guard guard(lock_);
  return finished_;
}

IOReturn Transfer::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

uint32_t Transfer::actual() const {
  std::lock_guard guard(lock_);
  return actual_;
}

std::vector<uint8_t> Transfer::data() const {
  std::lock_guard guard(lock_);
  return data_;
}

void Transfer::finish(IOReturn status, uint32_t actual, std::vector<uint8_t> data) {
  {
    std::lock_guard guard(lock_);
    // The first end wins: a later call neither changes the result nor signals again.
    if (finished_) return;
    finished_ = true;
    status_ = status;
    actual_ = actual;
    data_ = std::move(data);
  }
  // Signalled after the lock is released, so the woken waiter does not run straight into it in
  // finished().
  if (done_ != nullptr) semaphore_signal(done_);
}

EndpointQueue::EndpointQueue(ScheduleMemory& memory, const EndpointInfo& info)
    : memory_(memory), info_(info) {
  queueHead_ = memory_.allocate(kQueueHeadBytes);
  dummy_ = memory_.allocate(kQtdBytes);
  if (!valid()) return;
  const bool split = info.speed != kSpeedHigh;
  // Example: a high-speed bulk endpoint 1 at address 5 with 512-byte packets gives 0x02002105, and
  // the NAK reload below makes it 0x42002105. Without the toggle control bit the controller keeps
  // the toggle in the overlay, which is why bulk and interrupt tokens carry none.
  uint32_t characteristics = info.address | (uint32_t{info.number} << kQhEndpointShift) |
                             (info.speed << kQhSpeedShift) | (uint32_t{info.maxPacket} << kQhMaxPacketShift);
  if (info.type == kControl) {
    characteristics |= kQhDataToggleControl;  // SETUP, data and status carry their own toggles
    if (split) characteristics |= kQhControlEndpoint;
  }
  if (info.type != kInterrupt && !split) characteristics |= kHighSpeedNakReload << kQhNakReloadShift;
  uint32_t capabilities = 1u << kQhMultShift;
  if (split)
    capabilities |=
        (uint32_t{info.hubAddress} << kQhHubAddressShift) | (uint32_t{info.hubPort} << kQhPortShift);
  if (info.type == kInterrupt) {
    capabilities |= 0x01u << kQhStartMaskShift;                // start (split) in microframe 0
    if (split) capabilities |= 0x1Cu << kQhCompleteMaskShift;  // complete splits in microframes 2 to 4
  }
  writeWord(queueHead_ + qh::kLink, kLinkTerminate);
  writeWord(queueHead_ + qh::kCharacteristics, characteristics);
  writeWord(queueHead_ + qh::kCapabilities, capabilities);
  writeWord(queueHead_ + qh::kCurrent, 0);
  writeWord(queueHead_ + qh::kNext, dummy_);
  writeWord(queueHead_ + qh::kAlternateNext, kLinkTerminate);
  writeWord(queueHead_ + qh::kToken, 0);
  writeWord(dummy_ + qtd::kNext, kLinkTerminate);
  writeWord(dummy_ + qtd::kAlternateNext, kLinkTerminate);
}

EndpointQueue::~EndpointQueue() {
  // The owner has unlinked the queue head and let the controller go: everything here is ours again.
  for (Pending& p : pending_) {
    // Ending the transfers here wakes submitters that still wait on them; they hold their own
    // reference to the Transfer.
    p.transfer->finish(kIOReturnAborted, 0, {});
    for (uint32_t q : p.qtds) memory_.free(q, kQtdBytes);
  }
  for (uint32_t q : retired_) memory_.free(q, kQtdBytes);
  memory_.free(dummy_, kQtdBytes);
  memory_.free(queueHead_, kQueueHeadBytes);
}

// The error counter of 3 lets the controller retry a failing transaction before it halts the qTD.
// Example: IN with 512 bytes gives 0x02000D80.
uint32_t EndpointQueue::dataToken(bool in, uint32_t bytes) const {
  return kTokenActive | ((in ? kPidIn : kPidOut) << kTokenPidShift) | kTokenErrorCounter3 |
         (bytes << kTokenBytesShift);
}

// Splits the data into page pointers. Example: 5000 bytes at 0x1040 end before 0x23C8, so page 0
// is 0x1040, page 1 is 0x2000 and pages 2 to 4 stay 0. Five pages hold 16 KiB at any starting
// offset, since 4095 + 16384 is below 20480.
void EndpointQueue::writeQtd(uint32_t qtd, uint32_t next, uint32_t token, uint32_t start, uint32_t bytes) {
  writeWord(qtd + qtd::kNext, next);
  writeWord(qtd + qtd::kAlternateNext, kLinkTerminate);
  for (uint32_t page = 0; page < 5; ++page) {
    uint32_t pointer = 0;
    if (bytes != 0 && start != 0) {
      const uint32_t pageStart = (start & ~(kPageBytes - 1)) + page * kPageBytes;
      // Pages the data reaches; the rest stay 0. Only page 0 carries an offset: page 4's low bits are 0.
      if (page == 0)
        pointer = start;
      else if (pageStart < start + bytes)
        pointer = pageStart;
    }
    writeWord(qtd + qtd::buffer(page), pointer);
    writeWord(qtd + qtd::bufferHigh(page), 0);
  }
  writeWord(qtd + qtd::kToken, token);
}

// `tokens`, `isData` and `dataLengths` must run in parallel, one entry per qTD.
std::shared_ptr<Transfer> EndpointQueue::link(Pending pending, const std::vector<uint32_t>& tokens) {
  // The chain's first qTD is the present dummy; the others and the new dummy are fresh blocks.
  const uint32_t newDummy = memory_.allocate(kQtdBytes);
  // The queue already points at the dummy, so reusing it as the first qTD appends the chain
  // without changing a pointer the controller may be reading.
  std::vector<uint32_t> qtds{dummy_};
  bool ok = newDummy != 0;
  for (size_t i = 1; ok && i < tokens.size(); ++i) {
    const uint32_t q = memory_.allocate(kQtdBytes);
    if (q == 0)
      ok = false;
    else
      qtds.push_back(q);
  }
  if (!ok) {
    // Starts at 1 because entry 0 is the dummy still in the queue. As dummy_ has not changed
    // either, a failed call leaves the queue as it was.
    for (size_t i = 1; i < qtds.size(); ++i) memory_.free(qtds[i], kQtdBytes);
    memory_.free(newDummy, kQtdBytes);
    return nullptr;
  }
  writeWord(newDummy + qtd::kNext, kLinkTerminate);
  writeWord(newDummy + qtd::kAlternateNext, kLinkTerminate);
  const uint32_t base = pending.buffer ? pending.buffer->physical() : 0;
  uint32_t dataAt = pending.dataOffset;
  for (size_t i = 0; i < qtds.size(); ++i) {
    const uint32_t next = i + 1 < qtds.size() ? qtds[i + 1] : newDummy;
    uint32_t start = 0;
    uint32_t bytes = 0;
    if (pending.control && i == 0) {
      start = base;
      bytes = kSetupBytes;
    } else if (pending.isData[i]) {
      start = base + dataAt;
      bytes = pending.dataLengths[i];
      dataAt += bytes;
    }
    // The first qTD is the one the controller may already look at: it goes active last, below.
    writeQtd(qtds[i], next, i == 0 ? tokens[i] & ~kTokenActive : tokens[i], start, bytes);
  }
  publishToController();
  writeWord(qtds[0] + qtd::kToken, tokens[0]);
  dummy_ = newDummy;
  pending.qtds = std::move(qtds);
  // Taken before `pending` is moved into the queue, which empties its own pointer.
  std::shared_ptr<Transfer> transfer = pending.transfer;
  pending_.push_back(std::move(pending));
  return transfer;
}

// Example: an IN request with wLength 18 becomes three qTDs: SETUP with 8 bytes, IN with 18 and an
// OUT status stage with 0. With wLength 0 the data qTD is left out.
std::shared_ptr<Transfer> EndpointQueue::enqueueControl(const uint8_t setup[8],
                                                        const std::vector<uint8_t>& outData) {
  const bool in = (setup[0] & 0x80) != 0;
  const uint32_t wLength = setup[6] | uint32_t{setup[7]} << 8;
  // The data stage is a single qTD, hence the upper limit. OUT data must match wLength exactly;
  // for IN, `outData` is ignored.
  if (info_.type != kControl || wLength > kQtdDataBytes || (!in && outData.size() != wLength)) return nullptr;
  std::unique_lock guard(lock_);
  // The wait gives up the lock, so reset() can get in, and close() too: validity and closed_ are
  // therefore checked only afterwards.
  settled_.wait(guard, [this] { return !quiescing_; });
  if (!valid() || closed_) return nullptr;
  Pending p;
  p.control = true;
  p.in = in;
  p.transfer = std::make_shared<Transfer>();
  p.buffer = memory_.takeBuffer(kControlDataOffset + wLength);
  if (p.buffer == nullptr) return nullptr;
  p.dataOffset = kControlDataOffset;
  copyIn(p.buffer->physical(), setup, kSetupBytes);
  if (!in && wLength != 0) copyIn(p.buffer->physical() + kControlDataOffset, outData.data(), wLength);
  std::vector<uint32_t> tokens;
  tokens.push_back(kTokenActive | (kPidSetup << kTokenPidShift) | kTokenErrorCounter3 |
                   (kSetupBytes << kTokenBytesShift));
  // Marked as no data, so scan() leaves the 8 SETUP bytes out of the transfer's length.
  p.isData.push_back(false);
  p.dataLengths.push_back(0);
  if (wLength != 0) {
    // SETUP goes out with toggle 0, so the data stage starts with toggle 1.
    tokens.push_back(dataToken(in, wLength) | kTokenDataToggle);
    p.isData.push_back(true);
    p.dataLengths.push_back(wLength);
  }
  // The status stage runs the other way (IN when there was no data stage), toggle 1, and interrupts.
  const bool statusIn = !in || wLength == 0;
  tokens.push_back(dataToken(statusIn, 0) | kTokenDataToggle | kTokenInterruptOnComplete);
  p.isData.push_back(false);
  p.dataLengths.push_back(0);
  return link(std::move(p), tokens);
}

std::shared_ptr<Transfer> EndpointQueue::enqueueIn(uint32_t length) {
  if (info_.type == kControl || info_.type == kIsochronous || !info_.in) return nullptr;
  std::unique_lock guard(lock_);
  settled_.wait(guard, [this] { return !quiescing_; });
  if (!valid() || closed_) return nullptr;
  Pending p;
  p.in = true;
  p.transfer = std::make_shared<Transfer>();
  // A zero-length transfer still takes one byte, so that it has a buffer like the others.
  p.buffer = memory_.takeBuffer(length == 0 ? 1 : length);
  if (p.buffer == nullptr) return nullptr;
  const std::vector<uint32_t> tokens = dataTokens(p, length);
  return link(std::move(p), tokens);
}

// Example: 40000 bytes become pieces of 16384, 16384 and 7232. The loop body runs once even for
// length 0, which yields the one zero-length qTD.
std::vector<uint32_t> EndpointQueue::dataTokens(Pending& pending, uint32_t length) const {
  std::vector<uint32_t> tokens;
  uint32_t left = length;
  do {
    const uint32_t piece = std::min(left, kQtdDataBytes);
    tokens.push_back(dataToken(pending.in, piece));
    pending.isData.push_back(true);
    pending.dataLengths.push_back(piece);
    left -= piece;
  } while (left != 0);
  tokens.back() |= kTokenInterruptOnComplete;
  return tokens;
}

std::shared_ptr<Transfer> EndpointQueue::enqueueOut(const std::vector<uint8_t>& data) {
  if (info_.type == kControl || info_.type == kIsochronous || info_.in) return nullptr;
  std::unique_lock guard(lock_);
  settled_.wait(guard, [this] { return !quiescing_; });
  if (!valid() || closed_) return nullptr;
  Pending p;
  p.in = false;
  p.transfer = std::make_shared<Transfer>();
  const auto length = static_cast<uint32_t>(data.size());
  p.buffer = memory_.takeBuffer(length == 0 ? 1 : length);
  if (p.buffer == nullptr) return nullptr;
  // Copied before the chain goes active; the caller's vector is not needed after the return.
  if (length != 0) copyIn(p.buffer->physical(), data.data(), length);
  const std::vector<uint32_t> tokens = dataTokens(p, length);
  return link(std::move(p), tokens);
}

// The caller holds lock_ and pending_ is not empty. Only a successful IN transfer hands over data;
// a failed one reports its count with an empty vector.
void EndpointQueue::finishFront(IOReturn status, uint32_t actual) {
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  std::vector<uint8_t> data;
  if (p.in && status == kIOReturnSuccess && actual != 0) {
    data.resize(actual);
    copyOut(p.buffer->physical() + p.dataOffset, data.data(), actual);
  }
  // Retired, not freed: the queue head may still name one of these as its current qTD.
  for (uint32_t q : p.qtds) retired_.push_back(q);
  p.transfer->finish(status, actual, std::move(data));
}

void EndpointQueue::freeRetired() {
  // The low five bits are not part of the address and would spoil the comparison. A qTD kept here
  // is tried again on the next scan.
  const uint32_t current = readWord(queueHead_ + qh::kCurrent) & kLinkAddressMask;
  std::vector<uint32_t> kept;
  for (uint32_t q : retired_) {
    if (q == current)
      kept.push_back(q);
    else
      memory_.free(q, kQtdBytes);
  }
  retired_ = std::move(kept);
}

bool EndpointQueue::scan() {
  std::lock_guard guard(lock_);
  if (!valid()) return false;
  freeRetired();
  // Once a cancel is asked for, the remaining transfers are left to reset(), which ends them with
  // the cancel's status.
  if (cancelRequested_) return true;
  while (!pending_.empty() && !needsReset_) {
    // This reference dies when finishFront() pops the entry, so nothing below may use `p` after
    // that call.
    const Pending& p = pending_.front();
    bool active = false;
    bool halted = false;
    bool shortWithMore = false;
    uint32_t errors = 0;
    uint32_t actual = 0;
    for (size_t i = 0; i < p.qtds.size(); ++i) {
      const uint32_t token = readWord(p.qtds[i] + qtd::kToken);
      // The controller works through the chain in order, so nothing behind an active qTD needs a
      // look yet.
      if ((token & kTokenActive) != 0) {
        active = true;
        break;
      }
      if ((token & kTokenHalted) != 0) {
        halted = true;
        errors = token & (kTokenTransactionError | kTokenBabble | kTokenBufferError);
        break;
      }
      if (!p.isData[i]) continue;
      // The token counts down the bytes not transferred: 512 asked with 448 left means 64 arrived.
      // The cap keeps the subtraction below from wrapping.
      const uint32_t left = std::min(tokenBytes(token), p.dataLengths[i]);
      actual += p.dataLengths[i] - left;
      // A short data qTD ends a bulk or interrupt transfer; a control transfer still runs its status stage.
      if (left != 0 && !p.control) {
        // With the alternate pointer terminated, the controller follows the normal next pointer
        // after a short packet and would fill the rest of this chain with later data. Example: 100
        // bytes in the first of three qTDs end the transfer with 100 and ask for a reset.
        shortWithMore = i + 1 < p.qtds.size();
        if (!shortWithMore) break;
        // The rest of the transfer's qTDs may still be active: taken back now, the queue reset after.
        for (uint32_t q : p.qtds) andWord(q + qtd::kToken, ~kTokenActive);
        finishFront(kIOReturnSuccess, actual);
        needsReset_ = true;
        return true;
      }
    }
    if (halted) {
      for (uint32_t q : p.qtds) andWord(q + qtd::kToken, ~kTokenActive);
      // A halt with none of the three error bits is taken as a stall.
      finishFront(errors != 0 ? kIOUSBTransactionError : kIOUSBPipeStalled, actual);
      needsReset_ = true;  // the controller does not go on after a halt until the queue head is reset
      return true;
    }
    if (active) break;
    finishFront(kIOReturnSuccess, actual);
  }
  return needsReset_;
}

bool EndpointQueue::pending() const {
  std::lock_guard guard(lock_);
  return !pending_.empty();
}

void EndpointQueue::requestCancel(IOReturn status) {
  std::lock_guard guard(lock_);
  // The first cancel's status stands until reset() clears it.
  if (!cancelRequested_) cancelStatus_ = status;
  cancelRequested_ = true;
}

void EndpointQueue::close() {
  std::lock_guard guard(lock_);
  // Transfers already queued are not touched; they end through scan(), reset() or the destructor.
  closed_ = true;
}

bool EndpointQueue::cancelRequested() const {
  std::lock_guard guard(lock_);
  return cancelRequested_ || needsReset_;
}

void EndpointQueue::deactivate() {
  std::lock_guard guard(lock_);
  if (!valid()) return;
  // From here on enqueue calls block until resetLocked() clears the flag, so each deactivate() on
  // a valid queue must be followed by a reset().
  quiescing_ = true;
  for (const Pending& p : pending_) {
    for (uint32_t q : p.qtds) andWord(q + qtd::kToken, ~kTokenActive);
  }
  // The overlay holds the controller's working copy of the token, so clearing the qTDs alone would
  // not stop the one in progress.
  andWord(queueHead_ + qh::kToken, ~kTokenActive);
}

void EndpointQueue::finish(std::vector<Ended>& ended) {
  for (Ended& e : ended) e.transfer->finish(e.status, e.actual, {});
  ended.clear();
}

// The transfers are ended after the lock is released. An owner that passes `later` must call
// finish() on it, or waiters sit out their whole limit.
void EndpointQueue::reset(std::vector<Ended>* later) {
  std::vector<Ended> ended;
  {
    std::lock_guard guard(lock_);
    resetLocked(ended);
  }
  if (later != nullptr)
    later->insert(later->end(), ended.begin(), ended.end());
  else
    finish(ended);
}

// Reuses the present dummy, so a reset needs no memory and cannot fail for want of it.
void EndpointQueue::resetLocked(std::vector<Ended>& ended) {
  if (!valid()) return;  // never deactivated either
  const IOReturn status = cancelRequested_ ? cancelStatus_ : kIOReturnAborted;
  while (!pending_.empty()) {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    uint32_t actual = 0;
    for (size_t i = 0; i < p.qtds.size(); ++i) {
      const uint32_t token = readWord(p.qtds[i] + qtd::kToken);
      // After deactivate() an untouched qTD looks inactive as well, but its token still holds the
      // full byte count, so it adds 0.
      if (p.isData[i] && (token & (kTokenActive | kTokenHalted)) == 0)
        actual += p.dataLengths[i] - std::min(tokenBytes(token), p.dataLengths[i]);
      // Freed at once, without the retired list, because the controller no longer uses the queue
      // head at this point.
      memory_.free(p.qtds[i], kQtdBytes);
    }
    ended.push_back({p.transfer, status, actual});
  }
  for (uint32_t q : retired_) memory_.free(q, kQtdBytes);
  retired_.clear();
  // The overlay starts again on the dummy, inactive, toggle 0, with the controller's marks in page 4 gone.
  writeWord(dummy_ + qtd::kNext, kLinkTerminate);
  writeWord(dummy_ + qtd::kAlternateNext, kLinkTerminate);
  writeWord(dummy_ + qtd::kToken, 0);
  writeWord(queueHead_ + qh::kCurrent, 0);
  writeWord(queueHead_ + qh::kNext, dummy_);
  writeWord(queueHead_ + qh::kAlternateNext, kLinkTerminate);
  writeWord(queueHead_ + qh::kToken, 0);
  for (uint32_t page = 0; page < 5; ++page) writeWord(queueHead_ + qh::buffer(page), 0);
  cancelRequested_ = false;
  needsReset_ = false;
  cancelStatus_ = kIOReturnSuccess;
  quiescing_ = false;
  // Waiting enqueue calls need lock_, which the caller still holds, so they go on only with the
  // overlay fully rewritten.
  settled_.notify_all();
}

}  // namespace ehci
