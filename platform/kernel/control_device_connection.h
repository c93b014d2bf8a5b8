#pragma once
/*
 * One accepted connection of the control-device transport: one open handle of the device.
 *
 * Promises:
 * - Request frames (platform/sysroot/control_frame.h) become requests of the device with the connection's
 *   caller as requestor: kind 1 a device control request, kind 2 a read of outLen bytes, cut to the
 *   limits' maxReadLength (what the driver can use of a read), so that its buffer is allocated and zeroed
 *   no larger. Each completion becomes one reply frame: the id, the status as is, and
 *   min(information, outLen) bytes of the system buffer.
 * - Every request takes its share of the budget shared by all connections (one request and its system
 *   buffer's bytes) until the driver completes it, even after the connection closed. No process takes
 *   more than its own share (maxRequestsPerProcess, maxBufferBytesPerProcess, over all its handles), no
 *   user's processes together more than the user's share (maxRequestsPerUser, maxBufferBytesPerUser), and
 *   a process with fewer than reservedRequestsPerProcess requests in the driver still gets them when its
 *   user's share or the common budget is spent (from a reserve of that many for each of maxConnections
 *   handles), so neither one program nor one user's many programs can starve another program of its
 *   event read and its requests. A request beyond these, or one the pool cannot hold, is answered
 *   STATUS_INSUFFICIENT_RESOURCES at once without reaching the driver (the refusals are logged at most
 *   once every 10 s of the kernel clock).
 * - A malformed frame (bad header, a read with input, an id that is still outstanding) makes onReadable
 *   return false: the server then closes the connection.
 * - At most kMaxOutstanding requests are outstanding or answered but unsent; beyond that wantsInput() is
 *   false and frames already read wait in the buffer. Handling frames stops early once `stopping` is set.
 * - close() closes the socket, cancels every outstanding request and drops every later completion.
 * Only the server thread reads, writes and closes; completions arrive on any thread and only queue a reply
 * and wake the server.
 * Does not: read or write blocking, or know about other connections beyond the shared budget.
 */
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/kernel/wdf_object.h"
#include "platform/kernel/wdf_request.h"

namespace kernel::wdf {

// What the control-device transport allows, across all its connections.
struct ControlDeviceLimits {
  size_t maxConnections = 128;
  // One process cannot take every handle; the management program and the tools need far fewer.
  size_t maxConnectionsPerProcess = 16;
  // A user's processes together, first handles included: below maxConnections, so that another user's
  // program always gets a handle however many programs one user starts.
  size_t maxConnectionsPerUser = 96;
  // A process's first handle may go this far beyond its user's share, so that the same user's new
  // program (the management program) still gets one while a few of the user's programs hold the share.
  size_t connectionReservePerUser = 8;
  size_t maxRequests = 256;                  // outstanding in the driver at once
  size_t maxBufferBytes = size_t{32} << 20;  // their system buffers together
  size_t maxReadLength = size_t{64} << 10;   // a read's output length is cut to this
  // One process's share of the above, over all its handles.
  size_t maxRequestsPerProcess = 64;
  size_t maxBufferBytesPerProcess = size_t{8} << 20;
  // One user's share of the above, over all their processes: below the budget, so that however many
  // programs one user runs, another user's programs are served.
  size_t maxRequestsPerUser = 192;
  size_t maxBufferBytesPerUser = size_t{24} << 20;
  // A process's first few requests (an event read and a control request or two, of at most
  // maxReadLength bytes) are served from a reserve when its user's share or the common budget is spent.
  // The reserve holds that many for every handle that can be open, so no number of programs can use it
  // up and a new program is always served.
  size_t reservedRequestsPerProcess = 4;
};

// At most one log line per period of the kernel clock for a kind of refusal; the lines say how many
// refusals they stand for.
class RefusalLog {
 public:
  explicit RefusalLog(const char* what) : what_(what) {}
  void refused();

 private:
  const char* const what_;
  std::mutex lock_;
  LONGLONG lastLine_ = 0;
  bool logged_ = false;
  size_t unreported_ = 0;
};

// The requests and buffer bytes all connections of one server have in the driver, in all, by process and
// by user.
class RequestBudget {
 public:
  // What one admitted request holds until the driver completes it.
  struct Grant {
    ULONG process = 0;
    uint32_t user = 0;
    size_t bytes = 0;
    bool fromReserve = false;
  };

  explicit RequestBudget(const ControlDeviceLimits& limits) : limits_(limits) {}
  // Nothing (and a rate-limited log line) when one more request of `bytes` from `process` of `user`
  // would exceed the process's share, and its user's share or the budget, and the process cannot have
  // it from the reserve.
  std::optional<Grant> take(ULONG process, uint32_t user, size_t bytes);
  void give(const Grant& grant);
  // In all, reserve included.
  size_t requests() const;
  size_t bytes() const;

 private:
  struct Use {
    size_t requests = 0;
    size_t bytes = 0;
  };
  const ControlDeviceLimits limits_;
  mutable std::mutex lock_;
  Use common_;                      // within the budget
  Use reserve_;                     // from the reserve
  std::map<ULONG, Use> byProcess_;  // processes with requests in the driver, reserve included
  std::map<uint32_t, Use> byUser_;  // users with requests in the driver, within the budget only
  RefusalLog log_{"control device: request refused, the driver host's budget is spent"};
};

class ControlDeviceConnection : public std::enable_shared_from_this<ControlDeviceConnection> {
 public:
  static constexpr size_t kMaxOutstanding = 64;

  // Takes the socket (non-blocking) and a reference on the device; `wake` must not block. `stopping` and
  // the budget outlive the connection's requests.
  ControlDeviceConnection(int fd, WDFDEVICE device, Requestor requestor, std::function<void()> wake,
                          std::shared_ptr<RequestBudget> budget, size_t maxReadLength,
                          const std::atomic<bool>* stopping);
  ~ControlDeviceConnection();
  ControlDeviceConnection(const ControlDeviceConnection&) = delete;
  ControlDeviceConnection& operator=(const ControlDeviceConnection&) = delete;

  int fd() const { return fd_; }
  ULONG processId() const { return requestor_.processId; }
  uint32_t userId() const { return requestor_.userId; }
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
  const std::shared_ptr<RequestBudget> budget_;
  const size_t maxReadLength_;
  const std::atomic<bool>* const stopping_;
  std::vector<uint8_t> input_;  // server thread only
  size_t consumed_ = 0;         // bytes at the front of input_ already handled (server thread only)

  mutable std::mutex lock_;
  bool closed_ = false;
  std::map<uint32_t, WDFREQUEST> outstanding_;  // each holds the sender's reference
  std::deque<std::vector<uint8_t>> replies_;
  size_t replyOffset_ = 0;  // bytes of replies_.front() already written
};

}  // namespace kernel::wdf
