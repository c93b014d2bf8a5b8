#pragma once
// The virtual hub and the transfer processors on the manual clock, without threads unless a test starts
// the job thread: the register block and the driver-wide locks (RegisterFixture), one bus whose box
// stream the test feeds and whose transfer requests it records, and every completion written back
// (address, endpoint, data, length, status, interrupt flag) recorded in place of the schedule walker's.
#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kext/tcp_bus.h"
#include "tests/kext_controller/register_fixture.h"

struct RecordedCompletion {
  uint32_t address = 0;
  uint32_t endpointId = 0;
  std::vector<uint8_t> data;
  uint32_t length = 0;
  int32_t status = 0;
  int interrupt = 0;
};

struct SentMessage {
  TcpBus::SendQueue queue = TcpBus::kSendDirect;
  std::vector<uint8_t> bytes;
};

// A device as the box lists it.
struct DeviceSpec {
  uint8_t devNO = 0;
  uint16_t vendor = 0x1234;
  uint16_t product = 0x5678;
  uint16_t bcdUSB = 0x0200;
  struct Endpoint {
    uint8_t address;
    uint8_t type;  // bmAttributes & 3
  };
  std::vector<Endpoint> endpoints;
  bool superSpeedCompanions = false;  // a 6-byte companion after each endpoint
  const char* manufacturer = "Maker";
  const char* product_ = "Thing";
  const char* serial = "SN42";
};

class HubFixture : public RegisterFixture {
  friend struct HubRecorders;

 protected:
  static constexpr uint32_t kHubAddress = 1;

  void SetUp() override;
  void TearDown() override;

  // As the walker hands transfers over: under gAsyncListLock.
  int control(uint32_t address, std::array<uint8_t, 8> setup, uint32_t length,
              const std::vector<uint8_t>& data = {});
  int bulkInterrupt(uint32_t address, uint32_t endpointId, uint32_t length,
                    const std::vector<uint8_t>& data = {}, int interruptFlag = 0);
  int isoc(uint32_t address, uint32_t endpointId, const std::vector<std::vector<uint8_t>>& packets);
  int cancel(uint32_t address, uint32_t endpointId);

  // The hub at kHubAddress (its SET_ADDRESS, the recorded completion dropped).
  void addressHub();
  // The record on the bus (op 2), then shown on the hub (op 22, no claim wait) and given `address`
  // (SET_ADDRESS at 0); the records dropped. The hub port.
  int addDevice(const DeviceSpec& spec, uint32_t address);
  // Box bytes for the dispatch loop: every op in them is handled; false when one ended the connection.
  bool feed(const std::vector<uint8_t>& bytes);
  // One completion from the box: 0x80|devNO, funcEP, status, length word, data.
  static std::vector<uint8_t> completionBytes(uint8_t devNO, uint8_t funcEP, int16_t status,
                                              uint32_t lengthWord, const std::vector<uint8_t>& data = {});

  std::vector<RecordedCompletion> completions();
  std::vector<SentMessage> sent();
  void clearRecords();
  int32_t usbAddressOf(uint8_t devNO);
  int32_t pendingEp0Of(uint8_t devNO);

  TcpBus* bus_ = nullptr;
  std::mutex recordLock_;
  std::vector<RecordedCompletion> completions_;
  std::vector<SentMessage> sent_;
  std::vector<uint8_t> stream_;
  size_t streamAt_ = 0;
};
