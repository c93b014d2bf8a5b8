// USB devices, endpoints and URBs: the stack side drives the driver's device and endpoint callbacks, and
// URBs travel through the endpoints' queues and back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/ucx/ucx_fixture.h"

namespace ucx_test {
namespace {

TEST_F(UcxTest, DevicesAreCreatedWithTheirInformationAndAddressed) {
  UCXUSBDEVICE first = nullptr;
  ASSERT_EQ(host_->createUsbDevice(deviceInfo(3, 5, UsbHighSpeed), &first), STATUS_SUCCESS);
  EXPECT_EQ(fake_->count("device-add speed:2"), 1u);
  EXPECT_EQ(usbDeviceContext(first)->portPath[0], 3u);
  EXPECT_EQ(usbDeviceContext(first)->portPath[1], 5u);

  OperationPtr address = host_->addressDevice(first);
  ASSERT_TRUE(address->wait());
  ASSERT_EQ(address->status(), STATUS_SUCCESS);
  EXPECT_EQ(address->record<USBDEVICE_ADDRESS>()->Address, 1u);
  EXPECT_EQ(fake_->count("address:1 port:5"), 1u);

  // Bad information never reaches the driver.
  UCXUSBDEVICE_INFO deep = deviceInfo(3, 6, UsbHighSpeed);
  deep.PortPath.PortPathDepth = USB_DEVICE_PORT_PATH_MAX_DEPTH + 1;
  UCXUSBDEVICE refused = nullptr;
  EXPECT_EQ(host_->createUsbDevice(deep, &refused), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(fake_->count("device-add"), 1u);
}

TEST_F(UcxTest, ManagementCallbacksGetTheirRecords) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  UCXENDPOINT out = addEndpoint(device, 0x02);

  const OperationPtr operations[] = {
      host_->enableDevice(device, control),
      host_->configureEndpoints(device, {in, out}, {}),
      host_->updateDevice(device),
      host_->hubInfo(device),
      host_->resetDevice(device, control, {in, out}),
      host_->disableDevice(device, control),
  };
  for (const OperationPtr& operation : operations) {
    ASSERT_TRUE(operation->wait());
    EXPECT_EQ(operation->status(), STATUS_SUCCESS);
  }
  for (const char* event :
       {"enable:00", "configure:2/0", "device-update", "hub-info", "reset:2", "disable"}) {
    EXPECT_EQ(fake_->count(event), 1u) << event;
  }

  // Handles the stack side never had stop at the stand-in.
  int somewhere = 0;
  auto* stranger = reinterpret_cast<UCXENDPOINT>(&somewhere);
  const size_t seen = fake_->events().size();
  EXPECT_EQ(host_->enableDevice(device, stranger)->status(), STATUS_INVALID_HANDLE);
  EXPECT_EQ(host_->configureEndpoints(device, {in, stranger}, {})->status(), STATUS_INVALID_HANDLE);
  EXPECT_EQ(host_->addressDevice(reinterpret_cast<UCXUSBDEVICE>(stranger))->status(), STATUS_INVALID_HANDLE);
  EXPECT_EQ(fake_->events().size(), seen);
}

TEST_F(UcxTest, EndpointsGetTheirDescriptorsAndADriverFailureDeletesTheEndpoint) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  EXPECT_EQ(fake_->count("default-endpoint-add:64"), 1u);
  EXPECT_NE(host_->endpointQueue(control), nullptr);

  const USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion{6, 0x30, 0, 0, 1024};
  UCXENDPOINT bulk = nullptr;
  ASSERT_EQ(host_->addEndpoint(device, endpointDescriptor(0x82, USB_ENDPOINT_TYPE_BULK), &companion, &bulk),
            STATUS_SUCCESS);
  EXPECT_EQ(fake_->count("endpoint-add:82:7:companion 1024"), 1u);
  EXPECT_EQ(endpointContext(bulk)->epID, 0x82);

  fake_->failAfterEndpointCreate = true;
  UCXENDPOINT failed = nullptr;
  EXPECT_EQ(host_->addEndpoint(device, endpointDescriptor(0x83, USB_ENDPOINT_TYPE_BULK), nullptr, &failed),
            STATUS_UNSUCCESSFUL);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(fake_->count("endpoint-cleanup:83"), 1u);
}

TEST_F(UcxTest, BulkInUrbReachesItsQueueAndCompletesUpwardWithoutTheDriversLock) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x82);
  fake_->inReply = std::vector<uint8_t>(13, 0x5A);

  // The fake completes with its own lock held; a callback run under it would deadlock here.
  std::atomic<bool> calledBack{false};
  std::thread::id callbackThread;
  OperationPtr urb = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(512), [&] {
    callbackThread = std::this_thread::get_id();
    fake_->events();
    calledBack = true;
  });
  ASSERT_TRUE(urb->wait());
  EXPECT_EQ(urb->status(), STATUS_SUCCESS);
  EXPECT_EQ(urb->urbStatus(), USBD_STATUS_SUCCESS);
  EXPECT_EQ(urb->transferLength(), 13u);
  EXPECT_EQ(std::vector<uint8_t>(urb->transferred().begin(), urb->transferred().end()), fake_->inReply);
  while (!calledBack) std::this_thread::yield();
  EXPECT_NE(callbackThread, fake_->lastCompletingThread());

  const std::vector<UrbArrival> arrivals = fake_->arrivals();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].epID, 0x82);
  EXPECT_EQ(arrivals[0].ioControlCode, IOCTL_INTERNAL_USB_SUBMIT_URB);
  EXPECT_EQ(arrivals[0].function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  EXPECT_EQ(arrivals[0].transferFlags, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  EXPECT_EQ(arrivals[0].transferLength, 512u);
}

TEST_F(UcxTest, OutDataArrivesByAddressOrByMdl) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT out = addEndpoint(device, 0x02);
  for (const bool viaMdl : {false, true}) {
    UrbBuffer buffer = UrbBuffer::bulkOrInterruptOut({1, 2, 3});
    buffer.setPassAsMdl(viaMdl);
    OperationPtr urb = host_->submitUrb(out, std::move(buffer));
    ASSERT_TRUE(urb->wait());
    EXPECT_EQ(urb->status(), STATUS_SUCCESS);
    EXPECT_EQ(urb->transferLength(), 3u);
  }
  const std::vector<UrbArrival> arrivals = fake_->arrivals();
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_FALSE(arrivals[0].viaMdl);
  EXPECT_TRUE(arrivals[1].viaMdl);
  for (const UrbArrival& arrival : arrivals) EXPECT_EQ(arrival.outData, (std::vector<uint8_t>{1, 2, 3}));

  // A control transfer on the default endpoint arrives as one, with its direction.
  OperationPtr descriptor =
      host_->submitUrb(control, UrbBuffer::controlTransfer({0x80, 0x06, 0x0100, 0, 18}));
  ASSERT_TRUE(descriptor->wait());
  EXPECT_EQ(fake_->arrivals().back().function, URB_FUNCTION_CONTROL_TRANSFER);
  EXPECT_EQ(fake_->arrivals().back().epID, 0);
  EXPECT_EQ(fake_->arrivals().back().transferFlags & USBD_TRANSFER_DIRECTION_IN, USBD_TRANSFER_DIRECTION_IN);
}

TEST_F(UcxTest, UrbsOfOneEndpointReachTheDriverInParallel) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  fake_->holdUrbs = true;
  std::vector<OperationPtr> urbs;
  for (int i = 0; i < 3; ++i) urbs.push_back(host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(64)));
  ASSERT_TRUE(fake_->waitForHeld(3));  // all three held at once: none waited for another
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fake_->completeOldestHeld(STATUS_SUCCESS, USBD_STATUS_SUCCESS, 64));
  for (const OperationPtr& urb : urbs) {
    ASSERT_TRUE(urb->wait());
    EXPECT_EQ(urb->status(), STATUS_SUCCESS);
  }
}

TEST_F(UcxTest, CancelRunsTheCancelRoutineOnceAndCompletesOnce) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  fake_->holdUrbs = true;
  std::atomic<int> callbacks{0};
  OperationPtr urb = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(64), [&] { ++callbacks; });
  ASSERT_TRUE(fake_->waitForHeld(1));
  urb->cancel();
  urb->cancel();
  ASSERT_TRUE(urb->wait());
  EXPECT_EQ(urb->status(), STATUS_CANCELLED);
  EXPECT_EQ(urb->urbStatus(), USBD_STATUS_CANCELED);
  EXPECT_EQ(fake_->cancelRoutineRuns, 1);
  EXPECT_FALSE(fake_->completeOldestHeld(STATUS_SUCCESS, USBD_STATUS_SUCCESS, 64));
  host_.reset();  // runs the callbacks already due
  EXPECT_EQ(callbacks, 1);
}

TEST_F(UcxTest, CancelRacingTheDriversCompletionCompletesEachUrbOnce) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  fake_->holdUrbs = true;
  int cancelled = 0;
  for (int round = 0; round < 200; ++round) {
    OperationPtr urb = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
    ASSERT_TRUE(fake_->waitForHeld(1));
    std::thread completer([&] { fake_->completeOldestHeld(STATUS_SUCCESS, USBD_STATUS_SUCCESS, 8); });
    urb->cancel();
    completer.join();
    ASSERT_TRUE(urb->wait());
    if (urb->status() == STATUS_CANCELLED) {
      ++cancelled;
      EXPECT_EQ(urb->urbStatus(), USBD_STATUS_CANCELED);
    } else {
      EXPECT_EQ(urb->status(), STATUS_SUCCESS);
      EXPECT_EQ(urb->transferLength(), 8u);
    }
  }
  EXPECT_LE(cancelled, fake_->cancelRoutineRuns.load());
  EXPECT_EQ(fake_->heldCount(), 0u);
}

TEST_F(UcxTest, UrbsWithoutAPipeFailAtOnce) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);

  OperationPtr noStream = host_->submitStreamUrb(in, 1, UrbBuffer::bulkOrInterruptIn(8));
  EXPECT_EQ(noStream->status(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(noStream->urbStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);

  ASSERT_EQ(host_->deleteEndpoint(in), STATUS_SUCCESS);
  EXPECT_EQ(fake_->count("endpoint-cleanup:81"), 1u);
  OperationPtr deleted = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  EXPECT_EQ(deleted->status(), STATUS_INVALID_HANDLE);
  EXPECT_EQ(deleted->urbStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);
  EXPECT_EQ(host_->deleteEndpoint(in), STATUS_INVALID_HANDLE);
  EXPECT_TRUE(fake_->arrivals().empty());
}

TEST_F(UcxTest, PurgeCompletesWhenTheDriverSaysSoAndStartTakesUrbsAgain) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  fake_->holdUrbs = true;
  OperationPtr first = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  OperationPtr second = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(fake_->waitForHeld(2));

  OperationPtr purge = host_->purgeEndpoint(in);
  ASSERT_TRUE(purge->wait());
  EXPECT_EQ(purge->status(), STATUS_SUCCESS);
  // The driver's purge cancelled what it held.
  ASSERT_TRUE(first->wait() && second->wait());
  EXPECT_EQ(first->status(), STATUS_CANCELLED);
  EXPECT_EQ(second->status(), STATUS_CANCELLED);

  OperationPtr refused = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(refused->wait());
  EXPECT_EQ(refused->status(), STATUS_INVALID_DEVICE_STATE);

  ASSERT_TRUE(host_->startEndpoint(in)->wait());
  fake_->holdUrbs = false;
  OperationPtr after = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(after->wait());
  EXPECT_EQ(after->status(), STATUS_SUCCESS);
  EXPECT_EQ(fake_->count("start:81"), 1u);
}

TEST_F(UcxTest, AHandshakeInProgressHoldsOffASecondOneAndDeletion) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  fake_->holdPurge = true;
  OperationPtr purge = host_->purgeEndpoint(in);
  ASSERT_TRUE(fake_->waitFor("purge:81"));
  EXPECT_FALSE(purge->completed());
  EXPECT_EQ(host_->purgeEndpoint(in)->status(), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(host_->deleteEndpoint(in), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(host_->deleteUsbDevice(device), STATUS_INVALID_DEVICE_STATE);

  UcxEndpointPurgeComplete(in);
  ASSERT_TRUE(purge->wait());
  EXPECT_EQ(purge->status(), STATUS_SUCCESS);
  EXPECT_EQ(host_->deleteUsbDevice(device), STATUS_SUCCESS);
}

TEST_F(UcxTest, AbortStopsTheQueueUntilTheEndpointIsStarted) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  fake_->holdUrbs = true;
  OperationPtr held = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(fake_->waitForHeld(1));

  OperationPtr abort = host_->abortEndpoint(in);
  ASSERT_TRUE(abort->wait());
  EXPECT_EQ(abort->status(), STATUS_SUCCESS);
  ASSERT_TRUE(held->wait());
  EXPECT_EQ(held->status(), STATUS_CANCELLED);

  fake_->holdUrbs = false;
  OperationPtr waiting = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  EXPECT_FALSE(waiting->wait(std::chrono::milliseconds(50)));  // the stopped queue keeps it
  EXPECT_EQ(fake_->arrivals().size(), 1u);
  ASSERT_TRUE(host_->startEndpoint(in)->wait());
  ASSERT_TRUE(waiting->wait());
  EXPECT_EQ(waiting->status(), STATUS_SUCCESS);
}

TEST_F(UcxTest, OtherEndpointCallbacksReachTheRightKindOfEndpoint) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);

  ASSERT_TRUE(host_->okToCancelTransfers(in)->wait());
  OperationPtr reset = host_->resetEndpoint(in);
  OperationPtr update = host_->updateDefaultEndpoint(control, 512);
  ASSERT_TRUE(reset->wait() && update->wait());
  EXPECT_EQ(reset->status(), STATUS_SUCCESS);
  EXPECT_EQ(update->status(), STATUS_SUCCESS);
  EXPECT_EQ(fake_->count("oktocancel:81"), 1u);
  EXPECT_EQ(fake_->count("endpoint-reset:81"), 1u);
  EXPECT_EQ(fake_->count("update-default:512"), 1u);

  // The default endpoint has no reset of its own, the others no update.
  EXPECT_EQ(host_->resetEndpoint(control)->status(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(host_->updateDefaultEndpoint(in, 64)->status(), STATUS_INVALID_PARAMETER);
}

TEST_F(UcxTest, DeletingADeviceEndsWhatItsEndpointsHold) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  fake_->holdUrbs = true;
  OperationPtr held = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(fake_->waitForHeld(1));

  ASSERT_EQ(host_->deleteUsbDevice(device), STATUS_SUCCESS);
  ASSERT_TRUE(held->wait());
  EXPECT_EQ(held->status(), STATUS_CANCELLED);
  EXPECT_EQ(fake_->count("endpoint-cleanup:"), 2u);
  EXPECT_EQ(host_->submitUrb(control, UrbBuffer::bulkOrInterruptIn(8))->status(), STATUS_INVALID_HANDLE);
  EXPECT_EQ(host_->addressDevice(device)->status(), STATUS_INVALID_HANDLE);
}

TEST_F(UcxTest, GoingAwayCancelsWhatIsStillOutAndStartsNothingNew) {
  UCXENDPOINT control = nullptr;
  UCXUSBDEVICE device = addDevice(1, &control);
  UCXENDPOINT in = addEndpoint(device, 0x81);
  fake_->holdUrbs = true;
  OperationPtr held = host_->submitUrb(in, UrbBuffer::bulkOrInterruptIn(8));
  // A hub driver's habit: every interrupt completion sends the next one.
  HostSide* host = host_.get();
  OperationPtr resubmitted;
  OperationPtr interrupt = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8), [&, host] {
    resubmitted =
        host->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8), [] { ADD_FAILURE() << "refused, not run"; });
  });
  ASSERT_TRUE(fake_->waitForHeld(1) && fake_->waitForInterrupt());
  host_.reset();
  EXPECT_EQ(held->status(), STATUS_CANCELLED);
  EXPECT_EQ(interrupt->status(), STATUS_CANCELLED);
  ASSERT_NE(resubmitted, nullptr);
  EXPECT_EQ(resubmitted->status(), STATUS_CANCELLED);
  EXPECT_EQ(fake_->count("roothub-interrupt"), 1u);
}

TEST_F(UcxTest, CompletionCallsWithoutTheirCallbackAreBugChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  UCXENDPOINT control = nullptr;
  addDevice(1, &control);
  EXPECT_DEATH(UcxEndpointPurgeComplete(control), "without a purge in progress");
  EXPECT_DEATH(UcxEndpointAbortComplete(control), "without an abort in progress");
  UCX_CONTROLLER_RESET_COMPLETE_INFO info;
  UCX_CONTROLLER_RESET_COMPLETE_INFO_INIT(&info, UcxControllerStatePreserved, TRUE_B);
  EXPECT_DEATH(UcxControllerResetComplete(fake_->controller(), &info), "without a reset in progress");
}

}  // namespace
}  // namespace ucx_test
