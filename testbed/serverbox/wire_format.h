#pragma once
// The box's own reading of the server protocol's byte tables: operation codes, transfer function codes,
// capability bits and the handshake constants. Written independently of the client's header so that a
// misreading on one side shows up as a failure on the other.
#include <cstddef>
#include <cstdint>

namespace tethra::serverbox::wire {

constexpr uint16_t kDefaultPort = 20005;
constexpr uint8_t kHelloMagic = 0x56;  // 'V'
constexpr int kLowestVersion = 2;
constexpr int kHighestVersion = 5;
constexpr size_t kChallengeBlockBytes = 16;

// The box refuses a host identifier longer than this; real identifiers are a computer name.
constexpr uint32_t kMaxLocalIdLength = 256;

// Upper bound for one data field in a client message; a larger length is a hostile or broken peer.
constexpr uint32_t kMaxClientDataBytes = 16u * 1024u * 1024u;

constexpr uint32_t kDefaultServerMask = 0x5D7;

// Capability bits of the version-5 option exchange.
constexpr uint32_t kOptionAutoInterruptTransfer = 0x001;
constexpr uint32_t kOptionIsocOutV1 = 0x002;
constexpr uint32_t kOptionDeviceMaster = 0x004;
constexpr uint32_t kOptionBit4 = 0x010;
constexpr uint32_t kOptionReceiveTimeout = 0x040;
constexpr uint32_t kOptionBit7 = 0x080;
constexpr uint32_t kOptionIsocInPerRequest = 0x100;
constexpr uint32_t kOptionStreams = 0x400;

// Client to server: commands (first byte below 0x80).
constexpr uint8_t kOutKeepAlive = 0x00;
constexpr uint8_t kOutReleaseDeviceRequest = 5;
constexpr uint8_t kOutClaimDeviceRequest = 6;
constexpr uint8_t kOutLockDeviceRequest = 9;
constexpr uint8_t kOutUnlockDeviceRequest = 10;
constexpr uint8_t kOutRequestToUse = 11;
constexpr uint8_t kOutStreamOp = 14;

constexpr uint8_t kRequestToUseMultiple = 11;  // `cmd` value that carries the 64-byte device block
constexpr size_t kDeviceBlockBytes = 64;
constexpr size_t kStreamOpPaddingBytes = 59;

// Server to client: messages.
constexpr uint8_t kInKeepAlive = 0;
constexpr uint8_t kInDeviceList = 1;
constexpr uint8_t kInNewDeviceAttached = 2;
constexpr uint8_t kInDeviceRemoved = 3;

// Transfer requests and completions: byte 0 is 0x80 | devNO, byte 1 is funcEP.
constexpr uint8_t kTransferFlag = 0x80;
constexpr uint8_t kDevNoMask = 0x7F;
constexpr uint8_t kFuncEpDirectionIn = 0x80;
constexpr uint8_t kFuncEpFunctionMask = 0x70;
constexpr uint8_t kFuncEpEndpointMask = 0x0F;

// Function codes on endpoint 0.
constexpr uint8_t kFuncSetConfig = 0x30;
constexpr uint8_t kFuncControlIn = 0x40;
constexpr uint8_t kFuncControlOut = 0x50;
constexpr uint8_t kFuncSetInterface = 0x60;
constexpr uint8_t kFuncPipeReset = 0x70;
// Function codes on endpoints 1 to 15.
constexpr uint8_t kFuncBulkIn = 0x10;
constexpr uint8_t kFuncBulkOut = 0x20;
constexpr uint8_t kFuncInterrupt = 0x30;
constexpr uint8_t kFuncCancelUrb = 0x40;
constexpr uint8_t kFuncIsocWrite = 0x50;
constexpr uint8_t kFuncIsocRead = 0x60;

constexpr size_t kSetupPacketBytes = 8;
constexpr size_t kStreamFormZeroBytes = 9;         // after streamID in bulk stream forms
constexpr size_t kCancelStreamFormZeroBytes = 13;  // after streamID in the cancel stream form
constexpr uint8_t kIsocOutV1Marker = 0x0A;

// DeviceRecord limits the client relies on.
constexpr size_t kDeviceDescriptorBytes = 18;
constexpr size_t kMaxOwnerBytes = 64;
constexpr size_t kMaxStringBytes = 128;
constexpr int kMaxDevNo = 127;

}  // namespace tethra::serverbox::wire
