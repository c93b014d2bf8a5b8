// Decodes arbitrary bytes as one socket event and checks that what it takes fits its op; the endpoint
// fields of the ops that carry one are read as the helper does. The same bytes as a machine description
// give at most 30 entries, none with address 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "testbed/sockethelper/host_interfaces.h"
#include "testbed/sockethelper/wire_format.h"

using namespace tethra::sockethelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const DecodedEvent decoded = decodeSocketEvent(std::span<const uint8_t>(data, size));
  if (decoded.event) {
    const SocketEvent& event = *decoded.event;
    if (event.data.size() > kMaxSendData) std::abort();
    if (event.op != SocketOp::kSend && !event.data.empty()) std::abort();
    if (event.op == SocketOp::kBind || event.op == SocketOp::kConnect) (void)endpointFields(event, 1);
    const std::vector<uint8_t> answer =
        encodeRecvRecord(event.descriptor(), 0, kRecvKindStream, nullptr, event.data);
    if (answer.size() > kMaxStructure) std::abort();
  }
  const std::vector<Ipv4Interface> table =
      parseMachineAdapters(std::string(reinterpret_cast<const char*>(data), size));
  if (table.size() > kIpTableEntries) std::abort();
  for (const Ipv4Interface& entry : table) {
    if (entry.address == std::array<uint8_t, 4>{}) std::abort();
  }
  if (encodeIpTable(table).size() != kIpTableSize) std::abort();
  return 0;
}
