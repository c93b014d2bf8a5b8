#pragma once
// tcpClient: the TCP connection under one server bus, over the socket relay. Reads exactly what the
// dispatch thread asks for; writes whole messages at once or through a high- and a low-priority queue
// that its sender thread drains, high first. One write-lock hold per message, so messages never interleave.
#include <atomic>
#include <cstdint>

#include "platform/iokit/clock.h"
#include "platform/iokit/io_lock.h"
#include "platform/iokit/kernel_thread.h"
#include "platform/iokit/mach_semaphore.h"

struct _qv_socket;

class tcpClient {
 public:
  enum State : int32_t { TCP_CONNECTING = 0, TCP_DISCONNECT = 1, TCP_CONNECT = 2 };

  // Address in network order as held in memory; port in host order.
  static tcpClient* newTcpClient(uint32_t address, uint16_t port);
  static void deleteTcpClient(tcpClient* client);

  int readSize(void* buffer, uint32_t n);
  int writeSize(const void* buffer, uint32_t n);
  int addHighPriorityBuf(const void* message, int32_t length);
  int addLowPriorityBuf(const void* message, int32_t length);
  void disconnect();
  // The socket's receive time-out (whole seconds; 0 none).
  void setReceiveTimeout(uint32_t seconds);
  // Reads fail once the kernel clock reaches the deadline (iokit::kNoDeadline: never); readTimedOut()
  // then tells a read that ended so from one the connection ended.
  void setReadDeadline(AbsoluteTime deadline) { readDeadline_ = deadline; }
  bool readTimedOut() const { return readTimedOut_.load(); }
  void incRef();
  void decRef();

  int32_t state() const { return state_.load(); }
  int32_t lastSocketError() const { return lastSocketError_.load(); }

 private:
  struct QueueElement {
    QueueElement* next;
    uint32_t length;
    uint8_t bytes[];
  };
  struct Queue {
    IOLock* lock = nullptr;
    QueueElement* head = nullptr;
    QueueElement* tail = nullptr;
  };

  tcpClient(uint32_t address, uint16_t port);
  ~tcpClient();
  bool connect();
  int addBuf(Queue& queue, const void* message, int32_t length, bool high);
  QueueElement* takeNext();
  static void tcpClientThread(void* parameter, int);

  std::atomic<uint32_t> highPriorityBytes_{0};
  std::atomic<int32_t> senderState_{0};
  semaphore_t sendSemaphore_ = nullptr;
  std::atomic<int32_t> state_{TCP_DISCONNECT};
  _qv_socket* socket_ = nullptr;
  std::atomic<int32_t> lastSocketError_{0};
  std::atomic<AbsoluteTime> readDeadline_{iokit::kNoDeadline};
  std::atomic<bool> readTimedOut_{false};
  uint32_t address_;
  uint16_t port_;
  IOLock* readLock_ = nullptr;
  IOLock* writeLock_ = nullptr;
  std::atomic<int32_t> references_{1};
  Queue high_;
  Queue low_;
  thread_t sender_ = nullptr;
};
