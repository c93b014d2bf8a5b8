#include "testbed/serverbox/loopback_model.h"

#include <algorithm>

namespace tethra::serverbox {

OutAnswer LoopbackModel::dataOut(uint8_t endpointAddress, uint8_t streamID, std::span<const uint8_t> data) {
  if (halted(endpointAddress) || total_ + data.size() > kMaxBufferedBytes) return {wire::kStatusStall, 0};
  std::deque<uint8_t>& q = streams_[streamID];
  q.insert(q.end(), data.begin(), data.end());
  total_ += data.size();
  return {wire::kStatusOk, static_cast<uint32_t>(data.size())};
}

std::optional<InAnswer> LoopbackModel::dataIn(uint8_t endpointAddress, uint8_t streamID, uint32_t maxLength) {
  if (halted(endpointAddress)) return stalled();
  auto it = streams_.find(streamID);
  if (maxLength == 0) return InAnswer{};
  if (it == streams_.end() || it->second.empty()) return std::nullopt;
  std::deque<uint8_t>& q = it->second;
  const size_t n = std::min<size_t>(maxLength, q.size());
  InAnswer answer{wire::kStatusOk,
                  std::vector<uint8_t>(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n))};
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
  total_ -= n;
  return answer;
}

size_t LoopbackModel::buffered(uint8_t streamID) const {
  auto it = streams_.find(streamID);
  return it == streams_.end() ? 0 : it->second.size();
}

}  // namespace tethra::serverbox
