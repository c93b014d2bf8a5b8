#include "testbed/serverbox/transfer_server.h"

#include <string>

#include "testbed/serverbox/setup_packet.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {
namespace {

constexpr uint8_t kHidClass = 3;

uint8_t directionBit(bool in) {
  return in ? wire::kFuncEpDirectionIn : 0;
}

}  // namespace

TransferServer::TransferServer(BoxHub& hub, uint32_t agreedOptions, Sender send, EventLog event,
                               IsocServer& isoc)
    : hub_(hub),
      agreedOptions_(agreedOptions),
      send_(std::move(send)),
      event_(std::move(event)),
      isoc_(isoc) {}

Completion TransferServer::base(const ClientMessage& request, uint8_t funcEP) const {
  Completion c;
  c.devNO = request.devNO;
  c.funcEP = funcEP;
  c.streamHeader = (agreedOptions_ & wire::kOptionStreams) != 0;
  c.streamID = request.streamID;
  return c;
}

void TransferServer::handle(ClientMessage& request) {
  auto device = hub_.devices().find(request.devNO);
  if (!device) {
    event_("transfer for devNO " + std::to_string(request.devNO) + ", which the box does not have");
    answerGone(request);
    return;
  }
  if (hub_.silent || device->answers().silent) {
    event_("silent: transfer for devNO " + std::to_string(request.devNO) + " not answered");
    return;
  }
  if (request.endpoint == 0) {
    control(*device, request);
  } else {
    switch (request.function) {
      case wire::kFuncBulkIn:
        waiting_.push_back({request, false});
        break;
      case wire::kFuncInterrupt:
        if (request.directionIn) {
          const bool repeating = (agreedOptions_ & wire::kOptionAutoInterruptTransfer) &&
                                 isHidEndpoint(*device, wire::kFuncEpDirectionIn | request.endpoint);
          waiting_.push_back({request, repeating});
        } else {
          dataOut(*device, request);
        }
        break;
      case wire::kFuncBulkOut:
        dataOut(*device, request);
        break;
      case wire::kFuncCancelUrb:
        cancel(request);
        break;
      case wire::kFuncIsocWrite:
        isoc_.write(request);
        return;
      case wire::kFuncIsocRead:
        isoc_.read(request);
        return;
      default:
        return;
    }
  }
  serviceDevice(request.devNO);
}

void TransferServer::control(BoxDevice& device, const ClientMessage& request) {
  int16_t status = wire::kStatusOk;
  switch (request.function) {
    case wire::kFuncControlIn:
    case wire::kFuncControlOut: {
      const SetupPacket setup = SetupPacket::decode(request.setup);
      ControlAnswer answer = device.withModel([&](DeviceModel& m) { return m.control(setup, request.data); });
      const uint8_t direction = directionBit(setup.directionIn());
      if (request.function == wire::kFuncControlIn) {
        if (answer.data.size() > request.length) answer.data.resize(request.length);
        Completion c = base(request, direction | wire::kCompleteWithData);
        c.status = answer.status;
        c.lengthWord = static_cast<uint32_t>(answer.data.size());
        c.data = std::move(answer.data);
        send_(c, request);
      } else {
        Completion c = base(request, direction | wire::kCompleteWithoutData);
        c.status = answer.status;
        c.lengthWord = answer.status == wire::kStatusOk ? static_cast<uint32_t>(request.data.size()) : 0;
        send_(c, request);
      }
      return;
    }
    // Each of these ends the isochronous IN streams it touches.
    case wire::kFuncSetConfig:
      status = device.withModel([&](DeviceModel& m) { return m.setConfiguration(request.value); });
      isoc_.resetStreams(request.devNO, -1, -1);
      break;
    case wire::kFuncSetInterface:
      status =
          device.withModel([&](DeviceModel& m) { return m.setInterface(request.value, request.alternate); });
      isoc_.resetStreams(request.devNO, request.value, -1);
      break;
    case wire::kFuncPipeReset:
      status = device.withModel([&](DeviceModel& m) { return m.resetPipe(request.value); });
      isoc_.resetStreams(request.devNO, -1, request.value);
      break;
    default:
      return;
  }
  // Set configuration, set interface and pipe reset carry an OUT setup packet: completion without data.
  Completion c = base(request, wire::kCompleteWithoutData);
  c.status = status;
  send_(c, request);
}

void TransferServer::dataOut(BoxDevice& device, ClientMessage& request) {
  const OutAnswer answer = device.withModel(
      [&](DeviceModel& m) { return m.takeOut(request.endpoint, request.streamID, request.data); });
  Completion c = base(request, wire::kCompleteWithoutData | request.endpoint);
  c.status = answer.status;
  c.lengthWord = answer.accepted;
  send_(c, request);
}

void TransferServer::cancel(const ClientMessage& request) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    const ClientMessage& w = it->request;
    if (w.devNO != request.devNO || w.endpoint != request.endpoint || w.directionIn != request.directionIn ||
        w.streamID != request.streamID) {
      continue;
    }
    const ClientMessage cancelled = w;
    waiting_.erase(it);
    Completion c = base(cancelled, wire::kFuncEpDirectionIn | wire::kCompleteWithData | cancelled.endpoint);
    c.status = wire::kStatusCancelled;
    send_(c, cancelled);
    return;
  }
  event_("cancel with nothing outstanding on that endpoint and stream");
}

void TransferServer::answerGone(const ClientMessage& request) {
  bool in = request.directionIn;
  bool withData = in;
  if (request.endpoint == 0) {
    const bool control =
        request.function == wire::kFuncControlIn || request.function == wire::kFuncControlOut;
    in = control && SetupPacket::decode(request.setup).directionIn();
    withData = request.function == wire::kFuncControlIn;
  } else if (request.function == wire::kFuncCancelUrb || request.function == wire::kFuncIsocWrite ||
             request.function == wire::kFuncIsocRead) {
    return;  // nothing a client waits for
  }
  const uint8_t function = withData ? wire::kCompleteWithData : wire::kCompleteWithoutData;
  Completion c = base(request, directionBit(in) | function | request.endpoint);
  c.status = wire::kStatusDeviceGone;
  send_(c, request);
}

void TransferServer::serviceDevice(uint8_t devNO) {
  auto device = hub_.devices().find(devNO);
  if (!device || hub_.silent || device->answers().silent) return;
  size_t i = 0;
  while (i < waiting_.size()) {
    Waiting& w = waiting_[i];
    if (w.request.devNO != devNO) {
      ++i;
      continue;
    }
    const uint8_t address = wire::kFuncEpDirectionIn | w.request.endpoint;
    std::optional<InAnswer> answer = device->withModel(
        [&](DeviceModel& m) { return m.dataIn(address, w.request.streamID, w.request.length); });
    if (!answer) {
      ++i;
      continue;
    }
    const ClientMessage request = w.request;
    // A repeating request ends with an error (the client then asks again) or an empty answer, which
    // would otherwise repeat for ever.
    if (!w.repeating || answer->status != wire::kStatusOk || answer->data.empty()) {
      waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (!answerIn(*device, request, std::move(*answer))) return;
  }
}

bool TransferServer::answerIn(BoxDevice& device, const ClientMessage& request, InAnswer answer) {
  if (answer.data.size() > request.length) answer.data.resize(request.length);
  const uint8_t funcEP = wire::kFuncEpDirectionIn | wire::kCompleteWithData | request.endpoint;
  const uint32_t part = hub_.bulkInPartBytes;
  size_t offset = 0;
  // Every part but the last carries the more-parts bit; a short answer goes out whole.
  if (request.function == wire::kFuncBulkIn && part > 0) {
    while (answer.data.size() - offset > part) {
      Completion c = base(request, funcEP);
      c.lengthWord = part | wire::kMorePartsFollow;
      c.data.assign(answer.data.begin() + static_cast<std::ptrdiff_t>(offset),
                    answer.data.begin() + static_cast<std::ptrdiff_t>(offset + part));
      if (!send_(c, request)) return false;
      offset += part;
    }
  }
  Completion c = base(request, funcEP);
  c.status = answer.status;
  if (offset == 0) {
    c.data = std::move(answer.data);
  } else {
    c.data.assign(answer.data.begin() + static_cast<std::ptrdiff_t>(offset), answer.data.end());
  }
  c.lengthWord = static_cast<uint32_t>(c.data.size());
  const bool sent = send_(c, request);
  device.withModel([&](DeviceModel& m) { m.recycle(std::move(c.data)); });
  return sent;
}

bool TransferServer::isHidEndpoint(const BoxDevice& device, uint8_t endpointAddress) const {
  if (device.deviceClass() == kHidClass) return true;
  const EndpointInfo* e = device.configuration().endpoint(endpointAddress);
  return e && device.configuration().interfaceOf(*e).interfaceClass == kHidClass;
}

}  // namespace tethra::serverbox
