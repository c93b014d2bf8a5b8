#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "kext/byte_order.h"
#include "kext/debug_log.h"
#include "kext/socket_relay.h"
#include "kext/tcp_bus.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/io_memory.h"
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
  ASSERT_TRUE(helper.waitFor(
      [&](const auto& events) { return !find(frames(sentData(events, 100)), "xxxx").empty(); }));
  const auto got = frames(sentData(helper.events(), 100));
  EXPECT_EQ(got[0], "Driver Version:2.51\n");
  const std::string hello = find(got, "hello world");
  ASSERT_EQ(hello.size(), 23u) << hello;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(hello[0])) && hello[3] == '.' &&
              hello.substr(7, 4) == " TE:")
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
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!keepAlive(helper.events()) && std::chrono::steady_clock::now() < limit) {
    if (clock->waitForTimedWaiters(1, 100ms)) clock->advance(100ms);
  }
  ASSERT_TRUE(helper.waitFor(keepAlive));
  EXPECT_GE(clock->uptime(), 5ULL * kSecondScale);
}

// An audio device's streaming formats and its isochronous OUT endpoint, as the configuration walk logs
// them (the debug log is where they can be read).
TEST_F(DebugLog, AnAudioDevicesFormatsAndItsIsochronousOutEndpointAreLogged) {
  FakeHelper helper(answers());
  StopAccepts stop{this};
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return !events.empty() && events.back().op == 21; }));
  allowAccept();
  ASSERT_TRUE(helper.waitFor([](const auto& events) { return frames(sentData(events, 100)).size() >= 1; }));
  using Bytes = std::vector<uint8_t>;
  const Bytes configuration = {9, 2, 0, 0, 2, 1, 0, 0x80, 50};
  const Bytes streaming = {9, 4, 1, 1, 1, 1, 2, 0, 0};  // interface 1, alternate 1: audio streaming
  const Bytes isocOut = {9, 5, 0x01, 0x09, 0xC0, 0x00, 1, 0, 0};
  const struct {
    const char* name;
    Bytes format;
    std::vector<std::string> lines;
  } cases[] = {
      {"two rates, 44.1 kHz kept",
       {14, 0x24, 2, 1, 2, 2, 16, 2, 0x80, 0xBB, 0x00, 0x44, 0xAC, 0x00},
       {"found samplerate: 48000\n", "found samplerate: 44100\n", "Warning bSamFreqType :2\n",
        "set isoc ep out samplerate:44100\n"}},
      {"mono 8-bit at 8 kHz",
       {11, 0x24, 2, 1, 1, 1, 8, 1, 0x40, 0x1F, 0x00},
       {"found samplerate: 8000\n", "Warning bNrChannels :1\n", "Warning bSubframeSize :1\n",
        "Warning bBitResolution :8\n", "set isoc ep out samplerate:8000\n"}},
      {"five rates claimed, room for one",
       {11, 0x24, 2, 1, 2, 2, 16, 5, 0x44, 0xAC, 0x00},
       {"found samplerate: 44100\n", "Warning bSamFreqType :5\n", "set isoc ep out samplerate:44100\n"}},
      {"another format type",
       {8, 0x24, 2, 2, 0, 0, 0, 0},
       {"Unknown format type:02\n", "warning : no samplerate\n"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = configuration;
    for (const Bytes* part : {&streaming, &c.format, &isocOut})
      bytes.insert(bytes.end(), part->begin(), part->end());
    bytes[2] = static_cast<uint8_t>(bytes.size());
    USBDevice* device = USBDevice::newUsbDevice();
    ASSERT_NE(device, nullptr);
    device->config = static_cast<uint8_t*>(IOMalloc(bytes.size()));
    std::memcpy(device->config, bytes.data(), bytes.size());
    device->configLength = device->receivedConfigLength = static_cast<uint32_t>(bytes.size());
    TcpBus::parsingConfigDesc(device);
    EXPECT_EQ(device->transferType[0][1], 1);
    device->decRef("test", __LINE__);
    const std::string end = "end of round " + std::to_string(++round) + "\n";
    printd("%s", end.c_str());
    // The configuration walk's lines since the previous round's end.
    auto logged = [&](const std::vector<SocketEvent>& events, std::vector<std::string>* lines) {
      lines->clear();
      for (const std::string& frame : frames(sentData(events, 100))) {
        const std::string text = frame.size() > 11 ? frame.substr(11) : std::string();
        if (text == end) return true;
        if (text.rfind("end of round ", 0) == 0) lines->clear();
        if (text.find("samplerate") != std::string::npos || text.rfind("Warning", 0) == 0 ||
            text.rfind("Unknown format", 0) == 0)
          lines->push_back(text);
      }
      return false;
    };
    std::vector<std::string> lines;
    ASSERT_TRUE(helper.waitFor([&](const auto& events) { return logged(events, &lines); }));
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
