#include "driver/driver_events.h"

#include <cstring>

namespace {

void putLe32(UCHAR* at, ULONG value) {
  at[0] = static_cast<UCHAR>(value);
  at[1] = static_cast<UCHAR>(value >> 8);
  at[2] = static_cast<UCHAR>(value >> 16);
  at[3] = static_cast<UCHAR>(value >> 24);
}

}  // namespace

void postBusListChanged() {
  broadcastEventToHd(OP_MBUS_UPDATE_BUS_LIST, nullptr, 0);
}

void postIpUpdateEvent() {
  broadcastEventToHd(OP_MBUS_UPDATE_IP, nullptr, 0);
}

void postDeviceListChanged(ULONG serverIp) {
  UCHAR payload[12];
  putLe32(payload, 8);
  putLe32(payload + 4, 4);
  // The address is kept in network order; its bytes go out as they lie in memory.
  std::memcpy(payload + 8, &serverIp, 4);
  broadcastEventToHd(OP_UBUS_UPDATE_DEVICE_LIST, payload, sizeof payload);
}

ULONG encodeRequestToUseEvent(UCHAR cmd, UCHAR devNO, ULONG serverIp, ULONG remoteIp, const void* name,
                              ULONG nameLen, const void* devices,
                              UCHAR (&out)[kRequestToUseFixedSize + kRequestToUseNameMax]) {
  if (name == nullptr) nameLen = 0;
  if (nameLen > kRequestToUseNameMax) nameLen = kRequestToUseNameMax;
  out[0] = cmd;
  out[1] = devNO;
  std::memcpy(out + 2, &serverIp, 4);
  std::memcpy(out + 6, &remoteIp, 4);
  putLe32(out + 10, nameLen);
  if (nameLen > 0) std::memcpy(out + 14, name, nameLen);
  UCHAR* block = out + 14 + nameLen;
  if (devices != nullptr)
    std::memcpy(block, devices, kRequestToUseDeviceBlockSize);
  else
    std::memset(block, 0, kRequestToUseDeviceBlockSize);
  return kRequestToUseFixedSize + nameLen;
}

void postRequestToUseDevice(UCHAR cmd, UCHAR devNO, ULONG serverIp, ULONG remoteIp, const void* name,
                            ULONG nameLen, const void* devices) {
  UCHAR payload[kRequestToUseFixedSize + kRequestToUseNameMax];
  ULONG length = encodeRequestToUseEvent(cmd, devNO, serverIp, remoteIp, name, nameLen, devices, payload);
  broadcastEventToHd(OP_UBUS_REQUEST_TO_USE_DEVICE, payload, length);
}
