#pragma once
// The box's own reading of the server protocol's byte tables: operation codes, transfer function codes,
// capability bits and the handshake constants. Written independently of the client's header so that a
// misreading on one side shows up as a failure on the other.
#include <cstddef>
#include <cstdint>

namespace tethra::serverbox::wire {

// The two client families speak one protocol with a few differences; a connection's dialect follows
// from its handshake (the option word the client offers).
enum class Dialect { Windows, Kext };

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

// The other client family offers exactly this word (device master, receive time-out, bit 7) and speaks
// its own dialect: devices listed as one op 2 each, set device master (op 12), op 23 with a 32-bit
// masterID length.
constexpr uint32_t kKextOfferedOptions = 0x0C4;

// Client to server: commands (first byte below 0x80).
constexpr uint8_t kOutKeepAlive = 0x00;
constexpr uint8_t kOutReleaseDeviceRequest = 5;
constexpr uint8_t kOutClaimDeviceRequest = 6;
constexpr uint8_t kOutLockDeviceRequest = 9;
constexpr uint8_t kOutUnlockDeviceRequest = 10;
constexpr uint8_t kOutRequestToUse = 11;
constexpr uint8_t kOutSetDeviceMaster = 12;  // that dialect only: op, devNO, uint32 time, 12 zero bytes
constexpr size_t kSetDeviceMasterPaddingBytes = 12;
constexpr uint8_t kOutStreamOp = 14;

constexpr uint8_t kRequestToUseReject = 2;     // `cmd` value whose remoteIp names the asking host
constexpr uint8_t kRequestToUseMultiple = 11;  // `cmd` value that carries the 64-byte device block
constexpr size_t kDeviceBlockBytes = 64;
constexpr size_t kStreamOpPaddingBytes = 59;

// Server to client: messages.
constexpr uint8_t kInKeepAlive = 0;
constexpr uint8_t kInDeviceList = 1;
constexpr uint8_t kInNewDeviceAttached = 2;
constexpr uint8_t kInDeviceRemoved = 3;
constexpr uint8_t kInConfigDescriptor = 4;
constexpr uint8_t kInClaimDeviceResponse = 6;
constexpr uint8_t kInReleaseDeviceResponse = 7;
constexpr uint8_t kInDeviceClaimed = 9;
constexpr uint8_t kInDeviceReleased = 10;
constexpr uint8_t kInDeviceForceUnlinked = 12;
constexpr uint8_t kInInterfaceClaimed = 15;
constexpr uint8_t kInInterfaceReleased = 16;
constexpr uint8_t kInLockDeviceResponse = 17;
constexpr uint8_t kInUnlockDeviceResponse = 18;
constexpr uint8_t kInLockStatus = 19;
constexpr uint8_t kInRequestToUseDevice = 20;
constexpr uint8_t kInSetDeviceMasterResponse = 21;
constexpr uint8_t kInDeviceMasterOwnDeviceResponse = 22;
constexpr uint8_t kInCurrentDeviceMasterResponse = 23;
constexpr uint8_t kInSpecialEvent = 24;
constexpr uint8_t kInStreamOp = 25;

// Fixed sizes and limits of the server messages above.
constexpr size_t kSetDeviceMasterUnusedBytes = 16;
constexpr size_t kOwnDeviceUnusedBytes = 16;
constexpr size_t kCurrentMasterUnusedBytes = 19;
constexpr size_t kKextCurrentMasterUnusedBytes = 16;  // after devNO and the 32-bit masterID length
constexpr size_t kSpecialEventBytes = 80;
constexpr size_t kMaxHostNameBytes = 64;   // owner, asking host's name, masterID, interface data
constexpr uint8_t kClaimedByThisHost = 1;  // claim result
constexpr uint8_t kClaimRefusedInUse = 2;  // the box's own answer when another host holds the device
constexpr int8_t kMasterSet = 1;           // set-device-master result
constexpr int8_t kMasterRefusedInUse = 2;  // another host holds the device
constexpr int8_t kMasterNoDevice = -1;     // no such device (never 0, which that client takes as success)
// Longest answer delays a test may ask for: the client waits its own rules of 4 s and 3 s.
constexpr uint32_t kMaxClaimAnswerDelayMs = 4000;
constexpr uint32_t kMaxReleaseAnswerDelayMs = 3000;
constexpr uint8_t kStreamOpOpen = 1;
constexpr uint8_t kStreamOpClose = 2;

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

// Completion function codes (server to client), in bits 4 to 6 of funcEP.
constexpr uint8_t kCompleteWithData = 0x10;     // int16 status, uint32 length, data
constexpr uint8_t kCompleteWithoutData = 0x20;  // int16 status, uint32 bytes transferred
constexpr uint8_t kCompleteFrameNumber = 0x30;
constexpr uint8_t kCompleteIsocRead = 0x40;
constexpr uint32_t kMorePartsFollow = 0x80000000u;  // bulk IN length word: not the final part
constexpr size_t kCompletionStreamBytes = 5;        // streamID and 4 reserved bytes, with streams agreed

// Server status values of a completion (signed 16-bit).
constexpr int16_t kStatusOk = 0;
constexpr int16_t kStatusCancelled = -2;
constexpr int16_t kStatusDeviceGone = -19;
constexpr int16_t kStatusStall = -304;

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
