#pragma once
/*
 * The platform's hub driver for the high-speed hub on the first connected root port, and the device
 * list it keeps: the root port is reset, the hub enumerated at address 1 (device and qualifier
 * descriptors, configuration and other-speed configuration, SET_CONFIGURATION 1, GET_CONFIGURATION, device
 * status, remote wake-up, the hub descriptor, hub status), each port powered, then an interrupt IN kept
 * pending on its status-change endpoint 0x81. A change is read with GET_STATUS of the port; a connect is
 * acknowledged (C_PORT_CONNECTION), the port reset (PORT_RESET, then C_PORT_RESET) and the device behind
 * it enumerated at the next free address (2 to 127); a disconnect closes that device. The hub gets only
 * those requests, and CLEAR_FEATURE(ENDPOINT_HALT) of 0x81 when its interrupt IN fails.
 *
 * Promises:
 * - One thread does all of it, in order; devices appear in devices() once configured and leave it when
 *   their port reports the disconnect (their endpoints closed first).
 * - Every line it notes begins "usb: "; each enumerated device is noted with its descriptors.
 * - stop() ends the thread (a wait in progress is cut short) and closes every device; it must be called
 *   before the host driver stops.
 * Does not: handle hubs behind the hub, over-current, suspend, or a hub on another root port.
 */
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ehci/usb_device.h"
#include "platform/iokit/kernel_thread.h"

namespace ehci {

class EhciHostDriver;

constexpr uint8_t kHubAddress = 1;

class HubDriver {
 public:
  using Note = std::function<void(const std::string&)>;
  using RootPortReady = std::function<void(int rootPort)>;
  // `rootPortReady` is told the root port once the hub's port is reset and enabled.
  HubDriver(EhciHostDriver& driver, Note note = nullptr, RootPortReady rootPortReady = nullptr);
  ~HubDriver();
  HubDriver(const HubDriver&) = delete;
  HubDriver& operator=(const HubDriver&) = delete;

  // Starts the hub thread; it waits up to `connectLimitMs` for the hub on a root port.
  bool start(uint32_t connectLimitMs);
  void stop();

  bool hubConfigured() const { return hubConfigured_.load(); }
  uint8_t hubPorts() const { return ports_.load(); }
  std::vector<std::shared_ptr<UsbDevice>> devices() const;
  // The first configured device that `match` accepts, waited for at most `limitMs` of the kernel clock.
  std::shared_ptr<UsbDevice> waitForDevice(const std::function<bool(const UsbDevice&)>& match,
                                           uint32_t limitMs);
  // Waits until no configured device sits on `hubPort`.
  bool waitForPortEmpty(uint8_t hubPort, uint32_t limitMs);
  // Port changes handled so far (tests wait on it).
  uint32_t changesHandled() const { return changes_.load(); }

 private:
  static void threadMain(void* parameter, int waitResult);
  void run();
  bool enumerateHub();
  void handlePort(uint8_t port);
  void connect(uint8_t port);
  void disconnect(uint8_t port);
  IOReturn hubRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                      std::vector<uint8_t>* in);
  void queueStatusChange();
  uint8_t nextAddress();
  void note(const std::string& text) const;

  std::shared_ptr<UsbDevice> hub() const;

  EhciHostDriver& driver_;
  Note note_;
  RootPortReady rootPortReady_;
  uint32_t connectLimitMs_ = 0;
  thread_t thread_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hubConfigured_{false};
  std::atomic<uint8_t> ports_{0};
  std::atomic<uint32_t> changes_{0};
  std::shared_ptr<UsbDevice> hub_;          // under lock_
  std::shared_ptr<UsbDevice> enumerating_;  // under lock_: the device being enumerated
  std::shared_ptr<EndpointQueue> statusEndpoint_;
  std::shared_ptr<Transfer> statusTransfer_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<UsbDevice>> devices_;  // under lock_
  bool used_[128] = {};                              // addresses in use (hub thread only)
};

}  // namespace ehci
