#pragma once
// The extension loaded as the host loads it (controller init against a provider, user client served on
// the sysroot's socket), in a fresh sysroot, with the kernel log kept off stderr.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kext/controller.h"
#include "platform/iokit/io_log.h"
#include "platform/iokit/user_client_server.h"
#include "platform/sysroot/scoped_sysroot.h"
#include "tests/kext/fake_helper.h"

class KextFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Boot arguments the controller's init sees (set before SetUp runs).
  std::string bootArgs_;

  // The usual helper answers: new descriptors from 10 up, status 0 for everything, connect's status from
  // connectStatus_.
  FakeHelper::Answer standardAnswers();

  std::unique_ptr<tethra::sysroot::ScopedSysroot> sysroot_;
  std::unique_ptr<iokit::IOLogCapture> log_;
  IOService* provider_ = nullptr;
  ov_uds_tethra_controller* controller_ = nullptr;
  std::unique_ptr<iokit::UserClientServer> server_;
  std::atomic<int32_t> nextDescriptor_{10};
  std::atomic<int32_t> connectStatus_{0};
};

// A management client (type 0) of the extension.
struct ManagementClient {
  io_connect_t connect = nullptr;
  IOReturn open = kIOReturnError;
  ManagementClient() { open = IOServiceOpen("ov_uds_tethra_controller", 0, &connect); }
  ~ManagementClient() {
    if (connect != nullptr) IOServiceClose(connect);
  }
};
