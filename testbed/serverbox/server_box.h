#pragma once
// A simulated USB device server box on one IPv4 address and TCP port: accepts clients (one thread per
// connection), runs the handshake and serves the device list and message stream of each, and records
// what it received. stop() (or the destructor) wakes and joins every thread, stalled ones included.
//
//   ServerBoxConfig config;
//   config.address = "127.0.0.1";
//   config.port = 0;                                   // ephemeral
//   config.script = HostileScript::parse("hello close version=5\n");
//   ServerBox box(std::move(config));
//   box.start();                                       // throws std::system_error when it cannot bind
//   connect to box.port() ...
//   box.record().waitFor(...);
//
// While it runs, a test plays the rest of the world through the methods below (any thread): another
// host that claims, releases, locks or asks for a device, devices that come and go, the box's other
// messages, silence, and the device models behind the transfers. A notice goes to every client in its
// message stream, or to the one client `connection` names (its record id); each such method returns
// the number of clients it went to. Devices a method needs to know throw std::invalid_argument when
// the box has no such devNO; texts beyond the protocol's 64-byte limits throw as well (a test that
// wants to lie sends raw bytes).
//
// With an announce destination configured, start() sends the boot-up datagram and an announcement once
// the box accepts connections (a client may connect as soon as it hears the box), then announces every
// interval; sendAnnouncementNow() and sendBootupNow() send one more at once. With a probe mode set,
// start() also opens the probe port (see LocationProbeListener) before announcing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testbed/serverbox/box_announcer.h"
#include "testbed/serverbox/box_hub.h"
#include "testbed/serverbox/box_record.h"
#include "testbed/serverbox/connection_cipher.h"
#include "testbed/serverbox/location_probe_listener.h"
#include "testbed/serverbox/server_box_config.h"
#include "testbed/serverbox/stop_signal.h"

namespace tethra::serverbox {

class BoxConnection;

class ServerBox {
 public:
  explicit ServerBox(ServerBoxConfig config);
  ~ServerBox();
  ServerBox(const ServerBox&) = delete;
  ServerBox& operator=(const ServerBox&) = delete;

  // Binds and, unless the script refuses connections, listens and starts accepting. Throws
  // std::invalid_argument for a bad configuration, std::system_error when the socket fails.
  void start();
  // The bound port (the ephemeral one when the configuration asked for 0); 0 before start().
  uint16_t port() const { return boundPort_; }
  const std::string& address() const { return config_.address; }
  void stop();

  // False when the datagram could not be sent or the box has stopped; throws std::logic_error when
  // the box was not started or has no announce destination.
  bool sendAnnouncementNow();
  bool sendBootupNow();
  // The port probes reach (the ephemeral one when the configuration asked for 0); 0 without a probe
  // mode or before start().
  uint16_t probePort() const { return boundProbePort_; }
  // The UDP port the datagrams come from; 0 without an announce destination or before start().
  uint16_t announceSourcePort() const { return announcer_ ? announcer_->sourcePort() : 0; }

  BoxRecord& record() { return record_; }
  // The configuration it started with; devices() is the set as it is now.
  const ServerBoxConfig& config() const { return config_; }

  // The devices now, with their current owners.
  std::vector<SimulatedDevice> devices() const;
  Holding holding(uint8_t devNO) const;

  // Another host takes the device (op 9 with `owner`) or lets it go (op 10); the box's holding follows.
  size_t claimForHost(uint8_t devNO, const std::string& owner, uint8_t lockType = 2, uint8_t lockCounter = 1);
  size_t releaseForHost(uint8_t devNO);
  // A new lock state, announced with op 19.
  size_t setLockStatus(uint8_t devNO, uint8_t lockType, uint8_t lockCounter);

  struct RequestToUse {
    uint8_t cmd = 1;  // 1 request, 2 reject, 3 cancel, 11 several devices (with `devices`)
    uint8_t devNO = 0;
    uint32_t remoteIp = 0;         // as the wire carries it
    std::string name;              // the asking host, at most 64 bytes
    std::vector<uint8_t> devices;  // cmd 11: the 64-byte device block (zero-padded)
  };
  // Op 20 to the clients whose host identifier holds the device, or to `connection`.
  size_t sendRequestToUse(const RequestToUse& request, std::optional<int> connection = std::nullopt);

  // Device-master answers: ops 21, 22 and 23 (messages only; the holding does not change). Op 23 goes
  // to each client in its dialect's layout.
  size_t sendSetDeviceMasterResponse(uint8_t devNO, int8_t result,
                                     std::optional<int> connection = std::nullopt);
  size_t sendDeviceMasterOwnDevice(uint8_t devNO, std::optional<int> connection = std::nullopt);
  size_t sendCurrentDeviceMaster(uint8_t devNO, const std::string& masterID,
                                 std::optional<int> connection = std::nullopt);

  // A device plugged in (op 2, throws for a devNO in use) or pulled out (op 3) at run time.
  size_t attachDevice(SimulatedDevice device);
  size_t removeDevice(uint8_t devNO);
  // Op 4: configuration `index` of the device's catalogue entry, or `bytes` when given (any devNO).
  size_t sendConfigDescriptor(uint8_t devNO, uint8_t index,
                              std::optional<std::vector<uint8_t>> bytes = std::nullopt,
                              std::optional<int> connection = std::nullopt);
  size_t sendInterfaceClaimed(uint8_t devNO, uint8_t interfaceIndex, const std::vector<uint8_t>& data,
                              std::optional<int> connection = std::nullopt);
  size_t sendInterfaceReleased(uint8_t devNO, uint8_t interfaceIndex,
                               std::optional<int> connection = std::nullopt);
  size_t sendForceUnlinked(uint8_t devNO, std::optional<int> connection = std::nullopt);
  size_t sendSpecialEvent(const std::vector<uint8_t>& body, std::optional<int> connection = std::nullopt);
  size_t sendStreamOp(uint8_t devNO, uint8_t endpointAddress, uint8_t streamCount, uint8_t action,
                      std::optional<int> connection = std::nullopt);
  // Any bytes, e.g. a completion nothing waits for.
  size_t sendRaw(const std::vector<uint8_t>& bytes, std::optional<int> connection = std::nullopt);

  // Silence of the whole box, and the answers (and silence) of one device.
  void setSilent(bool silent);
  void setCommandAnswers(uint8_t devNO, const CommandAnswers& answers);
  void setBulkInPartBytes(uint32_t bytes);
  // Claim and release answers held back (at most 4000 and 3000 ms, else std::invalid_argument).
  void setAnswerDelays(std::chrono::milliseconds claim, std::chrono::milliseconds release);

  // Runs `change` on the device's model under its lock, then offers the device's waiting IN requests
  // to it again on every connection.
  void withModel(uint8_t devNO, const std::function<void(DeviceModel&)>& change);
  // Queues an input report on a HID device's interrupt IN endpoint (0: its first); false when the
  // device is no HID model or has no such endpoint.
  bool queueHidReport(uint8_t devNO, uint8_t endpointAddress, std::vector<uint8_t> report);

 private:
  struct Slot;

  void startAnnouncing();
  void acceptLoop();
  void reapFinished();
  void log(int connection, std::string_view line);

  std::shared_ptr<BoxDevice> device(uint8_t devNO) const;

  const ServerBoxConfig config_;
  const ConnectionCipher cipher_;
  mutable BoxHub hub_;
  BoxRecord record_;
  StopSignal stop_;
  int listenFd_ = -1;
  uint16_t boundPort_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  std::thread acceptThread_;
  std::mutex slotsMutex_;
  std::list<std::unique_ptr<Slot>> slots_;
  std::unique_ptr<LocationProbeListener> probe_;
  uint16_t boundProbePort_ = 0;
  std::unique_ptr<BoxAnnouncer> announcer_;  // kept until destruction; stop() only ends its sending
};

}  // namespace tethra::serverbox
