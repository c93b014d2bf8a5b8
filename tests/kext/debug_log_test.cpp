#include <atomic>
#include <thread>
#include <string>

#include "kext/byte_order.h"
#include "kext/debug_log.h"
#include "kext/socket_relay.h"
#include "platform/iokit/clock.h"
#include "tests/kext/kext_fixture.h"

namespace {

using namespace std::chrono_literals;

// Frames (length, text) found in what was sent to one descriptor; a keep-alive is an empty text.
std::vector<std::string> frames(const std::vector<uint8_t>& data) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 4 <= data.size()) {
    const uint32_t n = getLE32(&data[at]);
    if (at + 4 + n > data.size()) break;
    out.emplace_back(reinterpret_cast<const char*>(&data[at + 4]), n);
    at += 4 + n;
  }
  return out;
}

class DebugLog : public KextFixture {
 protected:
  void SetUp() override {
    bootArgs_ = "tethradebuglog=1";
    KextFixture::SetUp();
  }

  // The helper answers the listener's accepts with descriptors 100, 101, ... as the test allows, each
  // from a thread of its own so the helper's one reader goes on reading.
  FakeHelper::Answer answers() {
    return [this](FakeHelper& h, const SocketEvent& event) {
      standardAnswers()(h, event);
      if (event.op != 21) return;
      std::lock_guard guard(lock_);
      accepters_.emplace_back([this, &h, fd = static_cast<int32_t>(event.fields[0])] {
        std::unique_lock wait(lock_);
        allowed_.wait(wait, [&] { return acceptsAllowed_ > 0 || closing_; });
        if (closing_) return;
        --acceptsAllowed_;
        wait.unlock();
        h.answerAccept(fd, 0, nextClient_++, 0x0100007F);
      });
    };
  }
  void allowAccept() {
    std::lock_guard guard(lock_);
    ++acceptsAllowed_;
    allowed_.notify_all();
  }
  void stopAccepts() {
    std::vector<std::thread> accepters;
    {
      std::lock_guard guard(lock_);
      closing_ = true;
      allowed_.notify_all();
      accepters.swap(accepters_);
    }
    for (auto& accepter : accepters) accepter.join();
  }
  // Declared after the helper, so the helper's answer threads are let go before it joins them.
  struct StopAccepts {
    DebugLog* test;
    ~StopAccepts() { test->stopAccepts(); }
  };

  std::mutex lock_;
  std::condition_variable allowed_;
  int acceptsAllowed_ = 0;
  bool closing_ = false;
  std::atomic<int32_t> nextClient_{100};
  std::vector<std::thread> accepters_;
};

TEST_F(DebugLog, TheListenerIsOnLoopbackAndAClientGetsTheGreetingThenFramedLines) {
  FakeHelper helper(answers());
  StopAccepts stop{this};
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return !events.empty() && events.back().op == 21; }));
  printd("nobody hears this %d\n", 1);  // no client yet: dropped
  const auto events = helper.events();
  EXPECT_EQ(events[2].op, 19u);  // bind to 127.0.0.1:20005
  EXPECT_EQ(events[2].fields, (std::vector<uint32_t>{10, 0x0100007F, 0x0000254E}));
  allowAccept();
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return frames(sentData(events, 100)).size() >= 1; }));
  printd("hello %s\n", "world");
  printd("%s", std::string(2000, 'x').c_str());
  auto find = [](const std::vector<std::string>& got, const std::string& text) {
    for (const auto& line : got) {
      if (line.find(text) != std::string::npos) return line;
    }
    return std::string();
  };
  ASSERT_TRUE(helper.waitFor([&](const auto& events) { return !find(frames(sentData(events, 100)), "xxxx").empty(); }));
  const auto got = frames(sentData(helper.events(), 100));
  EXPECT_EQ(got[0], "Driver Version:2.51\n");
  const std::string hello = find(got, "hello world");
  ASSERT_EQ(hello.size(), 23u) << hello;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(hello[0])) && hello[3] == '.' && hello.substr(7, 4) == " TE:")
      << hello;
  EXPECT_EQ(hello.substr(11), "hello world\n");
  EXPECT_EQ(find(got, "xxxx").size(), 1023u);
}

TEST_F(DebugLog, ASecondClientReplacesTheFirstWhoseHandleIsClosed) {
  FakeHelper helper(answers());
  StopAccepts stop{this};
  allowAccept();
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return frames(sentData(events, 100)).size() >= 1; }));
  allowAccept();
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return frames(sentData(events, 101)).size() >= 1; }));
  printd("after the second\n");
  auto heard = [](const std::vector<std::string>& got) {
    for (const auto& line : got) {
      if (line.find("after the second") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(helper.waitFor([&](const auto& events) { return heard(frames(sentData(events, 101))); }));
  EXPECT_FALSE(heard(frames(sentData(helper.events(), 100))));
  // The old handle's close may reach the helper after the new client's first lines.
  EXPECT_TRUE(helper.waitFor([](const auto& events) {
    for (const auto& e : events) {
      if (e.op == 17 && e.fields[0] == 100) return true;
    }
    return false;
  }));
}

// The manual clock is installed before the extension's threads start, so every wait of theirs is on it.
class DebugLogOnManualClock : public DebugLog {
 protected:
  void SetUp() override {
    clock_ = std::make_unique<iokit::ScopedManualClock>();
    DebugLog::SetUp();
  }
  void TearDown() override {
    DebugLog::TearDown();
    clock_.reset();
  }
  std::unique_ptr<iokit::ScopedManualClock> clock_;
};

TEST_F(DebugLogOnManualClock, AConnectedClientGetsAKeepAliveEveryFiveSeconds) {
  iokit::ScopedManualClock& clock = *clock_;
  FakeHelper helper(answers());
  StopAccepts stop{this};
  allowAccept();
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return frames(sentData(events, 100)).size() >= 1; }));
  // The keep-alive thread steps in 100 ms; advance it step by step until its frame arrives.
  auto keepAlive = [](const std::vector<SocketEvent>& events) {
    for (const auto& frame : frames(sentData(events, 100))) {
      if (frame.empty()) return true;
    }
    return false;
  };
  // The keep-alive thread steps in 100 ms: drive it step by step past 5 s of the kernel clock.
  // Bounded in real time: a thread that starts late waits its 5 s from where the clock then stands.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!keepAlive(helper.events()) && std::chrono::steady_clock::now() < limit) {
    if (clock->waitForTimedWaiters(1, 100ms)) clock->advance(100ms);
  }
  ASSERT_TRUE(helper.waitFor(keepAlive));
  EXPECT_GE(clock->uptime(), 5ULL * kSecondScale);
}

}  // namespace
