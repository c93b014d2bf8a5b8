#pragma once
/*
 * One open control device: the Unix-socket connection behind a HANDLE from CreateFileW, with its
 * receiver thread.
 *
 * Promises:
 * - start() sends one request frame with an id no other pending request of this connection has, and
 *   completes the caller's OVERLAPPED exactly once: output bytes copied (never more than the request's
 *   output length), InternalHigh, Internal, then the event set, all under the connection's lock.
 *   Which statuses hand out bytes is the rule of status_mapping.h.
 * - Replies may come in any order; each is matched by id. A reply for an id no longer pending (its
 *   request was cancelled) is read and dropped.
 * - A reply whose information exceeds its request's output length, or whose status is STATUS_PENDING,
 *   fails that request with STATUS_UNSUCCESSFUL; the connection goes on.
 * - The peer closing, a send or receive error, or a reply header no driver sends (information beyond the
 *   frame limit) breaks the connection: every pending request, and every later one at once, completes
 *   with STATUS_UNSUCCESSFUL (ERROR_GEN_FAILURE).
 * - cancel() completes the pending requests a thread issued with STATUS_CANCELLED; closed() does so for
 *   all of them, refuses new ones, ends the socket and joins the receiver, so that nothing touches a
 *   caller's buffer, OVERLAPPED or event once CloseHandle has returned.
 * Does not: tell the driver about a cancellation (its late reply is dropped), or time requests out.
 */
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/sysroot/control_frame.h"
#include "platform/win32/event.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/overlapped.h"
#include "platform/win32/win32_types.h"

namespace win32 {

class DeviceConnection final : public Object {
 public:
  // Connects to the socket at `path` (UTF-8); null with the Win32 error in `error` when it cannot.
  static std::shared_ptr<DeviceConnection> connect(const std::string& path, bool overlapped, DWORD& error);
  ~DeviceConnection() override;
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  // Opened with FILE_FLAG_OVERLAPPED.
  bool overlapped() const { return overlapped_; }

  struct Request {
    tethra::sysroot::ControlKind kind;
    uint32_t code;
    std::span<const uint8_t> input;
    uint8_t* output;
    uint32_t outputLength;
  };

  enum class Started {
    kPending,    // in flight (it may have completed already)
    kCompleted,  // completed at once (the connection is broken or closing); the result is in the OVERLAPPED
    kRefused,    // the handle is being closed; the OVERLAPPED was not touched
  };
  // Resets `event`, marks the OVERLAPPED pending and sends the request. The caller keeps the output
  // buffer and the OVERLAPPED alive until the request completes.
  Started start(const Request& request, OVERLAPPED* overlapped, std::shared_ptr<EventObject> event);

  // Blocks until `overlapped`, started on this connection, holds its result.
  void waitForCompletion(OVERLAPPED* overlapped);

  // Completes the pending requests that `issuer` started with STATUS_CANCELLED.
  void cancel(std::thread::id issuer);

  void closed() override;

 private:
  struct Pending {
    OVERLAPPED* overlapped;
    uint8_t* output;
    uint32_t outputLength;
    std::shared_ptr<EventObject> event;
    std::thread::id issuer;
  };

  DeviceConnection(int socket, bool overlapped);

  void receiveLoop();
  bool receiveExactly(std::span<uint8_t> bytes);
  bool sendAll(std::span<const uint8_t> bytes);
  void deliver(const tethra::sysroot::ControlReplyHeader& reply, std::span<const uint8_t> data);
  // The one error path: fails every pending request and ends the socket.
  void breakConnection();
  void completeLocked(const Pending& request, NTSTATUS status, std::span<const uint8_t> data);
  uint32_t freshIdLocked();

  const int socket_;
  const bool overlapped_;

  std::mutex mutex_;
  std::condition_variable completed_;
  std::unordered_map<uint32_t, Pending> pending_;
  uint32_t lastId_ = 0;
  bool closing_ = false;
  bool broken_ = false;

  std::mutex sendMutex_;                // one frame at a time on the socket
  std::vector<uint8_t> receiveBuffer_;  // receiver thread only
  std::thread receiver_;
};

}  // namespace win32
