#pragma once
// The driver's virtual host controller loaded on a device of its own, with the USB stack side attached
// the way the OS hub driver drives it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/host_controller.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/ucx_host_side.h"
#include "platform/kernel/wdf_driver.h"
#include "platform/kernel/wdf_queue.h"

namespace host_controller_test {

using kernel::ucx::HostSide;
using kernel::ucx::OperationPtr;
using kernel::usb::UrbBuffer;

inline WDFDEVICE gDevice = nullptr;

inline NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
  NTSTATUS status = WdfDeviceCreate(&deviceInit, WDF_NO_OBJECT_ATTRIBUTES, &gDevice);
  if (!NT_SUCCESS(status)) return status;
  return ucxHostControllerCreate(gDevice);
}

inline void driverUnload(WDFDRIVER) {
  ucxHostControllerExit();
}

class HostControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, deviceAdd);
    config.EvtDriverUnload = driverUnload;
    ASSERT_EQ(WdfDriverCreate(&driverObject_, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr),
              STATUS_SUCCESS);
    loaded_ = true;
    ASSERT_EQ(kernel::wdf::addDevice(&driverObject_), STATUS_SUCCESS);
    host_ = HostSide::attach(gDevice);
    ASSERT_NE(host_, nullptr);
  }

  void TearDown() override {
    host_.reset();
    unload();
  }

  void unload() {
    if (!loaded_) return;
    loaded_ = false;
    kernel::wdf::unloadDriver(&driverObject_);
  }

  static USB_DEFAULT_PIPE_SETUP_PACKET setup(UCHAR type, UCHAR request, USHORT value, USHORT index,
                                             USHORT length) {
    return USB_DEFAULT_PIPE_SETUP_PACKET{type, request, value, index, length};
  }

  static bool done(const OperationPtr& operation) { return operation->wait(); }

  // Root-hub control request, waited for.
  OperationPtr rootControl(const USB_DEFAULT_PIPE_SETUP_PACKET& packet) {
    OperationPtr operation = host_->rootHubControl(UrbBuffer::controlTransfer(packet));
    EXPECT_TRUE(done(operation));
    return operation;
  }
  // Status and change word of a root port.
  std::pair<USHORT, USHORT> rootPortStatus(USHORT port) {
    OperationPtr operation = rootControl(setup(0xA3, 0, 0, port, 4));
    EXPECT_EQ(operation->status(), STATUS_SUCCESS);
    std::vector<uint8_t> bytes(operation->transferred().begin(), operation->transferred().end());
    if (bytes.size() != 4) return {0xFFFF, 0xFFFF};
    return {static_cast<USHORT>(bytes[0] | bytes[1] << 8), static_cast<USHORT>(bytes[2] | bytes[3] << 8)};
  }
  std::vector<uint8_t> rootInterrupt() {
    OperationPtr operation = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8));
    EXPECT_TRUE(done(operation));
    EXPECT_EQ(operation->status(), STATUS_SUCCESS);
    return {operation->transferred().begin(), operation->transferred().end()};
  }
  // Takes the first connection reports, so that later changes come alone.
  void drainHubConnections() {
    rootInterrupt();
    rootInterrupt();
  }

  kernel::DebugPrintCapture log_;
  DRIVER_OBJECT driverObject_{};
  bool loaded_ = false;
  std::unique_ptr<HostSide> host_;
};

}  // namespace host_controller_test
