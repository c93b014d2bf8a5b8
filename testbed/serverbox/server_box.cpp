#include "testbed/serverbox/server_box.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <stdexcept>
#include <system_error>

#include "testbed/serverbox/box_connection.h"
#include "testbed/serverbox/device_catalogue.h"
#include "testbed/serverbox/hid_model.h"
#include "testbed/serverbox/server_message_encoder.h"

namespace tethra::serverbox {

struct ServerBox::Slot {
  std::unique_ptr<BoxConnection> connection;
  std::thread thread;
  std::atomic<bool> finished{false};
};

namespace {

void checkAnswerDelays(std::chrono::milliseconds claim, std::chrono::milliseconds release) {
  if (claim.count() < 0 || claim.count() > wire::kMaxClaimAnswerDelayMs)
    throw std::invalid_argument("claim answer delay beyond 0 to 4000 ms");
  if (release.count() < 0 || release.count() > wire::kMaxReleaseAnswerDelayMs)
    throw std::invalid_argument("release answer delay beyond 0 to 3000 ms");
}

void validate(const ServerBoxConfig& config) {
  std::set<int> numbers;
  for (const SimulatedDevice& d : config.devices) {
    if (d.devNO > wire::kMaxDevNo) throw std::invalid_argument("devNO above 127");
    if (!numbers.insert(d.devNO).second) throw std::invalid_argument("duplicate devNO");
    if (d.configuration.size() > 0xFFFF) throw std::invalid_argument("configuration longer than 65535 bytes");
  }
  if (config.devices.size() > 255) throw std::invalid_argument("more devices than a list can count");
  checkAnswerDelays(config.claimAnswerDelay, config.releaseAnswerDelay);
  if (!config.announceAddress.empty()) {
    in_addr destination{};
    if (::inet_pton(AF_INET, config.announceAddress.c_str(), &destination) != 1)
      throw std::invalid_argument("not an IPv4 address to announce to: " + config.announceAddress);
    if (config.announcePort == 0) throw std::invalid_argument("announcements need a destination port");
  }
  // Each text of the announcement needs room for its terminating zero within its field.
  const announce::Announcement& a = config.announcement;
  const struct {
    const std::string& text;
    size_t field;
    const char* what;
  } texts[] = {{a.serverName, 16, "name"},
               {a.modelName, 20, "model name"},
               {a.description, 32, "description"},
               {a.fwVersion, 8, "firmware version"},
               {a.extraInfo, 10, "extra information"}};
  for (const auto& t : texts) {
    if (t.text.size() >= t.field || t.text.find('\0') != std::string::npos)
      throw std::invalid_argument(std::string("announced ") + t.what + " does not fit its " +
                                  std::to_string(t.field) + "-byte field with a terminating zero");
  }
}

std::string peerText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

[[noreturn]] void throwErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

ServerBox::ServerBox(ServerBoxConfig config)
    : config_((validate(config), std::move(config))), hub_(config_.devices) {
  hub_.silent = config_.silent;
  hub_.bulkInPartBytes = config_.bulkInPartBytes;
  hub_.isocInChunkPackets = config_.isocInChunkPackets;
  hub_.isocInExtraPackets = config_.isocInExtraPackets;
  hub_.isocInOverlongBytes = config_.isocInOverlongBytes;
  hub_.isocInEmptyCompletions = config_.isocInEmptyCompletions;
  setAnswerDelays(config_.claimAnswerDelay, config_.releaseAnswerDelay);
}

ServerBox::~ServerBox() {
  stop();
}

void ServerBox::start() {
  if (started_) throw std::logic_error("ServerBox::start called twice");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(config_.port);
  if (::inet_pton(AF_INET, config_.address.c_str(), &addr.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + config_.address);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throwErrno("socket");
  const int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(listenFd_);
    listenFd_ = -1;
    throw std::system_error(e, std::generic_category(),
                            "bind " + config_.address + ":" + std::to_string(config_.port));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &len);
  boundPort_ = ntohs(bound.sin_port);
  started_ = true;

  if (config_.script.refusesConnections()) {
    // Bound but not listening: the kernel refuses every connect to this port.
    log(0, "refusing connections (bound, not listening)");
  } else {
    if (::listen(listenFd_, 16) != 0) throwErrno("listen");
    log(0, "listening");
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }
  startAnnouncing();
}

void ServerBox::startAnnouncing() {
  auto logLine = [this](std::string_view line) { log(0, line); };
  if (config_.probe != ProbeMode::off) {
    probe_ =
        std::make_unique<LocationProbeListener>(config_.address, config_.probePort, config_.probe, logLine);
    boundProbePort_ = probe_->port();
  }
  if (!config_.announceAddress.empty()) {
    announcer_ =
        std::make_unique<BoxAnnouncer>(config_.address, config_.announceAddress, config_.announcePort,
                                       config_.announcement, config_.announceInterval, logLine);
    announcer_->start();
  }
}

bool ServerBox::sendAnnouncementNow() {
  if (!announcer_) throw std::logic_error("the box sends no announcements");
  return announcer_->sendAnnouncement();
}

bool ServerBox::sendBootupNow() {
  if (!announcer_) throw std::logic_error("the box sends no announcements");
  return announcer_->sendBootup();
}

void ServerBox::acceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (stop_.stopped()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      log(0, std::string("accept failed: ") + std::strerror(errno));
      return;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reapFinished();
    const int id = record_.openConnection(peerText(peer));
    log(id, "accepted from " + peerText(peer));
    auto slot = std::make_unique<Slot>();
    try {
      slot->connection =
          std::make_unique<BoxConnection>(fd, id, config_, cipher_, hub_, record_, stop_,
                                          [this](int c, std::string_view line) { log(c, line); });
    } catch (const std::exception& e) {
      log(id, std::string("connection refused: ") + e.what());
      continue;
    }
    Slot* raw = slot.get();
    std::lock_guard lock(slotsMutex_);
    slots_.push_back(std::move(slot));
    raw->thread = std::thread([this, raw, id] {
      try {
        raw->connection->run();
      } catch (const std::exception& e) {
        log(id, std::string("connection failed: ") + e.what());
      }
      raw->finished = true;
    });
  }
}

void ServerBox::reapFinished() {
  std::lock_guard lock(slotsMutex_);
  for (auto it = slots_.begin(); it != slots_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void ServerBox::stop() {
  if (!started_ || stopped_) return;
  stopped_ = true;
  // Silent first, so no client hears of a box that is going away.
  if (announcer_) announcer_->stop();
  if (probe_) probe_->stop();
  stop_.request();
  if (acceptThread_.joinable()) {
    // shutdown() wakes the blocked accept(); the descriptor is closed only once the thread is gone.
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptThread_.join();
  }
  std::list<std::unique_ptr<Slot>> slots;
  {
    std::lock_guard lock(slotsMutex_);
    slots.swap(slots_);
  }
  for (auto& slot : slots) slot->connection->interrupt();
  for (auto& slot : slots) slot->thread.join();
  slots.clear();
  ::close(listenFd_);
  listenFd_ = -1;
  log(0, "stopped");
}

void ServerBox::log(int connection, std::string_view line) {
  std::string text = "serverbox " + config_.address + ":" + std::to_string(boundPort_);
  if (connection > 0) text += " conn " + std::to_string(connection);
  text += ": ";
  text += line;
  if (config_.eventSink) config_.eventSink(text);
  record_.addEvent(std::move(text));
}

namespace {

void checkText(const std::string& text, const char* what) {
  if (text.size() > wire::kMaxHostNameBytes)
    throw std::invalid_argument(std::string(what) + " longer than 64 bytes");
}

BoxHub::Task notice(std::vector<uint8_t> bytes) {
  return [bytes = std::move(bytes)](BoxConnection& c) { c.deliver(bytes); };
}

}  // namespace

std::shared_ptr<BoxDevice> ServerBox::device(uint8_t devNO) const {
  auto d = hub_.devices().find(devNO);
  if (!d) throw std::invalid_argument("the box has no devNO " + std::to_string(devNO));
  return d;
}

std::vector<SimulatedDevice> ServerBox::devices() const {
  return hub_.devices().records();
}

Holding ServerBox::holding(uint8_t devNO) const {
  return device(devNO)->holding();
}

size_t ServerBox::claimForHost(uint8_t devNO, const std::string& owner, uint8_t lockType,
                               uint8_t lockCounter) {
  checkText(owner, "owner");
  device(devNO)->setHolding({owner, lockType, lockCounter});
  log(0, "host \"" + owner + "\" claims devNO " + std::to_string(devNO));
  return hub_.toAll(notice(encode::deviceClaimed(devNO, owner, lockType, lockCounter)));
}

size_t ServerBox::releaseForHost(uint8_t devNO) {
  device(devNO)->setHolding({});
  log(0, "devNO " + std::to_string(devNO) + " released by its host");
  return hub_.toAll(notice(encode::deviceReleased(devNO)));
}

size_t ServerBox::setLockStatus(uint8_t devNO, uint8_t lockType, uint8_t lockCounter) {
  auto d = device(devNO);
  d->setHolding({d->holding().owner, lockType, lockCounter});
  return hub_.toAll(notice(encode::lockStatus(devNO, lockType, lockCounter)));
}

size_t ServerBox::sendRequestToUse(const RequestToUse& r, std::optional<int> connection) {
  checkText(r.name, "name");
  auto bytes = encode::requestToUse(r.cmd, r.devNO, r.remoteIp, r.name, r.devices);
  if (connection) return hub_.toConnection(*connection, notice(std::move(bytes)));
  const std::string owner = device(r.devNO)->holding().owner;
  if (owner.empty()) return 0;
  return hub_.toHost(owner, notice(std::move(bytes)));
}

size_t ServerBox::sendSetDeviceMasterResponse(uint8_t devNO, int8_t result, std::optional<int> connection) {
  return hub_.toAllOr(connection, notice(encode::setDeviceMasterResponse(devNO, result)));
}

size_t ServerBox::sendDeviceMasterOwnDevice(uint8_t devNO, std::optional<int> connection) {
  return hub_.toAllOr(connection, notice(encode::deviceMasterOwnDevice(devNO)));
}

size_t ServerBox::sendCurrentDeviceMaster(uint8_t devNO, const std::string& masterID,
                                          std::optional<int> connection) {
  checkText(masterID, "masterID");
  // Each client gets the layout of its own dialect.
  return hub_.toAllOr(connection, [devNO, masterID](BoxConnection& c) {
    c.deliver(encode::currentDeviceMaster(devNO, masterID, c.dialect()));
  });
}

size_t ServerBox::attachDevice(SimulatedDevice device) {
  auto added = hub_.devices().add(std::move(device));
  log(0, "device " + std::to_string(added->devNO()) + " attached");
  const SimulatedDevice record = added->record();
  return hub_.toAll([record](BoxConnection& c) { c.deliverAttached(record); });
}

size_t ServerBox::removeDevice(uint8_t devNO) {
  if (!hub_.devices().remove(devNO))
    throw std::invalid_argument("the box has no devNO " + std::to_string(devNO));
  log(0, "device " + std::to_string(devNO) + " removed");
  return hub_.toAll(notice(encode::deviceRemoved(devNO)));
}

size_t ServerBox::sendConfigDescriptor(uint8_t devNO, uint8_t index,
                                       std::optional<std::vector<uint8_t>> bytes,
                                       std::optional<int> connection) {
  if (!bytes) {
    const SimulatedDevice record = device(devNO)->record();
    const DescriptorFile* entry = DeviceCatalogue::builtIn().find(record.catalogueName);
    if (entry && index < entry->configurations.size()) {
      bytes = entry->configurations[index];
    } else if (index == 0) {
      bytes = record.configuration;
    } else {
      throw std::invalid_argument("devNO " + std::to_string(devNO) + " has no configuration " +
                                  std::to_string(index));
    }
  }
  if (bytes->size() > 0xFFFF) throw std::invalid_argument("configuration longer than 65535 bytes");
  return hub_.toAllOr(connection, notice(encode::configDescriptor(devNO, index, *bytes)));
}

size_t ServerBox::sendInterfaceClaimed(uint8_t devNO, uint8_t interfaceIndex,
                                       const std::vector<uint8_t>& data, std::optional<int> connection) {
  if (data.size() > wire::kMaxHostNameBytes)
    throw std::invalid_argument("interface data longer than 64 bytes");
  return hub_.toAllOr(connection, notice(encode::interfaceClaimed(devNO, interfaceIndex, data)));
}

size_t ServerBox::sendInterfaceReleased(uint8_t devNO, uint8_t interfaceIndex,
                                        std::optional<int> connection) {
  return hub_.toAllOr(connection, notice(encode::interfaceReleased(devNO, interfaceIndex)));
}

size_t ServerBox::sendForceUnlinked(uint8_t devNO, std::optional<int> connection) {
  return hub_.toAllOr(connection, notice(encode::forceUnlinked(devNO)));
}

size_t ServerBox::sendSpecialEvent(const std::vector<uint8_t>& body, std::optional<int> connection) {
  return hub_.toAllOr(connection, notice(encode::specialEvent(body)));
}

size_t ServerBox::sendStreamOp(uint8_t devNO, uint8_t endpointAddress, uint8_t streamCount, uint8_t action,
                               std::optional<int> connection) {
  return hub_.toAllOr(connection, notice(encode::streamOp(devNO, endpointAddress, streamCount, action)));
}

size_t ServerBox::sendRaw(const std::vector<uint8_t>& bytes, std::optional<int> connection) {
  return hub_.toAllOr(connection, notice(bytes));
}

void ServerBox::setSilent(bool silent) {
  hub_.silent = silent;
}

void ServerBox::setCommandAnswers(uint8_t devNO, const CommandAnswers& answers) {
  device(devNO)->setAnswers(answers);
}

void ServerBox::setAnswerDelays(std::chrono::milliseconds claim, std::chrono::milliseconds release) {
  checkAnswerDelays(claim, release);
  hub_.claimAnswerDelayMs = static_cast<uint32_t>(claim.count());
  hub_.releaseAnswerDelayMs = static_cast<uint32_t>(release.count());
}

void ServerBox::setBulkInPartBytes(uint32_t bytes) {
  hub_.bulkInPartBytes = bytes;
}

void ServerBox::withModel(uint8_t devNO, const std::function<void(DeviceModel&)>& change) {
  device(devNO)->withModel([&](DeviceModel& m) { change(m); });
  hub_.toAll([devNO](BoxConnection& c) { c.serviceDevice(devNO); });
}

bool ServerBox::queueHidReport(uint8_t devNO, uint8_t endpointAddress, std::vector<uint8_t> report) {
  bool queued = false;
  withModel(devNO, [&](DeviceModel& m) {
    if (auto* hid = dynamic_cast<HidModel*>(&m))
      queued = hid->queueReport(endpointAddress, std::move(report));
  });
  return queued;
}

}  // namespace tethra::serverbox
