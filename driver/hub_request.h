#pragma once
// What the root hub and the virtual hubs do alike with the requests they answer themselves: write an
// answer into a URB's transfer buffer (cut to its length), and finish a held status-change request.
#include <cstddef>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/urb.h"
#include "platform/kernel/wdf_request.h"

// The transfer buffer of a transfer URB (TransferBuffer, else the MDL's system address); null when none.
UCHAR* hubTransferBuffer(URB& urb);

// Copies at most the URB's transfer buffer length of `data` into it and sets the length to what was
// written, which it returns.
ULONG writeUrbAnswer(URB& urb, const void* data, size_t length);

// Completes a status-change request the caller has taken from its slot (no lock held): the bitmap cut to
// the buffer, URB status success, no longer cancelable, success with the bytes written.
void completeStatusChange(WDFREQUEST request, const UCHAR* bitmap, size_t length);

// Completes a taken status-change request as cancelled (URB status cancelled, length 0). `unmark` when
// it was taken outside its cancel routine.
void completeStatusChangeCancelled(WDFREQUEST request, bool unmark);

// Fails a request that cannot be held (a second one while one is held, or the controller is going).
void failStatusChange(WDFREQUEST request, NTSTATUS status);
