#pragma once
// What the root hub and the virtual hubs do alike with the requests they answer themselves: write an
// answer into a URB's transfer buffer (cut to its length), and finish a held status-change request.
#include <cstddef>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/urb.h"
#include "platform/kernel/wdf_request.h"

// Port status and change words as the USB hub class defines them, for the root ports and the hub ports.
namespace port_word {
inline constexpr USHORT kStatusConnection = 0x0001;
inline constexpr USHORT kStatusEnabled = 0x0002;
inline constexpr USHORT kStatusLinkStateMask = 0x01E0;  // bits 5 to 8 (USB 3.0)
inline constexpr USHORT kStatusLinkRxDetect = 0x00A0;
inline constexpr USHORT kStatus20Power = 0x0100;
inline constexpr USHORT kStatus30Power = 0x0200;
inline constexpr USHORT kStatusLowSpeed = 0x0200;
inline constexpr USHORT kStatusHighSpeed = 0x0400;
inline constexpr USHORT kChangeConnection = 0x0001;
inline constexpr USHORT kChangeReset = 0x0010;
inline constexpr USHORT kChangeWarmReset = 0x0020;
// Follows the two words in an extended port status answer.
inline constexpr ULONG kExtendedPortStatus = 0x00005533;
}  // namespace port_word

// Copies at most the URB's transfer buffer length of `data` into it and sets the length to what was
// written, which it returns.
ULONG writeUrbAnswer(URB& urb, const void* data, size_t length);

// The bytes of a `bitmapBytes` change bitmap that a status-change request's buffer takes: only those are
// delivered, so only those may be cleared.
size_t statusChangeBytes(WDFREQUEST request, size_t bitmapBytes);

// Completes a status-change request the caller has taken from its slot (no lock held): the bitmap cut to
// the buffer, URB status success, no longer cancelable, success with the bytes written.
void completeStatusChange(WDFREQUEST request, const UCHAR* bitmap, size_t length);

// Completes a taken status-change request as cancelled (URB status cancelled, length 0). `unmark` when
// it was taken outside its cancel routine.
void completeStatusChangeCancelled(WDFREQUEST request, bool unmark);

// Fails a request that cannot be held (a second one while one is held, or the controller is going).
void failStatusChange(WDFREQUEST request, NTSTATUS status);
