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
#include <thread>
#include <vector>

#include "platform/iokit/user_client_frame.h"
#include "platform/iokit/user_client_server.h"

namespace {

struct Waiting {
  std::optional<iokit::frame::Reply> reply;
  bool failed = false;
};

}  // namespace

struct io_connect {
  int fd = -1;
  std::thread receiver;
  std::mutex lock;
  std::condition_variable answered;
  std::map<uint32_t, Waiting*> waiting;  // under lock
  uint32_t nextId = 1;                   // under lock
  bool ended = false;                    // under lock
  int callers = 0;                       // threads inside a call, under lock
  std::mutex writeLock;
  bool dead = false;  // iokit::disconnect ended it: nothing more is written, under writeLock

  void receive();
  void fail();
};

void io_connect::receive() {
  std::array<uint8_t, iokit::frame::kReplyHeaderSize> headerBytes{};
  std::vector<uint8_t> body;
  while (iokit::frame::readAll(fd, headerBytes.data(), headerBytes.size())) {
    auto header = iokit::frame::decodeReplyHeader(headerBytes);
    if (!header) break;
    body.resize(header->bodySize());
    if (!iokit::frame::readAll(fd, body.data(), body.size())) break;
    iokit::frame::Reply reply;
    reply.id = header->id;
    reply.result = header->result;
    reply.scalars.resize(header->scalarCount);
    for (uint32_t i = 0; i < header->scalarCount; ++i) reply.scalars[i] = iokit::frame::getLE64(&body[i * 8]);
    reply.structure.assign(body.begin() + static_cast<std::ptrdiff_t>(header->scalarCount * 8), body.end());
    std::lock_guard guard(lock);
    auto it = waiting.find(reply.id);
    if (it == waiting.end()) continue;  // nobody asked: ignore
    it->second->reply = std::move(reply);
    waiting.erase(it);
    answered.notify_all();
  }
  std::lock_guard guard(lock);
  ended = true;
  for (auto& [id, entry] : waiting) entry->failed = true;
  waiting.clear();
  answered.notify_all();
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
  created->receiver = std::thread([created] { created->receive(); });
  *connect = created;
  return kIOReturnSuccess;
}

// Every waiting and later call fails now; the receiver reads on (dropping what comes) until the kernel
// side ends the connection.
void io_connect::fail() {
  std::lock_guard guard(lock);
  ended = true;
  for (auto& [id, entry] : waiting) entry->failed = true;
  waiting.clear();
  answered.notify_all();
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
  connect->receiver.join();
  {
    // Calls failed by the receiver's end still have to leave before the handle goes.
    std::unique_lock guard(connect->lock);
    connect->answered.wait(guard, [&] { return connect->callers == 0; });
  }
  ::close(connect->fd);
  delete connect;
  return kIOReturnSuccess;
}

IOReturn IOConnectCallMethod(io_connect_t connect, uint32_t selector, const uint64_t* input, uint32_t inputCount,
                             const void* inputStruct, size_t inputStructCount, uint64_t* output,
                             uint32_t* outputCount, void* outputStruct, size_t* outputStructCount) {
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
      connect->answered.notify_all();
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
  connect->answered.wait(guard, [&] { return waiting.reply.has_value() || waiting.failed; });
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
  return IOConnectCallMethod(connect, selector, input, inputCount, nullptr, 0, output, outputCount, nullptr, nullptr);
}

IOReturn IOConnectCallStructMethod(io_connect_t connect, uint32_t selector, const void* inputStruct,
                                   size_t inputStructCount, void* outputStruct, size_t* outputStructCount) {
  return IOConnectCallMethod(connect, selector, nullptr, 0, inputStruct, inputStructCount, nullptr, nullptr,
                             outputStruct, outputStructCount);
}
