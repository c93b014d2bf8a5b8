/*
 * Checks and counts isochronous OUT messages and answers IN reads with generated packets. write()
 * sends nothing back: it walks the body, then updates the facts and the log. read() either sends
 * at once or only records a Stream, whose packets go out as tick() is called repeatedly; both ways
 * meet in sendPackets(), which cuts the amount into chunks, and chunk(), which encodes one
 * completion. Sequence counters are kept apart from the streams, so resetStreams() ends a stream
 * without restarting its endpoint's numbering.
 */
#include "testbed/serverbox/isoc_server.h"

#include <algorithm>
#include <string>

#include "testbed/serverbox/byte_writer.h"
#include "testbed/serverbox/server_message_encoder.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {
namespace {

constexpr uint32_t kMaxPacketsPerTick = 64;
constexpr uint64_t kPacketsPerReport = 1000;  // a stream that fell behind catches up in steps

// devNO 2 with endpoint 6 gives 0x0206; tick() and resetStreams() take it apart again, reading
// only the low four bits as the endpoint.
uint16_t key(uint8_t devNO, uint8_t endpoint) {
  return static_cast<uint16_t>(devNO << 8 | endpoint);
}

}  // namespace

IsocServer::IsocServer(BoxHub& hub, uint32_t agreedOptions, RawSender send, FactsUpdate facts, EventLog event)
    : hub_(hub),
      agreedOptions_(agreedOptions),
      send_(std::move(send)),
      facts_(std::move(facts)),
      event_(std::move(event)) {}

void IsocServer::write(const ClientMessage& request) {
  // The body: per packet a uint32 length and that many bytes, exactly filling the body length.
  bool wellFormed = !(agreedOptions_ & wire::kOptionIsocOutV1) || request.value == wire::kIsocOutV1Marker;
  const std::vector<uint8_t>& body = request.data;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  size_t offset = 0;
  while (wellFormed && offset < body.size()) {
    if (body.size() - offset < 4) {
      wellFormed = false;
      break;
    }
    const uint32_t length = body[offset] | body[offset + 1] << 8 | body[offset + 2] << 16 |
                            static_cast<uint32_t>(body[offset + 3]) << 24;
    offset += 4;
    // Compares with what is left of the body, so offset never runs past its end. packetSize binds
    // only a message of several packets; a lone packet may be longer.
    if (length > body.size() - offset || (request.packetCount > 1 && length > request.packetSize)) {
      wellFormed = false;
      break;
    }
    offset += length;
    bytes += length;
    ++packets;
  }
  // Without captured payloads the decoder keeps no body: only the header can be checked then.
  const bool bodyKept = !body.empty() || request.length == 0;
  if (bodyKept && packets != request.packetCount) wellFormed = false;
  if (!bodyKept) {
    packets = request.packetCount;
    // What remains after a 4-byte length per packet: 10 packets in 1960 bytes leave 1920. A length
    // too short for that counts as 0, not as a wrapped difference.
    bytes = request.length >= 4ull * request.packetCount ? request.length - 4ull * request.packetCount : 0;
  }
  if (!wellFormed) event_("isochronous OUT for devNO " + std::to_string(request.devNO) + " is malformed");
  const auto now = std::chrono::steady_clock::now();
  uint64_t totalPackets = 0;
  uint64_t totalBytes = 0;
  // The lambda fills local totals by reference, so facts_ has to run it before returning. A
  // malformed message counts as a message but adds no packets or bytes.
  facts_([&](ConnectionFacts& f) {
    IsocOutFacts& out = f.isocOut[request.devNO];
    if (out.messages == 0) out.first = now;
    out.last = now;
    ++out.messages;
    if (!wellFormed) {
      ++out.malformed;
      return;
    }
    out.packets += packets;
    out.bytes += bytes;
    totalPackets = out.packets;
    totalBytes = out.bytes;
  });
  // One line per thousand packets (a second of full-speed frames) tells a watcher how the stream goes.
  if (wellFormed && totalPackets / kPacketsPerReport != (totalPackets - packets) / kPacketsPerReport) {
    // The two quotients differ when this message carries the total to or past a multiple of 1000:
    // from 990 with 20 packets, 1 against 0.
    event_("isochronous OUT devNO " + std::to_string(request.devNO) + ": " + std::to_string(totalPackets) +
           " frames, " + std::to_string(totalBytes) + " bytes received");
  }
}

void IsocServer::read(const ClientMessage& request) {
  facts_([&](ConnectionFacts& f) { ++f.isocIn[request.devNO].reads; });
  if (agreedOptions_ & wire::kOptionIsocInPerRequest) {
    const uint32_t chunk = hub_.isocInChunkPackets.load();
    // A chunk size of 0 would keep the loop in sendPackets() from ever finishing once packets are
    // due, hence the floor of 1.
    sendPackets(request.devNO, request.endpoint, request.packetCount, request.packetSize,
                chunk != 0 ? chunk : std::max<uint32_t>(request.packetCount, 1));
    return;
  }
  const uint16_t k = key(request.devNO, request.endpoint);
  if (streams_.count(k) != 0) return;  // the stream already runs
  Stream stream;
  stream.packetCount = std::max<uint32_t>(request.packetCount, 1);
  stream.packetSize = request.packetSize;
  stream.started = std::chrono::steady_clock::now();
  streams_[k] = stream;
  facts_([&](ConnectionFacts& f) { f.isocIn[request.devNO].streaming = true; });
  event_("isochronous IN stream of devNO " + std::to_string(request.devNO) + " starts");
}

void IsocServer::resetStreams(uint8_t devNO, int interfaceNumber, int endpointAddress) {
  auto device = hub_.devices().find(devNO);
  for (auto it = streams_.begin(); it != streams_.end();) {
    const uint8_t streamDevice = static_cast<uint8_t>(it->first >> 8);
    const uint8_t endpoint = static_cast<uint8_t>(it->first & 0x0F);
    bool touched = streamDevice == devNO;
    if (touched && endpointAddress >= 0) touched = endpointAddress == (wire::kFuncEpDirectionIn | endpoint);
    if (touched && interfaceNumber >= 0) {
      const EndpointInfo* e =
          device ? device->configuration().endpoint(wire::kFuncEpDirectionIn | endpoint) : nullptr;
      // If the device or its endpoint cannot be found, the stream counts as touched and ends.
      touched = e == nullptr || device->configuration().interfaceOf(*e).number == interfaceNumber;
    }
    if (!touched) {
      ++it;
      continue;
    }
    event_("isochronous IN stream of devNO " + std::to_string(devNO) + " ends");
    it = streams_.erase(it);
    facts_([&](ConnectionFacts& f) { f.isocIn[devNO].streaming = false; });
  }
}

bool IsocServer::tick() {
  const auto now = std::chrono::steady_clock::now();
  const uint32_t chunkSetting = hub_.isocInChunkPackets.load();
  for (auto& [k, stream] : streams_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - stream.started).count();
    // One packet per millisecond since the start, less those sent; the min keeps the unsigned
    // difference from wrapping.
    const uint64_t due = static_cast<uint64_t>(elapsed) - std::min<uint64_t>(stream.sent, elapsed);
    const uint32_t chunk = chunkSetting != 0 ? chunkSetting : stream.packetCount;
    if (due < chunk) continue;
    // Whole chunks first, then the cap: with 100 due and a chunk of 8, 96 is cut to 64 and the
    // other 36 stay due.
    const uint32_t packets = static_cast<uint32_t>(std::min<uint64_t>(due - due % chunk, kMaxPacketsPerTick));
    if (packets == 0) continue;
    stream.sent += packets;
    if (!sendPackets(static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k & 0x0F), packets, stream.packetSize,
                     chunk))
      return false;
  }
  return true;
}

bool IsocServer::sendPackets(uint8_t devNO, uint8_t endpoint, uint32_t packets, uint32_t packetSize,
                             uint32_t chunkPackets) {
  if (hub_.isocInEmptyCompletions.load() && !send_(chunk(devNO, endpoint, 0, packetSize))) return false;
  // Extra packets are added on each call and stay out of stream.sent, so they do not reduce what
  // falls due later.
  uint32_t left = packets + hub_.isocInExtraPackets.load();
  while (left > 0) {
    const uint32_t n = std::min(left, chunkPackets);
    if (!send_(chunk(devNO, endpoint, n, packetSize))) return false;
    left -= n;
  }
  return true;
}

std::vector<uint8_t> IsocServer::chunk(uint8_t devNO, uint8_t endpoint, uint32_t packets,
                                       uint32_t packetSize) {
  Completion header;
  header.devNO = devNO;
  header.funcEP = static_cast<uint8_t>(wire::kFuncEpDirectionIn | wire::kCompleteIsocRead | endpoint);
  header.streamHeader = (agreedOptions_ & wire::kOptionStreams) != 0;
  header.lengthWord = packets;
  std::array<uint8_t, encode::kMaxCompletionHeaderBytes> head{};
  ByteWriter w;
  w.bytes(std::span(head.data(), encode::completionHeader(header, head)));
  w.u32(0).u32(0);  // reserved, error count
  const uint32_t packetBytes = packetSize + hub_.isocInOverlongBytes.load();
  // A reference, so the count carries on from chunk to chunk; an endpoint's first packet is 0.
  uint32_t& sequence = sequences_[key(devNO, endpoint)];
  for (uint32_t p = 0; p < packets; ++p, ++sequence) {
    w.u32(packetBytes).u16(0);
    for (uint32_t i = 0; i < packetBytes; ++i) {
      // Sequence 0x0102 gives 02 01 00 00, then 06 07 and so on.
      w.u8(static_cast<uint8_t>(i < 4 ? sequence >> (8 * i) : sequence + i));
    }
  }
  // Counted when built, before the send, so a failed send is included, and an empty completion
  // adds a chunk.
  facts_([&](ConnectionFacts& f) {
    IsocInFacts& in = f.isocIn[devNO];
    in.packets += packets;
    ++in.chunks;
  });
  return w.take();
}

}  // namespace tethra::serverbox
