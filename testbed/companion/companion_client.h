#pragma once
// The companion application's requests to Hub Desk's companion port and its reading of the replies
// (layouts in docs/companion_port.md). Requests are 28 bytes: int32 type, a 20-byte address text, int32
// file size; integers little-endian.
#include <cstdint>
#include <string>
#include <vector>

namespace tethra::companion {

std::vector<uint8_t> encodeRequest(int32_t type, const std::string& ip = "", int32_t fileSize = 0);

// The reply as readable lines (what the tool prints); a reply of an unexpected length is said so.
std::string describeReply(int32_t type, const std::vector<uint8_t>& reply);

// The server addresses of a server-list reply; empty for anything shorter than the reply.
std::vector<std::string> serverAddresses(const std::vector<uint8_t>& reply);

// Sends one request from an ephemeral port to host:port and waits up to timeoutMs for the reply;
// nothing (an empty vector) when none came. With fileSize above 0 a file datagram of that many bytes
// (at most 2048) follows the request.
std::vector<uint8_t> ask(const std::string& host, uint16_t port, int32_t type, const std::string& ip,
                         int32_t fileSize, int timeoutMs);

}  // namespace tethra::companion
