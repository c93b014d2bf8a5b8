/*
 * Streams debug lines to one client at a time over a loopback socket. printd formats a line and
 * queues it as a length-prefixed frame; a writer thread takes frames off the list and sends them,
 * so printd does no sending itself. A listener thread accepts clients and a keep-alive thread
 * queues empty frames. dbgLock guards the current client and the line buffer, bufLock the list,
 * and where both are held dbgLock is taken first. Lines printed while no client is connected are
 * dropped.
 */
#include "kext/debug_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kext/byte_order.h"
#include "kext/kext_globals.h"
#include "kext/socket_relay.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/io_memory.h"
#include "platform/iokit/kernel_thread.h"

// Allocated at load time rather than in netDebugerServerInit, because printd takes it whether or
// not the server was ever started.
IOLock* dbgLock = IOLockAlloc();
IOLock* bufLock = nullptr;
semaphore_t writeBufSemaphore = nullptr;
_qv_socket* clientSocket = nullptr;  // under dbgLock
_qv_socket* serverSocket = nullptr;  // listener thread; closed by stop under dbgLock
uint16_t debugServerPort = 0;

namespace {

char msgBuf[kDebugLineMax + 1];  // under dbgLock

// Header and payload share one allocation, so freeing an element needs sizeof(WriteElement) plus
// its length.
struct WriteElement {
  WriteElement* next;
  uint32_t length;
  uint8_t bytes[];
};

WriteElement* writeHead = nullptr;  // under bufLock
WriteElement* writeTail = nullptr;
// Counts payload bytes without the element headers; compared with kDebugWriteListMax.
size_t writeQueued = 0;

std::atomic<bool> stopping{false};
std::atomic<bool> running{false};
thread_t listenerThread = nullptr;
thread_t keepAliveThread = nullptr;
thread_t writerThread = nullptr;
semaphore_t stopSemaphore = nullptr;  // wakes the listener's retry pause and the keep-alive steps at stop

// A pause on the kernel clock that stop() cuts short.
void pause(unsigned milliseconds) {
  // 1500 ms becomes 1 s and 500,000,000 ns.
  mach_timespec_t period{milliseconds / 1000, static_cast<int>((milliseconds % 1000) * 1000 * 1000)};
  semaphore_timedwait(stopSemaphore, period);
}

// Takes bufLock.
int queueBytes(const void* bytes, int n) {
  if (n < 1) return -1;
  // With the server not running the bytes are dropped, yet n is returned as if they had been
  // queued.
  if (bufLock == nullptr || !running.load()) return n;
  // Allocated and filled before bufLock is taken, to keep the time under the lock short.
  auto* element = static_cast<WriteElement*>(IOMalloc(sizeof(WriteElement) + static_cast<size_t>(n)));
  if (element == nullptr) return -2;
  element->next = nullptr;
  element->length = static_cast<uint32_t>(n);
  std::memcpy(element->bytes, bytes, static_cast<size_t>(n));
  IOLockLock(bufLock);
  // A full list refuses the new element and keeps the older ones.
  if (writeQueued + static_cast<size_t>(n) > kDebugWriteListMax) {
    IOLockUnlock(bufLock);
    IOFree(element, sizeof(WriteElement) + static_cast<size_t>(n));
    return -2;
  }
  if (writeTail == nullptr) {
    writeHead = writeTail = element;
  } else {
    writeTail->next = element;
    writeTail = element;
  }
  writeQueued += static_cast<size_t>(n);
  IOLockUnlock(bufLock);
  semaphore_signal(writeBufSemaphore);
  return n;
}

// Under dbgLock: one frame (length and text) as one list element, so the writer never sends the halves
// of one frame to two different clients when a new client replaces the old one between them.
void queueFrame(const char* text, uint32_t length) {
  uint8_t frame[4 + kDebugLineMax];
  // A 5-byte text becomes 05 00 00 00 and the text, 9 bytes in all. Length 0 gives four zero
  // bytes, the keep-alive; text may be null then, which is why the copy is guarded.
  putLE32(frame, length);
  if (length > 0) std::memcpy(frame + 4, text, length);
  queueBytes(frame, static_cast<int>(4 + length));
}

// Under dbgLock: forgets the client; the caller closes what this returns once it let go of dbgLock (a close
// logs through printd, which takes dbgLock).
_qv_socket* takeClientLocked() {
  _qv_socket* client = clientSocket;
  clientSocket = nullptr;
  return client;
}

// The outer loop builds a new listening socket after any failure, with a pause of a second between
// attempts, until stop is requested.
void listenerMain(void*, int) {
  while (!stopping.load()) {
    _qv_socket* listener = nullptr;
    int error = qv_sock_socket(2, 1, 0, &listener);
    if (error != 0) {
      IOLog("DbgServer: Creating Socket error......(Error Number: %d)\n", error);
      if (stopping.load()) break;
      pause(1000);  // no helper yet: try again
      continue;
    }
    IOLockLock(dbgLock);
    qv_sock_retain(listener);  // the reference stop() closes
    serverSocket = listener;
    IOLockUnlock(dbgLock);
    qv_sock_setsockopt(listener, SOL_SOCKET_MAC, SO_REUSEADDR_MAC, 1);
    uint32_t loopback = 0;
    // Copied as bytes, so the address is in network order on any host. Binding to it limits the
    // server to clients on this machine.
    const uint8_t loopbackBytes[4] = {127, 0, 0, 1};
    std::memcpy(&loopback, loopbackBytes, 4);
    error = qv_sock_bind(listener, loopback, debugServerPort);
    if (error != 0) {
      IOLog("DbgServer: Bind.....(Error Number: %d)\n", error);
    } else if ((error = qv_sock_listen(listener, 5)) != 0) {
      IOLog("DbgServer: Listen.....(Error Number: %d)\n", error);
    } else {
      for (;;) {
        _qv_socket* accepted = nullptr;
        error = qv_sock_accept(listener, &accepted);
        if (error != 0) {
          if (!stopping.load()) IOLog("DbgServer: sock_accept.....(Error Number: %d)\n", error);
          break;
        }
        IOLockLock(dbgLock);
        // Tested under dbgLock, so a connection accepted during a stop is closed here. If the stop
        // comes just after the test, netDebugerServerStop closes the client once this thread is
        // joined.
        if (stopping.load()) {
          IOLockUnlock(dbgLock);
          qv_sock_close(accepted);
          break;
        }
        _qv_socket* previous = takeClientLocked();
        clientSocket = accepted;
        char greeting[64];
        const int n = std::snprintf(greeting, sizeof greeting, "Driver Version:%d.%02d\n", MAJOR_VERSION, MINOR_VERSION);
        uint8_t header[4];
        putLE32(header, static_cast<uint32_t>(n));
        _qv_socket* failed = nullptr;
        // Sent while dbgLock is held. The writer needs that lock to pick up the client, so no log
        // frame can get ahead of the greeting. For version 2.51 the text is 20 bytes and the
        // header 14 00 00 00.
        if (sockWriteSize(accepted, header, 4) != 0 || sockWriteSize(accepted, greeting, static_cast<size_t>(n)) != 0) {
          failed = takeClientLocked();
        }
        IOLockUnlock(dbgLock);
        // The old client's handle is closed, not leaked.
        if (previous != nullptr) qv_sock_close(previous);
        if (failed != nullptr) qv_sock_close(failed);
      }
    }
    IOLockLock(dbgLock);
    // Whoever takes serverSocket out under dbgLock, this thread or stop, closes it, so it is
    // closed once.
    const bool stillPublished = serverSocket == listener;
    if (stillPublished) serverSocket = nullptr;
    IOLockUnlock(dbgLock);
    if (stillPublished) qv_sock_close(listener);  // else stop() closed it
    // Gives back this thread's own reference, which kept the listener valid even if stop closed it
    // during the accept.
    qv_sock_release(listener);
    // The listener went with its helper: start over once a helper is back.
    if (!stopping.load()) pause(1000);
  }
}

void writerMain(void*, int) {
  for (;;) {
    IOLockLock(bufLock);
    WriteElement* element = writeHead;
    if (element != nullptr) {
      writeHead = element->next;
      if (writeHead == nullptr) writeTail = nullptr;
      writeQueued -= element->length;
    }
    IOLockUnlock(bufLock);
    if (element == nullptr) {
      if (stopping.load()) return;
      // The semaphore counts, so a signal sent between the look at the empty list and this wait is
      // not lost. A spare signal just causes another look.
      semaphore_wait(writeBufSemaphore);
      continue;
    }
    IOLockLock(dbgLock);
    _qv_socket* client = clientSocket;
    // The reference lets the send run without dbgLock, even if the listener replaces and closes
    // this client meanwhile.
    if (client != nullptr) qv_sock_retain(client);
    IOLockUnlock(dbgLock);
    if (client != nullptr) {
      if (sockWriteSize(client, element->bytes, element->length) != 0) {
        IOLockLock(dbgLock);
        // After a failed send the client is forgotten only if it is still the current one; a newer
        // client must not be dropped for the old one's error.
        _qv_socket* gone = clientSocket == client ? takeClientLocked() : nullptr;
        IOLockUnlock(dbgLock);
        if (gone != nullptr) qv_sock_close(gone);
      }
      qv_sock_release(client);
    }
    IOFree(element, sizeof(WriteElement) + element->length);
  }
}

// Looks every 100 ms; a keep-alive goes out for every 5 s of the kernel clock with a client connected
// (measured, not counted in steps, so a late step does not stretch the period).
void keepAliveMain(void*, int) {
  AbsoluteTime since = 0;
  while (!stopping.load()) {
    pause(100);
    if (stopping.load()) break;
    AbsoluteTime now = 0;
    clock_get_uptime(&now);
    IOLockLock(dbgLock);
    if (clientSocket == nullptr) {
      // Zero means that no period is running; it starts at the first look that finds a client.
      since = 0;
    } else if (since == 0) {
      since = now;
    } else if (now - since >= 5ULL * kSecondScale) {
      since = now;
      queueFrame(nullptr, 0);
    }
    IOLockUnlock(dbgLock);
  }
}

}  // namespace

void printd(const char* format, ...) {
  IOLockLock(dbgLock);
  if (clientSocket == nullptr) {
    IOLockUnlock(dbgLock);
    return;
  }
  char message[kDebugLineMax + 1];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  clock_sec_t seconds = 0;
  clock_usec_t microseconds = 0;
  clock_get_system_microtime(&seconds, &microseconds);
  // The prefix is seconds modulo 1000 and milliseconds: 12345 s and 67000 µs print as "345.067
  // TE:".
  const int n = std::snprintf(msgBuf, sizeof msgBuf, "%03d.%03d TE:%s", static_cast<int>(seconds % 1000),
                              static_cast<int>(microseconds / 1000), message);
  // snprintf returns the length it wanted to write, which can exceed the buffer, so it is limited
  // to what was stored. A zero length is not queued, as an empty frame is a keep-alive.
  const uint32_t length = static_cast<uint32_t>(n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), kDebugLineMax));
  if (length > 0) queueFrame(msgBuf, length);
  IOLockUnlock(dbgLock);
}

void dumphex(const uint8_t* bytes, size_t n) {
  // Room for 16 bytes at three characters, the newline and the terminator. 20 bytes of input give
  // two lines, of 16 and 4 bytes.
  char line[16 * 3 + 2];
  for (size_t at = 0; at < n; at += 16) {
    size_t used = 0;
    for (size_t i = at; i < n && i < at + 16; ++i) {
      used += static_cast<size_t>(std::snprintf(line + used, sizeof line - used, "%02X ", bytes[i]));
    }
    std::snprintf(line + used, sizeof line - used, "\n");
    printd("%s", line);
  }
}

int writeBuf(const void* bytes, int n) { return queueBytes(bytes, n); }

// A partial send counts as failure. The error goes to IOLog because the listener calls this with
// dbgLock held, and printd would block on that lock.
int sockWriteSize(_qv_socket* socket, const void* bytes, size_t n) {
  size_t sent = 0;
  if (qv_sock_send(socket, bytes, n, 0, &sent) != 0 || sent != n) {
    IOLog("sockWriteSize %d\n", static_cast<int>(n));
    return -1;
  }
  return 0;
}

bool netDebugerServerInit(uint16_t port) {
  if (running.load()) return true;
  debugServerPort = port;
  bufLock = IOLockAlloc();
  if (bufLock == nullptr ||
      semaphore_create(current_task(), &writeBufSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS ||
      semaphore_create(current_task(), &stopSemaphore, SYNC_POLICY_FIFO, 0) != KERN_SUCCESS) {
    if (bufLock != nullptr) IOLockFree(bufLock);
    if (writeBufSemaphore != nullptr) semaphore_destroy(current_task(), writeBufSemaphore);
    bufLock = nullptr;
    writeBufSemaphore = nullptr;
    stopSemaphore = nullptr;
    return false;
  }
  // Both flags are set before the threads start, since the threads test stopping, and queueBytes
  // and the stop function test running.
  stopping = false;
  running = true;
  if (kernel_thread_start(listenerMain, nullptr, &listenerThread) != KERN_SUCCESS) listenerThread = nullptr;
  if (kernel_thread_start(keepAliveMain, nullptr, &keepAliveThread) != KERN_SUCCESS) keepAliveThread = nullptr;
  if (kernel_thread_start(writerMain, nullptr, &writerThread) != KERN_SUCCESS) writerThread = nullptr;
  if (listenerThread == nullptr || keepAliveThread == nullptr || writerThread == nullptr) {
    // Also handles a partial start: running is already true, and threads that did not start are
    // null and skipped.
    netDebugerServerStop();
    return false;
  }
  return true;
}

void netDebugerServerStop() {
  if (!running.load()) return;
  stopping = true;
  // Closing the listener ends its accept; the writer sees `stopping` once its list is empty.
  IOLockLock(dbgLock);
  _qv_socket* listener = serverSocket;
  serverSocket = nullptr;
  IOLockUnlock(dbgLock);
  if (listener != nullptr) qv_sock_close(listener);
  semaphore_signal(writeBufSemaphore);
  // Two signals, because both the listener and the keep-alive thread may be pausing on this
  // semaphore and one signal wakes one thread.
  semaphore_signal(stopSemaphore);
  semaphore_signal(stopSemaphore);
  for (thread_t* thread : {&listenerThread, &keepAliveThread, &writerThread}) {
    if (*thread != nullptr) {
      iokit::threadJoin(*thread);
      thread_deallocate(*thread);
      *thread = nullptr;
    }
  }
  // With the listener joined, no new client can be installed after this one is taken.
  IOLockLock(dbgLock);
  _qv_socket* client = takeClientLocked();
  IOLockUnlock(dbgLock);
  if (client != nullptr) qv_sock_close(client);
  running = false;
  while (WriteElement* element = writeHead) {
    writeHead = element->next;
    IOFree(element, sizeof(WriteElement) + element->length);
  }
  writeTail = nullptr;
  writeQueued = 0;
  // The semaphores and bufLock go after the joins, because the threads wait on them.
  semaphore_destroy(current_task(), writeBufSemaphore);
  writeBufSemaphore = nullptr;
  semaphore_destroy(current_task(), stopSemaphore);
  stopSemaphore = nullptr;
  IOLockFree(bufLock);
  bufLock = nullptr;
}
