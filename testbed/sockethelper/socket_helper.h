#pragma once
// The socket helper: opens the kext's user client as the socket helper, reports the host's IPv4 table
// (selector 22) at start and whenever it changes, reads socket events (selector 21) and performs them
// on real sockets, each socket on threads of its own (relayed_socket.h).
//
// Promises:
// - run() returns when the user client closes or stop() is called, with every socket closed and every
//   thread joined; it returns false when the user client refused the open or could not be reached.
// - Descriptors given to the kext are the helper's own numbers, from 1, never reused, so a late answer
//   for a closed socket cannot reach a newer one.
// - An event that is malformed, or names a socket the helper does not hold, is logged; when the kext
//   waits for its answer it gets EINVAL or EBADF, so no kernel thread waits for ever.
// - Send data read from the kext and not yet written stays below maxQueuedSendBytes: beyond it the
//   helper stops reading events until sockets have written theirs.
// - Ports of BIND and CONNECT can be remapped (bindPorts, connectPorts), so a kext whose debug listener
//   wants port 20005 can run on the machine where simulated server boxes use it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testbed/sockethelper/relayed_socket.h"
#include "testbed/sockethelper/user_client_connection.h"
#include "testbed/sockethelper/wire_format.h"

namespace tethra::sockethelper {

struct HelperOptions {
  std::filesystem::path socketPath;  // the user client's socket
  std::map<uint16_t, uint16_t> bindPorts;
  std::map<uint16_t, uint16_t> connectPorts;
  std::chrono::milliseconds ipInterval{5000};  // how often the host's table is looked at again
  size_t maxSockets = 1024;
  size_t maxQueuedSendBytes = size_t{8} << 20;
  std::function<std::vector<Ipv4Interface>()> interfaces;  // the host's table
  std::function<void(const std::string&)> log;             // default: standard error
};

class SocketHelper final : private RelayHost {
 public:
  explicit SocketHelper(HelperOptions options);
  ~SocketHelper() override;
  SocketHelper(const SocketHelper&) = delete;
  SocketHelper& operator=(const SocketHelper&) = delete;

  bool run();
  void stop();

 private:
  UserClientConnection& connection() override { return connection_; }
  void log(const std::string& line) override;
  uint16_t bindPort(uint16_t port) const override;
  uint16_t connectPort(uint16_t port) const override;
  uint32_t adoptAccepted(int fd) override;
  void sendBytesDone(size_t bytes) override;
  void finished(uint32_t id) override;

  void readEvents();
  void dispatch(SocketEvent event);
  void createSocket(const SocketEvent& event);
  void refuse(uint32_t op, uint32_t descriptor, uint32_t status);
  std::shared_ptr<RelayedSocket> adopt(int fd, bool stream, bool accepted);
  void reapFinished();
  void reportIpTables();
  bool waitStop(std::chrono::milliseconds time);

  HelperOptions options_;
  UserClientConnection connection_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  uint32_t nextId_ = 1;
  size_t queuedSendBytes_ = 0;
  std::map<uint32_t, std::shared_ptr<RelayedSocket>> sockets_;
  std::vector<std::shared_ptr<RelayedSocket>> closing_;  // closed by the kext, thread not yet joined
  std::vector<uint32_t> finished_;
};

}  // namespace tethra::sockethelper
