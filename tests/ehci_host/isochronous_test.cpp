// Isochronous OUT streams as the controller finds them in the frame list: siTDs for a full-speed endpoint
// behind the hub, iTDs for a high-speed one, linked in front of their frame's chain and taken out once
// served. The test plays the controller: it clears the Active bits of what it finds.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/ehci/ehci_layout.h"
#include "platform/ehci/isochronous_stream.h"
#include "tests/ehci_host/host_fixture.h"

namespace {

using namespace ehci;

class Isochronous : public HostFixture {
 protected:
  void SetUp() override {
    manualClock_ = false;
    HostFixture::SetUp();
    takeScheduleSide();
  }
  // Serves every descriptor in the frame list until told to stop; the first of each kind is kept.
  void serve() {
    const uint32_t frames = driver_->frameListAddress();
    while (!stop_.load()) {
      for (uint32_t i = 0; i < kFrameListEntries; ++i) {
        const uint32_t link = word(frames + 4 * i);
        if ((link & kLinkTypeMask) == kLinkTypeQueueHead) continue;
        const uint32_t d = link & kLinkAddressMask;
        std::lock_guard guard(lock_);
        if ((link & kLinkTypeMask) == kLinkTypeSitd && (word(d + sitd::kState) & kSitdActive) != 0) {
          if (sitdWords_.empty())
            for (uint32_t w = 0; w < 7; ++w) sitdWords_.push_back(word(d + 4 * w));
          sitdLinks_.push_back(word(d + sitd::kLink));
          setWord(d + sitd::kState, word(d + sitd::kState) & ~kSitdActive);
          ++served_;
        } else if ((link & kLinkTypeMask) == kLinkTypeItd) {
          bool any = false;
          std::vector<uint32_t> words;
          for (uint32_t w = 0; w < 16; ++w) words.push_back(word(d + 4 * w));
          for (uint32_t t = 0; t < 8; ++t) {
            const uint32_t transaction = word(d + itd::transaction(t));
            if ((transaction & kItdActive) == 0) continue;
            any = true;
            setWord(d + itd::transaction(t), transaction & ~kItdActive);
          }
          if (any) {
            itds_.push_back(words);
            ++served_;
          }
        }
      }
      std::this_thread::yield();
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<uint32_t> sitdWords_;
  std::vector<uint32_t> sitdLinks_;
  std::vector<std::vector<uint32_t>> itds_;
  int served_ = 0;
};

TEST_F(Isochronous, AFullSpeedSpeakerGetsOneSplitDescriptorAFrame) {
  EndpointInfo info;
  info.address = 3;
  info.number = 6;
  info.type = kIsochronous;
  info.maxPacket = 192;
  info.speed = kSpeedFull;
  info.hubAddress = 1;
  info.hubPort = 4;
  const size_t before = driver_->memory().blocksInUse();
  {
    IsochronousOutStream stream(*driver_, info);
    ASSERT_TRUE(stream.valid());
    std::thread controller([&] { serve(); });
    std::vector<std::vector<uint8_t>> packets(40, std::vector<uint8_t>(192, 0x11));
    EXPECT_EQ(stream.send(packets), kIOReturnSuccess);
    stop_ = true;
    controller.join();
    EXPECT_EQ(stream.packetsServed() + stream.packetsMissed(), 40u);
    EXPECT_EQ(stream.packetsServed(), 40u);
    std::lock_guard guard(lock_);
    ASSERT_EQ(sitdWords_.size(), 7u);
    EXPECT_EQ(sitdWords_[1],
              4u << 24 | 1u << 16 | 6u << 8 | 3u);  // OUT, port 4, hub 1, endpoint 6, address 3
    EXPECT_EQ(sitdWords_[2], 0x03u);                // two start splits (192 > 188 bytes), no complete split
    EXPECT_EQ(sitdWords_[3], kSitdInterruptOnComplete | 192u << 16 | kSitdActive);
    EXPECT_EQ(sitdWords_[5] & 0x1Fu, kSitdPositionBegin | 2u);  // begin, two transactions
    EXPECT_EQ(sitdWords_[5] & ~0xFFFu, (sitdWords_[4] & ~0xFFFu) + kPageBytes);
    EXPECT_EQ(sitdWords_[6], kLinkTerminate);
    uint8_t payload[192];
    copyOut(sitdWords_[4], payload, 192);
    EXPECT_EQ(std::vector<uint8_t>(payload, payload + 192), std::vector<uint8_t>(192, 0x11));
    for (uint32_t link : sitdLinks_) EXPECT_EQ(link, driver_->periodicAnchor() | kLinkTypeQueueHead);
  }
  // Every frame leads to the anchor again, and the descriptors went back.
  for (uint32_t i = 0; i < kFrameListEntries; ++i)
    ASSERT_EQ(word(driver_->frameListAddress() + 4 * i), driver_->periodicAnchor() | kLinkTypeQueueHead) << i;
  EXPECT_EQ(driver_->memory().blocksInUse(), before);
}

TEST_F(Isochronous, AHighSpeedEndpointGetsOneDescriptorAFrameWithAPacketAMicroframe) {
  EndpointInfo info;
  info.address = 4;
  info.number = 1;
  info.type = kIsochronous;
  info.maxPacket = 1024;
  info.speed = kSpeedHigh;
  IsochronousOutStream stream(*driver_, info);
  ASSERT_TRUE(stream.valid());
  std::thread controller([&] { serve(); });
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 10; ++i) packets.emplace_back(1000, static_cast<uint8_t>(i));
  EXPECT_EQ(stream.send(packets), kIOReturnSuccess);
  stop_ = true;
  controller.join();
  EXPECT_EQ(stream.packetsServed(), 10u);
  std::lock_guard guard(lock_);
  ASSERT_EQ(itds_.size(), 2u);
  const std::vector<uint32_t>& first = itds_[0];
  const uint32_t base = first[9] & ~0xFFFu;
  for (uint32_t t = 0; t < 8; ++t) {
    const uint32_t transaction = first[1 + t];
    EXPECT_EQ(transaction & kItdActive, kItdActive);
    EXPECT_EQ((transaction >> kItdLengthShift) & kItdLengthMask, 1000u);
    const uint32_t page = (transaction >> kItdPageSelectShift) & 7;
    EXPECT_EQ((first[9 + page] & ~0xFFFu) + (transaction & kItdOffsetMask), base + t * 1024) << t;
    EXPECT_EQ(transaction & kItdInterruptOnComplete, t == 7 ? kItdInterruptOnComplete : 0u);
  }
  EXPECT_EQ(first[9] & 0xFFFu, 1u << 8 | 4u);  // endpoint 1, address 4
  EXPECT_EQ(first[10] & 0xFFFu, 1024u);        // OUT, 1024 bytes
  EXPECT_EQ(first[11] & 0xFFFu, 1u);           // one transaction a microframe
  const std::vector<uint32_t>& second = itds_[1];
  EXPECT_EQ(second[1 + 1] & kItdInterruptOnComplete, kItdInterruptOnComplete);
  EXPECT_EQ(second[1 + 2], 0u);  // unused slots stay empty
  uint8_t byte = 0;
  copyOut((second[9 + ((second[2] >> 12) & 7)] & ~0xFFFu) + (second[2] & 0xFFF), &byte, 1);
  EXPECT_EQ(byte, 9);
}

TEST_F(Isochronous, PacketsLongerThanTheEndpointAreRefusedAndUnservedFramesCountAsMissed) {
  EndpointInfo info;
  info.address = 3;
  info.number = 6;
  info.type = kIsochronous;
  info.maxPacket = 192;
  info.speed = kSpeedFull;
  IsochronousOutStream stream(*driver_, info);
  EXPECT_EQ(stream.send({std::vector<uint8_t>(193)}), kIOReturnBadArgument);
  // Nobody serves the frames: the stream gives them up after 64 frames and still returns.
  EXPECT_EQ(stream.send(std::vector<std::vector<uint8_t>>(3, std::vector<uint8_t>(192))), kIOReturnSuccess);
  EXPECT_EQ(stream.packetsMissed(), 3u);
  for (uint32_t i = 0; i < kFrameListEntries; ++i)
    ASSERT_EQ(word(driver_->frameListAddress() + 4 * i), driver_->periodicAnchor() | kLinkTypeQueueHead) << i;
}

}  // namespace
