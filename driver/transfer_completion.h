#pragma once
// Completing transfer requests: the server-status table, the completion routines every path uses,
// and the cleanups that complete what is still pending when an endpoint, a device or a bus goes away.
// The receive side (TcpBus::processTransferCompletion) lives in transfer_completion.cpp as well.
//
// No routine here is called with a list lock held; each takes the list lock only to unlink.
#include <cstdint>
#include "driver/ep_queue.h"

#include "platform/kernel/nt_types.h"
#include "platform/kernel/urb.h"

class USBDevice;

// Server status values the client knows.
namespace server_status {
inline constexpr int16_t kSuccess = 0;
inline constexpr int16_t kCancelled = -2;
inline constexpr int16_t kCancelledByHost = -354;
inline constexpr int16_t kDeviceGone = -19;
}  // namespace server_status

// Writes the URB status for a server status into urb (when there is one) and returns the request status.
NTSTATUS mapServerStatusToOsStatus(int16_t serverStatus, PURB urb);

// Takes back the cancel routine and completes the request with `status`.
void completeWdfRequest(WDFREQUEST request, NTSTATUS status);
// URB status `urbStatus`, byte count 0, then completeWdfRequest with `status`.
void completeRequestWithStatus(WDFREQUEST request, PURB urb, USBD_STATUS urbStatus, NTSTATUS status);
// The mapped status of a server status, byte count 0, then completeWdfRequest.
void completeWithServerStatus(WDFREQUEST request, PURB urb, int16_t serverStatus);
// Device gone: USBD_STATUS_DEVICE_GONE, byte count 0, STATUS_UNSUCCESSFUL.
void completeRequestWithError(WDFREQUEST request, PURB urb);

// Completes every request of the queue with the mapped server status and a byte count of 0 (a request
// the receive thread is filling is completed by it as soon as it lets go).
void cleanupQueueWithStatus(EpQueue& queue, int16_t serverStatus);
// Clears the automatic interrupt flag and completes everything pending with device gone.
void cleanupqueue(EpQueue& queue);
void cleanupQueues(USBDevice& device);
// Completes every request on the queue's isochronous OUT completion list (its data went out, or is
// reported lost) and forgets the next frame (isochronous.cpp).
void cleanupIsocOutList(EpQueue& queue);

// Destroys a pending-list node that is on no list.
void freePendingNode(PendingNode* node);
// A node for the request; null when there is no memory, the request then completed with that failure.
PendingNode* newPendingNode(WDFREQUEST request, PURB urb);
