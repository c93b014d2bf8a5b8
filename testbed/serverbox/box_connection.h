#pragma once
// One client connection of the box, run on its own thread: the handshake (hello, optional AES
// challenge, host identifier, version-5 option exchange), the device list, then the client's message
// stream: device commands answered with the notices a box sends to every client, transfer requests
// answered by the device models (TransferServer), with the hostile script's steps applied at their
// points. Other threads reach the connection only through post(): the task runs on this thread while
// it waits for the client. Everything it learns goes to the box's record.
//
// The dialect follows from the handshake: a version-5 client that offers exactly the kernel
// extension's option word gets that dialect (devices listed as one op 2 each, set device master
// answered with op 21 or 22, op 23 with a 32-bit masterID length); every other client the Windows
// driver's. Claim and release answers a test asked to be late are posted back to this thread by a
// timer thread once their time has come, so other commands are answered meanwhile.
//
// A claim belongs to the connection that made it: when that connection ends (closed, reset, failed),
// the box frees the devices it still holds and tells the other clients, as device servers do. This
// assumes a client holds a device only through its live connection; a renewed claim by the same host
// on another connection moves the device to that connection.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testbed/serverbox/box_hub.h"
#include "testbed/serverbox/box_record.h"
#include "testbed/serverbox/box_socket.h"
#include "testbed/serverbox/client_message.h"
#include "testbed/serverbox/connection_cipher.h"
#include "testbed/serverbox/isoc_server.h"
#include "testbed/serverbox/server_box_config.h"
#include "testbed/serverbox/stop_signal.h"
#include "testbed/serverbox/transfer_server.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {

class BoxConnection {
 public:
  // `log` prints one event line (the box adds its prefix); everything else outlives the connection.
  BoxConnection(int fd, int id, const ServerBoxConfig& config, const ConnectionCipher& cipher, BoxHub& hub,
                BoxRecord& record, const StopSignal& stop, std::function<void(int, std::string_view)> log);
  ~BoxConnection();

  void run();
  // Any thread: wake the connection so run() returns soon.
  void interrupt() { socket_.interrupt(); }
  // Any thread: run `task` on the connection's thread while it waits for the client (dropped once the
  // connection has ended).
  void post(BoxHub::Task task);

  // For tasks, on the connection's own thread.
  void deliver(const std::vector<uint8_t>& bytes);
  void deliverAttached(const SimulatedDevice& device);
  void serviceDevice(uint8_t devNO);
  // What running isochronous streams owe by now.
  void isocTick();
  wire::Dialect dialect() const { return dialect_; }

 private:
  enum class Flow { Continue, Ended };
  // A responder may take the message's OUT data.
  using Responder = void (BoxConnection::*)(ClientMessage&);

  bool handshake();
  void joinHub();
  void serveMessages();
  void record(ClientMessage& received);
  static Responder responderFor(const ClientMessage& message);
  bool runInbox();

  void respondRelease(ClientMessage& m);
  void respondClaim(ClientMessage& m);
  void respondLock(ClientMessage& m);
  void respondUnlock(ClientMessage& m);
  void respondRequestToUse(ClientMessage& m);
  void respondStreamOp(ClientMessage& m);
  void respondSetDeviceMaster(ClientMessage& m);
  void answerClaim(const ClientMessage& m);
  void answerRelease(const ClientMessage& m);
  // Frees the devices this connection's claim holds, with the release notice to every other client.
  void freeClaims();
  // Runs `task` on this thread after `delay` (at once when it is zero).
  void later(std::chrono::milliseconds delay, BoxHub::Task task);
  void stopTimer();
  void respondTransfer(ClientMessage& m);
  // The device a command names, or null; true in `silent` when the box does not answer it.
  std::shared_ptr<BoxDevice> commandDevice(const ClientMessage& m, bool& silent);
  bool sendCompletion(const Completion& completion, const ClientMessage& request);
  // A thread that has isocTick run every millisecond while a stream runs; stopped when the connection ends.
  void startIsocTicker();
  void stopIsocTicker();

  Flow runSteps(HostilePoint point);
  Flow runStep(const HostileStep& step, const Completion* answer = nullptr);
  std::vector<uint8_t> encodeStep(const HostileStep& step, const Completion* answer);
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
  BoxHub& hub_;
  BoxRecord& record_;
  const StopSignal& stop_;
  std::function<void(int, std::string_view)> log_;

  uint32_t peerAddress_ = 0;  // IPv4 as the wire carries it
  int version_ = 0;
  wire::Dialect dialect_ = wire::Dialect::Windows;
  uint32_t agreedOptions_ = 0;
  Block16 clientRandom_{};
  Block16 serverRandom_{};
  std::string localId_;
  bool ended_ = false;
  std::unique_ptr<IsocServer> isoc_;
  std::unique_ptr<TransferServer> transfers_;
  std::thread isocTicker_;
  std::atomic<bool> isocTickerStop_{false};
  std::atomic<bool> isocTickPending_{false};
  std::map<size_t, unsigned> transferStepMatches_;  // by step index, for nth=
  std::vector<uint8_t> lateAnswers_;                // held back by `late`, sent before the next completion

  std::thread timer_;
  std::mutex timerMutex_;
  std::condition_variable timerChanged_;
  std::multimap<std::chrono::steady_clock::time_point, BoxHub::Task> timed_;
  bool timerStop_ = false;

  std::mutex inboxMutex_;
  std::deque<BoxHub::Task> inbox_;
};

}  // namespace tethra::serverbox
