/*
 * Speaks the driver's side of the wire protocol on the caller's thread, over one blocking socket.
 * connect has to succeed before a transfer method is called: it opens the socket, completes the
 * handshake and sets the two format flags that the encoders and decoders depend on. A transfer
 * method writes its requests through sendAll and then collects the answers through readCompletion,
 * which consumes other messages it meets on the way. Input goes through readExact, so bytes left
 * in buffer_ between start_ and end_ are used before anything newer is taken from the socket.
 */
#include "bench/bus_throughput/floor_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "driver/connection_key.h"
#include "driver/local_id.h"
#include "driver/wire_protocol.h"
#include "platform/kernel/random.h"

namespace bus_bench {

FloorClient::~FloorClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Header and payload go to the kernel as two pieces of one sendmsg, so they need not be copied
// together. The loop is needed because the kernel may accept only part of them. MSG_NOSIGNAL turns
// a closed connection into a false return instead of a SIGPIPE that would end the process.
bool FloorClient::sendAll(const uint8_t* header, size_t headerSize, std::span<const uint8_t> payload) {
  iovec pieces[2] = {{const_cast<uint8_t*>(header), headerSize},
                     {const_cast<uint8_t*>(payload.data()), payload.size()}};
  int count = payload.empty() ? 1 : 2;
  iovec* next = pieces;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = next;
    message.msg_iovlen = static_cast<size_t>(count);
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    auto left = static_cast<size_t>(sent);
    // Steps over the pieces that were sent whole and trims the one that was cut. With a 12-byte
    // header and a 100-byte payload, a send of 50 uses up the header, leaves 38, and makes the
    // payload piece start at byte 38 with 62 bytes to go.
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

// Leftovers in buffer_ are handed out first; if n is still above zero after that, the buffer is
// empty and may be refilled from its start. A request for 0 bytes succeeds without a system call.
bool FloorClient::readExact(uint8_t* dst, size_t n) {
  const size_t buffered = std::min(n, end_ - start_);
  std::memcpy(dst, buffer_.data() + start_, buffered);
  start_ += buffered;
  dst += buffered;
  n -= buffered;
  // A long read goes straight into its destination; a short one refills the buffer with what is there.
  while (n >= buffer_.size() / 2) {
    // MSG_WAITALL can still return early, for example after a signal, so the count is checked
    // again. A remainder below half the buffer (128 KiB of 256) is left to the loop below.
    const ssize_t got = ::recv(fd_, dst, n, MSG_WAITALL);
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<size_t>(got);
  }
  while (n > 0) {
    // No MSG_WAITALL here: the call has to return with whatever has arrived, because waiting for a
    // full buffer would block on bytes the box may never send. What exceeds n stays between start_
    // and end_ for the next call.
    const ssize_t got = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (got <= 0) return false;
    start_ = 0;
    end_ = static_cast<size_t>(got);
    const size_t take = std::min(n, end_);
    std::memcpy(dst, buffer_.data(), take);
    start_ = take;
    dst += take;
    n -= take;
  }
  return true;
}

// Discards through readExact, so that buffered bytes are dropped before those still in the socket
// and the next message starts at the right place.
bool FloorClient::skip(size_t n) {
  while (n > 0) {
    uint8_t sink[4096];
    const size_t take = std::min(n, sizeof sink);
    if (!readExact(sink, take)) return false;
    n -= take;
  }
  return true;
}

// On failure the descriptor stays in fd_ and the destructor closes it.
bool FloorClient::connect(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return false;
  // Without TCP_NODELAY a small request could be held back until earlier data is acknowledged,
  // which would distort the measured round trips.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;

  std::vector<uint8_t> bytes;
  wire::encodeTunnelStartSig(bytes, wire::kTunnelVersionWithOptions);
  if (!sendAll(bytes.data(), bytes.size(), {})) return false;
  const ConnectionKey key;
  std::array<uint8_t, wire::kChallengeBlockSize> randomData{};
  std::array<uint8_t, wire::kChallengeBlockSize> answer{};
  kernel::randomFill(randomData.data(), randomData.size());
  // The challenge runs both ways, and the short-circuit keeps its order: send our random block,
  // check the box's answer to it, then read the box's block into the same array, encrypt it and
  // send the result.
  if (!key.valid() || !sendAll(randomData.data(), randomData.size(), {}) ||
      !readExact(answer.data(), answer.size()) || !key.verifyChallengeAnswer(randomData, answer) ||
      !readExact(randomData.data(), randomData.size()) || !key.encryptChallenge(randomData, answer) ||
      !sendAll(answer.data(), answer.size(), {}))
    return false;
  const LocalID localID = readLocalID();
  bytes.clear();
  wire::encodeLocalIDLength(bytes, localID.length);
  if (!sendAll(bytes.data(), bytes.size(), std::span<const uint8_t>(localID.bytes, localID.length)))
    return false;
  bytes.clear();
  wire::encodeCommandOption(bytes, wire::kClientCommandOption);
  uint8_t mask[wire::kCommandOptionSize];
  if (!sendAll(bytes.data(), bytes.size(), {}) || !readExact(mask, sizeof mask)) return false;
  // The stream form is used only when both our mask and the box's contain its bit.
  streams_ = (wire::kClientCommandOption & wire::loadLe32(mask) & wire::TUNNEL_OPTION_STREAMS) != 0;
  portnum_ = wire::deviceRecordsCarryPortnum(wire::kTunnelVersionWithOptions);
  // The box announces its devices first.
  for (;;) {
    uint8_t op = 0;
    if (!readExact(&op, 1)) return false;
    // No transfer has been requested yet, so a completion at this point means the connection is
    // out of step.
    if (op >= wire::kTransferFlag) return false;
    if (!readServerMessage(op)) return false;
    if (op == wire::USB_IN_DEVICE_LIST) return true;
  }
}

// Expects the op byte to be consumed already and leaves the connection at the next op byte. Each
// byte of the message has to be read even though its content is dropped, or the rest would be
// taken for a new message.
bool FloorClient::readServerMessage(uint8_t op) {
  if (op == wire::USB_IN_KEEP_ALIVE) return true;
  wire::CallbackSource source([this](uint8_t* dst, size_t n) { return readExact(dst, n); });
  wire::ServerMessage message;
  if (!wire::decodeServerMessage(op, source, portnum_, message)) return false;
  // The records follow the header one by one; decoding them is how the reader gets past them.
  if (const auto* list = std::get_if<wire::DeviceListHeader>(&message.body)) {
    for (uint8_t i = 0; i < list->recordCount; ++i) {
      wire::DeviceRecord record;
      if (!wire::decodeDeviceRecord(source, portnum_, record)) return false;
    }
  }
  return skip(message.payloadLength);
}

// A failed transfer status still returns true, with the status handed to the caller; false means
// that the connection failed or the message could not be used.
bool FloorClient::readCompletion(std::span<uint8_t> data, int16_t* status, uint32_t* length) {
  wire::CallbackSource source([this](uint8_t* dst, size_t n) { return readExact(dst, n); });
  uint32_t placed = 0;
  for (;;) {
    uint8_t op = 0;
    if (!readExact(&op, 1)) return false;
    if (op < wire::kTransferFlag) {
      if (!readServerMessage(op)) return false;
      continue;
    }
    wire::CompletionHeader header;
    wire::CompletionBody body;
    if (!wire::decodeCompletionHeader(op, source, streams_, header) ||
        !wire::decodeCompletionBody(header, source, header.endpointNumber() != 0, body))
      return false;
    *status = body.status;
    // This kind reports a byte count and brings no data, as for an OUT transfer.
    if (body.kind == wire::CompletionKind::kTransferred) {
      *length = body.transferred;
      return true;
    }
    if (body.kind != wire::CompletionKind::kData) return false;
    // With 1000 bytes of space, 800 placed and a part of 300, room is 200: 200 bytes are stored
    // and 100 skipped. placed counts stored bytes only.
    const uint32_t room = placed < data.size() ? static_cast<uint32_t>(data.size()) - placed : 0;
    const uint32_t take = std::min(room, body.dataLength);
    if (!readExact(data.data() + placed, take) || !skip(body.dataLength - take)) return false;
    placed += take;
    // While more parts follow, the loop goes back for another op byte and keeps placed, so the
    // next part lands behind this one.
    if (!body.morePartsFollow) {
      *length = placed;
      return true;
    }
  }
}

bool FloorClient::bulkOut(uint8_t devNO, uint8_t endpoint, std::span<const uint8_t> data, int depth) {
  // The optional is engaged exactly when the stream form was agreed, matching the streams_ flag
  // given to decodeCompletionHeader for the answers.
  const auto stream = streams_ ? std::optional<uint8_t>(0) : std::nullopt;
  for (int i = 0; i < depth; ++i) {
    wire::RequestMessage message;
    if (!wire::encodeBulkOut(message, devNO, endpoint, data, stream) ||
        !sendAll(message.header, message.headerSize, message.payload))
      return false;
  }
  bool ok = true;
  for (int i = 0; i < depth; ++i) {
    int16_t status = -1;
    uint32_t length = 0;
    if (!readCompletion({}, &status, &length)) return false;
    // A bad status or length is remembered, not returned at once: the other answers of the batch
    // still have to be read, or the next batch would take them for its own.
    ok = ok && status == 0 && length == data.size();
  }
  return ok;
}

bool FloorClient::bulkIn(uint8_t devNO, uint8_t endpoint, size_t size, int depth) {
  const auto stream = streams_ ? std::optional<uint8_t>(0) : std::nullopt;
  for (int i = 0; i < depth; ++i) {
    wire::RequestMessage message;
    if (!wire::encodeBulkIn(message, devNO, endpoint, static_cast<uint32_t>(size), stream) ||
        !sendAll(message.header, message.headerSize, {}))
      return false;
  }
  // scratch_ only grows, and each answer overwrites the one before it; the contents are not
  // compared.
  if (scratch_.size() < size) scratch_.resize(size);
  bool ok = true;
  for (int i = 0; i < depth; ++i) {
    int16_t status = -1;
    uint32_t length = 0;
    if (!readCompletion(std::span<uint8_t>(scratch_.data(), size), &status, &length)) return false;
    ok = ok && status == 0 && length == size;
  }
  return ok;
}

// The length inside the setup packet is not compared with the length argument here, so the caller
// has to keep the two equal.
bool FloorClient::controlIn(uint8_t devNO, std::span<const uint8_t, 8> setup, uint16_t length) {
  wire::RequestMessage message;
  if (!wire::encodeControlIn(message, devNO, setup, length) ||
      !sendAll(message.header, message.headerSize, {}))
    return false;
  if (scratch_.size() < length) scratch_.resize(length);
  int16_t status = -1;
  uint32_t got = 0;
  return readCompletion(std::span<uint8_t>(scratch_.data(), length), &status, &got) && status == 0 &&
         got == length;
}

}  // namespace bus_bench
