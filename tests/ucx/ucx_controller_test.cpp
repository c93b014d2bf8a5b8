// The controller and its root hub as the stack side sees them through the driver's callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/wdf_test_request.h"
#include "tests/ucx/ucx_fixture.h"

namespace ucx_test {
namespace {

using kernel::wdf::TestRequest;

TEST_F(UcxTest, ControllerIsFoundAndAnswersOnTheCallersThread) {
  EXPECT_EQ(host_->friendlyName(), u"Tethra Controller");

  uint8_t two[2] = {};
  ULONG resultLength = 99;
  EXPECT_EQ(host_->queryUsbCapability(kAnsweredCapability, two, &resultLength), STATUS_SUCCESS);
  EXPECT_EQ(resultLength, 2u);
  EXPECT_EQ(two[0], 3);
  uint8_t one[1] = {0xEE};
  EXPECT_EQ(host_->queryUsbCapability(kAnsweredCapability, one, &resultLength), STATUS_SUCCESS);
  EXPECT_EQ(resultLength, 0u);
  EXPECT_EQ(one[0], 0xEE);
  EXPECT_EQ(host_->queryUsbCapability(GUID_USB_CAPABILITY_CHAINED_MDLS, {}, &resultLength),
            STATUS_NOT_SUPPORTED);

  ULONG frame = 0;
  EXPECT_EQ(host_->currentFrameNumber(&frame), STATUS_SUCCESS);
  EXPECT_EQ(frame, 1234u);
}

TEST_F(UcxTest, CreationRefusesWhatTheControllerCannotTake) {
  UCX_CONTROLLER_CONFIG config;
  UCX_CONTROLLER_CONFIG_INIT(&config, u"Second");
  UCXCONTROLLER controller = nullptr;
  EXPECT_EQ(UcxControllerCreate(fake_->device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &controller),
            STATUS_INVALID_PARAMETER);  // no callbacks
  config.EvtControllerUsbDeviceAdd = [](UCXCONTROLLER, PUCXUSBDEVICE_INFO, PUCXUSBDEVICE_INIT) {
    return STATUS_SUCCESS;
  };
  config.EvtControllerQueryUsbCapability = [](UCXCONTROLLER, const GUID*, ULONG, PVOID, ULONG*) {
    return STATUS_SUCCESS;
  };
  config.EvtControllerReset = [](UCXCONTROLLER) {};
  config.EvtControllerGetCurrentFrameNumber = [](UCXCONTROLLER, ULONG*) { return STATUS_SUCCESS; };
  EXPECT_EQ(UcxControllerCreate(fake_->device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &controller),
            STATUS_INVALID_DEVICE_STATE);  // one per device

  UCX_ROOTHUB_CONFIG rootHubConfig{};
  rootHubConfig.Size = sizeof(rootHubConfig);
  UCXROOTHUB rootHub = nullptr;
  EXPECT_EQ(UcxRootHubCreate(fake_->controller(), &rootHubConfig, WDF_NO_OBJECT_ATTRIBUTES, &rootHub),
            STATUS_INVALID_PARAMETER);
  auto control = [](UCXROOTHUB, WDFREQUEST) {};
  UCX_ROOTHUB_CONFIG_INIT(&rootHubConfig, control, control, control, control, control, control, control,
                          control, control, control, control);
  kernel::poolFailNext(1);
  EXPECT_EQ(UcxRootHubCreate(fake_->controller(), &rootHubConfig, WDF_NO_OBJECT_ATTRIBUTES, &rootHub),
            STATUS_INSUFFICIENT_RESOURCES);
  kernel::poolClearFailures();
  EXPECT_EQ(UcxRootHubCreate(fake_->controller(), &rootHubConfig, WDF_NO_OBJECT_ATTRIBUTES, &rootHub),
            STATUS_INVALID_DEVICE_STATE);  // one per controller
  EXPECT_EQ(rootHub, nullptr);
}

TEST_F(UcxTest, ResetEndsWithTheDriversCompletionCall) {
  OperationPtr reset = host_->resetController();
  ASSERT_TRUE(reset->wait());
  EXPECT_EQ(reset->status(), STATUS_SUCCESS);
  EXPECT_EQ(host_->lastResetInfo().UcxControllerState, UcxControllerStatePreserved);
  EXPECT_EQ(host_->lastResetInfo().UcxCoordinated, TRUE_B);

  fake_->holdReset = true;
  OperationPtr held = host_->resetController();
  ASSERT_TRUE(fake_->waitFor("controller-reset", 2));
  EXPECT_FALSE(held->completed());
  EXPECT_EQ(host_->resetController()->status(), STATUS_INVALID_DEVICE_STATE);
  UCX_CONTROLLER_RESET_COMPLETE_INFO info;
  UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(&info, UcxControllerStateLost, FALSE_B);
  UcxControllerResetComplete(fake_->controller(), &info);
  ASSERT_TRUE(held->wait());
  EXPECT_EQ(held->status(), STATUS_SUCCESS);
  EXPECT_EQ(host_->lastResetInfo().UcxControllerState, UcxControllerStateLost);
}

TEST_F(UcxTest, IoDeviceControlTakesOnlyTheHostControllerCodes) {
  struct Case {
    ULONG code;
    bool taken;
  };
  const Case cases[] = {
      {IOCTL_USB_GET_ROOT_HUB_NAME, true},
      {IOCTL_GET_HCD_DRIVERKEY_NAME, true},
      {IOCTL_USB_USER_REQUEST, true},
      {0x222074, false},  // a control-interface code of the same device type
  };
  for (const Case& c : cases) {
    TestRequest request = TestRequest::deviceControl(c.code, {}, 64);
    request.sendTo(fake_->device());
    ASSERT_TRUE(request.waitForCompletion());
    EXPECT_EQ(request.status(), c.taken ? STATUS_NOT_SUPPORTED : STATUS_INVALID_DEVICE_REQUEST)
        << std::hex << c.code;
  }
  // The driver notes what was taken after the request completed.
  EXPECT_TRUE(fake_->waitFor("ucx-took", 3));
  EXPECT_EQ(fake_->count("ucx-took:00222074"), 0u);
}

TEST_F(UcxTest, RootHubInformationRecordsReachTheDriver) {
  OperationPtr info = host_->rootHubGetInfo();
  ASSERT_TRUE(info->wait());
  ASSERT_EQ(info->status(), STATUS_SUCCESS);
  const ROOTHUB_INFO* record = info->record<ROOTHUB_INFO>();
  EXPECT_EQ(record->ControllerType, 1u);
  EXPECT_EQ(record->NumberOf20Ports, 2);
  EXPECT_EQ(record->NumberOf30Ports, 2);
  EXPECT_EQ(record->MaxU2ExitLatency, 10);

  OperationPtr small = host_->rootHubGetInfo(8);
  ASSERT_TRUE(small->wait());
  EXPECT_EQ(small->status(), STATUS_INVALID_PARAMETER);  // the driver's check of the size it was given

  OperationPtr ports20 = host_->rootHubGet20PortInfo(2);
  OperationPtr ports30 = host_->rootHubGet30PortInfo(2);
  ASSERT_TRUE(ports20->wait() && ports30->wait());
  ASSERT_EQ(ports20->status(), STATUS_SUCCESS);
  ASSERT_EQ(ports30->status(), STATUS_SUCCESS);
  const ROOTHUB_20PORTS_INFO* list20 = ports20->record<ROOTHUB_20PORTS_INFO>();
  const ROOTHUB_30PORTS_INFO* list30 = ports30->record<ROOTHUB_30PORTS_INFO>();
  EXPECT_EQ(list20->PortInfoArray[0]->PortNumber, 3);
  EXPECT_EQ(list20->PortInfoArray[1]->PortNumber, 4);
  EXPECT_EQ(list20->PortInfoArray[1]->Removable, 102u);
  EXPECT_EQ(list30->PortInfoArray[0]->PortNumber, 1);
  EXPECT_EQ(list30->PortInfoArray[1]->PortNumber, 2);

  // Counts and sizes go to the driver as asked; the memory behind them is always whole.
  OperationPtr three = host_->rootHubGet20PortInfo(3);
  OperationPtr shortRecords = host_->rootHubGet30PortInfo(2, 8);
  ASSERT_TRUE(three->wait() && shortRecords->wait());
  EXPECT_EQ(three->status(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(shortRecords->status(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(fake_->count("roothub-20ports:3/20"), 1u);
  EXPECT_EQ(fake_->count("roothub-30ports:2/8"), 1u);
}

TEST_F(UcxTest, ControlUrbsReachTheCallbackTheirSetupPacketNames) {
  struct Case {
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    const char* callback;  // null: no callback takes it
  };
  const Case cases[] = {
      {{0x20, 0x01, 0, 0, 0}, "clear-hub-feature"},
      {{0x23, 0x01, USB_FEATURE_C_PORT_CONNECTION, 1, 0}, "clear-port-feature:1"},
      {{0xA0, 0x00, 0, 0, 4}, "get-hub-status"},
      {{0xA3, 0x00, 0, 3, 4}, "get-port-status:3"},
      {{0x20, 0x03, 0, 0, 0}, "set-hub-feature"},
      {{0x23, 0x03, USB_FEATURE_PORT_POWER, 4, 0}, "set-port-feature:4"},
      {{0xA3, 0x0D, 0, 2, 2}, "get-port-error-count:2"},
      {{0x80, 0x06, 0x0100, 0, 18}, nullptr},  // the root hub's descriptors are not the driver's
      {{0x23, 0x06, 0, 0, 0}, nullptr},
  };
  for (const Case& c : cases) {
    OperationPtr control = host_->rootHubControl(UrbBuffer::controlTransfer(c.setup));
    ASSERT_TRUE(control->wait());
    if (c.callback == nullptr) {
      EXPECT_EQ(control->status(), STATUS_INVALID_DEVICE_REQUEST);
      EXPECT_EQ(control->urbStatus(), USBD_STATUS_STALL_PID);
      continue;
    }
    EXPECT_EQ(control->status(), STATUS_SUCCESS) << c.callback;
    EXPECT_EQ(control->urbStatus(), USBD_STATUS_SUCCESS);
    EXPECT_EQ(fake_->count(c.callback), 1u) << c.callback;
  }
  EXPECT_EQ(fake_->events().size(), 7u);  // nothing else reached the driver

  OperationPtr status = host_->rootHubControl(UrbBuffer::controlTransferEx({0xA3, 0x00, 0, 3, 4}, 0));
  ASSERT_TRUE(status->wait());
  EXPECT_EQ(status->transferLength(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(status->transferred().begin(), status->transferred().end()),
            (std::vector<uint8_t>{0x03, 0x05, 0x11, 0x00}));
}

TEST_F(UcxTest, InterruptRequestWaitsForAChangeAndArrivesOffTheDriversThread) {
  std::atomic<bool> calledBack{false};
  std::thread::id callbackThread;
  OperationPtr interrupt = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8), [&] {
    callbackThread = std::this_thread::get_id();
    calledBack = true;
  });
  ASSERT_TRUE(fake_->waitForInterrupt());
  EXPECT_FALSE(interrupt->completed());
  ASSERT_TRUE(fake_->completeInterrupt({0x1E, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(interrupt->wait());
  EXPECT_EQ(interrupt->status(), STATUS_SUCCESS);
  EXPECT_EQ(interrupt->urbStatus(), USBD_STATUS_SUCCESS);
  ASSERT_EQ(interrupt->transferred().size(), 8u);
  EXPECT_EQ(interrupt->transferred()[0], 0x1E);
  while (!calledBack) std::this_thread::yield();
  EXPECT_NE(callbackThread, std::this_thread::get_id());
  EXPECT_NE(callbackThread, fake_->lastCompletingThread());

  // Only a bulk or interrupt URB is an interrupt transfer.
  OperationPtr wrong = host_->rootHubInterrupt(UrbBuffer::controlTransfer({0xA0, 0, 0, 0, 4}));
  EXPECT_EQ(wrong->status(), STATUS_INVALID_PARAMETER);
}

TEST_F(UcxTest, CancelledInterruptRunsTheCancelRoutineOnce) {
  OperationPtr interrupt = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(fake_->waitForInterrupt());
  interrupt->cancel();
  interrupt->cancel();
  ASSERT_TRUE(interrupt->wait());
  EXPECT_EQ(interrupt->status(), STATUS_CANCELLED);
  EXPECT_EQ(interrupt->urbStatus(), USBD_STATUS_CANCELED);
  EXPECT_EQ(interrupt->transferLength(), 0u);
  EXPECT_EQ(fake_->cancelRoutineRuns, 1);
  EXPECT_FALSE(fake_->completeInterrupt({0}));
}

TEST_F(UcxTest, UnloadEndsWhatIsPendingAndEveryLaterCall) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  fake_->holdUrbs = true;
  OperationPtr urb = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  OperationPtr interrupt = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(fake_->waitForInterrupt() && fake_->waitForHeld(1));
  fake_->unload();
  ASSERT_TRUE(interrupt->wait() && urb->wait());
  EXPECT_EQ(interrupt->status(), STATUS_CANCELLED);  // by the driver's exit
  EXPECT_EQ(interrupt->urbStatus(), USBD_STATUS_CANCELED);
  EXPECT_EQ(urb->status(), STATUS_CANCELLED);  // by the queue's removal
  EXPECT_EQ(fake_->count("endpoint-cleanup:"), 2u);

  EXPECT_EQ(host_->rootHubGetInfo()->status(), STATUS_DELETE_PENDING);
  EXPECT_EQ(host_->resetController()->status(), STATUS_DELETE_PENDING);
  EXPECT_EQ(host_->addressDevice(device)->status(), STATUS_DELETE_PENDING);
  EXPECT_EQ(host_->purgeEndpoint(in)->status(), STATUS_DELETE_PENDING);
  EXPECT_EQ(host_->startEndpoint(in)->status(), STATUS_DELETE_PENDING);
  OperationPtr late = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  EXPECT_EQ(late->status(), STATUS_DELETE_PENDING);
  EXPECT_EQ(late->urbStatus(), USBD_STATUS_DEVICE_GONE);
  ULONG frame = 0;
  EXPECT_EQ(host_->currentFrameNumber(&frame), STATUS_DELETE_PENDING);
  UCXENDPOINT another = nullptr;
  EXPECT_EQ(host_->addDefaultEndpoint(device, 64, &another), STATUS_DELETE_PENDING);
  UCXUSBDEVICE added = nullptr;
  EXPECT_EQ(host_->createUsbDevice(deviceInfo(3, 2, UsbHighSpeed), &added), STATUS_DELETE_PENDING);
  EXPECT_EQ(host_->deleteUsbDevice(device), STATUS_SUCCESS);
  EXPECT_EQ(HostSide::attach(), nullptr);
}

}  // namespace
}  // namespace ucx_test
