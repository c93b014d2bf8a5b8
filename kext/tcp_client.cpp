/*
 * Carries one TCP connection to a box: reads of an exact length, direct writes, and two queues of
 * copied messages that one sender thread writes out. newTcpClient connects the client at once, and
 * a successful connect starts the sender. Readers, writers and the sender all watch state_;
 * disconnect lowers it, shuts the socket down and wakes the sender, while the socket itself is
 * closed only in the destructor. Reads and writes have separate locks, so a waiting read does not
 * hold up a write.
 */
#include "kext/tcp_client.h"

#include <cstring>

#include "kext/debug_log.h"
#include "kext/socket_relay.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_memory.h"

tcpClient::tcpClient(uint32_t address, uint16_t port) : address_(address), port_(port) {
  readLock_ = IOLockAlloc();
  writeLock_ = IOLockAlloc();
  high_.lock = IOLockAlloc();
  low_.lock = IOLockAlloc();
  if (semaphore_create(current_task(), &sendSemaphore_, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS)
    sendSemaphore_ = nullptr;
}

tcpClient::~tcpClient() {
  printd("tcpClient dtor\n");
  // The sender is joined, not polled: it sees the state and ends.
  if (sender_ != nullptr) {
    semaphore_signal(sendSemaphore_);
    iokit::threadJoin(sender_);
    thread_deallocate(sender_);
  }
  // Whatever the sender did not take is freed here, without the queue locks, since the sender has
  // been joined. IOFree needs the size that addBuf allocated, header included.
  for (Queue* queue : {&high_, &low_}) {
    while (QueueElement* element = queue->head) {
      queue->head = element->next;
      IOFree(element, sizeof(QueueElement) + element->length);
    }
    if (queue->lock != nullptr) IOLockFree(queue->lock);
  }
  if (socket_ != nullptr) qv_sock_close(socket_);
  if (readLock_ != nullptr) IOLockFree(readLock_);
  if (writeLock_ != nullptr) IOLockFree(writeLock_);
  if (sendSemaphore_ != nullptr) semaphore_destroy(current_task(), sendSemaphore_);
}

// The client is returned even when connecting failed, so callers have to look at its state;
// lastSocketError_ keeps the error of a failed socket or connect call.
tcpClient* tcpClient::newTcpClient(uint32_t address, uint16_t port) {
  auto* client = new tcpClient(address, port);
  if (client->readLock_ == nullptr || client->writeLock_ == nullptr || client->high_.lock == nullptr ||
      client->low_.lock == nullptr || client->sendSemaphore_ == nullptr) {
    return client;  // unconnected: state 1
  }
  client->connect();
  return client;
}

bool tcpClient::connect() {
  int error = qv_sock_socket(2, 1, 0, &socket_);
  if (error != 0) {
    lastSocketError_ = error;
    printd("tcpClient:Creating Socket error......(Error Number: %d)\n", error);
    return false;
  }
  state_ = TCP_CONNECTING;
  // port_ is swapped for this call: a stored 0x254E goes in as 0x4E25, which is 20005.
  error = qv_sock_connect(socket_, address_, __builtin_bswap16(port_), 10);
  if (error != 0) {
    lastSocketError_ = error;
    IOLog("tcpClient: connect error %d.\n", error);
    return false;
  }
  state_ = TCP_CONNECT;
  // A send that runs into this limit fails or comes up short, and writeSize then disconnects. The
  // receive value 0 means no time-out until setReceiveTimeout sets one.
  qv_sock_setsockopt(socket_, SOL_SOCKET_MAC, SO_SNDTIMEO_MAC, 20);
  qv_sock_setsockopt(socket_, SOL_SOCKET_MAC, SO_RCVTIMEO_MAC, 0);
  // Messages reach the socket in pieces of at most kSocketPieceMax bytes: with Nagle on, a message's last
  // piece waited for the box's delayed acknowledgement of the one before (about 40 ms a bulk OUT).
  qv_sock_setsockopt(socket_, IPPROTO_TCP_MAC, TCP_NODELAY_MAC, 1);
  // Set before the thread starts, because the sender writes 2 as it ends and a later store of 1
  // would hide that.
  senderState_ = 1;
  if (kernel_thread_start(tcpClientThread, this, &sender_) != KERN_SUCCESS) {
    sender_ = nullptr;
    senderState_ = 2;
    disconnect();
    return false;
  }
  return true;
}

// Disconnecting comes first: the sender's loop ends on the state change, and the destructor waits
// for that thread.
void tcpClient::deleteTcpClient(tcpClient* client) {
  printd("%s %d\n", "deleteTcpClient", 269);
  client->disconnect();
  client->decRef();
}

void tcpClient::incRef() {
  ++references_;
}

void tcpClient::decRef() {
  if (--references_ == 0) delete this;
}

void tcpClient::setReceiveTimeout(uint32_t seconds) {
  if (socket_ != nullptr) qv_sock_setsockopt(socket_, SOL_SOCKET_MAC, SO_RCVTIMEO_MAC, seconds);
}

void tcpClient::disconnect() {
  int32_t current = state_.load();
  // A failed exchange reloads current, so of several callers only the one that lowered the state
  // leaves the loop with the old, higher value and does the shutdown.
  while (current > TCP_DISCONNECT && !state_.compare_exchange_weak(current, TCP_DISCONNECT)) {
  }
  if (current > TCP_DISCONNECT) {
    qv_sock_shutdown(socket_, 2);
    if (sendSemaphore_ != nullptr) semaphore_signal(sendSemaphore_);  // the sender sees the state and ends
  }
}

// Returns 0 only once all n bytes are in. If 3 of 8 arrive, the next pass asks for 5 at offset 3;
// after -1 the buffer may be partly filled.
int tcpClient::readSize(void* buffer, uint32_t n) {
  if (state_.load() != TCP_CONNECT) return -1;
  incRef();
  IOLockLock(readLock_);
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  int result = 0;
  while (done < n) {
    size_t received = 0;
    const int error = qv_sock_receive_until(socket_, bytes + done, n - done, 0, &received, readDeadline_.load());
    if (error != 0 || state_.load() < TCP_CONNECT) {
      if (error == kQvTimedOut) readTimedOut_ = true;
      if (error != 0) {
        printd("tcpClient: readSize err %d len %d\n", error, static_cast<int>(n));
      } else {
        printd("tcpClient: readSize status < TCP_CONNECT\n");
      }
      result = -1;
      break;
    }
    // Zero bytes without an error means the peer closed its side.
    if (received == 0) {
      printd("tcpClient: readSize 0 return error...\n");
      disconnect();
      result = -1;
      break;
    }
    done += static_cast<uint32_t>(received);
  }
  IOLockUnlock(readLock_);
  decRef();
  return result;
}

int tcpClient::writeSize(const void* buffer, uint32_t n) {
  if (state_.load() != TCP_CONNECT) {
    printd("tcpClient::writeSize not connected\n");
    return -1;
  }
  incRef();
  IOLockLock(writeLock_);
  size_t sent = 0;
  const int error = qv_sock_send(socket_, buffer, n, 0, &sent);
  IOLockUnlock(writeLock_);
  int result = 0;
  // After a partial send the box would take the next message's start for the rest of this one, so
  // the connection cannot go on.
  if (error != 0 || sent != n) {
    printd("tcpClient: writeSize err %d\n", error);
    disconnect();
    result = -1;
  }
  decRef();
  return result;
}

// Copies the message, so the caller may reuse its buffer on return. Gives the length, -1 for a
// length below 1, or -2 without memory.
int tcpClient::addBuf(Queue& queue, const void* message, int32_t length, bool high) {
  if (length < 1) return -1;
  auto* element = static_cast<QueueElement*>(IOMalloc(sizeof(QueueElement) + static_cast<size_t>(length)));
  if (element == nullptr) return -2;
  element->next = nullptr;
  element->length = static_cast<uint32_t>(length);
  std::memcpy(element->bytes, message, static_cast<size_t>(length));
  IOLockLock(queue.lock);
  if (queue.tail == nullptr) {
    queue.head = queue.tail = element;
  } else {
    queue.tail->next = element;
    queue.tail = element;
  }
  if (high) highPriorityBytes_ += static_cast<uint32_t>(length);
  IOLockUnlock(queue.lock);
  semaphore_signal(sendSemaphore_);
  return length;
}

int tcpClient::addHighPriorityBuf(const void* message, int32_t length) {
  return addBuf(high_, message, length, true);
}

int tcpClient::addLowPriorityBuf(const void* message, int32_t length) {
  return addBuf(low_, message, length, false);
}

// Starts at the high queue on every call: with B and C waiting in low, a D queued in high while B
// is being sent goes out before C. Within a queue the order is first in, first out.
tcpClient::QueueElement* tcpClient::takeNext() {
  for (Queue* queue : {&high_, &low_}) {
    IOLockLock(queue->lock);
    QueueElement* element = queue->head;
    if (element != nullptr) {
      queue->head = element->next;
      if (queue->head == nullptr) queue->tail = nullptr;
      if (queue == &high_) highPriorityBytes_ -= element->length;
    }
    IOLockUnlock(queue->lock);
    if (element != nullptr) return element;
  }
  return nullptr;
}

void tcpClient::tcpClientThread(void* parameter, int) {
  auto* client = static_cast<tcpClient*>(parameter);
  while (client->state_.load() == TCP_CONNECT) {
    QueueElement* element = client->takeNext();
    if (element == nullptr) {
      // A message queued after takeNext found nothing has already raised the semaphore's count, so
      // this wait returns at once. Surplus signals only cost another empty pass.
      semaphore_wait(client->sendSemaphore_);
      continue;
    }
    const int result = client->writeSize(element->bytes, element->length);
    IOFree(element, sizeof(QueueElement) + element->length);
    if (result != 0) break;
  }
  client->senderState_ = 2;
}
