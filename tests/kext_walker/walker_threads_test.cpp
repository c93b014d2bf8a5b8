// The walker where its threads meet: the poller walking the ring, a dispatch thread completing what the
// server answered, and the host driver queuing transfers on its own thread, all at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "tests/kext_walker/walker_fixture.h"

namespace walker_test {
namespace {

class WalkerThreadsTest : public WalkerFixture {};

// Order is proved by content: the n-th IN answer and the n-th OUT buffer both carry the pattern
// with seed n, so a lost, repeated or swapped transfer shows up as wrong bytes.
TEST_F(WalkerThreadsTest, TransfersQueuedWhileThePollerAndTheDispatchThreadRunAllCompleteInOrder) {
  constexpr uint32_t kTransfers = 40;
  constexpr uint32_t kLength = 512;
  const uint32_t in = queueHead(2, 1);
  const uint32_t out = queueHead(2, 2);
  uint32_t inDummy = enqueue(in, {});
  uint32_t outDummy = enqueue(out, {});
  asyncRing({in, out});

  std::mutex queueLock;
  std::condition_variable queued;
  std::deque<BulkCall> answers;
  std::atomic<bool> stop{false};
  // Runs with gAsyncListLock held, so it only queues the call; calling finish() here would take
  // that lock a second time.
  recorded().onBulk = [&](const BulkCall& call) {
    std::lock_guard lock(queueLock);
    answers.push_back(call);
    queued.notify_one();
  };

  std::thread poller([&] {
    while (!stop.load()) {
      walkAsync();
      std::this_thread::yield();
    }
  });
  std::thread dispatch([&] {
    uint32_t answered = 0;
    for (;;) {
      BulkCall call;
      {
        std::unique_lock lock(queueLock);
        queued.wait(lock, [&] { return stop.load() || !answers.empty(); });
        if (answers.empty()) return;
        call = answers.front();
        answers.pop_front();
      }
      // queueLock is already released here. finish() takes gAsyncListLock, and the hook takes
      // queueLock while holding that one, so keeping both would invite a deadlock.
      if ((call.endpointId & 0x80) != 0) {
        finish(call.usbAddress, call.endpointId, pattern(kLength, static_cast<uint8_t>(answered++)), kLength,
               0);
      } else {
        finish(call.usbAddress, call.endpointId, {}, call.length, 0);
      }
    }
  });

  // The host driver appends each transfer in place of the dummy, its token last.
  std::vector<uint32_t> inTransfers, inBuffers, outTransfers;
  // Turns the dummy into the transfer and links a fresh dummy behind it. Bit 15 stays clear,
  // unlike in qtd(), so no interrupt is requested.
  auto append = [&](uint32_t& dummy, uint32_t pid, uint32_t data) {
    const uint32_t next = qtd(kPidOut, 0, 0, false);
    for (uint32_t page = 0; page < 5; ++page) w32(dummy + 0x0C + 4 * page, data + page * 4096);
    w32(dummy + 0x04, kTerminate);
    w32(dummy, next);
    w32(dummy + 0x08, (kLength << 16) | (3u << 10) | (pid << 8) | kActive);
    const uint32_t appended = dummy;
    dummy = next;
    return appended;
  };
  // Each transfer takes two buffer pages and a qTD on a third, so 80 of them plus the first page
  // use 241 of the arena's 256 pages.
  for (uint32_t i = 0; i < kTransfers; ++i) {
    const uint32_t data = buffer(kLength);
    inBuffers.push_back(data);
    inTransfers.push_back(append(inDummy, kPidIn, data));
    const uint32_t outData = buffer(kLength);
    // Filled before the append, because the poller may send the transfer as soon as it is active.
    fill(outData, pattern(kLength, static_cast<uint8_t>(i)));
    outTransfers.push_back(append(outDummy, kPidOut, outData));
  }

  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A halted transfer is no longer active either and counts as done; the checks below tell them
  // apart.
  auto allDone = [&] {
    for (uint32_t i = 0; i < kTransfers; ++i)
      if ((token(inTransfers[i]) & kActive) != 0 || (token(outTransfers[i]) & kActive) != 0) return false;
    return true;
  };
  while (!allDone() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    // Set under queueLock, or the dispatch thread could test its condition, miss the notification
    // and sleep on.
    std::lock_guard lock(queueLock);
    stop = true;
    queued.notify_all();
  }
  // Joined before the ASSERT, which returns on failure: destroying a joinable thread ends the
  // program.
  poller.join();
  dispatch.join();

  ASSERT_TRUE(allDone());
  for (uint32_t i = 0; i < kTransfers; ++i) {
    EXPECT_EQ(remaining(inTransfers[i]), 0u);
    EXPECT_EQ(token(inTransfers[i]) & kHalted, 0u);
    EXPECT_EQ(bytesAt(inBuffers[i], kLength), pattern(kLength, static_cast<uint8_t>(i))) << "transfer " << i;
    EXPECT_EQ(token(outTransfers[i]) & kHalted, 0u);
  }
  std::lock_guard lock(recorded().lock);
  uint32_t outCalls = 0;
  for (const BulkCall& call : recorded().bulk) {
    if ((call.endpointId & 0x80) != 0) continue;
    EXPECT_EQ(call.data, pattern(kLength, static_cast<uint8_t>(outCalls))) << "OUT " << outCalls;
    ++outCalls;
  }
  EXPECT_EQ(outCalls, kTransfers);
  EXPECT_TRUE(recorded().cancel.empty());
}

}  // namespace
}  // namespace walker_test
