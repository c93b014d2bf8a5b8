#pragma once
// A session without a network: connect succeeds at once, sends are kept, receives are served from a
// fixed byte stream, after which the peer counts as closed (-2, as a short receive reports it).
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

  std::vector<uint8_t> sent;
  std::vector<ULONG> receiveTimeouts;

 private:
  std::vector<uint8_t> stream_;
  size_t offset_ = 0;
};
