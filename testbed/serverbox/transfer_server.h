#pragma once
// The transfer side of one connection: answers each transfer request from its device's model, keeps
// the IN requests a device cannot answer yet (oldest first) and completes them when data turns up,
// repeats interrupt IN completions under the automatic interrupt option, cancels the oldest waiting
// request of an endpoint and stream with status -2, and splits long bulk IN answers into parts.
// Isochronous requests go to the connection's IsocServer. Runs on the connection's thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

#include "testbed/serverbox/box_hub.h"
#include "testbed/serverbox/client_message.h"
#include "testbed/serverbox/isoc_server.h"
#include "testbed/serverbox/server_message_encoder.h"

namespace tethra::serverbox {

class TransferServer {
 public:
  // Sends one completion for `request`; false once the connection has ended.
  using Sender = std::function<bool(const Completion&, const ClientMessage& request)>;
  using EventLog = std::function<void(std::string_view)>;

  TransferServer(BoxHub& hub, uint32_t agreedOptions, Sender send, EventLog event, IsocServer& isoc);

  // May take the request's OUT data (its buffer is replaced by one to reuse).
  void handle(ClientMessage& request);
  // Offers the device's waiting IN requests to its model again (new data may be there).
  void serviceDevice(uint8_t devNO);
  size_t waitingCount() const { return waiting_.size(); }

 private:
  struct Waiting {
    ClientMessage request;
    bool repeating = false;
  };

  void control(BoxDevice& device, const ClientMessage& request);
  void dataOut(BoxDevice& device, ClientMessage& request);
  void cancel(const ClientMessage& request);
  void answerGone(const ClientMessage& request);
  bool answerIn(BoxDevice& device, const ClientMessage& request, InAnswer answer);
  bool isHidEndpoint(const BoxDevice& device, uint8_t endpointAddress) const;
  Completion base(const ClientMessage& request, uint8_t funcEP) const;

  BoxHub& hub_;
  const uint32_t agreedOptions_;
  Sender send_;
  EventLog event_;
  IsocServer& isoc_;
  std::deque<Waiting> waiting_;
};

}  // namespace tethra::serverbox
