#include "testbed/serverbox/box_connection.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "testbed/serverbox/byte_writer.h"
#include "testbed/serverbox/client_message_decoder.h"
#include "testbed/serverbox/server_message_encoder.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {
namespace {

Block16 osRandomBlock() {
  Block16 b{};
  size_t got = 0;
  while (got < b.size()) {
    ssize_t r = ::getrandom(b.data() + got, b.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error("getrandom failed");
    got += static_cast<size_t>(r);
  }
  return b;
}

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// The peer's text for an event line: up to its first zero, control bytes shown as '.'.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\0') break;
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '.' : c;
  }
  return out;
}

// A short readable description of a client message for the event line.
std::string describe(const ClientMessage& m) {
  std::string s(m.name);
  if (!m.known) {
    char buf[48];
    // An unknown message is its op, and its funcEP for a transfer request.
    std::snprintf(buf, sizeof buf, " op 0x%02X (%zu bytes)", m.op, m.transfer ? size_t{2} : size_t{1});
    return s + buf;
  }
  s += " devNO " + std::to_string(m.devNO);
  if (m.transfer) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " funcEP 0x%02X length %u", m.funcEP, m.length);
    s += buf;
  }
  return s;
}

}  // namespace

BoxConnection::BoxConnection(int fd, int id, const ServerBoxConfig& config, const ConnectionCipher& cipher,
                             BoxHub& hub, BoxRecord& record, const StopSignal& stop,
                             std::function<void(int, std::string_view)> log)
    : socket_(fd),
      id_(id),
      config_(config),
      cipher_(cipher),
      hub_(hub),
      record_(record),
      stop_(stop),
      log_(std::move(log)) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    // The wire carries the address bytes in network order, read as a little-endian word.
    uint8_t bytes[4];
    std::memcpy(bytes, &peer.sin_addr.s_addr, sizeof bytes);
    peerAddress_ = loadU32(bytes);
  }
  socket_.setWakeHandler([this] { return runInbox(); });
}

BoxConnection::~BoxConnection() {
  stopTimer();
  stopIsocTicker();
  hub_.leave(*this);
  freeClaims();
}

void BoxConnection::run() {
  if (runSteps(HostilePoint::Accept) == Flow::Ended) return;
  if (!handshake()) return;
  if (runSteps(HostilePoint::Stream) == Flow::Ended) return;
  serveMessages();
  stopTimer();
  stopIsocTicker();
}

void BoxConnection::later(std::chrono::milliseconds delay, BoxHub::Task task) {
  if (delay.count() <= 0) {
    task(*this);
    return;
  }
  std::lock_guard lock(timerMutex_);
  if (timerStop_) return;
  timed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  timerChanged_.notify_one();
  if (timer_.joinable()) return;
  timer_ = std::thread([this] {
    std::unique_lock lock(timerMutex_);
    while (!timerStop_) {
      if (timed_.empty()) {
        timerChanged_.wait(lock);
        continue;
      }
      const auto due = timed_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        timerChanged_.wait_until(lock, due);
        continue;
      }
      BoxHub::Task task = std::move(timed_.begin()->second);
      timed_.erase(timed_.begin());
      post(std::move(task));
    }
  });
}

void BoxConnection::stopTimer() {
  {
    std::lock_guard lock(timerMutex_);
    timerStop_ = true;
    timed_.clear();
  }
  timerChanged_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void BoxConnection::startIsocTicker() {
  if (isocTicker_.joinable()) return;
  isocTicker_ = std::thread([this] {
    while (!isocTickerStop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // At most one tick waits in the inbox: a busy connection catches up by elapsed time, not by ticks.
      if (!isocTickPending_.exchange(true)) post([](BoxConnection& c) { c.isocTick(); });
    }
  });
}

void BoxConnection::stopIsocTicker() {
  isocTickerStop_ = true;
  if (isocTicker_.joinable()) isocTicker_.join();
}

void BoxConnection::isocTick() {
  isocTickPending_ = false;
  if (isoc_ && !ended_ && !isoc_->tick()) end("send failed: client gone");
}

void BoxConnection::post(BoxHub::Task task) {
  {
    std::lock_guard lock(inboxMutex_);
    inbox_.push_back(std::move(task));
  }
  socket_.wake();
}

bool BoxConnection::runInbox() {
  while (!ended_) {
    std::deque<BoxHub::Task> tasks;
    {
      std::lock_guard lock(inboxMutex_);
      tasks.swap(inbox_);
    }
    if (tasks.empty()) break;
    for (auto& task : tasks) {
      if (ended_) break;
      task(*this);
    }
  }
  return !ended_;
}

void BoxConnection::deliver(const std::vector<uint8_t>& bytes) {
  if (!ended_) send(bytes);
}

void BoxConnection::deliverAttached(const SimulatedDevice& device) {
  deliver(encode::newDeviceAttached(device, withPortnum()));
}

void BoxConnection::serviceDevice(uint8_t devNO) {
  if (transfers_ && !ended_) transfers_->serviceDevice(devNO);
}

bool BoxConnection::handshake() {
  uint8_t hello[2];
  if (!socket_.readExact(hello, sizeof hello)) {
    end("closed before the hello");
    return false;
  }
  if (hello[0] != wire::kHelloMagic) {
    end("hello does not start with 'V'");
    return false;
  }
  version_ = hello[1];
  record_.update(id_, [&](ConnectionFacts& f) { f.version = version_; });
  event("hello version " + std::to_string(version_));
  if (version_ < wire::kLowestVersion || version_ > wire::kHighestVersion) {
    end("unsupported version " + std::to_string(version_));
    return false;
  }
  if (!config_.acceptedVersions.count(version_)) {
    end("version " + std::to_string(version_) + " not accepted");
    return false;
  }
  if (runSteps(HostilePoint::Hello) == Flow::Ended) return false;

  if (config_.challenge) {
    record_.update(id_, [](ConnectionFacts& f) { f.challengeRan = true; });
    if (!socket_.readExact(clientRandom_.data(), clientRandom_.size())) {
      end("closed before randomData");
      return false;
    }
    serverRandom_ = osRandomBlock();
    auto steps = config_.script.stepsAt(HostilePoint::Challenge, id_, version_);
    if (steps.empty()) {
      sendChallengeAnswer();
    } else if (runSteps(HostilePoint::Challenge) == Flow::Ended) {
      return false;
    }
    Block16 cryptData{};
    if (!socket_.readExact(cryptData.data(), cryptData.size())) {
      end("closed before cryptData");
      return false;
    }
    if (cryptData != cipher_.encrypt(serverRandom_)) {
      end("cryptData does not match");
      return false;
    }
    record_.update(id_, [](ConnectionFacts& f) { f.challengePassed = true; });
    event("challenge passed");
  }

  uint8_t lengthBytes[4];
  if (!socket_.readExact(lengthBytes, sizeof lengthBytes)) {
    end("closed before localIDLength");
    return false;
  }
  const uint32_t localIdLength = loadU32(lengthBytes);
  if (localIdLength > wire::kMaxLocalIdLength) {
    end("localIDLength " + std::to_string(localIdLength) + " refused");
    return false;
  }
  std::string localId(localIdLength, '\0');
  if (!socket_.readExact(reinterpret_cast<uint8_t*>(localId.data()), localId.size())) {
    end("closed before localID");
    return false;
  }
  record_.update(id_, [&](ConnectionFacts& f) {
    f.localIdRead = true;
    f.localID = localId;
  });
  localId_ = localId;
  event("localID \"" + printable(localId) + "\" (" + std::to_string(localIdLength) + " bytes)");
  if (runSteps(HostilePoint::LocalId) == Flow::Ended) return false;

  if (version_ == 5) {
    uint8_t optionBytes[4];
    if (!socket_.readExact(optionBytes, sizeof optionBytes)) {
      end("closed before commandOption");
      return false;
    }
    const uint32_t offered = loadU32(optionBytes);
    agreedOptions_ = offered & config_.optionMask;
    if (offered == wire::kKextOfferedOptions) dialect_ = wire::Dialect::Kext;
    record_.update(id_, [&](ConnectionFacts& f) {
      f.offeredMask = offered;
      f.agreedOptions = agreedOptions_;
      f.dialect = dialect_;
    });
    event("commandOption " + hex32(offered) + ", agreed " + hex32(agreedOptions_) +
          (dialect_ == wire::Dialect::Kext ? ", kernel extension's dialect" : ""));
    if (config_.script.stepsAt(HostilePoint::Option, id_, version_).empty()) {
      sendMask();
    } else if (runSteps(HostilePoint::Option) == Flow::Ended) {
      return false;
    }
  }

  joinHub();
  if (config_.script.stepsAt(HostilePoint::List, id_, version_).empty()) {
    sendDeviceList();
  } else if (runSteps(HostilePoint::List) == Flow::Ended) {
    return false;
  }
  return !ended_;
}

void BoxConnection::sendChallengeAnswer() {
  ByteWriter w;
  w.bytes(cipher_.encrypt(clientRandom_)).bytes(serverRandom_);
  send(w.buffer());
}

void BoxConnection::sendMask() {
  ByteWriter w;
  w.u32(config_.optionMask);
  if (send(w.buffer())) record_.update(id_, [&](ConnectionFacts& f) { f.answeredMask = config_.optionMask; });
}

void BoxConnection::joinHub() {
  // Joined before the list goes out, so no notice of a change after the list can be missed.
  hub_.join(*this, id_, localId_.substr(0, std::min(localId_.size(), wire::kMaxHostNameBytes)), peerAddress_);
  isoc_ = std::make_unique<IsocServer>(
      hub_, agreedOptions_,
      [this](const std::vector<uint8_t>& bytes) {
        if (ended_) return false;
        if (send(bytes)) return true;
        end(stop_.stopped() ? "box shutting down" : "send failed: client gone");
        return false;
      },
      [this](const std::function<void(ConnectionFacts&)>& change) { record_.update(id_, change); },
      [this](std::string_view line) { event(line); });
  transfers_ = std::make_unique<TransferServer>(
      hub_, agreedOptions_,
      [this](const Completion& c, const ClientMessage& request) { return sendCompletion(c, request); },
      [this](std::string_view line) { event(line); }, *isoc_);
}

void BoxConnection::sendDeviceList() {
  const std::vector<SimulatedDevice> devices = hub_.devices().records();
  const bool asAttached = dialect_ == wire::Dialect::Kext;
  if (send(asAttached ? encode::deviceListAsAttached(devices, withPortnum())
                      : encode::deviceList(devices, withPortnum()))) {
    record_.update(id_, [](ConnectionFacts& f) { f.deviceListSent = true; });
    event("device list sent: " + std::to_string(devices.size()) + " devices" +
          (withPortnum() ? " with portnum" : "") + (asAttached ? " as one op 2 each" : ""));
  }
}

BoxConnection::Responder BoxConnection::responderFor(const ClientMessage& message) {
  // What the box answers, by op; every transfer request goes to the transfer server. A message without
  // an entry, or with a null responder, is only recorded.
  if (message.transfer) return message.known ? &BoxConnection::respondTransfer : nullptr;
  struct Entry {
    uint8_t op;
    Responder respond;
  };
  static constexpr Entry kResponders[] = {
      {wire::kOutKeepAlive, nullptr},  // nothing to answer
      {wire::kOutReleaseDeviceRequest, &BoxConnection::respondRelease},
      {wire::kOutClaimDeviceRequest, &BoxConnection::respondClaim},
      {wire::kOutLockDeviceRequest, &BoxConnection::respondLock},
      {wire::kOutUnlockDeviceRequest, &BoxConnection::respondUnlock},
      {wire::kOutRequestToUse, &BoxConnection::respondRequestToUse},
      {wire::kOutStreamOp, &BoxConnection::respondStreamOp},
      {wire::kOutSetDeviceMaster, &BoxConnection::respondSetDeviceMaster},  // decoded in one dialect only
  };
  if (!message.known) return nullptr;
  for (const Entry& e : kResponders) {
    if (e.op == message.op) return e.respond;
  }
  return nullptr;
}

std::shared_ptr<BoxDevice> BoxConnection::commandDevice(const ClientMessage& m, bool& silent) {
  auto device = hub_.devices().find(m.devNO);
  silent = hub_.silent || (device && device->answers().silent);
  if (silent) event("silent: " + std::string(m.name) + " devNO " + std::to_string(m.devNO) + " not answered");
  return device;
}

namespace {

BoxHub::Task notice(std::vector<uint8_t> bytes) {
  return [bytes = std::move(bytes)](BoxConnection& c) { c.deliver(bytes); };
}

}  // namespace

void BoxConnection::respondClaim(ClientMessage& m) {
  const std::chrono::milliseconds delay(hub_.claimAnswerDelayMs.load());
  if (delay.count() > 0) event("claim of devNO " + std::to_string(m.devNO) + " answered in " +
                               std::to_string(delay.count()) + " ms");
  later(delay, [m](BoxConnection& c) { c.answerClaim(m); });
}

void BoxConnection::answerClaim(const ClientMessage& m) {
  bool silent = false;
  auto device = commandDevice(m, silent);
  if (silent) return;
  if (!device) {
    send(encode::claimResponse(m.devNO, 0));
    return;
  }
  const BoxDevice::ClaimOutcome outcome = device->claim(localId_, id_);
  event("claim of devNO " + std::to_string(m.devNO) + " answered " + std::to_string(outcome.result));
  if (!send(encode::claimResponse(m.devNO, outcome.result))) return;
  if (outcome.result == wire::kClaimedByThisHost) {
    const Holding& h = outcome.holding;
    hub_.toAll(notice(encode::deviceClaimed(m.devNO, h.owner, h.lockType, h.lockCounter)));
  }
}

void BoxConnection::respondRelease(ClientMessage& m) {
  const std::chrono::milliseconds delay(hub_.releaseAnswerDelayMs.load());
  if (delay.count() > 0) event("release of devNO " + std::to_string(m.devNO) + " answered in " +
                               std::to_string(delay.count()) + " ms");
  later(delay, [m](BoxConnection& c) { c.answerRelease(m); });
}

void BoxConnection::answerRelease(const ClientMessage& m) {
  bool silent = false;
  auto device = commandDevice(m, silent);
  if (silent) return;
  const bool released = device && device->release(localId_);
  if (released && isoc_) isoc_->resetStreams(m.devNO, -1, -1);
  if (!send(encode::releaseResponse(m.devNO))) return;
  if (released) {
    hub_.toAll(notice(encode::deviceReleased(m.devNO)));
  } else {
    event("release of devNO " + std::to_string(m.devNO) + ": not held by this host");
  }
}

void BoxConnection::freeClaims() {
  // A device server gives back what a connection claimed once that connection is gone (closed, reset,
  // timed out): its client can no longer release it, and a client that comes back is a new connection.
  for (const std::shared_ptr<BoxDevice>& device : hub_.devices().all()) {
    if (!device->releaseClaimOf(id_)) continue;
    event("devNO " + std::to_string(device->devNO()) + " released: its claiming connection ended");
    hub_.toAll(notice(encode::deviceReleased(device->devNO())));
  }
}

void BoxConnection::respondLock(ClientMessage& m) {
  bool silent = false;
  auto device = commandDevice(m, silent);
  if (silent) return;
  if (!device) {
    send(encode::lockResponse(m.devNO, 0));
    return;
  }
  const Holding h = device->lock(m.type);
  if (!send(encode::lockResponse(m.devNO, device->answers().lockStatus))) return;
  hub_.toAll(notice(encode::lockStatus(m.devNO, h.lockType, h.lockCounter)));
}

void BoxConnection::respondUnlock(ClientMessage& m) {
  bool silent = false;
  auto device = commandDevice(m, silent);
  if (silent) return;
  if (!device) {
    send(encode::unlockResponse(m.devNO, 0));
    return;
  }
  const Holding h = device->unlock();
  if (!send(encode::unlockResponse(m.devNO, device->answers().unlockStatus))) return;
  hub_.toAll(notice(encode::lockStatus(m.devNO, h.lockType, h.lockCounter)));
}

void BoxConnection::respondRequestToUse(ClientMessage& m) {
  bool silent = false;
  auto device = commandDevice(m, silent);
  if (silent) return;
  // The asking host is named by its host identifier and reached back through its address.
  const std::string name = localId_.substr(0, std::min(localId_.size(), wire::kMaxHostNameBytes));
  auto bytes = encode::requestToUse(m.cmd, m.devNO, peerAddress_, name, m.data);
  size_t reached = 0;
  if (m.cmd == wire::kRequestToUseReject) {
    reached = hub_.toAddress(m.remoteIp, notice(std::move(bytes)));
  } else if (device && !device->holding().owner.empty()) {
    reached = hub_.toHost(device->holding().owner, notice(std::move(bytes)));
  }
  event("request to use (cmd " + std::to_string(m.cmd) + ") for devNO " + std::to_string(m.devNO) +
        " passed to " + std::to_string(reached) + " connections");
}

void BoxConnection::respondStreamOp(ClientMessage& m) {
  bool silent = false;
  auto device = commandDevice(m, silent);
  if (silent) return;
  const uint8_t granted = device && m.streamAction == wire::kStreamOpOpen
                              ? device->grantStreams(m.endpointAddress, m.streamCount)
                              : 0;
  send(encode::streamOp(m.devNO, m.endpointAddress, granted, m.streamAction));
}

void BoxConnection::respondSetDeviceMaster(ClientMessage& m) {
  bool silent = false;
  auto device = commandDevice(m, silent);
  if (silent) return;
  if (!device) {
    send(encode::setDeviceMasterResponse(m.devNO, wire::kMasterNoDevice));
    return;
  }
  const BoxDevice::MasterOutcome outcome = device->setMaster(localId_, id_);
  event("set device master of devNO " + std::to_string(m.devNO) + " answered " +
        std::to_string(outcome.result) + (outcome.gaveDevice ? ", device given" : ""));
  // A free device goes to its new master, who shows it as claimed (op 22); else the result (op 21).
  const bool sent = outcome.gaveDevice ? send(encode::deviceMasterOwnDevice(m.devNO))
                                       : send(encode::setDeviceMasterResponse(m.devNO, outcome.result));
  if (!sent || outcome.result != wire::kMasterSet) return;
  const Holding& h = outcome.holding;
  if (outcome.gaveDevice) hub_.toAll(notice(encode::deviceClaimed(m.devNO, h.owner, h.lockType, h.lockCounter)));
  hub_.toAll([devNO = m.devNO, master = h.owner](BoxConnection& c) {
    c.deliver(encode::currentDeviceMaster(devNO, master, c.dialect()));
  });
}

void BoxConnection::respondTransfer(ClientMessage& m) {
  if (transfers_) transfers_->handle(m);
  if (isoc_ && isoc_->streaming()) startIsocTicker();
}

bool BoxConnection::sendCompletion(const Completion& completion, const ClientMessage& request) {
  if (ended_) return false;
  if (config_.recordTransfers) {
    CompletionRecord entry{completion.devNO,
                           completion.funcEP,
                           completion.streamID,
                           completion.status,
                           completion.lengthWord,
                           static_cast<uint32_t>(completion.data.size()),
                           payloadDigest(completion.data),
                           {}};
    if (config_.capturePayloads) entry.data = completion.data;
    record_.update(id_, [&](ConnectionFacts& f) { f.completions.push_back(std::move(entry)); });
  }
  // The endpoint a filter names: for endpoint 0 the direction of the setup packet.
  const bool in = request.endpoint == 0 ? (request.function == wire::kFuncControlIn ||
                                           request.function == wire::kFuncControlOut) &&
                                              (request.setup[0] & 0x80)
                                        : request.directionIn;
  const uint8_t address = static_cast<uint8_t>(request.endpoint | (in ? wire::kFuncEpDirectionIn : 0));
  std::vector<HostileStep> steps;
  for (HostileStep& step : config_.script.stepsAt(HostilePoint::Transfer, id_, version_)) {
    if (!step.filter.matches(request.devNO, address, request.function)) continue;
    const unsigned count = ++transferStepMatches_[step.index];
    if (step.filter.nth && *step.filter.nth != count) continue;
    steps.push_back(std::move(step));
  }
  if (std::any_of(steps.begin(), steps.end(),
                  [](const HostileStep& step) { return step.action == HostileAction::Late; })) {
    event("script at transfer: answer held back until the next completion");
    const std::vector<uint8_t> bytes = encode::completion(completion, {});
    lateAnswers_.insert(lateAnswers_.end(), bytes.begin(), bytes.end());
    return true;
  }
  if (!lateAnswers_.empty()) {
    const std::vector<uint8_t> late = std::exchange(lateAnswers_, {});
    event("script at transfer: late answers of " + std::to_string(late.size()) + " bytes");
    if (!send(late)) return false;
  }
  if (steps.empty()) {
    // Header and data in one system call: one segment and one wake-up of the client.
    std::array<uint8_t, encode::kMaxCompletionHeaderBytes> header{};
    const size_t headerBytes = encode::completionHeader(completion, header);
    const std::span<const uint8_t> data =
        completion.withData() ? std::span<const uint8_t>(completion.data) : std::span<const uint8_t>();
    if (socket_.writeAll(std::span(header.data(), headerBytes), data)) return true;
    end(stop_.stopped() ? "box shutting down" : "send failed: client gone");
    return false;
  }
  for (const HostileStep& step : steps) {
    if (runStep(step, &completion) == Flow::Ended) return false;
  }
  return !ended_;
}

void BoxConnection::serveMessages() {
  if (ended_) return;
  socket_.setKeepAliveInterval(config_.keepAliveInterval);
  ClientMessageDecoder decoder(agreedOptions_, config_.capturePayloads, dialect_);
  ClientMessage received;  // reused, with its buffers, for every message
  while (!ended_) {
    const DecodeStatus status = decoder.next(socket_, received);
    if (status == DecodeStatus::Closed) {
      end(stop_.stopped() ? "box shutting down" : "client closed the connection");
      return;
    }
    if (status == DecodeStatus::Oversized) {
      end("refused " + std::string(received.name) + " with an oversized length");
      return;
    }
    const bool recorded = !received.transfer || config_.recordTransfers;
    if (status == DecodeStatus::Unknown) {
      event("unknown client message:" + describe(received).substr(received.name.size()));
    } else if (received.op != wire::kOutKeepAlive && recorded) {
      event("received " + describe(received));
    }
    if (recorded) record(received);
    Responder respond = responderFor(received);
    if (respond) (this->*respond)(received);
  }
}

void BoxConnection::record(ClientMessage& received) {
  received.dataDigest = payloadDigest(received.data);
  if (config_.capturePayloads || !received.transfer) {
    record_.update(id_, [&](ConnectionFacts& f) { f.messages.push_back(received); });
    return;
  }
  // A transfer's entry without its data, so recording allocates nothing for it.
  std::vector<uint8_t> data = std::move(received.data);
  received.data.clear();
  record_.update(id_, [&](ConnectionFacts& f) { f.messages.push_back(received); });
  received.data = std::move(data);
}

BoxConnection::Flow BoxConnection::runSteps(HostilePoint point) {
  for (const HostileStep& step : config_.script.stepsAt(point, id_, version_)) {
    if (runStep(step) == Flow::Ended) return Flow::Ended;
  }
  return ended_ ? Flow::Ended : Flow::Continue;
}

BoxConnection::Flow BoxConnection::runStep(const HostileStep& step, const Completion* answer) {
  const std::string where = std::string("script at ") + hostilePointName(step.point) + ": ";
  switch (step.action) {
    case HostileAction::Close:
      socket_.close();
      end(where + "close");
      return Flow::Ended;
    case HostileAction::Reset:
      socket_.reset();
      end(where + "reset");
      return Flow::Ended;
    case HostileAction::Stall:
      event(where + "stall until shut-down");
      stop_.wait();
      end(where + "stalled until shut-down");
      return Flow::Ended;
    case HostileAction::Late:
      return Flow::Continue;  // handled where completions are sent
    case HostileAction::Send: {
      std::vector<uint8_t> bytes = encodeStep(step, answer);
      event(where + "send " + std::to_string(bytes.size()) + " bytes" +
            (step.options.bytewise ? " bytewise" : ""));
      if (!send(bytes, step.options.bytewise)) return Flow::Ended;
      if (step.items.size() == 1 && step.items[0].kind == SendItemKind::List && !step.options.cut &&
          !step.options.overrides.any() && !step.options.count && step.options.setBytes.empty()) {
        record_.update(id_, [](ConnectionFacts& f) { f.deviceListSent = true; });
      }
      return Flow::Continue;
    }
  }
  return Flow::Continue;
}

std::vector<uint8_t> BoxConnection::encodeStep(const HostileStep& step, const Completion* answer) {
  const SendOptions& o = step.options;
  const std::vector<SimulatedDevice> devices = hub_.devices().records();
  ByteWriter once;
  for (const SendItem& item : step.items) {
    switch (item.kind) {
      case SendItemKind::List:
        once.bytes(encode::deviceList(devices, withPortnum(), o.count, o.record, o.overrides));
        break;
      case SendItemKind::Answer:
        if (answer) once.bytes(encode::completion(*answer, o.lies));
        break;
      case SendItemKind::Attach:
        if (o.record < devices.size()) {
          once.bytes(encode::newDeviceAttached(devices[o.record], withPortnum(), o.overrides));
        } else {
          event("script: no device at record=" + std::to_string(o.record) + "; attach skipped");
        }
        break;
      case SendItemKind::KeepAlive:
        once.bytes(encode::keepAlive());
        break;
      case SendItemKind::CData:
        once.bytes(cipher_.encrypt(clientRandom_));
        break;
      case SendItemKind::BadCData: {
        Block16 wrong = cipher_.encrypt(clientRandom_);
        wrong[0] ^= 0xFF;
        once.bytes(wrong);
        break;
      }
      case SendItemKind::ServerRandom:
        once.bytes(serverRandom_);
        break;
      case SendItemKind::Mask:
        once.u32(config_.optionMask);
        break;
      case SendItemKind::Raw:
        once.bytes(item.bytes);
        break;
    }
  }
  std::vector<uint8_t> bytes;
  for (unsigned i = 0; i < o.repeat; ++i)
    bytes.insert(bytes.end(), once.buffer().begin(), once.buffer().end());
  for (const auto& [offset, value] : o.setBytes) {
    if (offset < bytes.size()) bytes[offset] = value;
  }
  if (o.cut && *o.cut < bytes.size()) bytes.resize(*o.cut);
  return bytes;
}

bool BoxConnection::send(const std::vector<uint8_t>& bytes, bool bytewise) {
  if (socket_.writeAll(bytes, bytewise)) return true;
  end(stop_.stopped() ? "box shutting down" : "send failed: client gone");
  return false;
}

void BoxConnection::end(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  const std::string reason =
      stop_.stopped() && why.find("shutting down") == std::string::npos ? why + " (box shutting down)" : why;
  hub_.leave(*this);
  socket_.close();
  freeClaims();
  record_.update(id_, [&](ConnectionFacts& f) {
    f.ended = true;
    f.endReason = reason;
  });
  event("ended: " + reason);
}

}  // namespace tethra::serverbox
