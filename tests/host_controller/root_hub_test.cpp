#include <gtest/gtest.h>

#include <chrono>

#include "tests/host_controller/host_controller_fixture.h"

namespace host_controller_test {
namespace {

using RootHubTest = HostControllerTest;

TEST_F(RootHubTest, InfoAndPortListsAnsweredAndBadSizesRefused) {
  OperationPtr info = host_->rootHubGetInfo();
  ASSERT_TRUE(done(info));
  ASSERT_EQ(info->status(), STATUS_SUCCESS);
  const ROOTHUB_INFO* record = info->record<ROOTHUB_INFO>();
  EXPECT_EQ(record->ControllerType, 1U);
  EXPECT_EQ(record->NumberOf20Ports, 2);
  EXPECT_EQ(record->NumberOf30Ports, 2);
  EXPECT_EQ(record->MaxU1ExitLatency, 1);
  EXPECT_EQ(record->MaxU2ExitLatency, 10);

  OperationPtr small = host_->rootHubGetInfo(8);
  ASSERT_TRUE(done(small));
  EXPECT_EQ(small->status(), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(log_.contains("Invalid ROOTHUB_INFO Size 8"));

  OperationPtr ports20 = host_->rootHubGet20PortInfo(2);
  ASSERT_TRUE(done(ports20));
  ASSERT_EQ(ports20->status(), STATUS_SUCCESS);
  auto* list20 = ports20->record<ROOTHUB_20PORTS_INFO>();
  EXPECT_EQ(list20->PortInfoArray[0]->PortNumber, 3);
  EXPECT_EQ(list20->PortInfoArray[1]->PortNumber, 4);
  EXPECT_EQ(list20->PortInfoArray[1]->Removable, 0x66U);

  OperationPtr ports30 = host_->rootHubGet30PortInfo(2);
  ASSERT_TRUE(done(ports30));
  ASSERT_EQ(ports30->status(), STATUS_SUCCESS);
  auto* list30 = ports30->record<ROOTHUB_30PORTS_INFO>();
  EXPECT_EQ(list30->PortInfoArray[0]->PortNumber, 1);
  EXPECT_EQ(list30->PortInfoArray[1]->PortNumber, 2);
  EXPECT_EQ(list30->PortInfoArray[0]->Removable, 0x66U);

  OperationPtr threePorts = host_->rootHubGet20PortInfo(3);
  ASSERT_TRUE(done(threePorts));
  EXPECT_EQ(threePorts->status(), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(log_.contains("Invalid ROOTHUB_20PORTS_INFO NumberOfPorts 3"));
  OperationPtr shortRecords = host_->rootHubGet30PortInfo(2, 12, 8);
  ASSERT_TRUE(done(shortRecords));
  EXPECT_EQ(shortRecords->status(), STATUS_INVALID_PARAMETER);
}

TEST_F(RootHubTest, CapabilitiesAnsweredByGuid) {
  struct Case {
    GUID guid;
    size_t outputLength;
    NTSTATUS status;
    ULONG resultLength;
  };
  const Case cases[] = {
      {GUID_USB_CAPABILITY_CHAINED_MDLS, 4, STATUS_NOT_SUPPORTED, 0},
      {{0x09051E1F, 0x0DC9, 0x4E6B, {0x8B, 0x12, 0x96, 0x0C, 0xBD, 0x81, 0xAA, 0x8F}}, 2, STATUS_SUCCESS, 2},
      {{0x09051E1F, 0x0DC9, 0x4E6B, {0x8B, 0x12, 0x96, 0x0C, 0xBD, 0x81, 0xAA, 0x8F}}, 1, STATUS_SUCCESS, 0},
      {GUID_USB_CAPABILITY_FUNCTION_SUSPEND, 4, STATUS_NOT_SUPPORTED, 0},
      {{0x755C630D, 0xA0C8, 0x4765, {0x94, 0x6F, 0x90, 0xCC, 0x70, 0x38, 0x56, 0xA4}},
       4,
       STATUS_NOT_SUPPORTED,
       0},
      {GUID_USB_CAPABILITY_CLEAR_TT_BUFFER_ON_ASYNC_TRANSFER_CANCEL, 4, STATUS_NOT_SUPPORTED, 0},
      {{0x9C8A8A27, 0x15F9, 0x42E3, {0xA3, 0x56, 0xCD, 0xA6, 0xAE, 0x97, 0xA8, 0xC8}}, 4, STATUS_SUCCESS, 0},
      {{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}}, 4, STATUS_NOT_IMPLEMENTED, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> output(c.outputLength, 0xEE);
    ULONG resultLength = 99;
    EXPECT_EQ(host_->queryUsbCapability(c.guid, output, &resultLength), c.status) << std::hex << c.guid.Data1;
    EXPECT_EQ(resultLength, c.resultLength) << std::hex << c.guid.Data1;
    if (c.resultLength == 2) {
      EXPECT_EQ(output[0] | output[1] << 8, 3);
    }
  }
  EXPECT_TRUE(log_.contains("    GUILD:04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10"));
}

TEST_F(RootHubTest, ResetAnsweredAtOnceAndFrameNumberGiven) {
  OperationPtr reset = host_->resetController();
  ASSERT_TRUE(done(reset));
  EXPECT_EQ(host_->lastResetInfo().UcxControllerState, UcxControllerStatePreserved);
  EXPECT_TRUE(host_->lastResetInfo().UcxCoordinated);
  ULONG frame = 0;
  EXPECT_EQ(host_->currentFrameNumber(&frame), STATUS_SUCCESS);
}

TEST_F(RootHubTest, FirstInterruptReportsPortOneThenTheOtherThreeHubs) {
  EXPECT_EQ(rootInterrupt(), (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rootInterrupt(), (std::vector<uint8_t>{0x1C, 0, 0, 0, 0, 0, 0, 0}));
  // Nothing left: the next one is held.
  OperationPtr held = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8));
  EXPECT_FALSE(held->wait(std::chrono::milliseconds(50)));
  EXPECT_EQ(rootPortStatus(1), std::make_pair(USHORT{0x0003}, USHORT{0x0001}));
  EXPECT_EQ(rootPortStatus(3), std::make_pair(USHORT{0x0401}, USHORT{0x0001}));
  held->cancel();
  ASSERT_TRUE(done(held));
  EXPECT_EQ(held->status(), STATUS_CANCELLED);
  EXPECT_EQ(held->urbStatus(), USBD_STATUS_CANCELED);
}

TEST_F(RootHubTest, PowerBeforeTheFirstInterruptIsReportedBeforeTheHubsConnect) {
  for (USHORT port = 1; port <= 4; ++port) rootControl(setup(0x23, 3, USB_FEATURE_PORT_POWER, port, 0));
  EXPECT_EQ(rootInterrupt(), (std::vector<uint8_t>{0x1E, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rootPortStatus(1).first, 0x02A0);
  EXPECT_EQ(rootPortStatus(3).first, 0x0100);
  EXPECT_EQ(rootInterrupt(), (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rootInterrupt(), (std::vector<uint8_t>{0x1C, 0, 0, 0, 0, 0, 0, 0}));
  // Connected and powered; a USB 3.0 port's link goes to U0 when its hub connects.
  EXPECT_EQ(rootPortStatus(1), std::make_pair(USHORT{0x0203}, USHORT{0x0001}));
  EXPECT_EQ(rootPortStatus(4), std::make_pair(USHORT{0x0501}, USHORT{0x0001}));
}

TEST_F(RootHubTest, PortWordsAfterPowerResetClearsAndRemoval) {
  drainHubConnections();
  rootControl(setup(0x23, 3, USB_FEATURE_PORT_POWER, 3, 0));
  rootControl(setup(0x23, 3, USB_FEATURE_PORT_RESET, 3, 0));
  EXPECT_EQ(rootPortStatus(3), std::make_pair(USHORT{0x0503}, USHORT{0x0011}));
  // Each change held for the next request.
  EXPECT_EQ(rootInterrupt(), (std::vector<uint8_t>{0x08, 0, 0, 0, 0, 0, 0, 0}));
  rootControl(setup(0x23, 1, USB_FEATURE_C_PORT_CONNECTION, 3, 0));
  rootControl(setup(0x23, 1, USB_FEATURE_C_PORT_RESET, 3, 0));
  EXPECT_EQ(rootPortStatus(3), std::make_pair(USHORT{0x0503}, USHORT{0x0000}));

  rootControl(setup(0x23, 3, USB_FEATURE_BH_PORT_RESET, 2, 0));
  EXPECT_EQ(rootPortStatus(2).second, 0x0021);
  rootControl(setup(0x23, 1, USB_FEATURE_C_BH_PORT_RESET, 2, 0));
  EXPECT_EQ(rootPortStatus(2).second, 0x0001);

  rootControl(setup(0x23, 1, USB_FEATURE_PORT_POWER, 3, 0));
  EXPECT_EQ(rootPortStatus(3), std::make_pair(USHORT{0}, USHORT{0}));

  OperationPtr ext = rootControl(setup(0xA3, 0, 2, 1, 8));
  ASSERT_EQ(ext->status(), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(ext->transferred().begin(), ext->transferred().end()),
            (std::vector<uint8_t>{0x03, 0x00, 0x01, 0x00, 0x33, 0x55, 0x00, 0x00}));
  OperationPtr hubStatus = rootControl(setup(0xA0, 0, 0, 0, 4));
  EXPECT_EQ(hubStatus->status(), STATUS_SUCCESS);
  EXPECT_EQ(hubStatus->transferLength(), 4U);
}

TEST_F(RootHubTest, ShortBuffersFailAndPortsOutOfRangeStall) {
  OperationPtr ext = rootControl(setup(0xA3, 0, 2, 1, 4));
  EXPECT_EQ(ext->status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ext->urbStatus(), USBD_STATUS_STALL_PID);
  EXPECT_TRUE(log_.contains("getExtPortStatus buffer too small:4"));
  OperationPtr plain = rootControl(setup(0xA3, 0, 0, 2, 2));
  EXPECT_EQ(plain->status(), STATUS_UNSUCCESSFUL);

  for (USHORT port : {0, 5, 0xFF}) {
    for (const auto& packet : {setup(0xA3, 0, 0, port, 4), setup(0x23, 3, USB_FEATURE_PORT_POWER, port, 0),
                               setup(0x23, 1, USB_FEATURE_PORT_POWER, port, 0)}) {
      OperationPtr operation = rootControl(packet);
      EXPECT_EQ(operation->status(), STATUS_UNSUCCESSFUL) << port;
      EXPECT_EQ(operation->urbStatus(), USBD_STATUS_STALL_PID) << port;
    }
  }
  EXPECT_FALSE(isRoothubChangePending());
}

TEST_F(RootHubTest, SecondInterruptWhileOneIsHeldIsFailed) {
  drainHubConnections();
  OperationPtr a = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8));
  OperationPtr b = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8));
  // Requests are dispatched in parallel, so either may reach the hub first: the later one is failed,
  // the earlier one held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!a->completed() && !b->completed() && std::chrono::steady_clock::now() < deadline)
    a->wait(std::chrono::milliseconds(5));
  ASSERT_TRUE(a->completed() || b->completed());
  const OperationPtr& failed = b->completed() ? b : a;
  const OperationPtr& held = b->completed() ? a : b;
  EXPECT_EQ(failed->status(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(log_.contains("EvtRootHubInterrupt !!dup request!!"));
  EXPECT_FALSE(held->completed());
  // The held one still takes the next change.
  rootControl(setup(0x23, 3, USB_FEATURE_PORT_RESET, 4, 0));
  ASSERT_TRUE(done(held));
  EXPECT_EQ(held->status(), STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(held->transferred().begin(), held->transferred().end()),
            (std::vector<uint8_t>{0x10, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RootHubTest, InterruptAnswerIsCutToItsBuffer) {
  OperationPtr operation = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(1));
  ASSERT_TRUE(done(operation));
  EXPECT_EQ(operation->status(), STATUS_SUCCESS);
  EXPECT_EQ(operation->transferLength(), 1U);
  EXPECT_EQ(operation->information(), 1U);
  EXPECT_EQ(operation->transferred()[0], 0x02);
}

TEST_F(RootHubTest, UnloadCancelsTheHeldInterruptAndRefusesLaterOnes) {
  drainHubConnections();
  OperationPtr held = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8));
  EXPECT_FALSE(held->wait(std::chrono::milliseconds(20)));
  unload();
  ASSERT_TRUE(done(held));
  EXPECT_TRUE(log_.contains("ucxHostControllerExit cancel RoothubIntrReq"));
  EXPECT_EQ(held->status(), STATUS_CANCELLED);
  EXPECT_EQ(held->urbStatus(), USBD_STATUS_CANCELED);
  EXPECT_EQ(held->transferLength(), 0U);
}

}  // namespace
}  // namespace host_controller_test
