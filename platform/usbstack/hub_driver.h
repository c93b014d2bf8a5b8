#pragma once
/*
 * The OS hub driver above a UCX host controller: it powers the root ports, keeps one root-hub interrupt
 * request pending, enumerates the hub behind each root port and the devices that appear on that hub's
 * ports, and takes devices away again when their port loses its connection.
 *
 * Promises:
 * - Reaches the controller only through HostSide (ucx_host_side.h). Every port is powered before the first
 *   root-hub interrupt request; after that exactly one root-hub request and one request per configured hub
 *   are pending whenever the hub driver is idle.
 * - Root port change: status read, every change bit cleared; a USB 2.0 port is reset and its speed read.
 *   A hub is created, addressed, its device, configuration and (USB 3.0) BOS descriptors read, its
 *   endpoints added and configured, configuration 1 set, its hub descriptor read and its ports powered.
 *   A device on a hub port is created with its port path and speed, addressed, read and configured the
 *   same way; its URBs go to the driver's URB entry. A failed step leaves the device in State::Failed with
 *   the step's status, still held so that its removal deletes it.
 * - A device that is not a hub gets its serial number read and its device node written (device_node.h)
 *   right after its device descriptor, as plug and play does.
 * - Removal: every endpoint of the device is aborted and purged, then the device is deleted with its
 *   device node. stop() removes the device nodes of the devices still held.
 * - Control URBs are sent as 0x08 only; interrupt status requests are 0x09 of (ports + 1) bits.
 * - Completions only queue work: they run on the HostSide's completion thread with no lock held; all
 *   requests are sent from the hub driver's own worker thread, one at a time.
 * - stop() ends the worker (cancelling a request it waits on) and sends nothing more; the requests still
 *   pending stay so, so that the driver's own unload cancels the root-hub request. The destructor stops,
 *   then lets go of the HostSide, which cancels whatever is still out. Neither runs on the worker.
 * Does not: suspend, re-enumerate on reset, handle more than one hub tier, or choose configurations.
 */
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/kernel/ucx_host_side.h"
#include "platform/kernel/wdf_device.h"
#include "platform/usbstack/enumerated_device.h"

namespace usbstack {

class HubDriver {
 public:
  // Attaches to the controller of `device` (the first live one when null) and starts; null when none.
  static std::unique_ptr<HubDriver> start(WDFDEVICE device = nullptr);
  explicit HubDriver(std::unique_ptr<kernel::ucx::HostSide> host);
  ~HubDriver();
  HubDriver(const HubDriver&) = delete;
  HubDriver& operator=(const HubDriver&) = delete;

  void stop();
  // True once nothing has been queued or in progress, and no pending request has completed unseen, for a
  // short quiet time (a request on its way to the driver cannot be told from one it holds).
  bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));

  kernel::ucx::HostSide& host() { return *host_; }
  // Snapshots: hubs and devices, ordered by root port then hub port.
  std::vector<EnumeratedDevice> devices() const;
  std::optional<EnumeratedDevice> device(uint64_t id) const;
  // A class driver's select-interface: opens the endpoints of that alternate setting that are not open
  // yet, then sends SET_INTERFACE. On the caller's thread; the device's removal closes them as the rest.
  NTSTATUS selectInterface(uint64_t id, UCHAR interfaceNumber, UCHAR alternate);
  // The ports powered on each hub so far, by root port.
  std::map<ULONG, std::vector<USHORT>> poweredHubPorts() const;
  // Whether the root-hub request, and each hub's status request (by root port), is pending now.
  bool rootHubRequestPending() const;
  std::map<ULONG, bool> hubRequestsPending() const;
  // The order in which root-hub requests were sent: 'P' port power, 'I' interrupt, 'C' other control.
  std::string rootHubRequestOrder() const;

 private:
  struct Work {
    enum class Kind { Start, RootChange, HubChange, Stop } kind;
    ULONG rootPort = 0;
    std::vector<uint8_t> bitmap;
  };
  struct Hub {
    uint64_t deviceId = 0;
    bool usb30 = false;
    UCXENDPOINT statusEndpoint = nullptr;
    kernel::ucx::OperationPtr pending;
    std::vector<USHORT> powered;
  };

  void run();
  void startPorts();
  void submitRootInterrupt();
  // On the HostSide's completion thread: queues the change the request reported.
  void onInterruptCompleted(const std::shared_ptr<std::weak_ptr<kernel::ucx::Operation>>& cell,
                            Work::Kind kind, ULONG rootPort);
  void onRootChange(const std::vector<uint8_t>& bitmap);
  void onHubChange(ULONG rootPort, const std::vector<uint8_t>& bitmap);
  void submitHubInterrupt(ULONG rootPort);
  void enumerate(EnumeratedDevice device, ULONG maxPacketSize);
  void remove(uint64_t id);
  // The device's serial number string in English (US), ASCII; empty when it has none or it cannot be read.
  std::string readSerialNumber(const EnumeratedDevice& device);

  // Sends and waits; the operation is cancelled when stop() comes meanwhile.
  kernel::ucx::OperationPtr await(kernel::ucx::OperationPtr operation);
  kernel::ucx::OperationPtr rootControl(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length);
  kernel::ucx::OperationPtr control(UCXENDPOINT endpoint, UCHAR type, UCHAR request, USHORT value,
                                    USHORT index, USHORT length);
  // A descriptor read in two steps: the header for its total length, then the whole.
  NTSTATUS readDescriptor(UCXENDPOINT endpoint, UCHAR requestType, USHORT value, size_t headerLength,
                          size_t totalOffset, std::vector<uint8_t>* out);
  std::pair<USHORT, USHORT> portStatus(const kernel::ucx::OperationPtr& operation);
  void update(const EnumeratedDevice& device);
  std::optional<uint64_t> deviceAt(ULONG rootPort, ULONG hubPort) const;

  std::unique_ptr<kernel::ucx::HostSide> host_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Work> work_;
  bool busy_ = false;
  bool stopping_ = false;
  kernel::ucx::OperationPtr waitingOn_;
  kernel::ucx::OperationPtr rootPending_;
  std::vector<ULONG> ports20_, ports30_;
  std::map<ULONG, Hub> hubs_;                     // by root port
  std::map<uint64_t, EnumeratedDevice> devices_;  // by id
  uint64_t nextId_ = 1;
  std::string rootOrder_;

  std::thread worker_;
};

}  // namespace usbstack
