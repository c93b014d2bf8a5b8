#include "testbed/serverbox/loopback_model.h"

#include <algorithm>
#include <cstring>

namespace tethra::serverbox {

bool LoopbackModel::accepts(uint8_t endpointAddress, size_t n) const {
  return !halted(endpointAddress) && total_ + n <= kMaxBufferedBytes;
}

void LoopbackModel::keep(uint8_t streamID, std::vector<uint8_t>&& bytes) {
  if (bytes.empty()) return;
  Stream& stream = streams_[streamID];
  stream.bytes += bytes.size();
  total_ += bytes.size();
  stream.chunks.push_back({std::move(bytes), 0});
}

std::vector<uint8_t> LoopbackModel::pooled() {
  if (pool_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(pool_.back());
  pool_.pop_back();
  return buffer;
}

void LoopbackModel::recycle(std::vector<uint8_t>&& buffer) {
  if (buffer.capacity() > 0 && pool_.size() < kPooledBuffers) pool_.push_back(std::move(buffer));
}

OutAnswer LoopbackModel::dataOut(uint8_t endpointAddress, uint8_t streamID, std::span<const uint8_t> data) {
  if (!accepts(endpointAddress, data.size())) return {wire::kStatusStall, 0};
  std::vector<uint8_t> copy = pooled();
  copy.assign(data.begin(), data.end());
  keep(streamID, std::move(copy));
  return {wire::kStatusOk, static_cast<uint32_t>(data.size())};
}

OutAnswer LoopbackModel::takeOut(uint8_t endpointAddress, uint8_t streamID, std::vector<uint8_t>& data) {
  if (!accepts(endpointAddress, data.size())) return {wire::kStatusStall, 0};
  const auto accepted = static_cast<uint32_t>(data.size());
  keep(streamID, std::move(data));
  data = pooled();
  return {wire::kStatusOk, accepted};
}

std::optional<InAnswer> LoopbackModel::dataIn(uint8_t endpointAddress, uint8_t streamID, uint32_t maxLength) {
  if (halted(endpointAddress)) return stalled();
  auto it = streams_.find(streamID);
  if (maxLength == 0) return InAnswer{};
  if (it == streams_.end() || it->second.bytes == 0) return std::nullopt;
  Stream& stream = it->second;
  const size_t n = std::min<size_t>(maxLength, stream.bytes);
  stream.bytes -= n;
  total_ -= n;
  Chunk& front = stream.chunks.front();
  if (front.offset == 0 && front.bytes.size() == n) {
    InAnswer answer{wire::kStatusOk, std::move(front.bytes)};
    stream.chunks.pop_front();
    return answer;
  }
  InAnswer answer{wire::kStatusOk, pooled()};
  answer.data.resize(n);
  size_t filled = 0;
  while (filled < n) {
    Chunk& chunk = stream.chunks.front();
    const size_t k = std::min(n - filled, chunk.bytes.size() - chunk.offset);
    std::memcpy(answer.data.data() + filled, chunk.bytes.data() + chunk.offset, k);
    filled += k;
    chunk.offset += k;
    if (chunk.offset == chunk.bytes.size()) {
      recycle(std::move(chunk.bytes));
      stream.chunks.pop_front();
    }
  }
  return answer;
}

size_t LoopbackModel::buffered(uint8_t streamID) const {
  auto it = streams_.find(streamID);
  return it == streams_.end() ? 0 : it->second.bytes;
}

}  // namespace tethra::serverbox
