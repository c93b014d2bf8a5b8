/*
 * Runs one thread that brings up the hub and then turns its status-change reports into device
 * connects and disconnects. start() launches run(), which resets the root port, enumerates the
 * hub, keeps a one-byte interrupt IN pending and passes each flagged port to handlePort(). Hub
 * requests go through hubRequest(), which refuses new ones once stopping_ is set. The device
 * pointers are shared with callers and stop() under lock_, while the address table and the status
 * transfer belong to the hub thread. stop() has to join that thread before it closes devices, and
 * it closes them before the hub.
 */
#include "platform/ehci/hub_driver.h"

#include <algorithm>
#include <cstdio>

#include "platform/ehci/ehci_host_driver.h"
#include "platform/ehci/ehci_layout.h"
#include "platform/iokit/clock.h"

namespace ehci {
namespace {

// Port bits are tested in the first 16-bit word of a GET_STATUS answer, change bits in the second,
// so the two connection masks share the value 0x0001 without clashing.
constexpr uint16_t kPortConnection = 0x0001;
constexpr uint16_t kPortEnable = 0x0002;
constexpr uint16_t kPortLowSpeed = 0x0200;
constexpr uint16_t kPortHighSpeed = 0x0400;
constexpr uint16_t kChangeConnection = 0x0001;
constexpr uint16_t kChangeReset = 0x0010;
constexpr uint16_t kFeaturePortReset = 4;
constexpr uint16_t kFeaturePortPower = 8;
constexpr uint16_t kFeatureCPortConnection = 16;
constexpr uint16_t kFeatureCPortReset = 20;
// Bounds how long the hub thread sleeps in one go, and so how late it notices stopping_ when
// nothing wakes it.
constexpr uint32_t kWaitSliceMs = 100;
constexpr uint32_t kPortResetLimitMs = 3000;

// Text beyond 159 characters is cut off, which is why callers append device descriptions and
// failure texts to the result instead of formatting them in.
std::string format(const char* text, unsigned a, unsigned b = 0) {
  char line[160];
  std::snprintf(line, sizeof line, text, a, b);
  return line;
}

}  // namespace

HubDriver::HubDriver(EhciHostDriver& driver, Note note, RootPortReady rootPortReady)
    : driver_(driver), note_(std::move(note)), rootPortReady_(std::move(rootPortReady)) {}

std::shared_ptr<UsbDevice> HubDriver::hub() const {
  std::lock_guard guard(lock_);
  return hub_;
}

HubDriver::~HubDriver() {
  stop();
}

void HubDriver::note(const std::string& text) const {
  if (note_) note_(text);
}

// Refuses while a thread handle is held, even if run() has already returned by itself; stop() has
// to clear the handle first. The limit and the flag are set before the thread exists because run()
// reads both.
bool HubDriver::start(uint32_t connectLimitMs) {
  if (thread_ != nullptr) return false;
  connectLimitMs_ = connectLimitMs;
  stopping_ = false;
  if (kernel_thread_start(threadMain, this, &thread_) != KERN_SUCCESS) {
    thread_ = nullptr;
    return false;
  }
  return true;
}

// The flag is raised before the lists are copied. connect() publishes its device first and tests
// the flag afterwards, so a device is either in the copy and aborted here, or connect() sees the
// flag and skips enumeration.
void HubDriver::stop() {
  if (thread_ != nullptr) {
    stopping_ = true;
    driver_.abort();
    // Every wait of the hub thread ends: the hub's and the devices' transfers are aborted.
    std::vector<std::shared_ptr<UsbDevice>> busy;
    {
      std::lock_guard guard(lock_);
      busy = devices_;
      if (hub_ != nullptr) busy.push_back(hub_);
      if (enumerating_ != nullptr) busy.push_back(enumerating_);
    }
    // Aborting goes through copied references outside lock_, so the hub thread can still take the
    // lock on its way out and a device it drops meanwhile stays alive.
    for (auto& device : busy) device->abort();
    iokit::threadJoin(thread_);
    thread_deallocate(thread_);
    thread_ = nullptr;
  }
  std::vector<std::shared_ptr<UsbDevice>> devices;
  {
    // Emptying the list before closing means devices() stops handing these out first.
    std::lock_guard guard(lock_);
    devices.swap(devices_);
  }
  for (auto& device : devices) device->close();
  // Neither member is guarded by lock_, so they are released only after the join, and before the
  // hub they came from is closed.
  statusTransfer_ = nullptr;
  statusEndpoint_ = nullptr;
  std::shared_ptr<UsbDevice> hub;
  {
    std::lock_guard guard(lock_);
    hub.swap(hub_);
  }
  if (hub != nullptr) hub->close();
  hubConfigured_ = false;
}

void HubDriver::threadMain(void* parameter, int) {
  static_cast<HubDriver*>(parameter)->run();
}

std::vector<std::shared_ptr<UsbDevice>> HubDriver::devices() const {
  std::lock_guard guard(lock_);
  return devices_;
}

// Polls a snapshot of the list every 5 ms and calls the predicate without holding lock_. The list
// is looked at before the clock, so a limit of 0 still gets one full look.
std::shared_ptr<UsbDevice> HubDriver::waitForDevice(const std::function<bool(const UsbDevice&)>& match,
                                                    uint32_t limitMs) {
  AbsoluteTime deadline = 0;
  clock_interval_to_deadline(limitMs, kMillisecondScale, &deadline);
  for (;;) {
    for (const auto& device : devices()) {
      if (match(*device)) return device;
    }
    AbsoluteTime now = 0;
    clock_get_uptime(&now);
    if (now >= deadline) return nullptr;
    IOSleep(5);
  }
}

// A device still being enumerated is not in the list yet, so its port counts as empty here.
bool HubDriver::waitForPortEmpty(uint8_t hubPort, uint32_t limitMs) {
  AbsoluteTime deadline = 0;
  clock_interval_to_deadline(limitMs, kMillisecondScale, &deadline);
  for (;;) {
    const auto present = devices();
    if (std::none_of(present.begin(), present.end(), [&](const auto& d) { return d->hubPort() == hubPort; }))
      return true;
    AbsoluteTime now = 0;
    clock_get_uptime(&now);
    if (now >= deadline) return false;
    IOSleep(5);
  }
}

IOReturn HubDriver::hubRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                               std::vector<uint8_t>* in) {
  // The 16-bit fields go low byte first: a value of 0x2900 is sent as 0x00, 0x29.
  const uint8_t setup[8] = {type,
                            request,
                            static_cast<uint8_t>(value),
                            static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(index),
                            static_cast<uint8_t>(index >> 8),
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
  const std::shared_ptr<UsbDevice> device = hub();
  if (device == nullptr || stopping_.load()) return kIOReturnNoDevice;
  // Request 3 is SET_FEATURE; only a port reset gets the longer limit.
  const uint32_t limit = request == 3 && value == kFeaturePortReset ? kPortResetLimitMs : kControlLimitMs;
  return device->control(setup, {}, in, limit);
}

bool HubDriver::enumerateHub() {
  // The hub is stored before it is enumerated, so that stop() can abort it and hubRequest() can
  // find it.
  auto hub = std::make_shared<UsbDevice>(driver_, kSpeedHigh, 0, 0);
  {
    std::lock_guard guard(lock_);
    hub_ = hub;
  }
  std::string failure;
  if (hub->enumerate(kHubAddress, &failure) != kIOReturnSuccess) {
    note("usb: the hub on the root port: " + failure);
    return false;
  }
  used_[kHubAddress] = true;
  std::vector<uint8_t> in;
  // The results of these two reads are ignored, so a hub that refuses them is still brought up.
  hubRequest(0x80, 6, 0x0600, 0, 10, &in);  // device qualifier
  hubRequest(0x80, 6, 0x0700, 0, 9, &in);   // other-speed configuration
  // Enumeration must have left configuration 1 selected; another value or a short answer ends the
  // bring-up.
  if (hubRequest(0x80, 8, 0, 0, 1, &in) != kIOReturnSuccess || in.size() != 1 || in[0] != 1) {
    note("usb: the hub is not configured");
    return false;
  }
  hubRequest(0x80, 0, 0, 0, 2, &in);      // device status
  hubRequest(0x00, 3, 1, 0, 0, nullptr);  // remote wake-up
  // Byte 2 holds the port count and byte 5 the power-on delay, hence the minimum of 7 bytes. More
  // than 7 ports are refused because the status bitmap is read as one byte: bit 0 for the hub,
  // bits 1 to 7 for ports.
  if (hubRequest(0xA0, 6, 0x2900, 0, 11, &in) != kIOReturnSuccess || in.size() < 7 || in[1] != 0x29 ||
      in[2] == 0 || in[2] > 7) {
    note("usb: the hub descriptor is missing or malformed");
    return false;
  }
  ports_ = in[2];
  // The descriptor counts in 2 ms units: a value of 50 means a wait of 100 ms after the ports are
  // powered.
  const uint32_t powerGoodMs = 2u * in[5];
  hubRequest(0xA0, 0, 0, 0, 4, &in);  // hub status
  for (uint8_t port = 1; port <= ports_; ++port) hubRequest(0x23, 3, kFeaturePortPower, port, 0, nullptr);
  IOSleep(powerGoodMs);
  statusEndpoint_ = hub->endpoint(0x81);
  if (statusEndpoint_ == nullptr) {
    note("usb: the hub has no status-change endpoint");
    return false;
  }
  note(format("usb: hub at address %u, %u ports", kHubAddress, ports_.load()) + ", " + hub->describe());
  // Set last, so whoever sees it true also finds the port count filled in.
  hubConfigured_ = true;
  return true;
}

void HubDriver::queueStatusChange() {
  if (statusEndpoint_ != nullptr) statusTransfer_ = statusEndpoint_->enqueueIn(1);
}

// Hands out the lowest free address and reserves it at once, so a caller whose enumeration fails
// must release it. 0 means none is left, since it is the default address of unconfigured devices.
uint8_t HubDriver::nextAddress() {
  for (uint8_t a = 2; a < 128; ++a) {
    if (!used_[a]) {
      used_[a] = true;
      return a;
    }
  }
  return 0;
}

void HubDriver::run() {
  const int root = driver_.waitForConnectAndReset(connectLimitMs_);
  if (root < 0 || stopping_.load()) return;
  if (rootPortReady_) rootPortReady_(root);
  if (!enumerateHub()) return;
  // Queued before the first scan, so a change that arrives during the scan is still reported.
  queueStatusChange();
  // Ports that connected before the interrupt IN went out are looked at once.
  for (uint8_t port = 1; port <= ports_ && !stopping_.load(); ++port) handlePort(port);
  while (!stopping_.load()) {
    const std::shared_ptr<Transfer> transfer = statusTransfer_;
    if (transfer == nullptr) {
      IOSleep(kWaitSliceMs);
      queueStatusChange();
      continue;
    }
    if (!transfer->wait(kWaitSliceMs)) continue;
    // Without this test a transfer aborted by stop() would be noted as an endpoint failure.
    if (stopping_.load()) break;
    const std::vector<uint8_t> bitmap = transfer->data();
    if (transfer->status() != kIOReturnSuccess) {
      note(format("usb: the hub's status-change endpoint failed (0x%08X); clearing its halt",
                  static_cast<unsigned>(transfer->status())));
      // CLEAR_FEATURE with feature 0 on endpoint 0x81; a halted endpoint would fail the next
      // transfer too.
      hubRequest(0x02, 1, 0, 0x81, 0, nullptr);
      queueStatusChange();
      continue;
    }
    queueStatusChange();  // kept pending while the change is handled
    if (bitmap.empty()) continue;
    for (uint8_t port = 1; port <= ports_ && !stopping_.load(); ++port) {
      // Bitmap 0x0A has bits 1 and 3 set, so ports 1 and 3 are handled. Bit 0, the hub's own
      // change, is not acted on.
      if ((bitmap[0] & (1u << port)) != 0) handlePort(port);
    }
  }
}

void HubDriver::handlePort(uint8_t port) {
  std::vector<uint8_t> in;
  if (hubRequest(0xA3, 0, 0, port, 4, &in) != kIOReturnSuccess || in.size() != 4) return;
  // Both words arrive low byte first: bytes 03 05 01 00 give status 0x0503 (connected, enabled,
  // high speed among its bits) and change 0x0001.
  const uint16_t status = static_cast<uint16_t>(in[0] | in[1] << 8);
  const uint16_t change = static_cast<uint16_t>(in[2] | in[3] << 8);
  // Acknowledged before acting, so that a further change during the handling is latched anew and
  // reported again.
  if ((change & kChangeConnection) != 0) hubRequest(0x23, 1, kFeatureCPortConnection, port, 0, nullptr);
  if ((change & kChangeReset) != 0) hubRequest(0x23, 1, kFeatureCPortReset, port, 0, nullptr);
  bool present = false;
  for (const auto& device : devices()) present = present || device->hubPort() == port;
  const bool connected = (status & kPortConnection) != 0;
  // A connection change on an occupied port that reads connected means the device was swapped or
  // replugged: both lines run, closing the old device before enumerating the new one.
  if (present && (!connected || (change & kChangeConnection) != 0)) disconnect(port);
  if (connected && (!present || (change & kChangeConnection) != 0)) connect(port);
  ++changes_;
}

void HubDriver::connect(uint8_t port) {
  note(format("usb: port %u: device connected", port));
  if (hubRequest(0x23, 3, kFeaturePortReset, port, 0, nullptr) != kIOReturnSuccess) {
    note(format("usb: port %u: the reset failed", port));
    return;
  }
  std::vector<uint8_t> in;
  // Read again because the enable and speed bits are only meaningful after the reset.
  if (hubRequest(0xA3, 0, 0, port, 4, &in) != kIOReturnSuccess || in.size() != 4) return;
  const uint16_t status = static_cast<uint16_t>(in[0] | in[1] << 8);
  const uint16_t change = static_cast<uint16_t>(in[2] | in[3] << 8);
  if ((change & kChangeReset) != 0) hubRequest(0x23, 1, kFeatureCPortReset, port, 0, nullptr);
  if ((status & (kPortConnection | kPortEnable)) != (kPortConnection | kPortEnable)) {
    note(format("usb: port %u: not enabled after its reset", port));
    return;
  }
  // Full speed has no bit of its own; it is what remains when neither the high-speed nor the
  // low-speed bit is set.
  const uint32_t speed = (status & kPortHighSpeed) != 0  ? kSpeedHigh
                         : (status & kPortLowSpeed) != 0 ? kSpeedLow
                                                         : kSpeedFull;
  const uint8_t address = nextAddress();
  if (address == 0) {
    note(format("usb: port %u: no USB address left", port));
    return;
  }
  auto device = std::make_shared<UsbDevice>(driver_, speed, kHubAddress, port);
  {
    std::lock_guard guard(lock_);
    enumerating_ = device;
  }
  std::string failure;
  const IOReturn enumerated = stopping_.load() ? kIOReturnAborted : device->enumerate(address, &failure);
  {
    // Leaving enumerating_ and joining devices_ happen under one lock, so stop() cannot find a
    // configured device in neither place.
    std::lock_guard guard(lock_);
    enumerating_ = nullptr;
    if (enumerated == kIOReturnSuccess) devices_.push_back(device);
  }
  if (enumerated != kIOReturnSuccess) {
    note(format("usb: port %u: enumeration failed: ", port) + failure);
    device->close();
    // The address is released only after the close, so a later device cannot get it while this one
    // still has endpoints open.
    used_[address] = false;
    return;
  }
  note(format("usb: port %u: device ", port) + device->describe());
}

// The device leaves the list under lock_ but is closed outside it, kept alive by the local
// reference. Callers that still hold a pointer from devices() keep a closed device.
void HubDriver::disconnect(uint8_t port) {
  std::shared_ptr<UsbDevice> gone;
  {
    std::lock_guard guard(lock_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if ((*it)->hubPort() == port) {
        gone = *it;
        devices_.erase(it);
        break;
      }
    }
  }
  if (gone == nullptr) return;
  gone->close();
  used_[gone->address()] = false;
  note(format("usb: port %u: device at address %u gone", port, gone->address()));
}

}  // namespace ehci
