#pragma once
/*
 * The integer types and status codes of the IOKit and Mach stand-in, with the platform's values.
 *
 * Promises: IOReturn and kern_return_t codes as the platform numbers them; a task record that carries
 * the caller's process and user id (from the transport's peer credentials).
 * Does not: define codes that nothing here returns.
 */
#include <sys/types.h>

#include <cstdint>

using IOReturn = int32_t;
using kern_return_t = int32_t;
using UInt8 = uint8_t;
using UInt16 = uint16_t;
using UInt32 = uint32_t;
using UInt64 = uint64_t;
using SInt32 = int32_t;
using IOByteCount = uint32_t;
using IOOptionBits = uint32_t;

constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BC);
constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xE00002BD);
constexpr IOReturn kIOReturnNoResources = static_cast<IOReturn>(0xE00002BE);
constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0);
constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xE00002C1);
constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2);
constexpr IOReturn kIOReturnExclusiveAccess = static_cast<IOReturn>(0xE00002C5);
constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xE00002C7);
constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xE00002CD);
constexpr IOReturn kIOReturnBusy = static_cast<IOReturn>(0xE00002D5);
constexpr IOReturn kIOReturnTimeout = static_cast<IOReturn>(0xE00002D6);
constexpr IOReturn kIOReturnNotReady = static_cast<IOReturn>(0xE00002D8);
constexpr IOReturn kIOReturnAborted = static_cast<IOReturn>(0xE00002EB);

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;
constexpr kern_return_t KERN_ABORTED = 14;
constexpr kern_return_t KERN_TERMINATED = 37;
constexpr kern_return_t KERN_OPERATION_TIMED_OUT = 49;

// The task that opened a user client: a process of the machine, named by the transport's peer credentials.
struct task {
  pid_t pid = 0;
  uid_t uid = 0;
};
using task_t = task*;

// The kernel's own task (owner of the kernel extension's semaphores).
task_t current_task();
