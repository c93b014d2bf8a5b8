// Feeds arbitrary bytes as a client's frames to one connection of the control-device transport, over a
// socket pair, in front of a driver whose default queue is manual so the fuzzer decides each answer:
// a device control request completes with the status in bits 8-15 of its code (0 success) and its
// output buffer filled up to the information in bits 16-31 (cut to the buffer); a read completes with
// all its bytes. Byte 0: bit 0 leaves the last requests with the driver when the connection closes
// (the close must cancel them), bits 1-7 the size of the chunks the client writes (0: all at once).
//
// Every reply read back must be a whole frame whose id was asked for and is answered once, with no
// more bytes than its request's output length.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "platform/kernel/control_device_connection.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/wdf_device.h"
#include "platform/kernel/wdf_driver.h"
#include "platform/kernel/wdf_queue.h"
#include "platform/kernel/wdf_request.h"
#include "platform/sysroot/control_frame.h"

namespace {

namespace sr = tethra::sysroot;
using kernel::wdf::ControlDeviceConnection;

WDFDEVICE gDevice = nullptr;
WDFQUEUE gQueue = nullptr;

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT deviceInit) {
  NTSTATUS status = WdfDeviceCreate(&deviceInit, WDF_NO_OBJECT_ATTRIBUTES, &gDevice);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchManual);
  return WdfIoQueueCreate(gDevice, &config, WDF_NO_OBJECT_ATTRIBUTES, &gQueue);
}

bool loadDriver() {
  static DRIVER_OBJECT driverObject{};
  kernel::setDebugPrintToStderr(false);
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, deviceAdd);
  if (WdfDriverCreate(&driverObject, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr) != STATUS_SUCCESS)
    return false;
  return kernel::wdf::addDevice(&driverObject) == STATUS_SUCCESS;  // stays loaded for the process
}

void answer(WDFREQUEST request) {
  WDF_REQUEST_PARAMETERS parameters;
  WDF_REQUEST_PARAMETERS_INIT(&parameters);
  WdfRequestGetParameters(request, &parameters);
  PVOID buffer = nullptr;
  size_t length = 0;
  if (parameters.Type == WdfRequestTypeRead) {
    if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &buffer, &length)))
      std::memset(buffer, 0x52, length);
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
    return;
  }
  const ULONG code = parameters.Parameters.DeviceIoControl.IoControlCode;
  const NTSTATUS status =
      (code & 0xFF00) == 0 ? STATUS_SUCCESS : static_cast<NTSTATUS>(0xC0000000 | (code & 0xFF00) >> 8);
  size_t information = code >> 16;
  if (NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, 0, &buffer, &length))) {
    information = std::min(information, length);
    std::memset(buffer, 0x49, information);
  } else {
    information = 0;
  }
  WdfRequestCompleteWithInformation(request, status, NT_SUCCESS(status) ? information : 0);
}

// Answers what the driver holds; false when it held nothing.
bool answerAll() {
  bool any = false;
  WDFREQUEST request = nullptr;
  while (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(gQueue, &request))) {
    answer(request);
    any = true;
  }
  return any;
}

// The client's view: what it asked (id -> output length) and the replies it has read.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  void noteRequests(std::span<const uint8_t> frames) {
    pending_.insert(pending_.end(), frames.begin(), frames.end());
    for (;;) {
      const auto header = sr::decodeControlRequestHeader(pending_);
      if (!header) return;
      const size_t length = sr::kControlRequestHeaderSize + header->inLen;
      if (pending_.size() < length) return;
      asked_.emplace(header->id, header->outLen);  // a repeated id is the connection's to refuse
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
    }
  }
  void readReplies() {
    uint8_t chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) break;
      replies_.insert(replies_.end(), chunk, chunk + got);
    }
    for (;;) {
      const auto header = sr::decodeControlReplyHeader(replies_);
      if (!header) {
        if (replies_.size() >= sr::kControlReplyHeaderSize) __builtin_trap();
        return;
      }
      const size_t length = sr::kControlReplyHeaderSize + header->information;
      if (replies_.size() < length) return;
      auto it = asked_.find(header->id);
      if (it == asked_.end()) __builtin_trap();  // never asked, or answered twice
      if (header->information > it->second) __builtin_trap();
      asked_.erase(it);
      replies_.erase(replies_.begin(), replies_.begin() + static_cast<std::ptrdiff_t>(length));
    }
  }

 private:
  int fd_;
  std::vector<uint8_t> pending_;
  std::multimap<uint32_t, uint32_t> asked_;
  std::vector<uint8_t> replies_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = loadDriver();
  if (!loaded) __builtin_trap();
  if (size == 0) return 0;
  const bool leavePending = (data[0] & 1) != 0;
  const size_t chunk = (data[0] >> 1) == 0 ? size : (data[0] >> 1);
  const std::span<const uint8_t> frames(data + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  static const kernel::wdf::ControlDeviceLimits limits;
  static const auto budget = std::make_shared<kernel::wdf::RequestBudget>(limits);
  static const std::atomic<bool> stopping{false};
  auto connection = std::make_shared<ControlDeviceConnection>(
      fds[0], gDevice, kernel::wdf::Requestor{1, 0}, [] {}, budget, limits.maxReadLength, &stopping);
  Client client(fds[1]);

  bool open = true;
  size_t offset = 0;
  while (open) {
    const size_t take = std::min(chunk, frames.size() - offset);
    if (take > 0) {
      if (::send(fds[1], frames.data() + offset, take, MSG_NOSIGNAL | MSG_DONTWAIT) !=
          static_cast<ssize_t>(take))
        break;
      client.noteRequests(frames.subspan(offset, take));
      offset += take;
    } else {
      ::shutdown(fds[1], SHUT_WR);
    }
    open = connection->onReadable();
    if (open && !(leavePending && offset == frames.size())) answerAll();
    if (open) open = connection->onWritable();
    client.readReplies();
    if (take == 0 && !connection->wantsOutput()) break;
  }
  connection->close();
  client.readReplies();
  ::close(fds[1]);
  // What the close cancelled may still wait on the queue: take it so the next input starts clean.
  answerAll();
  return 0;
}
