#pragma once
/*
 * The debug log: printd formats one line ("%03d.%03d TE:" prefix, at most 1023 characters) and queues it
 * as a frame (little-endian uint32 length, then the text) for the one debugging client of the debug
 * listener; with no client the line is dropped. The listener binds to the loopback address only and
 * runs only when the boot argument "tethradebuglog" is set (netDebugerServerInit is then called by the
 * controller's init); a new client replaces the old one, whose handle is closed. The write list is
 * bounded (kDebugWriteListMax); lines beyond it are dropped.
 */
#include <cstddef>
#include <cstdint>

#include "platform/iokit/io_lock.h"
#include "platform/iokit/mach_semaphore.h"

struct _qv_socket;

constexpr size_t kDebugLineMax = 1023;
constexpr size_t kDebugWriteListMax = 1024 * 1024;
constexpr uint16_t kDebugServerPort = 20005;
constexpr uint32_t kLoopbackAddress = 0x7F000001;  // host order

extern IOLock* dbgLock;
extern IOLock* bufLock;
extern semaphore_t writeBufSemaphore;
extern _qv_socket* clientSocket;
extern _qv_socket* serverSocket;
extern uint16_t debugServerPort;  // network byte order

void printd(const char* format, ...) __attribute__((format(printf, 1, 2)));
void dumphex(const uint8_t* bytes, size_t n);

// Port in network byte order. False when its lock, semaphore or threads could not be made.
bool netDebugerServerInit(uint16_t port);
// Ends and joins the three threads, closes the sockets and frees the write list, lock and semaphore.
void netDebugerServerStop();
int writeBuf(const void* bytes, int n);
int sockWriteSize(_qv_socket* socket, const void* bytes, size_t n);
