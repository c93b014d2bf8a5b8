// Submitters on many threads and at raised IRQL keep each endpoint's order on the wire; cancels race
// completions without a request completed twice or lost.
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/irql.h"
#include "tests/data_path/data_path_support.h"

namespace data_path_testing {
namespace {

using kernel::usb::UrbBuffer;

TEST_F(DataPathTest, BulkOutKeepsSubmissionOrder) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 40;
  std::vector<std::vector<std::unique_ptr<Submitted>>> submitted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Odd threads submit at DISPATCH_LEVEL, so direct writes and queued ones mix.
        KIRQL old = PASSIVE_LEVEL;
        if (t % 2 == 1) KeRaiseIrql(DISPATCH_LEVEL, &old);
        submitted[t].push_back(submit(bus, kStick, kStickOut,
                                      UrbBuffer::bulkOrInterruptOut({uint8_t(t), uint8_t(i), 0xEE, 0xEE})));
        if (t % 2 == 1) KeLowerIrql(old);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& list : submitted) {
    for (auto& s : list) {
      ASSERT_TRUE(s->wait());
      EXPECT_EQ(s->status(), STATUS_SUCCESS);
    }
  }
  int next[kThreads] = {};
  for (const auto& m : transfers(kStick)) {
    ASSERT_EQ(m.data.size(), 4u);
    const int t = m.data[0];
    EXPECT_EQ(m.data[1], next[t]) << "thread " << t;
    next[t] = m.data[1] + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST_F(DataPathTest, CancelRacesCompletion) {
  TcpBus& bus = startBoxAndBus(boxConfig());
  int completedWithData = 0;
  for (int i = 0; i < 50; ++i) {
    auto in = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(16));
    std::thread canceller([&] { in->request->cancel(); });
    auto out = submit(bus, kStick, kStickOut, UrbBuffer::bulkOrInterruptOut({1, 2, 3, 4}));
    canceller.join();
    ASSERT_TRUE(in->wait());
    ASSERT_TRUE(out->wait());
    if (in->status() == STATUS_SUCCESS) {
      ++completedWithData;
      EXPECT_EQ(in->data().size(), 4u);
    } else {
      EXPECT_EQ(in->status(), STATUS_CANCELLED);
      // The data the cancelled request did not take is still there: read it so the next round starts clean.
      auto drain = submit(bus, kStick, kStickIn, UrbBuffer::bulkOrInterruptIn(16));
      ASSERT_TRUE(drain->wait());
      EXPECT_EQ(drain->status(), STATUS_SUCCESS);
    }
  }
  RecordProperty("completedWithData", completedWithData);
}

}  // namespace
}  // namespace data_path_testing
