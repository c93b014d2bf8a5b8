#pragma once
/*
 * The configuration manager calls that eject a device: CM_Locate_DevNodeW and CM_Request_Device_EjectW,
 * on the device nodes the registry keeps under HKLM\SYSTEM\CurrentControlSet\Enum.
 *
 * Promises:
 * - A device node is present when the key HKLM\SYSTEM\CurrentControlSet\Enum\<instance id> exists; ids
 *   compare without case, as registry keys do. CM_Locate_DevNodeW (flags 0 only) gives a non-zero
 *   DEVINST for a present node, the same one each time for one id; CR_NO_SUCH_DEVNODE when the key is
 *   missing; CR_INVALID_DEVICE_ID for an id that is not three non-empty parts
 *   (enumerator\device\instance) of at most 199 characters without control characters.
 * - CM_Request_Device_EjectW (flags 0 only) answers with what setEjectOutcome set for the node: by
 *   default success with the veto type PNP_VetoTypeUnknown (0) and an empty veto name. A veto gives
 *   CR_REMOVE_VETOED with its type and its name cut to the caller's buffer (length in characters, with
 *   the terminator). A node whose key went away after it was located gives CR_NO_SUCH_DEVNODE. Every
 *   accepted eject is recorded (ejectedDevices); the node itself stays, as the registry keeps it.
 * Does not: touch a real device, notify anyone, or know device states, problem codes, phantom nodes or
 * the tree between nodes.
 */
#include <string>
#include <vector>

#include "platform/win32/win32_types.h"

using DEVINST = DWORD;
using CONFIGRET = DWORD;

constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_REMOVE_VETOED = 0x17;
constexpr CONFIGRET CR_REGISTRY_ERROR = 0x1D;
constexpr CONFIGRET CR_INVALID_DEVICE_ID = 0x1E;
constexpr CONFIGRET CR_ACCESS_DENIED = 0x33;

constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0;
constexpr size_t MAX_DEVICE_ID_LEN = 200;

enum PNP_VETO_TYPE : int {
  PNP_VetoTypeUnknown = 0,
  PNP_VetoLegacyDevice = 1,
  PNP_VetoPendingClose = 2,
  PNP_VetoWindowsApp = 3,
  PNP_VetoWindowsService = 4,
  PNP_VetoOutstandingOpen = 5,
  PNP_VetoDevice = 6,
  PNP_VetoDriver = 7,
};

CONFIGRET CM_Locate_DevNodeW(DEVINST* devInst, const WCHAR* deviceId, ULONG flags);
CONFIGRET CM_Request_Device_EjectW(DEVINST devInst, PNP_VETO_TYPE* vetoType, WCHAR* vetoName,
                                   ULONG nameLength, ULONG flags);

namespace win32 {

// How the next ejects of one node end. A veto type other than 0 makes the result CR_REMOVE_VETOED;
// `result` lets a test fail the call otherwise (with any veto type, 0 included).
struct EjectOutcome {
  CONFIGRET result = CR_SUCCESS;
  PNP_VETO_TYPE vetoType = PNP_VetoTypeUnknown;
  std::u16string vetoName;
};
void setEjectOutcome(const std::string& instanceId, EjectOutcome outcome);
// The instance ids of accepted ejects, in order (as located).
std::vector<std::string> ejectedDevices();
// Drops outcomes, the record and the located nodes.
void resetDeviceNodes();

}  // namespace win32
