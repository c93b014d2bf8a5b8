#include "platform/kernel/control_device_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/kernel/wdf_device.h"
#include "platform/sysroot/control_frame.h"

namespace kernel::wdf {

using tethra::sysroot::ControlKind;
using tethra::sysroot::kControlRequestHeaderSize;

ControlDeviceConnection::ControlDeviceConnection(int fd, WDFDEVICE device, Requestor requestor,
                                                 std::function<void()> wake)
    : fd_(fd), device_(device), requestor_(requestor), wake_(std::move(wake)) {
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
  for (;;) {
    const int handled = handleOneFrame();
    if (handled < 0) return false;
    if (handled == 0) return true;
  }
}

int ControlDeviceConnection::handleOneFrame() {
  const auto header = tethra::sysroot::decodeControlRequestHeader(input_);
  if (!header) return input_.size() < kControlRequestHeaderSize ? 0 : -1;
  if (header->kind == ControlKind::kRead && header->inLen != 0) return -1;
  const size_t frameLength = kControlRequestHeaderSize + header->inLen;
  if (input_.size() < frameLength) return 0;
  {
    std::lock_guard lock(lock_);
    if (closed_) return 0;
    if (outstanding_.count(header->id) != 0) return -1;  // the reply would be ambiguous
    if (outstanding_.size() + replies_.size() >= kMaxOutstanding) return 0;
  }

  RequestSpec spec;
  spec.type = header->kind == ControlKind::kRead ? WdfRequestTypeRead : WdfRequestTypeDeviceControl;
  spec.ioControlCode = header->kind == ControlKind::kRead ? 0 : header->code;
  spec.input = std::span<const uint8_t>(input_).subspan(kControlRequestHeaderSize, header->inLen);
  spec.outputLength = header->outLen;
  spec.requestor = requestor_;
  const uint32_t id = header->id;
  std::weak_ptr<ControlDeviceConnection> self = weak_from_this();
  WDFREQUEST request = createRequest(spec, [self, id](WDFREQUEST completed) {
    if (auto connection = self.lock()) connection->requestCompleted(id, completed);
  });
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(frameLength));

  if (request == nullptr) {
    std::lock_guard lock(lock_);
    queueReplyLocked(
        tethra::sysroot::encodeControlReply(id, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES), {}));
    return 1;
  }
  {
    std::lock_guard lock(lock_);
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
    requests.swap(outstanding_);
    replies_.clear();
  }
  ::close(fd_);
  fd_ = -1;
  input_.clear();
  // As when a handle closes on the platform: everything it still has in the driver is cancelled.
  for (const auto& [id, request] : requests) {
    cancelRequest(request);
    WdfObjectDereference(request);
  }
}

}  // namespace kernel::wdf
