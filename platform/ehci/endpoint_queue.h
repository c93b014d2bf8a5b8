#pragma once
/*
 * One endpoint's queue head and its transfers, built as the platform's EHCI driver builds them: a 96-byte
 * queue head whose overlay starts on an inactive dummy qTD, and per transfer a chain of 64-byte qTDs
 * (SETUP, data, status for control; up to 16 KiB of data each otherwise) written into the dummy and
 * behind it, ending on a fresh dummy. Every qTD's alternate next pointer is T and its page 4 has its low
 * bits zero; the old dummy's token is written last, active, so the controller never sees half a transfer.
 *
 * Promises:
 * - scan() reads the tokens back (on an interrupt or a poll) and ends, in queue order, every transfer
 *   whose qTDs are all inactive: its status from the token (halted: stalled, or an error with the
 *   transaction error, babble or buffer error bit; the transaction error bit alone, without a halt, is a
 *   retried success), its length from the bytes left, its IN data copied out. A halted qTD, or a short
 *   data qTD with more of its transfer still active, asks the owner for a reset (the cancel sequence).
 * - A qTD that is the queue head's current one is freed only once the controller has moved on from it.
 * - deactivate() and reset() are the two halves of a cancel around the owner's frame wait, unlink and
 *   doorbell: after reset() nothing of the old transfers is reachable from the queue head. A transfer
 *   enqueued in between waits for reset(), so nothing new goes active while the queue is taken back.
 * - Thread-safe: one lock per queue, never held while waiting.
 * Does not: link itself into a schedule (the host driver does), or time transfers out.
 */
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ehci/schedule_memory.h"
#include "platform/iokit/mach_semaphore.h"

namespace ehci {

constexpr IOReturn kIOUSBPipeStalled = static_cast<IOReturn>(0xE000404F);
constexpr IOReturn kIOUSBTransactionError = static_cast<IOReturn>(0xE0004051);
constexpr uint32_t kQtdDataBytes = 16384;

enum EndpointType : uint8_t { kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3 };

struct EndpointInfo {
  uint8_t address = 0;
  uint8_t number = 0;
  bool in = false;  // bulk and interrupt only
  EndpointType type = kControl;
  uint16_t maxPacket = 64;
  uint32_t speed = 2;      // kSpeedFull, kSpeedLow, kSpeedHigh
  uint8_t hubAddress = 0;  // the transaction translator of a full- or low-speed device
  uint8_t hubPort = 0;
};

// One transfer as its submitter sees it.
class Transfer {
 public:
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits at most `limitMs` of the kernel clock; false when it has not ended.
  bool wait(uint32_t limitMs);
  bool finished() const;
  IOReturn status() const;
  uint32_t actual() const;
  std::vector<uint8_t> data() const;  // IN data, `actual` bytes

 private:
  friend class EndpointQueue;
  void finish(IOReturn status, uint32_t actual, std::vector<uint8_t> data);

  mutable std::mutex lock_;
  bool finished_ = false;
  IOReturn status_ = kIOReturnNotReady;
  uint32_t actual_ = 0;
  std::vector<uint8_t> data_;
  semaphore_t done_ = nullptr;
};

class EndpointQueue {
 public:
  EndpointQueue(ScheduleMemory& memory, const EndpointInfo& info);
  ~EndpointQueue();
  EndpointQueue(const EndpointQueue&) = delete;
  EndpointQueue& operator=(const EndpointQueue&) = delete;

  bool valid() const { return queueHead_ != 0 && dummy_ != 0; }
  uint32_t queueHead() const { return queueHead_; }
  const EndpointInfo& info() const { return info_; }

  // Null when the memory for it cannot be had, or the lengths do not fit the endpoint.
  std::shared_ptr<Transfer> enqueueControl(const uint8_t setup[8], const std::vector<uint8_t>& outData);
  std::shared_ptr<Transfer> enqueueIn(uint32_t length);
  std::shared_ptr<Transfer> enqueueOut(const std::vector<uint8_t>& data);

  // Ends what has finished; answers whether the queue needs the cancel sequence (a halt, a short
  // transfer with more of it active, or a cancel asked for).
  bool scan();
  bool pending() const;
  // Asks for the cancel sequence: every queued transfer ends with `status`.
  void requestCancel(IOReturn status);
  // The owner closes the queue: nothing more is enqueued (null) once this is called.
  void close();
  bool cancelRequested() const;
  // First half of a cancel: Active cleared in the overlay and in every queued qTD.
  void deactivate();
  // Second half, once the queue head is unlinked and the controller has let go of it: the transfers left
  // end (with the cancel's status, or aborted), their qTDs are freed, and the overlay starts on a new
  // dummy with a cleared toggle. With `later` the transfers are ended by finish(later) instead, so the
  // owner can link the queue head back first.
  struct Ended {
    std::shared_ptr<Transfer> transfer;
    IOReturn status;
    uint32_t actual;
  };
  void reset(std::vector<Ended>* later = nullptr);
  static void finish(std::vector<Ended>& ended);

 private:
  struct Pending {
    std::shared_ptr<Transfer> transfer;
    std::vector<uint32_t> qtds;
    std::vector<uint32_t> dataLengths;  // per qTD: 0 for SETUP and status stages
    std::vector<bool> isData;
    std::shared_ptr<DataBuffer> buffer;
    uint32_t dataOffset = 0;  // where the data starts in the buffer
    bool in = false;
    bool control = false;
  };
  // Writes the chain for `pending` behind the dummy; the caller holds lock_.
  std::shared_ptr<Transfer> link(Pending pending, const std::vector<uint32_t>& tokens);
  uint32_t dataToken(bool in, uint32_t bytes) const;
  // The data qTDs' tokens of a bulk or interrupt transfer of `length` bytes (one zero-length qTD for
  // none), their lengths noted in `pending`; the last one interrupts on complete.
  std::vector<uint32_t> dataTokens(Pending& pending, uint32_t length) const;
  void writeQtd(uint32_t qtd, uint32_t next, uint32_t token, uint32_t start, uint32_t bytes);
  void finishFront(IOReturn status, uint32_t actual);
  void resetLocked(std::vector<Ended>& ended);
  void freeRetired();

  ScheduleMemory& memory_;
  EndpointInfo info_;
  uint32_t queueHead_ = 0;
  uint32_t dummy_ = 0;
  mutable std::mutex lock_;
  std::condition_variable settled_;  // a cancel's reset is done
  bool quiescing_ = false;           // between deactivate() and reset()
  bool closed_ = false;
  std::deque<Pending> pending_;
  std::vector<uint32_t> retired_;  // qTDs to free once the queue head no longer names them
  IOReturn cancelStatus_ = kIOReturnSuccess;
  bool cancelRequested_ = false;
  bool needsReset_ = false;
};

}  // namespace ehci
