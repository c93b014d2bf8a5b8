#pragma once
// The events the driver posts to its user-mode clients. Every event is copied into the queue of every
// client that reads events (see client_table.h); one read returns one event: its type byte followed by
// its payload. Posting may come from any thread at IRQL <= DISPATCH_LEVEL and never blocks on I/O.
#include <cstddef>
#include <cstdint>

#include "platform/kernel/nt_types.h"

// Event types, as the management program knows them.
inline constexpr UCHAR OP_NONE = 0;
inline constexpr UCHAR OP_UBUS_UPDATE_DEVICE_LIST = 1;
inline constexpr UCHAR OP_MBUS_UPDATE_BUS_LIST = 2;
inline constexpr UCHAR OP_MBUS_UPDATE_IP = 3;
inline constexpr UCHAR OP_UBUS_REQUEST_TO_USE_DEVICE = 4;
inline constexpr UCHAR OP_UBUS_ERROR_CODE_EVENT = 6;

// A read must offer at least this many bytes; the largest event (type byte and payload) fits in it.
inline constexpr ULONG kDriverEventReadBufferSize = 4096;

// The asking host's name in a request-to-use event is cut to this many bytes, so that no event can
// exceed a read buffer.
inline constexpr ULONG kRequestToUseNameMax = 64;
// The device block of a request-to-use event (meaningful when cmd is 11, zero otherwise).
inline constexpr ULONG kRequestToUseDeviceBlockSize = 64;
// Payload bytes of a request-to-use event around the name: cmd, devNO, serverIp, remoteIp, name length
// (before the name) and the device block (after it).
inline constexpr ULONG kRequestToUseFixedSize = 14 + kRequestToUseDeviceBlockSize;

// Copies {type, length, payload} into the queue of every registered client; the caller keeps its
// payload. A client that cannot get its copy (out of memory) misses this event.
void broadcastEventToHd(UCHAR type, const void* payload, ULONG length);

// `OP_MBUS_UPDATE_BUS_LIST`: the server records or buses changed. No payload.
void postBusListChanged();

// `OP_MBUS_UPDATE_IP`: a local IPv4 address came or went. No payload.
void postIpUpdateEvent();

// `OP_UBUS_UPDATE_DEVICE_LIST`: the device list of the server at `serverIp` (network order) changed.
// Payload: uint32 8, uint32 4, uint32 serverIp, little-endian.
void postDeviceListChanged(ULONG serverIp);

// The payload of a request-to-use event, little-endian, no gaps: uint8 cmd, uint8 devNO, uint32 serverIp,
// uint32 remoteIp, uint32 n, n name bytes, 64-byte device block. `nameLen` above kRequestToUseNameMax is
// cut to it. `devices` may be null (the block is then zero). Returns the payload length (78 + n).
ULONG encodeRequestToUseEvent(UCHAR cmd, UCHAR devNO, ULONG serverIp, ULONG remoteIp, const void* name,
                              ULONG nameLen, const void* devices,
                              UCHAR (&out)[kRequestToUseFixedSize + kRequestToUseNameMax]);

// `OP_UBUS_REQUEST_TO_USE_DEVICE`: another host asks for device `devNO` of the server at `serverIp`.
// Arguments as for encodeRequestToUseEvent.
void postRequestToUseDevice(UCHAR cmd, UCHAR devNO, ULONG serverIp, ULONG remoteIp, const void* name,
                            ULONG nameLen, const void* devices);
