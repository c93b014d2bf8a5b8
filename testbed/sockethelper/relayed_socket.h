#pragma once
// One real socket the helper holds for the kext. Its events run in arrival order on its own thread, so
// a connect that waits, an accept that waits for ever or a send to a peer that does not read never
// holds up another socket. A connected stream socket has a second thread that reads what arrives and
// pushes it to the kext unasked (selector 20, at most 4064 bytes a call): the next read starts only
// when the kext has taken the last piece, so a slow kext slows the peer through TCP, never this
// process's memory.
//
// Promises:
// - post() queues an event (a CLOSE ends the socket after the events before it); events after a CLOSE
//   are dropped.
// - close() is the CLOSE the kext sent: every wait of this socket ends at once (an accept or
//   receive-from is answered with ECANCELED), sends still queued are written as far as the socket takes
//   them without waiting, then the descriptor is closed and both threads end.
// - Every wait is a poll on the descriptor and the socket's wake descriptor, with the time-outs the kext
//   set (seconds; 0 waits without limit).
// - A failed send shuts the connection, and the stream then ends with that error as its status instead of
//   a zero-length end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "testbed/sockethelper/wire_format.h"

namespace tethra::sockethelper {

class UserClientConnection;

// What a socket needs of the helper that holds it.
class RelayHost {
 public:
  virtual ~RelayHost() = default;
  virtual UserClientConnection& connection() = 0;
  virtual void log(const std::string& line) = 0;
  virtual uint16_t bindPort(uint16_t port) const = 0;
  virtual uint16_t connectPort(uint16_t port) const = 0;
  // Takes an accepted descriptor as a new socket and returns its id, or 0 when no more fit (the
  // descriptor is then closed).
  virtual uint32_t adoptAccepted(int fd) = 0;
  // Send bytes taken from the queue (for the helper's bound on queued sends).
  virtual void sendBytesDone(size_t bytes) = 0;
  // Called once by the socket's event thread as its last step, so the holder can join it.
  virtual void finished(uint32_t id) = 0;
};

class RelayedSocket {
 public:
  // Takes `fd` (non-blocking). `accepted`: its stream starts when the kext first names it, or after
  // kAcceptedStreamDelay, since the kext makes its handle only after the accept answer.
  RelayedSocket(RelayHost& host, uint32_t id, int fd, bool stream, bool accepted);
  ~RelayedSocket();
  RelayedSocket(const RelayedSocket&) = delete;
  RelayedSocket& operator=(const RelayedSocket&) = delete;

  static constexpr std::chrono::milliseconds kAcceptedStreamDelay{500};

  void start();
  void post(SocketEvent event);
  void close();
  // Joins the event thread (after finished(), or after close()).
  void join();
  uint32_t id() const { return id_; }

 private:
  enum class Wait { kReady, kTimedOut, kCancelled };

  void runEvents();
  void handle(const SocketEvent& event);
  void startStream();
  void runStream();
  // Waits for `events` on the descriptor, at most timeoutSeconds (0: no limit). The stream thread follows
  // the receive time-out, which the kext may change while it waits.
  Wait waitFor(short events, uint32_t timeoutSeconds, bool followReceiveTimeout = false) const;

  void setOption(const SocketEvent& event);
  void bind(const SocketEvent& event);
  void connect(const SocketEvent& event);
  void accept(const SocketEvent& event);
  void send(const SocketEvent& event);
  void receiveFrom(const SocketEvent& event);
  void sendFailed(int hostErrno);

  bool answerStatus(uint32_t status);
  bool answerRecv(uint32_t status, uint32_t kind, const Ipv4Endpoint* source, std::span<const uint8_t> data);

  RelayHost& host_;
  const uint32_t id_;
  const int fd_;
  const bool stream_;
  int wakeFd_ = -1;
  int optionFd_ = -1;  // signalled when the receive time-out changes

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SocketEvent> events_;
  bool closeQueued_ = false;
  bool streamArmed_;
  const bool accepted_;

  std::atomic<uint32_t> sendTimeout_{0};
  std::atomic<uint32_t> receiveTimeout_{0};
  std::atomic<uint32_t> sendError_{0};  // platform code of the send that failed

  std::thread eventThread_;
  std::thread streamThread_;
};

}  // namespace tethra::sockethelper
