#include "platform/iokit/user_client_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "platform/iokit/io_log.h"
#include "platform/iokit/io_user_client.h"
#include "platform/iokit/user_client_frame.h"
#include "platform/sysroot/sysroot.h"

namespace iokit {
namespace {

bool nameIsPlain(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// True when something answers on the socket at `path`.
bool socketAnswers(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return answers;
}

}  // namespace

std::filesystem::path userClientSocketPath(const std::string& className) {
  if (!nameIsPlain(className)) return {};
  return tethra::sysroot::runFolder() / "iokit" / className;
}

// The connection's threads take turns: the one that reads a call hands the reading to an idle thread
// (or starts one) and runs the call itself, so a call costs no hand-over between reading and running,
// and a call that blocks in the service holds up nothing but itself.
struct UserClientServer::Connection {
  int fd = -1;
  task caller;
  IOUserClient* client = nullptr;
  std::thread reader;  // opens, waits for the reading to end, then tells the client it went
  std::atomic<bool> finished{false};
  std::atomic<bool> released{false};  // its client has been told it went: it no longer counts for the cap

  std::mutex lock;
  std::condition_variable changed;       // running
  std::condition_variable readerWanted;  // nobody reads the socket, or closing
  std::condition_variable ended;         // readEnded
  size_t running = 0;                    // calls inside the service, under lock
  size_t idle = 0;                       // threads waiting for their turn to read, under lock
  bool reading = false;                  // a thread reads the socket, under lock
  bool readEnded = false;                // nothing more is read: the end, a close or a bad frame, under lock
  bool closedByClient = false;           // the reading ended with a close frame, under lock
  bool closing = false;                  // under lock
  std::vector<std::thread> workers;      // under lock

  std::mutex writeLock;
  bool writeFailed = false;  // under writeLock

  enum class Read { kCall, kClose, kEnd };
  Read readCall(frame::Call& call, std::vector<uint8_t>& body);
  void run(const frame::Call& call);
  void reply(const frame::Reply& reply);
};

void UserClientServer::Connection::reply(const frame::Reply& answer) {
  const std::vector<uint8_t> bytes = frame::encodeReply(answer);
  std::lock_guard guard(writeLock);
  if (writeFailed) return;
  if (!frame::writeAll(fd, bytes.data(), bytes.size())) {
    writeFailed = true;
    ::shutdown(fd, SHUT_RDWR);  // the reader sees the end and tears the connection down
  }
}

UserClientServer::Connection::Read UserClientServer::Connection::readCall(frame::Call& call,
                                                                          std::vector<uint8_t>& body) {
  std::array<uint8_t, frame::kCallHeaderSize> headerBytes{};
  if (!frame::readAll(fd, headerBytes.data(), headerBytes.size())) return Read::kEnd;
  auto header = frame::decodeCallHeader(headerBytes);
  if (!header) return Read::kEnd;
  body.resize(header->bodySize());
  if (!frame::readAll(fd, body.data(), body.size())) return Read::kEnd;
  frame::decodeCallBody(*header, body, call);
  return call.selector == frame::kCloseSelector ? Read::kClose : Read::kCall;
}

void UserClientServer::Connection::run(const frame::Call& call) {
  frame::Reply answer;
  answer.id = call.id;
  std::vector<uint64_t> scalarOut(call.scalarOutMax);
  std::vector<uint8_t> structOut(call.structOutMax);
  IOExternalMethodArguments arguments;
  arguments.selector = call.selector;
  arguments.scalarInput = call.scalars.data();
  arguments.scalarInputCount = static_cast<uint32_t>(call.scalars.size());
  arguments.structureInput = call.structure.empty() ? nullptr : call.structure.data();
  arguments.structureInputSize = static_cast<uint32_t>(call.structure.size());
  arguments.scalarOutput = scalarOut.data();
  arguments.scalarOutputCount = call.scalarOutMax;
  arguments.structureOutput = structOut.empty() ? nullptr : structOut.data();
  arguments.structureOutputSize = call.structOutMax;
  answer.result = client->externalMethod(call.selector, &arguments);
  // A method may only shrink what it hands back; a refused call hands back nothing, not the zeroes of
  // the buffers offered.
  if (answer.result != kIOReturnSuccess) {
    arguments.scalarOutputCount = 0;
    arguments.structureOutputSize = 0;
  }
  scalarOut.resize(std::min(arguments.scalarOutputCount, call.scalarOutMax));
  structOut.resize(std::min(arguments.structureOutputSize, call.structOutMax));
  answer.scalars = std::move(scalarOut);
  answer.structure = std::move(structOut);
  reply(answer);
}

void UserClientServer::work(Connection& connection) {
  std::vector<uint8_t> body;
  std::unique_lock guard(connection.lock);
  for (;;) {
    ++connection.idle;
    connection.readerWanted.wait(
        guard, [&] { return connection.closing || (!connection.reading && !connection.readEnded); });
    --connection.idle;
    if (connection.closing) return;
    connection.reading = true;
    guard.unlock();
    frame::Call call;
    const Connection::Read got = connection.readCall(call, body);
    guard.lock();
    bool endRead = got != Connection::Read::kCall;
    // At the limit, look now and then whether the peer went, since no read notices it meanwhile.
    while (!endRead && connection.running >= kMaxCallsPerConnection) {
      if (!connection.changed.wait_for(guard, std::chrono::milliseconds(100),
                                       [&] { return connection.running < kMaxCallsPerConnection; })) {
        pollfd hangUp{connection.fd, POLLRDHUP, 0};
        endRead =
            stopping_ || (::poll(&hangUp, 1, 0) > 0 && (hangUp.revents & (POLLRDHUP | POLLHUP | POLLERR)));
      }
    }
    connection.reading = false;
    if (endRead) {
      connection.readEnded = true;
      connection.closedByClient = got == Connection::Read::kClose;
      connection.ended.notify_all();
      continue;  // waits for the closing
    }
    ++connection.running;
    // The next frame is read while this call runs: by an idle thread, else by a new one.
    if (connection.idle > 0) {
      connection.readerWanted.notify_one();
    } else {
      connection.workers.emplace_back([this, &connection] { work(connection); });
    }
    guard.unlock();
    connection.run(call);
    guard.lock();
    --connection.running;
    connection.changed.notify_all();
  }
}

UserClientServer::UserClientServer(IOService* provider, std::string className, UserClientLimits limits)
    : provider_(provider), className_(std::move(className)), limits_(limits) {}

UserClientServer::~UserClientServer() {
  stop();
}

IOReturn UserClientServer::start() {
  if (thread_.joinable()) return kIOReturnExclusiveAccess;
  path_ = userClientSocketPath(className_);
  if (path_.empty() || path_.native().size() >= sizeof(sockaddr_un::sun_path)) return kIOReturnBadArgument;
  std::error_code error;
  std::filesystem::create_directories(path_.parent_path(), error);
  if (error || ::chmod(path_.parent_path().c_str(), 0700) != 0) return kIOReturnError;
  struct stat existing {};
  if (::lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode) || socketAnswers(path_)) return kIOReturnExclusiveAccess;
    ::unlink(path_.c_str());
  }
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return kIOReturnNoResources;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
    return kIOReturnError;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(path_.c_str());
    return kIOReturnNoResources;
  }
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return kIOReturnSuccess;
}

void UserClientServer::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::unlink(path_.c_str());
  ::close(listenFd_);
  listenFd_ = -1;
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard guard(lock_);
    for (auto& connection : connections_) ::shutdown(connection->fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection->reader.join();
  ::close(wakeFd_);
  wakeFd_ = -1;
}

size_t UserClientServer::connections() const {
  std::lock_guard guard(lock_);
  size_t open = 0;
  for (const auto& connection : connections_) open += connection->finished ? 0 : 1;
  return open;
}

void UserClientServer::reapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard guard(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : done) connection->reader.join();
}

void UserClientServer::run() {
  while (!stopping_) {
    std::array<pollfd, 2> fds{{{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}}};
    // The time-out only reaps connections that ended while nobody connected.
    const int ready = ::poll(fds.data(), fds.size(), 1000);
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
    }
    reapFinished();
    if (stopping_) break;
    if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    Connection* raw = connection.get();
    std::lock_guard guard(lock_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    size_t open = 0;
    for (const auto& existing : connections_) open += existing->released ? 0 : 1;
    if (open >= limits_.maxConnections) {
      refuse(fd);
      continue;
    }
    connections_.push_back(std::move(connection));
    raw->reader = std::thread([this, raw] { serve(*raw); });
  }
}

// Every connection costs a thread: beyond the limit a new one is told so and closed, without a thread.
// Its open frame may not be there yet, so the answer goes out first and whatever came is left unread.
void UserClientServer::refuse(int fd) {
  IOLog("user client %s: %zu connections open, one more refused\n", className_.c_str(),
        limits_.maxConnections);
  std::array<uint8_t, frame::kOpenAnswerSize> answer{};
  frame::putLE32(answer.data(), static_cast<uint32_t>(kIOReturnNoResources));
  [[maybe_unused]] ssize_t ignored = ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

bool UserClientServer::readOpenFrame(Connection& connection, uint8_t* bytes, size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + limits_.openTimeout;
  size_t done = 0;
  while (done < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{connection.fd, POLLIN, 0};
    const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = ::recv(connection.fd, bytes + done, size - done, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

void UserClientServer::serve(Connection& connection) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  std::array<uint8_t, frame::kOpenSize> open{};
  // A connection that never says what it opens would hold this thread for ever.
  if (::getsockopt(connection.fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
      readOpenFrame(connection, open.data(), open.size())) {
    connection.caller.pid = credentials.pid;
    connection.caller.uid = credentials.uid;
    const uint32_t type = frame::getLE32(open.data());
    IOUserClient* client = nullptr;
    IOReturn result = provider_->newUserClient(&connection.caller, &connection.caller, type, &client);
    if (result == kIOReturnSuccess && client == nullptr) result = kIOReturnError;
    std::array<uint8_t, frame::kOpenAnswerSize> answer{};
    frame::putLE32(answer.data(), static_cast<uint32_t>(result));
    const bool sent = frame::writeAll(connection.fd, answer.data(), answer.size());
    if (result == kIOReturnSuccess) {
      connection.client = client;
      bool closedByClient = false;
      if (sent) {
        std::unique_lock guard(connection.lock);
        connection.workers.emplace_back([this, &connection] { work(connection); });
        connection.ended.wait(guard, [&] { return connection.readEnded; });
        closedByClient = connection.closedByClient;
      }
      // A close with no call left running is a close, as IOServiceClose is on the platform; a connection
      // that ends otherwise, or with calls still inside the service, is the client's death.
      bool quiet = false;
      if (closedByClient) {
        std::unique_lock guard(connection.lock);
        quiet = connection.changed.wait_for(guard, std::chrono::milliseconds(200),
                                            [&] { return connection.running == 0; });
      }
      if (quiet) {
        client->clientClose();
      } else {
        client->clientDied();
      }
      // Only now does the client see its end: IOServiceClose returns after the service has seen it go.
      connection.released = true;
      ::shutdown(connection.fd, SHUT_RDWR);
      std::vector<std::thread> workers;
      {
        // Nothing is read any more, so no thread is started after this.
        std::lock_guard guard(connection.lock);
        connection.closing = true;
        workers.swap(connection.workers);
      }
      connection.readerWanted.notify_all();
      for (std::thread& worker : workers) worker.join();
      if (IOService* provider = client->getProvider()) client->detach(provider);
      client->release();
    }
  }
  connection.released = true;
  ::close(connection.fd);
  connection.finished = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace iokit
