#pragma once
/*
 * Opening a control device and talking to it: CreateFileW, DeviceIoControl, ReadFile,
 * GetOverlappedResult, CancelIo. The device is a driver host's Unix socket (the path SetupAPI hands
 * out); one CreateFileW is one connection, and CloseHandle ends it.
 *
 * Promises:
 * - CreateFileW connects to the socket at the path (OPEN_EXISTING only) and waits for the driver host's
 *   open status. Failure gives INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND (no such socket, or nobody
 *   listens on it), ERROR_ACCESS_DENIED (the socket's mode refuses this user), ERROR_FILENAME_EXCED_RANGE
 *   (longer than a socket path may be), ERROR_TOO_MANY_OPEN_FILES (also the host refusing one handle too
 *   many), ERROR_NO_SYSTEM_RESOURCES, or ERROR_GEN_FAILURE (the host closed without an open status or gave
 *   none within 10 s). Access and share modes are accepted and left to the socket's mode.
 * - DeviceIoControl sends an IO control request (buffered method: the input bytes are taken at the
 *   call, at most outBufferSize bytes come back into outBuffer); ReadFile sends a read of at most
 *   bytesToRead bytes. Buffers above 1 MiB cannot be had (ERROR_NO_SYSTEM_RESOURCES).
 * - On a handle opened with FILE_FLAG_OVERLAPPED and given an OVERLAPPED, both return FALSE with
 *   ERROR_IO_PENDING and complete the OVERLAPPED later (overlapped.h); otherwise they wait for the
 *   reply and return its result, also when the handle is overlapped and no OVERLAPPED is given.
 * - Results follow status_mapping.h: TRUE for success statuses; otherwise FALSE with the mapped error.
 *   The byte count is what came back (for ERROR_MORE_DATA too; 0 for errors).
 * - GetOverlappedResult reports a completed request, waits for a pending one when asked (for the
 *   request itself; the event is left as the completion set it), or gives ERROR_IO_INCOMPLETE.
 * - CancelIo completes the calling thread's pending requests on the handle with ERROR_OPERATION_ABORTED.
 *   CloseHandle does so for every pending request of the handle, from any thread, before it returns;
 *   a reply that arrives later is dropped.
 * - A driver host that goes away, or breaks the frame format, completes every pending request and fails
 *   every later one with ERROR_GEN_FAILURE; the handle stays to be closed.
 * Does not: open files, pipes or anything but device sockets, honour offsets, or complete a request
 * synchronously on an overlapped handle (it always reports ERROR_IO_PENDING there).
 */
#include "platform/win32/overlapped.h"
#include "platform/win32/win32_types.h"

constexpr DWORD GENERIC_READ = 0x80000000;
constexpr DWORD GENERIC_WRITE = 0x40000000;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

struct SECURITY_ATTRIBUTES;

// securityAttributes must be null; templateFile is ignored, as the platform does for existing files.
HANDLE CreateFileW(const WCHAR* fileName, DWORD desiredAccess, DWORD shareMode,
                   SECURITY_ATTRIBUTES* securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, const void* inBuffer, DWORD inBufferSize,
                     void* outBuffer, DWORD outBufferSize, DWORD* bytesReturned, OVERLAPPED* overlapped);

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytesToRead, DWORD* bytesRead, OVERLAPPED* overlapped);

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* bytesTransferred, BOOL wait);

BOOL CancelIo(HANDLE file);
