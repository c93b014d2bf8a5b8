#pragma once
// One client connection of the box, run on its own thread: the handshake (hello, optional AES
// challenge, host identifier, version-5 option exchange), the device list, then the client's message
// stream, with the hostile script's steps applied at their points. Everything it learns goes to the
// box's record.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/serverbox/box_record.h"
#include "testbed/serverbox/box_socket.h"
#include "testbed/serverbox/client_message.h"
#include "testbed/serverbox/connection_cipher.h"
#include "testbed/serverbox/server_box_config.h"
#include "testbed/serverbox/stop_signal.h"

namespace tethra::serverbox {

class BoxConnection {
 public:
  // `log` prints one event line (the box adds its prefix); everything else outlives the connection.
  BoxConnection(int fd, int id, const ServerBoxConfig& config, const ConnectionCipher& cipher,
                BoxRecord& record, const StopSignal& stop, std::function<void(int, std::string_view)> log);

  void run();
  // Any thread: wake the connection so run() returns soon.
  void interrupt() { socket_.interrupt(); }

 private:
  enum class Flow { Continue, Ended };
  using Responder = void (BoxConnection::*)(const ClientMessage&);

  bool handshake();
  void serveMessages();
  static Responder responderFor(const ClientMessage& message);

  Flow runSteps(HostilePoint point);
  Flow runStep(const HostileStep& step);
  std::vector<uint8_t> encodeStep(const HostileStep& step);
  void sendChallengeAnswer();
  void sendMask();
  void sendDeviceList();
  bool withPortnum() const { return version_ == 4 || version_ == 5; }

  bool send(const std::vector<uint8_t>& bytes, bool bytewise = false);
  void end(const std::string& why);
  void event(std::string_view line) { log_(id_, line); }

  BoxSocket socket_;
  const int id_;
  const ServerBoxConfig& config_;
  const ConnectionCipher& cipher_;
  BoxRecord& record_;
  const StopSignal& stop_;
  std::function<void(int, std::string_view)> log_;

  int version_ = 0;
  uint32_t agreedOptions_ = 0;
  Block16 clientRandom_{};
  Block16 serverRandom_{};
  bool ended_ = false;
};

}  // namespace tethra::serverbox
