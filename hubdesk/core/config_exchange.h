#pragma once
/*
 * Reading and writing a server box's configuration over the discovery sockets: the request is
 * broadcast from each interface in turn until the box whose identify it names answers. The boxes rely
 * on the administrator's password in clear text within the request; it is cleared from memory once
 * the check is done and never logged.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

constexpr size_t kConfigRequestSize = 52;
constexpr size_t kConfigReplyHeaderSize = 22;
constexpr size_t kGeneralBlockSize = 220;
constexpr size_t kTcpIpBlockSize = 96;

constexpr uint32_t CONFIG_CMD_CHECK_USER_PASSWORD = 1;
constexpr uint32_t CONFIG_CMD_GENERAL = 2;
constexpr uint32_t CONFIG_CMD_TCPIP = 4;
constexpr uint32_t CONFIG_CMD_SET_GENERAL = 50;

using ConfigRequest = std::array<uint8_t, kConfigRequestSize>;
using ConfigReplyHeader = std::array<uint8_t, kConfigReplyHeaderSize>;

// A request for the box with this identify (its first six characters).
ConfigRequest BuildConfigRequest(const std::string& identify, uint32_t command, uint32_t writeFlag);

// True when the datagram is the reply to the request: a whole reply header, the request's identify,
// command and write flag, and not the request's own sender MAC address (the request itself, heard on
// another interface). The datagram's length is checked before any field is read.
bool IsConfigReply(std::span<const uint8_t> datagram, const ConfigRequest& request);

enum class ConfigDatagram { Skipped, NotTheReply, Reply };
// What a datagram received while waiting for the request's reply is: skipped (a discovery reply, a
// request of the request's own length `ownLength`, a reply to another command or one too short to name
// a command), the reply (with at
// least `replyLength` bytes: its header and the block read), or anything else, which ends the try.
ConfigDatagram ClassifyConfigDatagram(std::span<const uint8_t> datagram, const ConfigRequest& request,
                                      size_t ownLength, size_t replyLength);

// Sends the request from each interface in turn (five tries per interface) and waits for its reply:
// 0 with the reply header and `data.size()` bytes of data from reply offset 22, -1 when no whole reply
// came.
int GetConfig(ConfigReplyHeader& reply, std::span<uint8_t> data, const ConfigRequest& request);
// Sends the request and payload ten times on every interface. Writes of the general or TCP/IP block
// (and the other commands that are never answered) then report 0 at once; otherwise the last
// interface's reply decides: 0 when its result is 0, else -1. A write none of whose sends went out
// (no interface, no open socket) is -1.
int SetConfig(std::span<const uint8_t> payload, const ConfigRequest& request, ConfigReplyHeader& reply);
// The box's answer to the administrator's name and password: 0 accepted, another result word as the
// box gave it, -1 for an empty identify or no reply. The password copy is cleared before returning.
int CheckUserPassword(const std::string& identify, const std::string& user, std::string password);
