#pragma once
/*
 * The socket relay: every socket of the kernel extension is a `_qv_socket` handle whose operations become
 * socket events for the user-space socket helper, which holds the real sockets and answers through the
 * user client's selectors 17 to 20 (records in docs/architecture.md).
 *
 * Unlike the original design, every wait ends when the helper goes (its close or death fails every handle
 * of its time with kQvHelperGone), a creation with no helper fails after a bounded wait, handles are
 * reference-counted (a close never frees a handle a blocked caller or an answer path still uses), a
 * datagram receive returns one datagram, sends report errors, and the stream queue is bounded.
 */
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/iokit/clock.h"
#include "platform/iokit/io_lock.h"
#include "platform/iokit/iokit_types.h"

constexpr uint32_t SOCK_EVENT_SOCKET = 16;
constexpr uint32_t SOCK_EVENT_CLOSE = 17;
constexpr uint32_t SOCK_EVENT_SETSOCKOPT = 18;
constexpr uint32_t SOCK_EVENT_BIND = 19;
constexpr uint32_t SOCK_EVENT_LISTEN = 20;
constexpr uint32_t SOCK_EVENT_ACCEPT = 21;
constexpr uint32_t SOCK_EVENT_SHUTDOWN = 22;
constexpr uint32_t SOCK_EVENT_CONNECT = 23;
constexpr uint32_t SOCK_EVENT_SEND = 24;
constexpr uint32_t SOCK_EVENT_RECEIVE_FROM = 26;

constexpr uint32_t kSocketPieceMax = 3840;
constexpr uint32_t kSocketRecvRecordMax = 4096;
constexpr uint32_t kSocketRecvHeaderSize = 32;
// Stream data received and not yet read, per handle; the helper's push waits beyond it.
constexpr size_t kStreamQueueMax = 256 * 1024;
// 100 ms steps a creation waits for a helper before it fails (the design waited for ever).
constexpr int kHelperWaitSteps = 300;

// Statuses (the macOS errno numbers the helper answers with).
constexpr int32_t kQvHelperGone = 6;     // ENXIO: no helper, or the helper of this handle went
constexpr int32_t kQvBadDescriptor = 9;  // EBADF: the handle was closed while its caller waited
constexpr int32_t kQvTimedOut = 35;      // EAGAIN: a receive's time-out passed

constexpr uint32_t SOL_SOCKET_MAC = 0xFFFF;
constexpr uint32_t SO_REUSEADDR_MAC = 0x4;
constexpr uint32_t SO_BROADCAST_MAC = 0x20;
constexpr uint32_t SO_SNDTIMEO_MAC = 0x1005;
constexpr uint32_t SO_RCVTIMEO_MAC = 0x1006;
constexpr uint32_t IPPROTO_TCP_MAC = 6;
constexpr uint32_t TCP_NODELAY_MAC = 0x01;

struct _qv_socket;

extern std::atomic<uint32_t> socket_helper_up;
extern std::atomic<int32_t> gTempSocket;
extern IOLock* gSocketCreateLock;
extern IOLock* gSocketListLock;

// Every call that returns an int answers 0 or a status (or -1 where the original design says so).
int qv_sock_socket(int domain, int type, int protocol, _qv_socket** handle);
// Address in network order as held in memory; port in network order.
int qv_sock_connect(_qv_socket* so, uint32_t address, uint16_t port, uint32_t timeoutSeconds);
int qv_sock_bind(_qv_socket* so, uint32_t address, uint16_t port);
int qv_sock_listen(_qv_socket* so, uint32_t backlog);
int qv_sock_setsockopt(_qv_socket* so, uint32_t level, uint32_t option, uint32_t value);
int qv_sock_accept(_qv_socket* so, _qv_socket** accepted);
// 0 with every byte queued for the helper; -1 on a closed or failed handle or one whose connection reported
// an error (*sent says how much was queued before).
int qv_sock_send(_qv_socket* so, const void* data, size_t length, int flags, size_t* sent);
// One piece of stream data (at most one received element); 0 bytes at the end of the stream; -1 on a
// closed handle with nothing queued, a failed handle or an error status.
int qv_sock_receive(_qv_socket* so, void* buffer, size_t length, int flags, size_t* received);
// As qv_sock_receive, but a wait for data ends with kQvTimedOut once the kernel clock reaches `deadline`
// (iokit::kNoDeadline: no limit); the data that came before it is returned first.
int qv_sock_receive_until(_qv_socket* so, void* buffer, size_t length, int flags, size_t* received,
                          AbsoluteTime deadline);
// One datagram (at most `length` and 3840 bytes) and its 16-byte source address; the receive status.
int qv_sock_receive_from(_qv_socket* so, void* buffer, size_t length, uint8_t source[16], int flags,
                         size_t* total);
int qv_sock_shutdown(_qv_socket* so, int how);
void qv_sock_close(_qv_socket* so);

int32_t qv_sock_descriptor(const _qv_socket* so);
uint32_t qv_sock_accepted_value(const _qv_socket* so);
// An extra reference for a caller that hands the handle to another thread.
void qv_sock_retain(_qv_socket* so);
void qv_sock_release(_qv_socket* so);

// The helper's answers (user client selectors 17 to 20).
void report_qv_socket_created(int32_t descriptor);
void report_qv_sock_status(int32_t descriptor, int32_t status);
void report_qv_sock_recv(int32_t descriptor, int32_t status, const uint8_t* data, uint32_t length,
                         uint32_t kind, const uint8_t source[16]);
void report_qv_accept(int32_t descriptor, int32_t status, int32_t acceptedDescriptor, int32_t acceptedValue);

// A selector-20 record, checked: false when its size is not 32 + n or n is beyond the record's limit.
struct SocketRecvRecord {
  int32_t descriptor;
  int32_t status;
  uint32_t length;
  uint32_t kind;
  const uint8_t* source;
  const uint8_t* data;
};
bool parseSocketRecvRecord(const uint8_t* bytes, size_t size, SocketRecvRecord* record);

void attachToSocketList(_qv_socket* so);
void removeFromSocketList(_qv_socket* so);
// The live handle with that descriptor, with a reference the caller drops with qv_sock_release; null when
// none.
_qv_socket* findQvSocket(int32_t descriptor);

// Relay life cycle: creates the relay's locks (false on failure); the helper came or went; the extension is
// going (every wait ends, no creation starts); frees the locks once every handle is closed.
bool qv_relay_init();
void qv_relay_start();
void qv_relay_helper_up();
void qv_relay_helper_gone();
void qv_relay_stop();
void qv_relay_free();
// Handles not yet closed (for tests and the host's clean exit).
size_t qv_relay_live_handles();
