#include "testbed/serverbox/box_record.h"

namespace tethra::serverbox {

uint64_t payloadDigest(std::span<const uint8_t> bytes) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001B3ull;
  }
  return h;
}

std::vector<ClientMessage> ConnectionFacts::transfers(std::optional<uint8_t> devNO) const {
  std::vector<ClientMessage> out;
  for (const ClientMessage& m : messages) {
    if (m.transfer && (!devNO || m.devNO == *devNO)) out.push_back(m);
  }
  return out;
}

int BoxRecord::openConnection(const std::string& peer) {
  std::lock_guard lock(mutex_);
  ConnectionFacts facts;
  facts.id = static_cast<int>(connections_.size()) + 1;
  facts.peer = peer;
  connections_.push_back(std::move(facts));
  changed_.notify_all();
  return connections_.back().id;
}

void BoxRecord::update(int id, const std::function<void(ConnectionFacts&)>& change) {
  std::lock_guard lock(mutex_);
  if (id < 1 || static_cast<size_t>(id) > connections_.size()) return;
  change(connections_[static_cast<size_t>(id) - 1]);
  changed_.notify_all();
}

void BoxRecord::addEvent(std::string line) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(line));
  changed_.notify_all();
}

std::vector<ConnectionFacts> BoxRecord::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::optional<ConnectionFacts> BoxRecord::connection(int id) const {
  std::lock_guard lock(mutex_);
  if (id < 1 || static_cast<size_t>(id) > connections_.size()) return std::nullopt;
  return connections_[static_cast<size_t>(id) - 1];
}

std::vector<std::string> BoxRecord::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool BoxRecord::waitFor(const Condition& condition, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return condition(connections_); });
}

}  // namespace tethra::serverbox
