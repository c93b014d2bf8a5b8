#pragma once
// A session without a network: connect succeeds at once, sends are kept, receives are served from a
// fixed byte stream, after which the peer counts as closed (-2, as a short receive reports it). A
// receive of what has arrived gets at most kTrickle bytes, as from a peer whose bytes come in small
// segments, so that fields split across receives are read too.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "driver/tdi_tcp_session.h"

class ScriptedSession final : public TdiTCPSession {
 public:
  explicit ScriptedSession(std::span<const uint8_t> stream) : stream_(stream.begin(), stream.end()) {}

  NTSTATUS connect(const IpPort&, ULONG) override { return STATUS_SUCCESS; }
  LONG send(const void* buffer, ULONG length, ULONG) override {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    sent.insert(sent.end(), bytes, bytes + length);
    return static_cast<LONG>(length);
  }
  LONG sendGathered(const void* head, ULONG headLength, const void* body, ULONG bodyLength,
                    ULONG timeoutMs) override {
    send(head, headLength, timeoutMs);
    send(body, bodyLength, timeoutMs);
    return static_cast<LONG>(headLength + bodyLength);
  }
  LONG sendPieces(const void* const* buffers, const ULONG* lengths, ULONG count, ULONG timeoutMs) override {
    LONG total = 0;
    for (ULONG i = 0; i < count; ++i) total += send(buffers[i], lengths[i], timeoutMs);
    return total;
  }
  LONG receiveSome(void* buffer, ULONG capacity, ULONG timeoutMs) override {
    const size_t left = stream_.size() - offset_;
    const ULONG length = static_cast<ULONG>(std::min<size_t>({left, capacity, kTrickle}));
    if (length == 0) {
      receiveTimeouts.push_back(timeoutMs);
      return -2;
    }
    return receive(buffer, length, timeoutMs);
  }
  LONG receive(void* buffer, ULONG length, ULONG timeoutMs) override {
    receiveTimeouts.push_back(timeoutMs);
    if (stream_.size() - offset_ < length) {
      offset_ = stream_.size();
      return -2;
    }
    std::memcpy(buffer, stream_.data() + offset_, length);
    offset_ += length;
    return static_cast<LONG>(length);
  }
  NTSTATUS disconnect() override { return STATUS_SUCCESS; }
  void cancel() override {}

  size_t consumed() const { return offset_; }

  static constexpr size_t kTrickle = 64;

  std::vector<uint8_t> sent;
  std::vector<ULONG> receiveTimeouts;

 private:
  std::vector<uint8_t> stream_;
  size_t offset_ = 0;
};
