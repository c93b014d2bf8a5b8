#pragma once
/*
 * The kernel side of the user-client transport: one Unix stream socket per service,
 * <sysroot>/run/iokit/<class name>, mode 0600 in a folder of mode 0700.
 *
 * Promises:
 * - start() creates the socket (a stale one nobody answers on is replaced; a live one fails with
 *   kIOReturnExclusiveAccess) and serves it on its own thread until stop().
 * - One connection is one user client. Its task (process and user id) comes from SO_PEERCRED. The
 *   first frame is the open type; the provider's newUserClient answers it, and anything but success
 *   is sent back and the connection closed.
 * - Calls run on the connection's threads, so several may be outstanding: the thread that reads a call
 *   runs it, after handing the reading of the next frame to another (a call that blocks holds up no
 *   other). A call's reply carries its id and is written whole. At most kMaxCallsPerConnection run at
 *   once; beyond them the next frame is read but not run until one ends (back-pressure, no unbounded
 *   queue).
 * - A call the service refuses (any result but success) is answered with no outputs.
 * - A malformed frame closes that connection only. When a connection ends, from either side or by
 *   stop(), its client's clientDied runs once (on the connection's own thread), then the server waits
 *   for the calls still running (clientDied must end their waits), detaches and releases the client.
 * - The server's side of a connection closes only after clientClose or clientDied has run, so a client
 *   that waits for that end (IOServiceClose does) knows the service has seen it go.
 * - Bounded: a connection that sends no whole open frame within the limits' openTimeout is closed, and
 *   beyond maxConnections open at once a new one is answered kIOReturnNoResources and closed at once.
 * - stop() removes the socket, ends every connection as above and joins every thread it started.
 * Does not: check access beyond the socket's mode (the provider's newUserClient decides who may open).
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/iokit/io_service.h"

namespace iokit {

constexpr size_t kMaxCallsPerConnection = 32;

struct UserClientLimits {
  size_t maxConnections = 64;
  std::chrono::milliseconds openTimeout{5000};
};

// <sysroot>/run/iokit/<class name>; empty when the name holds anything but letters, digits and '_'.
std::filesystem::path userClientSocketPath(const std::string& className);

class UserClientServer {
 public:
  // The provider must outlive the server.
  UserClientServer(IOService* provider, std::string className, UserClientLimits limits = {});
  ~UserClientServer();
  UserClientServer(const UserClientServer&) = delete;
  UserClientServer& operator=(const UserClientServer&) = delete;

  IOReturn start();
  void stop();
  const std::filesystem::path& path() const { return path_; }
  // Connections open now (for tests).
  size_t connections() const;

 private:
  struct Connection;

  void run();
  void serve(Connection& connection);
  // One of the connection's threads: waits for its turn to read, reads a call, hands the reading on and
  // runs the call; until the connection closes.
  void work(Connection& connection);
  void reapFinished();

  // Whether a connection's opening frame came within the limit (false: it is closed unanswered).
  bool readOpenFrame(Connection& connection, uint8_t* bytes, size_t size);
  void refuse(int fd);

  IOService* const provider_;
  const std::string className_;
  const UserClientLimits limits_;
  std::filesystem::path path_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::list<std::unique_ptr<Connection>> connections_;  // under lock_
};

}  // namespace iokit
