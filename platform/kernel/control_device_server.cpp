/*
 * Publishes device interfaces as Unix sockets and runs the accepted connections on one thread
 * around poll. interfaceAdded() and interfaceRemoved() change the listeners under lock_ and wake
 * that thread, which then polls a new socket or closes a removed one. Accepted sockets are checked
 * against the limits, told the result and added to connections_, which needs no lock because it
 * belongs to the thread while it runs. stop() must set stopping_ and wake the thread before it
 * joins, and the thread closes what is left as it ends.
 */
#include "platform/kernel/control_device_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/kernel/debug_print.h"
#include "platform/sysroot/control_frame.h"
#include "platform/sysroot/sysroot.h"

namespace kernel::wdf {
namespace {

bool fillAddress(const std::filesystem::path& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating zero needs a place too: a 108-byte sun_path takes at most 107 characters.
  if (text.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Whether some process still accepts connections on the socket file.
bool socketIsLive(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(probe);
  return live;
}

NTSTATUS openListeningSocket(const std::filesystem::path& path, int* out) {
  sockaddr_un address;
  if (!fillAddress(path, &address)) return STATUS_OBJECT_NAME_INVALID;

  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  // chmod is needed besides create_directories, which leaves the mode to the umask and does not
  // touch an existing directory.
  if (error || ::chmod(path.parent_path().c_str(), 0770) != 0) {
    DbgPrint("control device: cannot prepare %s", path.parent_path().c_str());
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }

  struct stat existing;
  // lstat does not follow a symbolic link, so a link counts as a non-socket and, like any other
  // foreign file, is left in place.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode) || socketIsLive(address)) {
      DbgPrint("control device: %s is taken", path.c_str());
      return STATUS_OBJECT_NAME_COLLISION;
    }
    ::unlink(path.c_str());  // left by a host that ended
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return STATUS_INSUFFICIENT_RESOURCES;
  // Until listen() the socket refuses connections, so the mode set by chmod is in force before a
  // client can get in.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0660) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    DbgPrint("control device: cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return STATUS_UNSUCCESSFUL;
  }
  *out = fd;
  return STATUS_SUCCESS;
}

}  // namespace

ControlDeviceServer::ControlDeviceServer(ControlDeviceLimits limits)
    : limits_(limits), budget_(std::make_shared<RequestBudget>(limits)) {}

ControlDeviceServer::~ControlDeviceServer() {
  stop();
}

NTSTATUS ControlDeviceServer::start() {
  if (running()) return STATUS_INVALID_DEVICE_STATE;
  // Made before attaching, because interfaceAdded() signals it; a signal given before the thread
  // runs stays in the counter until it polls.
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return STATUS_INSUFFICIENT_RESOURCES;
  stopping_ = false;
  const NTSTATUS status = attachDeviceInterfaceListener(this);
  if (!NT_SUCCESS(status)) {
    // The thread does not exist yet, so the caller may close the listeners itself.
    closeEverything();
    ::close(wakeFd_);
    wakeFd_ = -1;
    return status;
  }
  thread_ = std::thread([this] { run(); });
  return STATUS_SUCCESS;
}

void ControlDeviceServer::stop() {
  if (!running()) return;
  detachDeviceInterfaceListener(this);
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake();
  // wakeFd_ outlives the thread: by the join every connection is closed, and a closed one no
  // longer calls wake(), so no late completion can write to a descriptor number that was reused.
  thread_.join();
  ::close(wakeFd_);
  wakeFd_ = -1;
}

NTSTATUS ControlDeviceServer::interfaceAdded(const DeviceInterface& deviceInterface) {
  std::filesystem::path path;
  try {
    path = tethra::sysroot::deviceInterfaceSocket(deviceInterface.guid, deviceInterface.instance);
  } catch (const std::exception& e) {
    DbgPrint("control device: no sysroot: %s", e.what());
    return STATUS_OBJECT_PATH_NOT_FOUND;
  }
  if (path.empty()) return STATUS_OBJECT_NAME_INVALID;
  int fd = -1;
  const NTSTATUS status = openListeningSocket(path, &fd);
  if (!NT_SUCCESS(status)) return status;

  auto listener = std::make_unique<Listener>();
  listener->deviceInterface = deviceInterface;
  listener->path = path;
  listener->fd = fd;
  WdfObjectReference(deviceInterface.device);
  {
    std::lock_guard lock(lock_);
    listeners_.push_back(std::move(listener));
  }
  wake();
  return STATUS_SUCCESS;
}

void ControlDeviceServer::interfaceRemoved(const DeviceInterface& deviceInterface) {
  std::lock_guard lock(lock_);
  for (auto& listener : listeners_) {
    const DeviceInterface& served = listener->deviceInterface;
    if (listener->removed || served.guid != deviceInterface.guid ||
        served.instance != deviceInterface.instance) {
      continue;
    }
    // The name goes now; the socket itself is closed by the server thread, which may be polling it.
    ::unlink(listener->path.c_str());
    listener->removed = true;
  }
  wake();
}

void ControlDeviceServer::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  // Writes add up in the eventfd counter, so many wakes before the next poll cost one round. A
  // write that fails because the counter is full loses nothing: the descriptor is readable
  // already.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof(one));
}

void ControlDeviceServer::closeListener(Listener& listener, bool unlinkPath) {
  if (listener.fd < 0) return;
  // A removed listener's name is already gone, and the same path may by now name another socket.
  if (unlinkPath && !listener.removed) ::unlink(listener.path.c_str());
  ::close(listener.fd);
  listener.fd = -1;
  WdfObjectDereference(listener.deviceInterface.device);
}

void ControlDeviceServer::closeEverything() {
  for (auto& connection : connections_) connection->close();
  connections_.clear();
  std::vector<std::unique_ptr<Listener>> listeners;
  {
    std::lock_guard lock(lock_);
    listeners.swap(listeners_);
  }
  for (auto& listener : listeners) closeListener(*listener, true);
}

void ControlDeviceServer::accept(const Listener& listener) {
  while (!stopping_) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // nothing more waiting, or out of descriptors for now
    }
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
      ::close(fd);
      continue;
    }
    // The kernel recorded these when the peer connected; the client does not send them.
    const auto process = static_cast<ULONG>(peer.pid);
    const auto user = static_cast<uint32_t>(peer.uid);
    size_t ofProcess = 0;
    size_t ofUser = 0;
    for (const auto& connection : connections_) {
      if (connection->closed()) continue;
      if (connection->processId() == process) ++ofProcess;
      if (connection->userId() == user) ++ofUser;
    }
    // Every handle counts against its user's share, so one user's many programs leave handles for
    // others; a program's first handle may take one of the few beyond it.
    const size_t userLimit =
        limits_.maxConnectionsPerUser + (ofProcess == 0 ? limits_.connectionReservePerUser : 0);
    // With the defaults and 96 handles open for a user, a process that already has one is refused
    // (96 >= 96), while a new process is still let in until the user has 104.
    const bool refused = connections_.size() >= limits_.maxConnections ||
                         ofProcess >= limits_.maxConnectionsPerProcess || ofUser >= userLimit;
    // A fresh socket has room for the four bytes: the send does not block or fall short.
    const auto open = tethra::sysroot::encodeControlOpenReply(
        static_cast<uint32_t>(refused ? STATUS_TOO_MANY_OPENED_FILES : STATUS_SUCCESS));
    const bool told = ::send(fd, open.data(), open.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                      static_cast<ssize_t>(open.size());
    if (refused) refusals_.refused();
    if (refused || !told) {
      ::close(fd);
      continue;
    }
    connections_.push_back(std::make_shared<ControlDeviceConnection>(
        fd, listener.deviceInterface.device, Requestor{process, user}, [this] { wake(); }, budget_,
        limits_.maxReadLength, &stopping_));
  }
}

void ControlDeviceServer::run() {
  std::vector<pollfd> polled;
  std::vector<Listener*> polledListeners;
  std::vector<std::shared_ptr<ControlDeviceConnection>> polledConnections;
  for (;;) {
    polled.clear();
    polledListeners.clear();
    // Slot 0 is the wake-up, then come the listeners, then the connections; the loops after poll
    // walk `index` in this same order.
    polled.push_back({wakeFd_, POLLIN, 0});
    std::vector<std::unique_ptr<Listener>> removed;
    {
      std::lock_guard lock(lock_);
      if (stopping_) break;
      for (auto it = listeners_.begin(); it != listeners_.end();) {
        if ((*it)->removed) {
          removed.push_back(std::move(*it));
          it = listeners_.erase(it);
          continue;
        }
        polled.push_back({(*it)->fd, POLLIN, 0});
        // Stays valid without the lock: only this thread takes listeners out, and a push_back
        // moves the unique_ptr, not the Listener.
        polledListeners.push_back(it->get());
        ++it;
      }
    }
    for (auto& listener : removed) closeListener(*listener, false);
    // Frames read earlier may have room now that some requests were answered.
    for (auto& connection : connections_) {
      if (stopping_) break;
      // poll does not report bytes already in input_, so without this pass waiting frames would
      // sit until the client sent more.
      if (!connection->handleBufferedFrames()) connection->close();
    }
    std::erase_if(connections_, [](const auto& connection) { return connection->closed(); });
    // accept() appends to connections_ while the results are walked; the copy keeps one connection
    // per polled slot.
    polledConnections = connections_;
    for (auto& connection : polledConnections) {
      // Zero events still reports errors and hang-ups, so a connection at its request limit
      // notices that its peer has gone.
      short events = 0;
      if (connection->wantsInput()) events |= POLLIN;
      if (connection->wantsOutput()) events |= POLLOUT;
      polled.push_back({connection->fd(), events, 0});
    }

    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      DbgPrint("control device: poll failed: %s", std::strerror(errno));
      break;
    }
    if (polled[0].revents & POLLIN) {
      // Reading resets the counter; otherwise poll would keep returning at once. The lists are
      // looked at again after this, at the top of the loop, so a wake that comes later just costs
      // another round.
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof(count));
    }
    size_t index = 1;
    for (Listener* listener : polledListeners) {
      if (polled[index++].revents & POLLIN) accept(*listener);
    }
    for (auto& connection : polledConnections) {
      if (stopping_) break;
      const short revents = polled[index++].revents;
      if (revents == 0 || connection->closed()) continue;
      bool keep = (revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
      // Writing first frees places under kMaxOutstanding, which lets onReadable() take more in the
      // same round.
      if (keep && (revents & POLLOUT)) keep = connection->onWritable();
      if (keep && (revents & POLLIN)) keep = connection->onReadable();
      if (!keep) connection->close();
    }
  }
  closeEverything();
}

}  // namespace kernel::wdf
