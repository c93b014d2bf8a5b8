#pragma once
/*
 * One accepted connection of the control-device transport: one open handle of the device.
 *
 * Promises:
 * - Request frames (platform/sysroot/control_frame.h) become requests of the device with the connection's
 *   caller as requestor: kind 1 a device control request, kind 2 a read of outLen bytes. Each completion
 *   becomes one reply frame: the id, the status as is, and min(information, outLen) bytes of the system
 *   buffer. A request the pool cannot hold is answered STATUS_INSUFFICIENT_RESOURCES at once.
 * - A malformed frame (bad header, a read with input, an id that is still outstanding) makes onReadable
 *   return false: the server then closes the connection.
 * - At most kMaxOutstanding requests are outstanding or answered but unsent; beyond that wantsInput() is
 *   false and frames already read wait in the buffer.
 * - close() closes the socket, cancels every outstanding request and drops every later completion.
 * Only the server thread reads, writes and closes; completions arrive on any thread and only queue a reply
 * and wake the server.
 * Does not: read or write blocking, or know about other connections.
 */
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/kernel/wdf_object.h"
#include "platform/kernel/wdf_request.h"

namespace kernel::wdf {

class ControlDeviceConnection : public std::enable_shared_from_this<ControlDeviceConnection> {
 public:
  static constexpr size_t kMaxOutstanding = 64;

  // Takes the socket (non-blocking) and a reference on the device; `wake` must not block.
  ControlDeviceConnection(int fd, WDFDEVICE device, Requestor requestor, std::function<void()> wake);
  ~ControlDeviceConnection();
  ControlDeviceConnection(const ControlDeviceConnection&) = delete;
  ControlDeviceConnection& operator=(const ControlDeviceConnection&) = delete;

  int fd() const { return fd_; }
  bool closed() const;
  bool wantsInput() const;
  bool wantsOutput() const;

  // Reads what the socket has and handles the whole frames; false: the peer closed, an error, or a
  // malformed frame.
  bool onReadable();
  // Handles frames already read once there is room for them; false on a malformed frame.
  bool handleBufferedFrames();
  // Writes queued replies; false on an error.
  bool onWritable();
  void close();

 private:
  // A whole frame is at the start of the buffer: 1 handled, 0 not yet whole or no room, -1 malformed.
  int handleOneFrame();
  void requestCompleted(uint32_t id, WDFREQUEST request);
  void queueReplyLocked(std::vector<uint8_t> frame);

  int fd_;
  const WDFDEVICE device_;
  const Requestor requestor_;
  const std::function<void()> wake_;
  std::vector<uint8_t> input_;  // server thread only

  mutable std::mutex lock_;
  bool closed_ = false;
  std::map<uint32_t, WDFREQUEST> outstanding_;  // each holds the sender's reference
  std::deque<std::vector<uint8_t>> replies_;
  size_t replyOffset_ = 0;  // bytes of replies_.front() already written
};

}  // namespace kernel::wdf
