#pragma once
// The IO control codes of the driver's control side and the byte layout of their input and output
// records. Every code is a device-control code of device type 0x22, any access, buffered method:
// 0x222000 + 4 x (function - 0x800). Records are little-endian, fields without gaps; server
// addresses are kept in network order (first address byte lowest in memory), as UDP datagrams carry them.
#include <cstddef>

#include "platform/kernel/nt_types.h"

namespace control {

constexpr ULONG controlCode(ULONG function) {
  return 0x22u << 16 | (function << 2);
}
static_assert(controlCode(0x800) == 0x222000 && controlCode(0x8F0) == 0x2223C0);

}  // namespace control

inline constexpr ULONG USBUS_GET_BUS_LIST_CODE = control::controlCode(0x800);
inline constexpr ULONG USBUS_RESERVED_801_CODE = control::controlCode(0x801);
inline constexpr ULONG USBUS_RESERVED_802_CODE = control::controlCode(0x802);
inline constexpr ULONG USBUS_SET_LOCAL_ID_CODE = control::controlCode(0x803);
inline constexpr ULONG USBUS_RESERVED_804_CODE = control::controlCode(0x804);
inline constexpr ULONG USBUS_RESERVED_805_CODE = control::controlCode(0x805);
inline constexpr ULONG USBUS_CLIENT_EXIT_CODE = control::controlCode(0x806);
inline constexpr ULONG USBUS_UDP_PACKET_CODE = control::controlCode(0x807);
inline constexpr ULONG USBUS_GET_VERSION_CODE = control::controlCode(0x808);
inline constexpr ULONG USBUS_ADD_WAN_SERVER_CODE = control::controlCode(0x80B);
inline constexpr ULONG USBUS_DEL_WAN_SERVER_CODE = control::controlCode(0x80C);
inline constexpr ULONG USBUS_RESERVED_80F_CODE = control::controlCode(0x80F);
inline constexpr ULONG USBUS_GET_DEVICE_LIST_CODE = control::controlCode(0x811);
inline constexpr ULONG USBUS_CLAIM_DEVICE_CODE = control::controlCode(0x812);
inline constexpr ULONG USBUS_RELEASE_DEVICE_CODE = control::controlCode(0x813);
inline constexpr ULONG USBUS_CLAIM_DEVICE2_CODE = control::controlCode(0x814);
inline constexpr ULONG USBUS_IOCTL_LOCK_DEVICE = control::controlCode(0x818);
inline constexpr ULONG USBUS_UNLOCK_DEVICE = control::controlCode(0x819);
inline constexpr ULONG USBUS_REQUEST_TO_USE_DEVICE_CODE = control::controlCode(0x81A);
inline constexpr ULONG IOCTL_ABORT_ALL = control::controlCode(0x81D);
inline constexpr ULONG USBUS_RESERVED_8F0_CODE = control::controlCode(0x8F0);

namespace control {

// ServerIpRequest: uint32 serverIp.
inline constexpr size_t kServerIpRequestSize = 4;
// DeviceRequest: uint32 serverIp, uint8 devNO.
inline constexpr size_t kDeviceRequestSize = 5;
inline constexpr size_t kDevNoOffset = 4;
// LockDeviceRequest: DeviceRequest, uint32 time, uint8 type.
inline constexpr size_t kLockTimeOffset = 5;
inline constexpr size_t kLockTypeOffset = 9;
inline constexpr size_t kLockWithTimeSize = 9;
inline constexpr size_t kLockDeviceRequestSize = 10;
inline constexpr UCHAR kDefaultLockType = 1;
// RequestToUseRequest: DeviceRequest, uint8 cmd, uint32 remoteIp, [64 bytes devices when cmd is 11].
inline constexpr size_t kRequestToUseCmdOffset = 5;
inline constexpr size_t kRequestToUseMinimumSize = 6;
inline constexpr size_t kRequestToUseRemoteIpOffset = 6;
inline constexpr size_t kRequestToUseSize = 10;
inline constexpr size_t kRequestToUseDevicesOffset = 10;
inline constexpr size_t kRequestToUseDevicesSize = 64;
inline constexpr size_t kRequestToUseWithDevicesSize = 74;
inline constexpr UCHAR kRequestToUseCmdRemote = 2;
inline constexpr UCHAR kRequestToUseCmdSeveral = 11;
// LocalIdRequest: uint8 length, `length` bytes text (a length over 64 counts as 64).
inline constexpr size_t kLocalIdMaximum = 64;
// MasterBusVersion: uint32 length = 7, uint8 major, minor, build.
inline constexpr ULONG kVersionRecordSize = 7;
inline constexpr UCHAR kVersionMajor = 2;
inline constexpr UCHAR kVersionMinor = 0;
inline constexpr UCHAR kVersionBuild = 16;
// A wide-area server added by address.
inline constexpr char kWanServerName[] = "Server";  // sent with its terminating zero
inline constexpr ULONG kWanServerAnnounceValue = 1;

}  // namespace control
