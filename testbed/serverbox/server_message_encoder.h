#pragma once
// Encodes the messages the box sends, from its own reading of the protocol tables. The override
// fields let a hostile script lie about a record's lengths and numbers while the real bytes follow.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "testbed/serverbox/simulated_device.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

// Values written in place of the true ones in one DeviceRecord; the bytes sent stay the true ones.
struct RecordOverrides {
  std::optional<uint8_t> devNO;
  std::optional<uint16_t> configurationLength;
  std::optional<uint32_t> ownerLength;
  std::optional<uint32_t> manufacturerLength;
  std::optional<uint32_t> productLength;
  std::optional<uint32_t> serialLength;

  bool any() const {
    return devNO || configurationLength || ownerLength || manufacturerLength || productLength || serialLength;
  }
};

// One transfer completion as the box means to send it.
struct Completion {
  uint8_t devNO = 0;
  uint8_t funcEP = 0;         // direction bit, completion function, endpoint number
  bool streamHeader = false;  // streams agreed: streamID and 4 reserved bytes follow funcEP
  uint8_t streamID = 0;
  int16_t status = 0;
  uint32_t lengthWord = 0;    // with data: the data size (and the more-parts bit); else bytes transferred
  std::vector<uint8_t> data;  // only when the function is the with-data one

  bool withData() const;
};

// Lies a hostile script tells in one completion. The layout stays that of the true completion: data
// bytes follow only when the true function carries data.
struct CompletionLies {
  std::optional<uint8_t> funcEP;
  std::optional<int16_t> status;
  std::optional<uint32_t> lengthWord;  // written in place of the true word; the data bytes stay
  std::optional<uint32_t> dataBytes;   // data resized (filled with 0xA5); the length word follows it

  bool any() const { return funcEP || status || lengthWord || dataBytes; }
};

namespace encode {

// DeviceRecord: devNO, createNow, descriptor, uint16 configuration length and bytes, then owner,
// manufacturer, product, serial as uint32 length + bytes, and uint32 portnum when withPortnum.
std::vector<uint8_t> deviceRecord(const SimulatedDevice& device, bool withPortnum,
                                  const RecordOverrides& overrides = {});

// Op 1: uint8 count and the records. `count` replaces the true count; `overrides` apply to the record
// at `overrideIndex`.
std::vector<uint8_t> deviceList(const std::vector<SimulatedDevice>& devices, bool withPortnum,
                                std::optional<uint8_t> count = std::nullopt, size_t overrideIndex = 0,
                                const RecordOverrides& overrides = {});

// The kernel extension's device list: one op 2 per device, all in one buffer (it has no op 1).
std::vector<uint8_t> deviceListAsAttached(const std::vector<SimulatedDevice>& devices, bool withPortnum);

// Op 2: one record.
std::vector<uint8_t> newDeviceAttached(const SimulatedDevice& device, bool withPortnum,
                                       const RecordOverrides& overrides = {});

std::vector<uint8_t> keepAlive();

// Device notices and command answers, one function per op; texts are written as given (callers keep
// them within the protocol's limits).
std::vector<uint8_t> deviceRemoved(uint8_t devNO);
std::vector<uint8_t> configDescriptor(uint8_t devNO, uint8_t index, std::span<const uint8_t> bytes);
std::vector<uint8_t> claimResponse(uint8_t devNO, uint8_t result);
std::vector<uint8_t> releaseResponse(uint8_t devNO);
std::vector<uint8_t> deviceClaimed(uint8_t devNO, std::string_view owner, uint8_t lockType,
                                   uint8_t lockCounter);
std::vector<uint8_t> deviceReleased(uint8_t devNO);
std::vector<uint8_t> forceUnlinked(uint8_t devNO);
std::vector<uint8_t> interfaceClaimed(uint8_t devNO, uint8_t interfaceIndex, std::span<const uint8_t> data);
std::vector<uint8_t> interfaceReleased(uint8_t devNO, uint8_t interfaceIndex);
std::vector<uint8_t> lockResponse(uint8_t devNO, uint8_t status);
std::vector<uint8_t> unlockResponse(uint8_t devNO, uint8_t status);
std::vector<uint8_t> lockStatus(uint8_t devNO, uint8_t lockType, uint8_t lockCounter);
// Op 20; the device block (64 bytes, zero-padded or cut) follows only when cmd is 11.
std::vector<uint8_t> requestToUse(uint8_t cmd, uint8_t devNO, uint32_t remoteIp, std::string_view name,
                                  std::span<const uint8_t> deviceBlock);
std::vector<uint8_t> setDeviceMasterResponse(uint8_t devNO, int8_t result);
std::vector<uint8_t> deviceMasterOwnDevice(uint8_t devNO);
// Op 23: the Windows driver's dialect has a one-byte masterID length and 19 unused bytes, the kernel
// extension's a 32-bit length and 16 unused bytes.
std::vector<uint8_t> currentDeviceMaster(uint8_t devNO, std::string_view masterID,
                                         wire::Dialect dialect = wire::Dialect::Windows);
// Op 24 with its 80 bytes (zero-padded or cut).
std::vector<uint8_t> specialEvent(std::span<const uint8_t> body);
std::vector<uint8_t> streamOp(uint8_t devNO, uint8_t endpointAddress, uint8_t streamCount, uint8_t action);

std::vector<uint8_t> completion(const Completion& c, const CompletionLies& lies = {});

// The bytes of a completion before its data, written into `out`; returns how many there are.
constexpr size_t kMaxCompletionHeaderBytes = 13;
size_t completionHeader(const Completion& c, std::array<uint8_t, kMaxCompletionHeaderBytes>& out);

}  // namespace encode
}  // namespace tethra::serverbox
