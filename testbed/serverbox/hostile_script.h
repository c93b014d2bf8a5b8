#pragma once
/*
 * Hostile script: what a misbehaving box does to its connections. The same text drives the command
 * line (--script FILE) and tests (HostileScript::parse, or HostileScript::add with HostileStep values).
 *
 * One step per line; blank lines and lines starting with '#' are skipped.
 *
 *   refuse                                   bind the port but never listen: every connect is refused
 *   <point> <action> [arguments] [conn=N] [version=N]
 *
 * Points, in the order a connection passes them:
 *   accept     the connection was accepted; nothing has been read
 *   hello      the 2-byte hello was read (the version is known from here on)
 *   challenge  the client's randomData was read; the box would send cData and its own randomData
 *   localid    the host identifier was read
 *   option     the version-5 commandOption was read; the box would answer with its mask
 *   list       the handshake is complete; the box would send the device list
 *   stream     the device list went out; the box would serve the message stream
 *   transfer   the box is about to send one transfer completion (each part of a split bulk IN is one)
 * Steps at challenge, option, list and transfer replace the box's own sending there (`send cdata
 * server-random`, `send mask`, `send list`, `send answer` do what the box would have done); at the
 * other points the box carries on after the steps. Steps of one point run in file order. conn=N limits a step
 * to the N-th accepted connection (counting from 1), version=N to connections whose hello carried version N
 * (never true at accept).
 *
 * Actions:
 *   close                      FIN and end the connection
 *   reset                      RST (SO_LINGER 0) and end the connection
 *   stall                      send nothing more; hold the socket open until the box shuts down
 *   late                       transfer point only: hold the completion back and send it just before
 *                              the next completion of the connection (an answer that comes after the
 *                              client gave up on its request)
 *   send ITEM... [OPTION...]   the items, encoded in order, go out in one write
 * Items:
 *   list           op 1 with the box's devices (portnum at versions 4 and 5)
 *   attach         op 2 with one device (record=I picks it)
 *   keepalive      op 0
 *   cdata          the true cData; bad-cdata: the true one with every bit of its first byte flipped
 *   server-random  the box's own 16 random bytes (the ones it checks cryptData against)
 *   mask           the box's configured option mask (4 bytes)
 *   op:N           the single byte N (e.g. op:11, an undefined op)
 *   raw:HEX        bytes given as hex digits, e.g. raw:0b0d0e
 *   answer         transfer point only: the completion the box was about to send, with the lies below
 * Options:
 *   count=N                    the count byte of a list
 *   record=I                   the device (0-based index in the box's set) the lies below apply to
 *   devno=N configlen=N ownerlen=N manufacturerlen=N productlen=N seriallen=N
 *                              written in place of the true field of that record; the true bytes follow
 *   set=OFFSET:BYTE            overwrite one byte of the step's bytes (repeatable)
 *   repeat=N                   the items N times over, still in one write
 *   cut=N                      send only the first N bytes of the step
 *   bytewise                   one byte per write
 * Transfer point only. Which completions a step applies to (all given must match):
 *   dev=N                      the request's devNO
 *   ep=N                       the request's endpoint address: number | 0x80 for IN (control: the
 *                              direction of the setup packet)
 *   func=N                     the request's function code (funcEP & 0x70), e.g. 0x10 bulk IN
 *   nth=N                      only the N-th completion (from 1) on this connection that matches the rest
 * and what `answer` lies about (the layout of the true completion is kept):
 *   status=N                   the status (signed, e.g. -304)
 *   datalen=N                  N data bytes (the true ones, cut or padded with 0xA5); the length word follows
 *   lenword=N                  the length word, the data bytes unchanged (e.g. 0x7FFFFFFF)
 *   funcep=N                   the funcEP byte (wrong direction bit, undefined function)
 * Numbers are decimal or 0x-prefixed hex.
 *
 * Example: cut the device list after 30 bytes and reset:
 *   list send list cut=30
 *   list reset
 * Example: answer 600 bytes to every bulk IN of endpoint 0x81, and the second completion twice:
 *   transfer send answer ep=0x81 func=0x10 datalen=600
 *   transfer send answer repeat=2 nth=2
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testbed/serverbox/server_message_encoder.h"

namespace tethra::serverbox {

enum class HostilePoint { Accept, Hello, Challenge, LocalId, Option, List, Stream, Transfer };
enum class HostileAction { Close, Reset, Stall, Send, Late };
enum class SendItemKind { List, Attach, KeepAlive, CData, BadCData, ServerRandom, Mask, Raw, Answer };

struct SendItem {
  SendItemKind kind = SendItemKind::Raw;
  std::vector<uint8_t> bytes;  // Raw only
};

struct SendOptions {
  std::optional<uint8_t> count;
  size_t record = 0;
  RecordOverrides overrides;
  std::vector<std::pair<size_t, uint8_t>> setBytes;
  unsigned repeat = 1;
  std::optional<size_t> cut;
  bool bytewise = false;
  CompletionLies lies;  // answer items
};

// Transfer point: which completions a step applies to.
struct TransferFilter {
  std::optional<uint8_t> devNO;
  std::optional<uint8_t> endpointAddress;
  std::optional<uint8_t> function;
  std::optional<unsigned> nth;

  // Without nth: whether the request matches.
  bool matches(uint8_t devNO, uint8_t endpointAddress, uint8_t function) const;
};

struct HostileStep {
  HostilePoint point = HostilePoint::Accept;
  HostileAction action = HostileAction::Close;
  std::vector<SendItem> items;  // Send only
  SendOptions options;          // Send only
  std::optional<int> onlyConnection;
  std::optional<int> onlyVersion;
  TransferFilter filter;  // Transfer only
  size_t index = 0;       // position in the script, set by add()
};

class HostileScript {
 public:
  // Throws std::invalid_argument("line N: ...") on a malformed line.
  static HostileScript parse(std::string_view text);
  // Reads and parses a file; throws std::runtime_error when it cannot be read.
  static HostileScript load(const std::string& path);

  HostileScript& add(HostileStep step);
  HostileScript& refuse();

  bool refusesConnections() const { return refuse_; }
  bool empty() const { return steps_.empty() && !refuse_; }
  // Steps at `point` that apply to this connection (version 0 = not yet known).
  std::vector<HostileStep> stepsAt(HostilePoint point, int connection, int version) const;

 private:
  std::vector<HostileStep> steps_;
  bool refuse_ = false;
};

const char* hostilePointName(HostilePoint point);

}  // namespace tethra::serverbox
