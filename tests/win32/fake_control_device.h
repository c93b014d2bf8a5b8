#pragma once
// A stand-in driver host for one device interface: listens on the interface's socket in the current
// sysroot and speaks the control frames. Requests wait in a queue until the test answers them, in any
// order, unless a responder answers them at once on the server thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysroot/control_frame.h"

class FakeControlDevice {
 public:
  struct Request {
    int connection = -1;
    tethra::sysroot::ControlRequestHeader header;
    std::vector<uint8_t> input;
  };
  struct Reply {
    uint32_t status;
    std::vector<uint8_t> data;
  };
  using Responder = std::function<std::optional<Reply>(const Request&)>;

  FakeControlDevice(const std::string& interfaceGuid, unsigned instance);
  ~FakeControlDevice();
  FakeControlDevice(const FakeControlDevice&) = delete;
  FakeControlDevice& operator=(const FakeControlDevice&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Set before clients connect.
  void setResponder(Responder responder);
  // The open status sent to each new connection; anything but 0 refuses it (then closes it).
  void setOpenStatus(uint32_t status) {
    std::lock_guard lock(mutex_);
    openStatus_ = status;
  }

  // The oldest request nobody answered yet; fails the test when none comes within 10 s.
  Request nextRequest();
  void reply(const Request& request, uint32_t status, std::span<const uint8_t> data = {});
  void sendRaw(int connection, std::span<const uint8_t> bytes);
  // Ends every accepted connection, as a driver host that goes away.
  void disconnectAll();
  // Blocks (at most 10 s) until `count` connections were ended by their clients.
  bool waitForClosedConnections(size_t count);

 private:
  struct Connection {
    std::vector<uint8_t> received;
  };

  void serve();
  void readFrom(int connection, Connection& state);

  std::filesystem::path path_;
  int listener_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  Responder responder_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Connection> connections_;
  std::deque<Request> queue_;
  size_t closedByClient_ = 0;
  uint32_t openStatus_ = 0;
  std::thread server_;
};
