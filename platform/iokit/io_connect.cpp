#include "platform/iokit/io_connect.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/iokit/user_client_frame.h"
#include "platform/iokit/user_client_server.h"

namespace {

struct Waiting {
  std::optional<iokit::frame::Reply> reply;
  bool failed = false;
  bool asleep = false;           // its caller waits on wake
  std::condition_variable wake;  // its reply came, it failed, or the reading is its turn
};

}  // namespace

// No thread of its own reads the replies: a caller waiting for its reply reads them itself when nobody
// else does, hands each other caller its reply, and on its own reply passes the reading to another
// waiting caller. A call thus costs no hand-over between a reading thread and the caller.
struct io_connect {
  int fd = -1;
  std::mutex lock;
  std::condition_variable changed;       // callers or reading fell, for IOServiceClose
  std::map<uint32_t, Waiting*> waiting;  // calls without their reply yet, under lock
  uint32_t nextId = 1;                   // under lock
  bool ended = false;                    // under lock
  bool reading = false;                  // a caller reads the socket, under lock
  bool atEnd = false;                    // the kernel side's end was read, under lock
  int callers = 0;                       // threads inside a call, under lock
  std::mutex writeLock;
  bool dead = false;  // iokit::disconnect ended it: nothing more is written, under writeLock

  enum class Read { kReply, kEnd, kMalformed };
  // One whole reply from the socket.
  Read readReply(iokit::frame::Reply& reply, std::vector<uint8_t>& body);
  // Until `mine` has its reply or failed, reading whenever nobody else does.
  void await(Waiting& mine, std::unique_lock<std::mutex>& guard);
  void fail();
};

io_connect::Read io_connect::readReply(iokit::frame::Reply& reply, std::vector<uint8_t>& body) {
  std::array<uint8_t, iokit::frame::kReplyHeaderSize> headerBytes{};
  if (!iokit::frame::readAll(fd, headerBytes.data(), headerBytes.size())) return Read::kEnd;
  auto header = iokit::frame::decodeReplyHeader(headerBytes);
  if (!header) return Read::kMalformed;
  body.resize(header->bodySize());
  if (!iokit::frame::readAll(fd, body.data(), body.size())) return Read::kEnd;
  reply.id = header->id;
  reply.result = header->result;
  reply.scalars.resize(header->scalarCount);
  for (uint32_t i = 0; i < header->scalarCount; ++i) reply.scalars[i] = iokit::frame::getLE64(&body[i * 8]);
  reply.structure.assign(body.begin() + static_cast<std::ptrdiff_t>(header->scalarCount * 8), body.end());
  return Read::kReply;
}

void io_connect::await(Waiting& mine, std::unique_lock<std::mutex>& guard) {
  std::vector<uint8_t> body;
  while (!mine.reply && !mine.failed) {
    if (reading) {
      mine.asleep = true;
      mine.wake.wait(guard);
      mine.asleep = false;
      continue;
    }
    reading = true;
    guard.unlock();
    iokit::frame::Reply reply;
    const Read read = readReply(reply, body);
    guard.lock();
    reading = false;
    changed.notify_all();
    if (read != Read::kReply) {
      // The end, or a reply that cannot be read (after which nothing more can be): every call fails.
      atEnd = read == Read::kEnd;
      ended = true;
      for (auto& [id, entry] : waiting) {
        entry->failed = true;
        entry->wake.notify_one();
      }
      waiting.clear();
      return;
    }
    auto it = waiting.find(reply.id);
    if (it == waiting.end()) continue;  // nobody asked (or its call failed meanwhile): dropped
    Waiting* owner = it->second;
    waiting.erase(it);
    owner->reply = std::move(reply);
    if (owner != &mine) owner->wake.notify_one();
  }
  // The reading passes to a caller asleep on its reply; one still writing its call reads when it comes.
  if (reading) return;
  for (auto& [id, entry] : waiting) {
    if (entry->asleep) {
      entry->wake.notify_one();
      return;
    }
  }
}

IOReturn IOServiceOpen(const char* className, uint32_t type, io_connect_t* connect) {
  if (className == nullptr || connect == nullptr) return kIOReturnBadArgument;
  const auto path = iokit::userClientSocketPath(className);
  if (path.empty() || path.native().size() >= sizeof(sockaddr_un::sun_path)) return kIOReturnBadArgument;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kIOReturnNoResources;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return kIOReturnNotOpen;
  }
  std::array<uint8_t, 4> bytes{};
  iokit::frame::putLE32(bytes.data(), type);
  // A kernel side that refuses at once may have answered and closed before the type went out: its
  // answer is still read.
  iokit::frame::writeAll(fd, bytes.data(), bytes.size());
  if (!iokit::frame::readAll(fd, bytes.data(), bytes.size())) {
    ::close(fd);
    return kIOReturnNoDevice;
  }
  const auto result = static_cast<IOReturn>(iokit::frame::getLE32(bytes.data()));
  if (result != kIOReturnSuccess) {
    ::close(fd);
    return result;
  }
  auto* created = new io_connect;
  created->fd = fd;
  *connect = created;
  return kIOReturnSuccess;
}

// Every waiting and later call fails now. A caller that is reading the socket meanwhile returns once
// the kernel side has answered it or ended the connection, which follows a close or a disconnect.
void io_connect::fail() {
  std::lock_guard guard(lock);
  ended = true;
  for (auto& [id, entry] : waiting) {
    entry->failed = true;
    entry->wake.notify_one();
  }
  waiting.clear();
}

void iokit::disconnect(io_connect_t connect) {
  if (connect == nullptr) return;
  connect->fail();
  {
    std::lock_guard guard(connect->writeLock);
    connect->dead = true;
  }
  ::shutdown(connect->fd, SHUT_WR);
}

IOReturn IOServiceClose(io_connect_t connect) {
  if (connect == nullptr) return kIOReturnBadArgument;
  connect->fail();
  {
    // Told first, so the service sees a close (clientClose) rather than the client's death.
    std::lock_guard guard(connect->writeLock);
    if (!connect->dead) {
      iokit::frame::Call close;
      close.selector = iokit::frame::kCloseSelector;
      const std::vector<uint8_t> bytes = iokit::frame::encodeCall(close);
      iokit::frame::writeAll(connect->fd, bytes.data(), bytes.size());
    }
  }
  // The kernel side ends the connection once its clientClose or clientDied has run: waiting for that end
  // makes the close synchronous, as on the platform (a service the caller opens next sees it gone).
  ::shutdown(connect->fd, SHUT_WR);
  bool drain;
  {
    // A caller still reading stops at the end or at the next reply, which nobody asked for any more.
    std::unique_lock guard(connect->lock);
    connect->changed.wait(guard, [&] { return !connect->reading; });
    drain = !connect->atEnd;
    connect->reading = true;  // nobody reads after this but the close
  }
  if (drain) {
    std::array<uint8_t, 4096> bytes{};
    for (;;) {
      const ssize_t got = ::recv(connect->fd, bytes.data(), bytes.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
    }
  }
  {
    // Failed calls still have to leave before the handle goes.
    std::unique_lock guard(connect->lock);
    connect->changed.wait(guard, [&] { return connect->callers == 0; });
  }
  ::close(connect->fd);
  delete connect;
  return kIOReturnSuccess;
}

IOReturn IOConnectCallMethod(io_connect_t connect, uint32_t selector, const uint64_t* input,
                             uint32_t inputCount, const void* inputStruct, size_t inputStructCount,
                             uint64_t* output, uint32_t* outputCount, void* outputStruct,
                             size_t* outputStructCount) {
  if (connect == nullptr) return kIOReturnBadArgument;
  const uint32_t scalarOutMax = outputCount != nullptr ? *outputCount : 0;
  const size_t structOutMax = outputStructCount != nullptr ? *outputStructCount : 0;
  if (inputCount > iokit::frame::kMaxScalars || scalarOutMax > iokit::frame::kMaxScalars ||
      inputStructCount > iokit::frame::kMaxStructure || structOutMax > iokit::frame::kMaxStructure) {
    return kIOReturnBadArgument;
  }
  iokit::frame::Call call;
  call.selector = selector;
  call.scalars.assign(input, input + inputCount);
  const auto* structBytes = static_cast<const uint8_t*>(inputStruct);
  if (inputStructCount > 0) call.structure.assign(structBytes, structBytes + inputStructCount);
  call.scalarOutMax = scalarOutMax;
  call.structOutMax = static_cast<uint32_t>(structOutMax);

  Waiting waiting;
  {
    std::lock_guard guard(connect->lock);
    if (connect->ended) return kIOReturnNoDevice;
    call.id = connect->nextId++;
    connect->waiting[call.id] = &waiting;
    ++connect->callers;
  }
  struct Leave {
    io_connect_t connect;
    ~Leave() {
      std::lock_guard guard(connect->lock);
      --connect->callers;
      connect->changed.notify_all();
    }
  } leave{connect};
  const std::vector<uint8_t> bytes = iokit::frame::encodeCall(call);
  bool sent;
  {
    std::lock_guard guard(connect->writeLock);
    sent = iokit::frame::writeAll(connect->fd, bytes.data(), bytes.size());
  }
  std::unique_lock guard(connect->lock);
  if (!sent) {
    connect->waiting.erase(call.id);
    return kIOReturnNoDevice;
  }
  connect->await(waiting, guard);
  if (waiting.failed) return kIOReturnNoDevice;
  const iokit::frame::Reply& reply = *waiting.reply;
  const size_t scalars = std::min<size_t>(reply.scalars.size(), scalarOutMax);
  const size_t structBytesBack = std::min(reply.structure.size(), structOutMax);
  for (size_t i = 0; i < scalars; ++i) output[i] = reply.scalars[i];
  if (structBytesBack > 0) std::memcpy(outputStruct, reply.structure.data(), structBytesBack);
  if (outputCount != nullptr) *outputCount = static_cast<uint32_t>(scalars);
  if (outputStructCount != nullptr) *outputStructCount = structBytesBack;
  return reply.result;
}

IOReturn IOConnectCallScalarMethod(io_connect_t connect, uint32_t selector, const uint64_t* input,
                                   uint32_t inputCount, uint64_t* output, uint32_t* outputCount) {
  return IOConnectCallMethod(connect, selector, input, inputCount, nullptr, 0, output, outputCount, nullptr,
                             nullptr);
}

IOReturn IOConnectCallStructMethod(io_connect_t connect, uint32_t selector, const void* inputStruct,
                                   size_t inputStructCount, void* outputStruct, size_t* outputStructCount) {
  return IOConnectCallMethod(connect, selector, nullptr, 0, inputStruct, inputStructCount, nullptr, nullptr,
                             outputStruct, outputStructCount);
}
