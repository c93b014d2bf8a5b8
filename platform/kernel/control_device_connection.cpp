/*
 * Turns the bytes of one socket into driver requests and their completions into reply frames,
 * while a budget shared between connections decides which requests are admitted. Bytes read go
 * into input_, whole frames are taken from it one at a time, and an admitted request is entered in
 * outstanding_ before it is sent. Its completion swaps that entry for a frame in replies_ and
 * wakes the server thread, which writes it out. lock_ guards closed_, outstanding_ and replies_,
 * which completions on other threads touch. A grant goes back through the request's completion
 * callback, so closing a connection does not free its share by itself.
 */
#include "platform/kernel/control_device_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/kernel/clock.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/wdf_device.h"
#include "platform/sysroot/control_frame.h"

namespace kernel::wdf {

namespace {
constexpr LONGLONG kRefusalLogPeriod = 10 * 10'000'000LL;  // 10 s in 100-ns units
}

void RefusalLog::refused() {
  const LONGLONG now = kernel::clock().interruptTime();
  std::lock_guard lock(lock_);
  ++unreported_;
  // logged_ lets the first refusal print even when the clock still reads under 10 s. Refusals at
  // 0, 3, 9 and 12 s print twice: the first line says 1, those at 3 and 9 s only count, and the
  // line at 12 s says 3.
  if (logged_ && now - lastLine_ < kRefusalLogPeriod) return;
  DbgPrint("%s (%zu refused since the last report)", what_, unreported_);
  logged_ = true;
  lastLine_ = now;
  unreported_ = 0;
}

namespace {

// Whether one more request of `bytes` stays within a share of `maxRequests` and `maxBytes`.
bool withinShare(size_t requests, size_t bytesHeld, size_t bytes, size_t maxRequests, size_t maxBytes) {
  // Compares with what is left instead of adding, so a huge `bytes` cannot overflow the sum; min
  // keeps the subtraction from wrapping below zero. With 90 of 100 bytes held, 10 fit and 11 do
  // not.
  return requests < maxRequests && bytes <= maxBytes - std::min(bytesHeld, maxBytes);
}

}  // namespace

std::optional<RequestBudget::Grant> RequestBudget::take(ULONG process, uint32_t user, size_t bytes) {
  {
    std::lock_guard lock(lock_);
    // Indexing creates a zero entry for a newcomer; the paths below erase entries still at zero,
    // so the maps do not grow with refused callers.
    Use& ofProcess = byProcess_[process];
    Use& ofUser = byUser_[user];
    const bool processShare = withinShare(ofProcess.requests, ofProcess.bytes, bytes,
                                          limits_.maxRequestsPerProcess, limits_.maxBufferBytesPerProcess);
    const bool common =
        withinShare(ofUser.requests, ofUser.bytes, bytes, limits_.maxRequestsPerUser,
                    limits_.maxBufferBytesPerUser) &&
        withinShare(common_.requests, common_.bytes, bytes, limits_.maxRequests, limits_.maxBufferBytes);
    // Every process that can hold a handle finds its first few requests here, whatever the others do.
    const bool reserve = ofProcess.requests < limits_.reservedRequestsPerProcess &&
                         reserve_.requests < limits_.maxConnections * limits_.reservedRequestsPerProcess &&
                         bytes <= limits_.maxReadLength;
    // The process's share binds the reserve too. With the default limits, a small request from a
    // process holding 2, whose user holds 192, fails `common` but passes `reserve` (2 < 4); from a
    // process holding 4 it is refused.
    if (processShare && (common || reserve)) {
      const Grant grant{process, user, bytes, !common};
      Use& pool = grant.fromReserve ? reserve_ : common_;
      ++pool.requests;
      pool.bytes += bytes;
      ++ofProcess.requests;
      ofProcess.bytes += bytes;
      if (!grant.fromReserve) {
        ++ofUser.requests;
        ofUser.bytes += bytes;
      }
      if (ofUser.requests == 0) byUser_.erase(user);
      return grant;
    }
    if (ofProcess.requests == 0) byProcess_.erase(process);
    if (ofUser.requests == 0) byUser_.erase(user);
  }
  // Outside the budget's lock, so printing does not hold up other threads that take or give.
  log_.refused();
  return std::nullopt;
}

// Undoes exactly what take() charged, which is why the grant remembers its pool. Must run once per
// grant: a second call could wrap the unsigned counters.
void RequestBudget::give(const Grant& grant) {
  std::lock_guard lock(lock_);
  auto release = [&](Use& use) {
    --use.requests;
    use.bytes -= grant.bytes;
  };
  release(grant.fromReserve ? reserve_ : common_);
  if (const auto found = byProcess_.find(grant.process); found != byProcess_.end()) {
    release(found->second);
    if (found->second.requests == 0) byProcess_.erase(found);
  }
  if (grant.fromReserve) return;
  if (const auto found = byUser_.find(grant.user); found != byUser_.end()) {
    release(found->second);
    if (found->second.requests == 0) byUser_.erase(found);
  }
}

size_t RequestBudget::requests() const {
  std::lock_guard lock(lock_);
  return common_.requests + reserve_.requests;
}

size_t RequestBudget::bytes() const {
  std::lock_guard lock(lock_);
  return common_.bytes + reserve_.bytes;
}

using tethra::sysroot::ControlKind;
using tethra::sysroot::kControlRequestHeaderSize;

ControlDeviceConnection::ControlDeviceConnection(int fd, WDFDEVICE device, Requestor requestor,
                                                 std::function<void()> wake,
                                                 std::shared_ptr<RequestBudget> budget, size_t maxReadLength,
                                                 const std::atomic<bool>* stopping)
    : fd_(fd),
      device_(device),
      requestor_(requestor),
      wake_(std::move(wake)),
      budget_(std::move(budget)),
      maxReadLength_(maxReadLength),
      stopping_(stopping) {
  WdfObjectReference(device_);
}

ControlDeviceConnection::~ControlDeviceConnection() {
  if (fd_ >= 0) ::close(fd_);  // never started (the server closes every connection it ran)
  WdfObjectDereference(device_);
}

bool ControlDeviceConnection::closed() const {
  std::lock_guard lock(lock_);
  return closed_;
}

bool ControlDeviceConnection::wantsInput() const {
  std::lock_guard lock(lock_);
  // A request counts from its sending until its reply is written, so a client that does not read
  // its replies stops being read: 60 outstanding and 4 unsent make 64, and input pauses.
  return !closed_ && outstanding_.size() + replies_.size() < kMaxOutstanding;
}

bool ControlDeviceConnection::wantsOutput() const {
  std::lock_guard lock(lock_);
  return !closed_ && !replies_.empty();
}

bool ControlDeviceConnection::onReadable() {
  if (!wantsInput()) return true;
  uint8_t chunk[65536];
  const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
  if (got == 0) return false;  // the handle was closed
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  input_.insert(input_.end(), chunk, chunk + got);
  return handleBufferedFrames();
}

bool ControlDeviceConnection::handleBufferedFrames() {
  int handled = 1;
  while (handled > 0 && !stopping_->load()) handled = handleOneFrame();
  // The handled frames leave the buffer once per call, not one by one.
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
  return handled >= 0;
}

int ControlDeviceConnection::handleOneFrame() {
  const std::span<const uint8_t> pending = std::span<const uint8_t>(input_).subspan(consumed_);
  const auto header = tethra::sysroot::decodeControlRequestHeader(pending);
  // Too few bytes for a header means wait for more; enough bytes that still do not decode are
  // malformed.
  if (!header) return pending.size() < kControlRequestHeaderSize ? 0 : -1;
  if (header->kind == ControlKind::kRead && header->inLen != 0) return -1;
  const size_t frameLength = kControlRequestHeaderSize + header->inLen;
  if (pending.size() < frameLength) return 0;
  {
    std::lock_guard lock(lock_);
    if (closed_) return 0;
    if (outstanding_.count(header->id) != 0) return -1;  // the reply would be ambiguous
    if (outstanding_.size() + replies_.size() >= kMaxOutstanding) return 0;
  }
  consumed_ += frameLength;
  const uint32_t id = header->id;

  RequestSpec spec;
  spec.type = header->kind == ControlKind::kRead ? WdfRequestTypeRead : WdfRequestTypeDeviceControl;
  spec.ioControlCode = header->kind == ControlKind::kRead ? 0 : header->code;
  spec.input = pending.subspan(kControlRequestHeaderSize, header->inLen);
  spec.outputLength = header->outLen;
  if (header->kind == ControlKind::kRead)
    spec.outputLength = std::min<size_t>(header->outLen, maxReadLength_);
  spec.requestor = requestor_;
  // Input and output share one system buffer, so the larger is charged: 16 bytes in and 4096 out
  // cost 4096.
  const size_t bytes = std::max(spec.input.size(), spec.outputLength);

  WDFREQUEST request = nullptr;
  if (const auto grant = budget_->take(requestor_.processId, requestor_.userId, bytes)) {
    // Weak, because the request may complete after the connection is gone; the callback keeps the
    // budget alive through its own shared pointer.
    std::weak_ptr<ControlDeviceConnection> self = weak_from_this();
    request = createRequest(spec, [self, id, budget = budget_, grant = *grant](WDFREQUEST completed) {
      budget->give(grant);  // whether or not the connection is still there
      if (auto connection = self.lock()) connection->requestCompleted(id, completed);
    });
    if (request == nullptr) budget_->give(*grant);
  }
  if (request == nullptr) {
    std::lock_guard lock(lock_);
    queueReplyLocked(
        tethra::sysroot::encodeControlReply(id, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES), {}));
    return 1;
  }
  {
    std::lock_guard lock(lock_);
    // Entered before sending: a completion that runs inside sendRequest() looks the id up and
    // would otherwise find nothing, losing the reply. The lock is released first because that
    // completion takes it too.
    outstanding_.emplace(id, request);
  }
  sendRequest(device_, request);  // may complete at once, on this thread
  return 1;
}

void ControlDeviceConnection::requestCompleted(uint32_t id, WDFREQUEST request) {
  {
    std::lock_guard lock(lock_);
    if (closed_) return;  // the close cancelled it and dropped its reference
    auto it = outstanding_.find(id);
    if (it == outstanding_.end() || it->second != request) return;
    // The entry leaves outstanding_ and its reply joins replies_ under one lock, so their sum does
    // not dip in between and let an extra frame in.
    outstanding_.erase(it);
    queueReplyLocked(tethra::sysroot::encodeControlReply(
        id, static_cast<uint32_t>(WdfRequestGetStatus(request)), completedOutput(request)));
  }
  WdfObjectDereference(request);
}

void ControlDeviceConnection::queueReplyLocked(std::vector<uint8_t> frame) {
  replies_.push_back(std::move(frame));
  wake_();  // under the lock, so the server cannot have closed its wake-up channel meanwhile
}

bool ControlDeviceConnection::onWritable() {
  std::lock_guard lock(lock_);
  while (!closed_ && !replies_.empty()) {
    const std::vector<uint8_t>& frame = replies_.front();
    const ssize_t sent =
        ::send(fd_, frame.data() + replyOffset_, frame.size() - replyOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // A full socket keeps the connection and replyOffset_: if 60 of 100 bytes went out, the next
      // call sends the remaining 40 first.
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    replyOffset_ += static_cast<size_t>(sent);
    if (replyOffset_ == frame.size()) {
      replies_.pop_front();
      replyOffset_ = 0;
    }
  }
  return true;
}

void ControlDeviceConnection::close() {
  std::map<uint32_t, WDFREQUEST> requests;
  {
    std::lock_guard lock(lock_);
    if (closed_) return;
    closed_ = true;
    // Emptied under the lock but cancelled outside it, since a completion during cancelRequest()
    // takes lock_ in requestCompleted(). Each reference is dropped once: by a completion that came
    // before closed_ was set, or by the loop below.
    requests.swap(outstanding_);
    replies_.clear();
  }
  ::close(fd_);
  fd_ = -1;
  input_.clear();
  consumed_ = 0;
  // As when a handle closes on the platform: everything it still has in the driver is cancelled.
  for (const auto& [id, request] : requests) {
    cancelRequest(request);
    WdfObjectDereference(request);
  }
}

}  // namespace kernel::wdf
