#pragma once
// A scriptable control device: serves one device interface's socket in the current sysroot with the
// frames a driver host speaks (platform/sysroot/control_frame.h) and answers as a test scripts it, for
// the answers a real driver does not give on demand (refused opens, failed reads, odd replies).
//
//   ControlPeer peer("{5A1E0000-0000-4000-8000-000000000001}", 0);
//   peer.onControl(0x222020, [](const ControlRequest&) { return ControlReply{0, {7, 0, 0, 0, 2, 0, 16}}; });
//   peer.start();
//   ... the program opens it through SetupAPI and CreateFileW ...
//   peer.queueRead({0xC000010A, {}});  // the pending read fails
//
// Promises:
// - start() listens at <sysroot>/run/devices/{GUID}/<instance> (the folder is made as needed) and throws
//   std::system_error when it cannot. stop(), or the destructor, removes the socket, closes every
//   connection and joins every thread.
// - Each accepted connection first gets the open status (setOpenStatus; STATUS_SUCCESS by default); any
//   other status closes the connection after it, as a driver host refusing a handle does.
// - An IO control request gets what the handler of its code returns (STATUS_INVALID_DEVICE_REQUEST and no
//   bytes when there is none), its output cut to the request's output length as the buffered method
//   does. Handlers run on the connection's thread, without the peer's lock held.
// - A read takes the oldest queued read reply; with none queued it waits until queueRead() gives one.
// - dropConnections() closes every connection, as a driver host that goes away does; waiting reads get
//   nothing. New connections are still accepted.
// - Every request is recorded in arrival order; waitFor() waits, bounded, for a condition over what the
//   peer saw.
// Does not: serve more than one interface (start one peer per instance), or time anything out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysroot/control_frame.h"

namespace tethra::controlpeer {

inline constexpr uint32_t kStatusSuccess = 0;
inline constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;

struct ControlRequest {
  int connection = 0;  // accept order, from 1
  sysroot::ControlKind kind = sysroot::ControlKind::kIoctl;
  uint32_t code = 0;  // 0 for reads
  std::vector<uint8_t> input;
  uint32_t outLen = 0;
};

struct ControlReply {
  uint32_t status = kStatusSuccess;  // NTSTATUS as the driver completes the request
  std::vector<uint8_t> output;
};

// What the peer has seen so far, for waitFor().
struct PeerState {
  std::vector<ControlRequest> requests;
  size_t connections = 0;   // accepted so far
  size_t waitingReads = 0;  // reads with no reply yet
};

class ControlPeer {
 public:
  using Handler = std::function<ControlReply(const ControlRequest&)>;

  ControlPeer(std::string interfaceGuid, unsigned instance);
  ~ControlPeer();
  ControlPeer(const ControlPeer&) = delete;
  ControlPeer& operator=(const ControlPeer&) = delete;

  void start();
  void stop();

  void setOpenStatus(uint32_t status);
  void onControl(uint32_t code, Handler handler);
  void queueRead(ControlReply reply);
  void dropConnections();

  PeerState state() const;
  bool waitFor(const std::function<bool(const PeerState&)>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  struct Connection {
    int id = 0;
    int fd = -1;
    std::mutex sendMutex;
    std::thread thread;
  };
  struct WaitingRead {
    std::shared_ptr<Connection> connection;
    uint32_t id = 0;
    uint32_t outLen = 0;
  };

  void acceptLoop();
  void serve(const std::shared_ptr<Connection>& connection);
  void answerRead(const std::shared_ptr<Connection>& connection, uint32_t id, uint32_t outLen);
  static void send(Connection& connection, uint32_t id, uint32_t outLen, const ControlReply& reply);
  void closeConnections(std::vector<std::shared_ptr<Connection>> connections);

  const std::filesystem::path path_;
  int listenFd_ = -1;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  uint32_t openStatus_ = kStatusSuccess;
  std::map<uint32_t, Handler> handlers_;
  std::deque<ControlReply> readReplies_;
  std::deque<WaitingRead> waitingReads_;
  std::vector<std::shared_ptr<Connection>> connections_;
  PeerState seen_;
};

}  // namespace tethra::controlpeer
