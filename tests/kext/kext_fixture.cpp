#include "tests/kext/kext_fixture.h"

#include <unistd.h>

#include "platform/iokit/io_memory.h"
#include "platform/iokit/io_user_client.h"

void KextFixture::SetUp() {
  sysroot_ = std::make_unique<tethra::sysroot::ScopedSysroot>();
  iokit::setIOLogToStderr(false);
  log_ = std::make_unique<iokit::IOLogCapture>();
  version_major = 20;
  iokit::setBootArgs(bootArgs_);
  iokit::setAdministratorUids({0, ::getuid()});
  provider_ = new IOService("IOResources");
  provider_->registerService();
  controller_ = new ov_uds_tethra_controller;
  ASSERT_TRUE(controller_->init());
  controller_->attach(provider_);
  server_ = std::make_unique<iokit::UserClientServer>(controller_, kControllerClassName);
  ASSERT_EQ(server_->start(), kIOReturnSuccess);
}

void KextFixture::TearDown() {
  if (server_) server_->stop();
  server_.reset();
  if (controller_ != nullptr) {
    controller_->detach(provider_);
    controller_->release();
  }
  if (provider_ != nullptr) provider_->release();
  iokit::setBootArgs("");
  iokit::setAdministratorUids({0});
  log_.reset();
  iokit::setIOLogToStderr(true);
  sysroot_.reset();
}

FakeHelper::Answer KextFixture::standardAnswers() {
  return [this](FakeHelper& helper, const SocketEvent& event) {
    switch (event.op) {
      case 16:
        helper.answerCreate(nextDescriptor_++);
        break;
      case 18:
      case 19:
      case 20:
      case 22:
        helper.answerStatus(static_cast<int32_t>(event.fields[0]), 0);
        break;
      case 23:
        helper.answerStatus(static_cast<int32_t>(event.fields[0]), connectStatus_.load());
        break;
      default:
        break;
    }
  };
}
