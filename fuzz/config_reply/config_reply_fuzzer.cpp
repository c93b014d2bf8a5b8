// Feeds arbitrary bytes as a datagram received while a configuration read waits for its reply, in a
// buffer exactly as long as the bytes; the first byte chooses the command read (general, TCP/IP or the
// password check). A reply is copied out as the exchange copies it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "hubdesk/core/config_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint32_t commands[3] = {CONFIG_CMD_GENERAL, CONFIG_CMD_TCPIP, CONFIG_CMD_CHECK_USER_PASSWORD};
  static const size_t blocks[3] = {kGeneralBlockSize, kTcpIpBlockSize, 0};
  const size_t pick = data[0] % 3;
  ConfigRequest request = BuildConfigRequest("1234AB", commands[pick], 0);
  request[14] = 0x02;  // the sending interface's MAC address
  const std::vector<uint8_t> datagram(data + 1, data + size);
  const size_t replyLength = kConfigReplyHeaderSize + blocks[pick];
  if (ClassifyConfigDatagram(datagram, request, kConfigRequestSize, replyLength) == ConfigDatagram::Reply) {
    std::vector<uint8_t> block(datagram.begin() + kConfigReplyHeaderSize,
                               datagram.begin() + static_cast<std::ptrdiff_t>(replyLength));
    volatile uint8_t sink = block.empty() ? 0 : block.back();
    (void)sink;
  }
  return 0;
}
