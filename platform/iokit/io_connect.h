#pragma once
/*
 * The user-space side of a user client: open a service's user client by its class name, call its
 * external methods, close it.
 *
 * Promises:
 * - IOServiceOpen connects to <sysroot>/run/iokit/<class name>, sends the open type and returns the
 *   kernel's answer; kIOReturnNotOpen when nothing serves that name, kIOReturnNoDevice when the
 *   connection ends before the answer.
 * - IOConnectCallMethod is safe from several threads at once on one connection: each call waits for
 *   its own reply (matched by id), so one thread may block in a call while others make theirs. On
 *   return *outputCount and *outputStructCount hold what the kernel handed back (never more than the
 *   caller offered). When the connection ends every waiting call returns kIOReturnNoDevice. No thread of
 *   the connection's own reads replies: a waiting caller reads them for every caller when nobody else
 *   does (a call costs no hand-over between threads), so one that is reading when the connection is
 *   closed or disconnected returns when the kernel side has ended it, which follows at once.
 * - IOServiceClose tells the kernel side it closes (clientClose there; clientDied instead when a call of
 *   this connection is still inside the service, or when a connection ends without the close, as a
 *   process that dies), fails the calls still waiting, and returns once the kernel side has run its
 *   clientClose or clientDied and ended the connection (after iokit::disconnect too); then it frees the
 *   handle.
 * - A kernel side with too many connections answers the open kIOReturnNoResources.
 * Does not: open services by anything but their class name, or time calls out.
 */
#include <cstddef>
#include <cstdint>

#include "platform/iokit/iokit_types.h"

struct io_connect;
using io_connect_t = io_connect*;

IOReturn IOServiceOpen(const char* className, uint32_t type, io_connect_t* connect);
IOReturn IOServiceClose(io_connect_t connect);
IOReturn IOConnectCallMethod(io_connect_t connect, uint32_t selector, const uint64_t* input,
                             uint32_t inputCount, const void* inputStruct, size_t inputStructCount,
                             uint64_t* output, uint32_t* outputCount, void* outputStruct,
                             size_t* outputStructCount);
IOReturn IOConnectCallScalarMethod(io_connect_t connect, uint32_t selector, const uint64_t* input,
                                   uint32_t inputCount, uint64_t* output, uint32_t* outputCount);
namespace iokit {
// Not a platform call: ends the connection as the death of the calling process would (the kernel side
// sees its client die, every waiting and later call fails with kIOReturnNoDevice); the handle stays valid
// until IOServiceClose. Lets a test kill a helper while its threads are still calling.
void disconnect(io_connect_t connect);
}  // namespace iokit

IOReturn IOConnectCallStructMethod(io_connect_t connect, uint32_t selector, const void* inputStruct,
                                   size_t inputStructCount, void* outputStruct, size_t* outputStructCount);
