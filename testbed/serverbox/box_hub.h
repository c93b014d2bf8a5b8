#pragma once
// What the connections of one box share: the device table, the box-wide switches, and the set of
// connections in their message stream, to which notices are delivered. Delivery posts a task to each
// target connection; the task runs on that connection's own thread, so only the owner ever writes its
// socket and messages to one connection keep the order they were posted in.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/serverbox/device_table.h"

namespace tethra::serverbox {

class BoxConnection;

class BoxHub {
 public:
  using Task = std::function<void(BoxConnection&)>;

  explicit BoxHub(const std::vector<SimulatedDevice>& devices) : devices_(devices) {}

  DeviceTable& devices() { return devices_; }

  // The box ignores every command and transfer request (they are only recorded).
  std::atomic<bool> silent{false};
  // Bulk IN answers longer than this go out in parts; 0 sends them whole.
  std::atomic<uint32_t> bulkInPartBytes{0};
  // Isochronous IN: packets per completion (0: a read's whole count); hostile extras: packets beyond
  // what was asked, bytes beyond a packet's size, an empty completion before each answer.
  std::atomic<uint32_t> isocInChunkPackets{0};
  std::atomic<uint32_t> isocInExtraPackets{0};
  std::atomic<uint32_t> isocInOverlongBytes{0};
  std::atomic<bool> isocInEmptyCompletions{false};

  // Claim and release answers held back this long (a test's choice, at most 4 s and 3 s).
  std::atomic<uint32_t> claimAnswerDelayMs{0};
  std::atomic<uint32_t> releaseAnswerDelayMs{0};

  // A connection joins once its device list is due and leaves before it is destroyed.
  void join(BoxConnection& connection, int id, std::string hostId, uint32_t address);
  void leave(BoxConnection& connection);

  // Each returns the number of connections the task was posted to.
  size_t toAll(const Task& task);
  size_t toConnection(int id, const Task& task);
  size_t toHost(const std::string& hostId, const Task& task);  // the host identifier as sent
  size_t toAddress(uint32_t address, const Task& task);        // IPv4 as the wire carries it
  // Every connection, or only `connection` when it is set.
  size_t toAllOr(std::optional<int> connection, const Task& task) {
    return connection ? toConnection(*connection, task) : toAll(task);
  }

 private:
  struct Member {
    BoxConnection* connection;
    int id;
    std::string hostId;
    uint32_t address;
  };
  size_t post(const std::function<bool(const Member&)>& match, const Task& task);

  DeviceTable devices_;
  std::mutex mutex_;
  std::vector<Member> members_;
};

}  // namespace tethra::serverbox
