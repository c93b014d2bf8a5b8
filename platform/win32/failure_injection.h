#pragma once
/*
 * Failure injection for the user-mode stand-in's creation calls, for error-path tests.
 *
 * Promises: failNext(point, n) makes the next n calls of that kind fail as the platform fails them when
 * out of resources (null handle, ERROR_NOT_ENOUGH_MEMORY; a socket: INVALID_SOCKET, WSAENOBUFS), before
 * they touch anything; any thread's call counts. clearFailures() drops what is left. An interface
 * detail read fails with ERROR_NOT_ENOUGH_MEMORY, its size query included.
 * Does not: fail the registry (RegistryStore::setFailureHook does) or file calls.
 */
namespace win32 {

enum class FailurePoint {
  CreateThread,
  CreateIoCompletionPort,
  CreateTimerQueue,
  CreateTimerQueueTimer,
  Socket,
  SetupDiGetDeviceInterfaceDetail
};

void failNext(FailurePoint point, unsigned count = 1);
void clearFailures();

namespace detail {
// True (and one failure used up) when the call should fail.
bool shouldFail(FailurePoint point);
}  // namespace detail

}  // namespace win32
