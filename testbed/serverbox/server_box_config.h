#pragma once
// How a simulated server box behaves: where it listens, its handshake, its devices (each with its
// command answers and transfer model), its silence and its hostile script; where it announces itself
// and how it answers a location probe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/announce/box_datagram.h"
#include "testbed/serverbox/hostile_script.h"
#include "testbed/serverbox/location_probe_listener.h"
#include "testbed/serverbox/simulated_device.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

struct ServerBoxConfig {
  std::string address = "127.0.0.2";               // IPv4, dotted
  uint16_t port = wire::kDefaultPort;              // 0: an ephemeral port, see ServerBox::port()
  bool challenge = true;                           // expect the AES challenge after the hello
  std::set<int> acceptedVersions = {2, 3, 4, 5};   // other versions are closed after the hello
  uint32_t optionMask = wire::kDefaultServerMask;  // answer to the version-5 commandOption
  std::vector<SimulatedDevice> devices = buildDeviceSet(defaultDeviceNames());
  std::chrono::milliseconds keepAliveInterval{0};  // own keep-alives in the message stream; 0 = none
  // Claim and release answers held back this long (at most 4000 and 3000 ms; more is refused by start).
  std::chrono::milliseconds claimAnswerDelay{0};
  std::chrono::milliseconds releaseAnswerDelay{0};
  bool silent = false;           // ignore every command and transfer request (they are only recorded)
  uint32_t bulkInPartBytes = 0;  // bulk IN answers longer than this go out in parts; 0 = whole
  // Isochronous IN: packets per completion (0: a read's whole count), and hostile extras.
  uint32_t isocInChunkPackets = 0;
  uint32_t isocInExtraPackets = 0;      // packets beyond what was asked
  uint32_t isocInOverlongBytes = 0;     // bytes beyond each packet's size
  bool isocInEmptyCompletions = false;  // a completion with a packet count of 0 before each answer
  // The record keeps every message and completion with its sizes and a digest of its data; the data
  // and raw bytes themselves only when captured. Without transfer records (a long streaming run), only
  // commands and the handshake are recorded.
  bool capturePayloads = false;
  bool recordTransfers = true;
  HostileScript script;
  std::function<void(std::string_view)> eventSink;  // one readable line per event; may be empty

  // UDP datagrams from `address`: a boot-up datagram and an announcement at start, then an announcement
  // every interval (0: only at start and on request). Empty announceAddress: the box sends none.
  std::string announceAddress;  // IPv4, dotted; a broadcast address too
  uint16_t announcePort = 0;
  std::chrono::milliseconds announceInterval{0};
  // What it announces; every text must end within its field (the box always terminates its texts).
  announce::Announcement announcement;

  // The port that stands for the box's port 80 when a client probes it; 0 = an ephemeral port, see
  // ServerBox::probePort(). ProbeMode::off: no such port.
  ProbeMode probe = ProbeMode::off;
  uint16_t probePort = 0;
};

}  // namespace tethra::serverbox
