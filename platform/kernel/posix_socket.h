#pragma once
/*
 * The POSIX calls under the WSK stand-in, in their own translation unit because the C library's socket
 * names (AF_INET, SOCK_STREAM, ...) are macros that clash with the platform's own.
 *
 * Promises: descriptors are non-blocking and close-on-exec; nothing raises SIGPIPE; addresses and ports
 * are in network byte order. Each call returns its result (a descriptor, a count, 0) or -errno; EINTR is
 * retried inside.
 * Does not: keep any state; the WSK provider owns every descriptor it gets from here.
 */
#include <cstddef>

#include "platform/kernel/nt_types.h"

namespace kernel::posix {

int openTcpSocket();
int bindIpv4(int fd, ULONG ip, USHORT port);
// 0 when connected at once, -EINPROGRESS while the connect goes on, else -errno.
int startConnect(int fd, ULONG ip, USHORT port);
// The outcome of a connect that went on: 0 or -errno.
int connectResult(int fd);
// > 0 bytes, 0 when the peer has closed, -EAGAIN when nothing is there yet.
long receiveSome(int fd, void* buffer, size_t length);
long sendSome(int fd, const void* buffer, size_t length);

// One piece of a gathered send or scattered receive.
struct IoSegment {
  void* data;
  size_t length;
};
// The segments in order with one system call (at most 64 are taken); same results as above.
long sendSegments(int fd, const IoSegment* segments, size_t count);
long receiveSegments(int fd, const IoSegment* segments, size_t count);
int setNoDelay(int fd);
int shutdownSending(int fd);
// Ends the connection at once (the peer sees its end now); the close that follows resets it.
int abortConnection(int fd);
void closeDescriptor(int fd);

// An eventfd that wakes a poll.
int openWakeup();
void signalWakeup(int fd);
void drainWakeup(int fd);

struct PollEntry {
  int fd;
  bool wantRead;
  bool wantWrite;
  bool ready;  // out: readable/writable as asked, or an error or hang-up
};
// Blocks without limit until at least one entry is ready.
int pollEntries(PollEntry* entries, size_t count);

}  // namespace kernel::posix
