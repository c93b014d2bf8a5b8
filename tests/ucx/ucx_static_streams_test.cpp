// Static streams: opened through the driver's add and enable callbacks, URBs routed per stream, closed
// through the disable callback.
#include <gtest/gtest.h>

#include "tests/ucx/ucx_fixture.h"

namespace ucx_test {
namespace {

class UcxStreamsTest : public UcxTest {
 protected:
  void SetUp() override {
    UcxTest::SetUp();
    device_ = addDevice(1, &control_);
    bulk_ = addEndpoint(device_, 0x81);
  }

  // The stream a URB for `streamId` reached, or -1 when it failed.
  long routedTo(ULONG streamId) {
    const size_t before = fake_->arrivals().size();
    OperationPtr urb = host_->submitStreamUrb(bulk_, streamId, UrbBuffer::bulkOrInterruptIn(8));
    EXPECT_TRUE(urb->wait());
    if (urb->status() != STATUS_SUCCESS) {
      EXPECT_EQ(urb->urbStatus(), USBD_STATUS_INVALID_PIPE_HANDLE);
      return -1;
    }
    EXPECT_EQ(fake_->arrivals().size(), before + 1);
    EXPECT_EQ(fake_->arrivals().back().epID, 0x81);
    return static_cast<long>(fake_->arrivals().back().streamId);
  }

  UCXENDPOINT control_ = nullptr;
  UCXUSBDEVICE device_ = nullptr;
  UCXENDPOINT bulk_ = nullptr;
};

TEST_F(UcxStreamsTest, OpenedStreamsTakeTheirOwnUrbsUntilClosed) {
  OperationPtr open = host_->openStaticStreams(bulk_, 3);
  ASSERT_TRUE(open->wait());
  ASSERT_EQ(open->status(), STATUS_SUCCESS);
  EXPECT_EQ(fake_->count("streams-add:3"), 1u);
  EXPECT_EQ(fake_->count("streams-enable:35:3"), 1u);

  EXPECT_EQ(routedTo(2), 2);
  EXPECT_EQ(routedTo(3), 3);
  EXPECT_EQ(routedTo(0), 0);  // the endpoint's own queue
  EXPECT_EQ(routedTo(4), -1);
  EXPECT_EQ(host_->openStaticStreams(bulk_, 2)->status(), STATUS_INVALID_DEVICE_STATE);

  OperationPtr close = host_->closeStaticStreams(bulk_);
  ASSERT_TRUE(close->wait());
  EXPECT_EQ(close->status(), STATUS_SUCCESS);
  EXPECT_EQ(fake_->count("streams-disable:36"), 1u);
  EXPECT_EQ(routedTo(2), -1);
  EXPECT_EQ(host_->closeStaticStreams(bulk_)->status(), STATUS_INVALID_DEVICE_STATE);

  // Streams open again with new queues; the first ones stay valid in the driver's hands.
  OperationPtr reopen = host_->openStaticStreams(bulk_, 2);
  ASSERT_TRUE(reopen->wait());
  EXPECT_EQ(reopen->status(), STATUS_SUCCESS);
  EXPECT_EQ(routedTo(2), 2);
}

TEST_F(UcxStreamsTest, AnOpeningTheDriverRefusesLeavesNoStreams) {
  OperationPtr tooMany = host_->openStaticStreams(bulk_, 9);
  ASSERT_TRUE(tooMany->wait());
  EXPECT_EQ(tooMany->status(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(fake_->count("streams-add:9"), 1u);
  EXPECT_EQ(fake_->count("streams-enable"), 0u);
  EXPECT_EQ(routedTo(1), -1);

  // Refused before the driver: no streams, or streams on the default endpoint.
  EXPECT_EQ(host_->openStaticStreams(bulk_, 0)->status(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(host_->openStaticStreams(control_, 2)->status(), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(fake_->count("streams-add"), 1u);

  OperationPtr open = host_->openStaticStreams(bulk_, 8);
  ASSERT_TRUE(open->wait());
  EXPECT_EQ(open->status(), STATUS_SUCCESS);
  EXPECT_EQ(routedTo(8), 8);
}

TEST_F(UcxStreamsTest, PurgeReachesTheStreamQueues) {
  ASSERT_TRUE(host_->openStaticStreams(bulk_, 2)->wait());
  fake_->holdUrbs = true;
  OperationPtr held = host_->submitStreamUrb(bulk_, 1, UrbBuffer::bulkOrInterruptIn(8));
  ASSERT_TRUE(fake_->waitForHeld(1));
  OperationPtr purge = host_->purgeEndpoint(bulk_);
  ASSERT_TRUE(purge->wait() && held->wait());
  EXPECT_EQ(purge->status(), STATUS_SUCCESS);
  EXPECT_EQ(held->status(), STATUS_CANCELLED);
}

}  // namespace
}  // namespace ucx_test
