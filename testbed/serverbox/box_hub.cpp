#include "testbed/serverbox/box_hub.h"

#include <algorithm>

#include "testbed/serverbox/box_connection.h"

namespace tethra::serverbox {

void BoxHub::join(BoxConnection& connection, int id, std::string hostId, uint32_t address) {
  std::lock_guard lock(mutex_);
  members_.push_back({&connection, id, std::move(hostId), address});
}

void BoxHub::leave(BoxConnection& connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(members_, [&](const Member& m) { return m.connection == &connection; });
}

size_t BoxHub::post(const std::function<bool(const Member&)>& match, const Task& task) {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const Member& m : members_) {
    if (!match(m)) continue;
    m.connection->post(task);
    ++n;
  }
  return n;
}

size_t BoxHub::toAll(const Task& task) {
  return post([](const Member&) { return true; }, task);
}

size_t BoxHub::toConnection(int id, const Task& task) {
  return post([id](const Member& m) { return m.id == id; }, task);
}

size_t BoxHub::toHost(const std::string& hostId, const Task& task) {
  return post([&](const Member& m) { return m.hostId == hostId; }, task);
}

size_t BoxHub::toAddress(uint32_t address, const Task& task) {
  return post([address](const Member& m) { return m.address == address; }, task);
}

}  // namespace tethra::serverbox
