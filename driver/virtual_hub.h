#pragma once
// The four virtual hubs behind the root ports: two USB 3.0 hubs (root ports 1 and 2) and two USB 2.0
// high-speed hubs (root ports 3 and 4), 15 ports each. They answer their own descriptor, status and
// feature requests and report port changes through their held status-change request. Remote devices are
// shown on their ports by `hubPort`: 1 to 30 on the USB 3.0 hubs, 31 to 60 on the USB 2.0 hubs.
//
// Each hub's port words, bitmap and held request are under one lock of its own; requests are completed
// outside it. Every function here may be called from any thread at PASSIVE_LEVEL.
#include <functional>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/wdf_queue.h"
#include "platform/kernel/wdf_request.h"

// Take the request when it is addressed to a USB 3.0 (USB 2.0) hub itself and handled by it; then
// *status is the result (STATUS_PENDING for a held status-change request).
bool vhub30_processIDCSubmitURB(WDFQUEUE queue, WDFREQUEST request, NTSTATUS* status);
bool vhub20_processIDCSubmitURB(WDFQUEUE queue, WDFREQUEST request, NTSTATUS* status);

// Shows a device on the first free port and returns its hubPort, or 0. `publish`, when given, is told
// the hubPort under the hub's lock before the connection change is signalled.
LONG reportOneDeviceOnVirtualHub(const std::function<void(LONG)>& publish = nullptr);
LONG reportOneDeviceOnVirtualHub20(ULONG speed, const std::function<void(LONG)>& publish = nullptr);
void removeOneDeviceOnVirtualHub(LONG hubPort);
void removeOneDeviceOnVirtualHub20(LONG hubPort);

// Cancel routines of the held status-change requests.
void CancelHubIntr(WDFREQUEST request);
void vhub20CancelHubIntr(WDFREQUEST request);

// Empties every hub's ports (a new controller). Held requests are left to their queues' purge.
void resetVirtualHubs();
