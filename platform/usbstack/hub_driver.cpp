/*
 * Enumerates virtual hubs and the devices behind them on one worker thread that takes its work
 * from a queue. The worker powers the root ports, then leaves an interrupt request with the
 * controller; its completion callback queues the change bitmap, and the handler for that bitmap
 * clears the port changes, removes or enumerates devices and sends the next request. A configured
 * hub gets the same loop for its own ports. One lock guards the queue, the device and hub maps and
 * the request log, and is released while the worker waits for a transfer. selectInterface runs on
 * its caller's thread instead.
 */
#include "platform/usbstack/hub_driver.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/usbstack/device_node.h"

namespace usbstack {

using kernel::ucx::HostSide;
using kernel::ucx::OperationPtr;
using kernel::usb::UrbBuffer;

namespace {

constexpr UCHAR kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6, kSetConfiguration = 9,
                kSetHubDepth = 12;
// Fixed here rather than taken from the hub descriptor: it bounds the port loops and sizes the
// hub's status request.
constexpr USHORT kHubPorts = 15;
constexpr USHORT kLanguageEnglishUs = 0x0409;
// Bits of the status word of a USB 2.0 port. With neither speed bit set the device runs at full
// speed.
constexpr USHORT kPortConnection = 0x0001, kPortLowSpeed = 0x0200, kPortHighSpeed = 0x0400;

// Counts from the lowest bit of byte 0, so bit 9 is mask 0x02 of byte 1. A bit past the end reads
// as clear, which makes a short bitmap report no change for the ports it lacks.
bool bitSet(const std::vector<uint8_t>& bitmap, size_t bit) {
  return bit / 8 < bitmap.size() && (bitmap[bit / 8] >> (bit % 8) & 1) != 0;
}

std::vector<uint8_t> bytesOf(const OperationPtr& operation) {
  return {operation->transferred().begin(), operation->transferred().end()};
}

// Folds other success codes into STATUS_SUCCESS, which is 0, so callers can test the result with a
// plain `if`. An operation still not completed, as await can return after both its waits ran out,
// counts as STATUS_IO_TIMEOUT.
NTSTATUS failureOf(const OperationPtr& operation) {
  if (!operation->completed()) return STATUS_IO_TIMEOUT;
  return NT_SUCCESS(operation->status()) ? STATUS_SUCCESS : operation->status();
}

}  // namespace

std::unique_ptr<HubDriver> HubDriver::start(WDFDEVICE device) {
  std::unique_ptr<HostSide> host = HostSide::attach(device);
  if (!host) return nullptr;
  return std::make_unique<HubDriver>(std::move(host));
}

// Start is queued before the worker exists, so the ports are set up ahead of any change item and
// the push needs no lock.
HubDriver::HubDriver(std::unique_ptr<HostSide> host) : host_(std::move(host)) {
  work_.push_back(Work{Work::Kind::Start, 0, {}});
  worker_ = std::thread([this] { run(); });
}

// The worker uses host_ without a check, so stop has to join it before host_ is reset.
HubDriver::~HubDriver() {
  stop();
  // Callbacks the HostSide still runs only queue work, and the queue is still here.
  host_.reset();
}

// May be called again, as the destructor does after an explicit stop: the Stop item is queued
// once, the thread is joined once, and the key paths are taken out of the records, so the second
// call has none left to remove.
void HubDriver::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!stopping_) {
      stopping_ = true;
      work_.push_back(Work{Work::Kind::Stop, 0, {}});
    }
    // Ends the wait the worker is in. An operation it starts later is cancelled by await itself,
    // which looks at stopping_ under this same lock, so none slips between the two checks.
    if (waitingOn_) waitingOn_->cancel();
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  // The devices go with the stack, and so do their device nodes.
  std::vector<std::string> nodes;
  std::vector<std::vector<std::string>> stillImage;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Taken only after the join: until then the worker could still write a node or finish a
    // removal of its own.
    for (auto& [id, device] : devices_) {
      nodes.push_back(std::exchange(device.deviceNode, {}));
      stillImage.push_back(std::exchange(device.stillImageKeys, {}));
    }
  }
  for (const auto& keys : stillImage) removeStillImageRecords(keys);
  for (const std::string& node : nodes) removeDeviceNode(node);
}

// Polls every millisecond, because a request can complete without anyone signalling changed_. Idle
// means an empty queue, no work in hand and no completed interrupt request whose result is still
// to be handled. That has to hold for 50 ms in a row; one busy look starts the count again. During
// a stop it answers at once with the current state.
bool HubDriver::waitIdle(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A request still on its way to the driver looks the same as one the driver holds, so idle must last.
  const auto quiet = std::chrono::milliseconds(50);
  std::optional<std::chrono::steady_clock::time_point> idleSince;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    bool idle = work_.empty() && !busy_;
    // A request that completed but whose callback has not queued its work yet is still news.
    if (idle && rootPending_ && rootPending_->completed()) idle = false;
    for (const auto& [port, hub] : hubs_) {
      if (idle && hub.pending && hub.pending->completed()) idle = false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!idle) {
      idleSince.reset();
    } else if (!idleSince) {
      idleSince = now;
    } else if (now - *idleSince >= quiet) {
      return true;
    }
    if (stopping_) return idle;
    if (now >= until) return false;
    changed_.wait_for(guard, std::chrono::milliseconds(1));
  }
}

void HubDriver::run() {
  for (;;) {
    Work work;
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return !work_.empty(); });
      work = std::move(work_.front());
      work_.pop_front();
      if (work.kind == Work::Kind::Stop) return;
      // Drops what was queued ahead of Stop. Nothing is queued behind it, since
      // onInterruptCompleted adds no work once stopping_ is set.
      if (stopping_) continue;
      // Set under the same lock as the pop, so waitIdle cannot see an empty queue while this item
      // is still to be handled.
      busy_ = true;
    }
    switch (work.kind) {
      case Work::Kind::Start:
        startPorts();
        break;
      case Work::Kind::RootChange:
        onRootChange(work.bitmap);
        break;
      case Work::Kind::HubChange:
        onHubChange(work.rootPort, work.bitmap);
        break;
      case Work::Kind::Stop:
        break;
    }
    // Taken only after the handler returns, since the handlers lock it themselves.
    std::lock_guard<std::mutex> guard(lock_);
    busy_ = false;
    changed_.notify_all();
  }
}

// Blocks the worker until the operation completes, and hands it back for failureOf to judge.
// waitingOn_ has room for one operation, so this is for the worker alone; selectInterface, on
// another thread, waits on its operations directly.
OperationPtr HubDriver::await(OperationPtr operation) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    waitingOn_ = operation;
    if (stopping_) operation->cancel();
  }
  // The controller completes what it takes, or gives it back once cancelled (stop cancels it). On a busy
  // machine that can take longer than the operation's usual 10 s, after which it was used while still in
  // flight; a wait that does run out cancels it and waits for it to come back.
  if (!operation->wait(std::chrono::seconds(60))) {
    operation->cancel();
    operation->wait(std::chrono::seconds(60));
  }
  std::lock_guard<std::mutex> guard(lock_);
  waitingOn_.reset();
  return operation;
}

OperationPtr HubDriver::rootControl(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    rootOrder_ += (type == 0x23 && request == kSetFeature && value == USB_FEATURE_PORT_POWER) ? 'P' : 'C';
  }
  return await(host_->rootHubControl(
      UrbBuffer::controlTransfer(USB_DEFAULT_PIPE_SETUP_PACKET{type, request, value, index, length})));
}

OperationPtr HubDriver::control(UCXENDPOINT endpoint, UCHAR type, UCHAR request, USHORT value, USHORT index,
                                USHORT length) {
  return await(host_->submitUrb(endpoint, UrbBuffer::controlTransfer(USB_DEFAULT_PIPE_SETUP_PACKET{
                                              type, request, value, index, length})));
}

// Splits the four bytes of a port's status answer into status and change, both little-endian: 03
// 05 10 00 gives 0x0503 (connected, high speed) and 0x0010 (reset finished). A failed or short
// answer gives zeros, which the change handlers take as nothing to do.
std::pair<USHORT, USHORT> HubDriver::portStatus(const OperationPtr& operation) {
  const std::vector<uint8_t> bytes = bytesOf(operation);
  if (failureOf(operation) != STATUS_SUCCESS || bytes.size() < 4) return {0, 0};
  return {static_cast<USHORT>(bytes[0] | bytes[1] << 8), static_cast<USHORT>(bytes[2] | bytes[3] << 8)};
}

void HubDriver::startPorts() {
  OperationPtr info = await(host_->rootHubGetInfo());
  const ROOTHUB_INFO* record = info->record<ROOTHUB_INFO>();
  // Without the port counts nothing is powered and no interrupt request goes out, so no root
  // change will be reported.
  if (failureOf(info) != STATUS_SUCCESS || !record) return;
  const USHORT count20 = record->NumberOf20Ports, count30 = record->NumberOf30Ports;
  std::vector<ULONG> ports20, ports30;
  if (count20 > 0) {
    OperationPtr list = await(host_->rootHubGet20PortInfo(count20));
    auto* ports = list->record<ROOTHUB_20PORTS_INFO>();
    if (failureOf(list) == STATUS_SUCCESS && ports) {
      for (USHORT i = 0; i < count20; ++i) ports20.push_back(ports->PortInfoArray[i]->PortNumber);
    }
  }
  if (count30 > 0) {
    OperationPtr list = await(host_->rootHubGet30PortInfo(count30));
    auto* ports = list->record<ROOTHUB_30PORTS_INFO>();
    if (failureOf(list) == STATUS_SUCCESS && ports) {
      for (USHORT i = 0; i < count30; ++i) ports30.push_back(ports->PortInfoArray[i]->PortNumber);
    }
  }
  std::vector<ULONG> all = ports30;
  all.insert(all.end(), ports20.begin(), ports20.end());
  std::sort(all.begin(), all.end());
  {
    // Stored before the first interrupt request, because onRootChange needs the 3.0 list to choose
    // between the two ways of bringing up a port.
    std::lock_guard<std::mutex> guard(lock_);
    ports20_ = ports20;
    ports30_ = ports30;
  }
  // Power first: the controller connects its hubs at the first interrupt request.
  for (ULONG port : all) rootControl(0x23, kSetFeature, USB_FEATURE_PORT_POWER, static_cast<USHORT>(port), 0);
  submitRootInterrupt();
}

// Asks for 8 bytes, 64 bits, which covers root ports 1 to 63 beside bit 0. It is sent once at
// start and again at the end of each onRootChange, so one request is out at a time and changes are
// handled in turn.
void HubDriver::submitRootInterrupt() {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_) return;
  rootOrder_ += 'I';
  // The callback finds its operation through the cell, filled under the lock it takes first.
  auto cell = std::make_shared<std::weak_ptr<kernel::ucx::Operation>>();
  rootPending_ = host_->rootHubInterrupt(UrbBuffer::bulkOrInterruptIn(8), [this, cell] {
    onInterruptCompleted(cell, Work::Kind::RootChange, 0);
  });
  *cell = rootPending_;
}

// Runs as the completion callback, so it only queues work; the control transfers that follow would
// block it. The cell holds a weak pointer, so the callback does not keep its own operation alive,
// and an expired one is treated like a refusal.
void HubDriver::onInterruptCompleted(const std::shared_ptr<std::weak_ptr<kernel::ucx::Operation>>& cell,
                                     Work::Kind kind, ULONG rootPort) {
  std::lock_guard<std::mutex> guard(lock_);
  OperationPtr operation = cell->lock();
  // A cancelled or refused request is not sent again: the controller or the device is going away.
  if (!operation || stopping_ || !NT_SUCCESS(operation->status())) {
    changed_.notify_all();
    return;
  }
  work_.push_back(Work{kind, rootPort, bytesOf(operation)});
  changed_.notify_all();
}

void HubDriver::onRootChange(const std::vector<uint8_t>& bitmap) {
  std::vector<ULONG> ports20, ports30;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ports20 = ports20_;
    ports30 = ports30_;
  }
  // Bit 0 stands for the hub itself and is passed over; bit n is port n.
  for (size_t port = 1; port < bitmap.size() * 8; ++port) {
    if (!bitSet(bitmap, port)) continue;
    const USHORT p = static_cast<USHORT>(port);
    const bool usb30 = std::find(ports30.begin(), ports30.end(), port) != ports30.end();
    auto [status, change] = portStatus(rootControl(0xA3, kGetStatus, 0, p, 4));
    // Change bits stay set until cleared, and a set bit would be reported again by the next
    // interrupt request. They are therefore cleared before the port is acted on.
    if (change & 0x0001) rootControl(0x23, kClearFeature, USB_FEATURE_C_PORT_CONNECTION, p, 0);
    if (change & 0x0010) rootControl(0x23, kClearFeature, USB_FEATURE_C_PORT_RESET, p, 0);
    if (usb30 && (change & 0x0020)) rootControl(0x23, kClearFeature, USB_FEATURE_C_BH_PORT_RESET, p, 0);
    // A reset that finished is acknowledged above but is no arrival or departure, so only a
    // connection change goes further.
    if (!(change & 0x0001)) continue;
    const std::optional<uint64_t> present = deviceAt(static_cast<ULONG>(port), 0);
    if (!(status & kPortConnection)) {
      if (present) remove(*present);
      continue;
    }
    // A hub already known on this root port is kept, unlike in onHubChange, where a device found
    // on the port is replaced.
    if (present) continue;
    EnumeratedDevice hub;
    hub.isHub = true;
    hub.rootPort = static_cast<ULONG>(port);
    hub.speed = UsbSuperSpeed;
    if (!usb30) {
      // A USB 2.0 port shows its speed after a reset, so the status is read a second time. The
      // reset sets its own change bit, which is cleared here lest it come back as a new change.
      rootControl(0x23, kSetFeature, USB_FEATURE_PORT_RESET, p, 0);
      auto [afterReset, resetChange] = portStatus(rootControl(0xA3, kGetStatus, 0, p, 4));
      if (resetChange & 0x0010) rootControl(0x23, kClearFeature, USB_FEATURE_C_PORT_RESET, p, 0);
      hub.speed = (afterReset & kPortHighSpeed)  ? UsbHighSpeed
                  : (afterReset & kPortLowSpeed) ? UsbLowSpeed
                                                 : UsbFullSpeed;
    }
    enumerate(std::move(hub), usb30 ? 512 : 64);
  }
  submitRootInterrupt();
}

// Handles one hub's bitmap much as onRootChange does, but through control transfers to the hub's
// default endpoint. If the hub was removed after the bitmap was queued, the bitmap is dropped and
// no further request is sent.
void HubDriver::onHubChange(ULONG rootPort, const std::vector<uint8_t>& bitmap) {
  UCXENDPOINT ep0 = nullptr;
  bool usb30 = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto hub = hubs_.find(rootPort);
    if (hub == hubs_.end()) return;
    usb30 = hub->second.usb30;
    auto device = devices_.find(hub->second.deviceId);
    if (device == devices_.end()) return;
    // Used below without the lock. The handle stays good through the loop because removals run on
    // this same worker, and the loop removes devices behind the hub, not the hub.
    ep0 = device->second.defaultEndpoint;
  }
  for (USHORT port = 1; port <= kHubPorts; ++port) {
    if (!bitSet(bitmap, port)) continue;
    auto [status, change] = portStatus(control(ep0, 0xA3, kGetStatus, 0, port, 4));
    if (change & 0x0001) control(ep0, 0x23, kClearFeature, USB_FEATURE_C_PORT_CONNECTION, port, 0);
    if (change & 0x0010) control(ep0, 0x23, kClearFeature, USB_FEATURE_C_PORT_RESET, port, 0);
    if (usb30 && (change & 0x0020)) control(ep0, 0x23, kClearFeature, USB_FEATURE_C_BH_PORT_RESET, port, 0);
    if (!(change & 0x0001)) continue;
    const std::optional<uint64_t> present = deviceAt(rootPort, port);
    // A connection change with a device present is a new attachment too: the old one went first.
    if (present) remove(*present);
    if (!(status & kPortConnection)) continue;
    EnumeratedDevice device;
    device.rootPort = rootPort;
    device.hubPort = port;
    device.speed = UsbSuperSpeed;
    ULONG maxPacketSize = 512;
    if (!usb30) {
      control(ep0, 0x23, kSetFeature, USB_FEATURE_PORT_RESET, port, 0);
      auto [afterReset, resetChange] = portStatus(control(ep0, 0xA3, kGetStatus, 0, port, 4));
      if (resetChange & 0x0010) control(ep0, 0x23, kClearFeature, USB_FEATURE_C_PORT_RESET, port, 0);
      device.speed = (afterReset & kPortHighSpeed)  ? UsbHighSpeed
                     : (afterReset & kPortLowSpeed) ? UsbLowSpeed
                                                    : UsbFullSpeed;
      // Low speed allows only 8 bytes on the default endpoint, and 8 is the least full speed
      // allows; high speed fixes it at 64.
      maxPacketSize = device.speed == UsbHighSpeed ? 64 : 8;
    }
    enumerate(std::move(device), maxPacketSize);
  }
  submitHubInterrupt(rootPort);
}

// Needs the hub's entry in hubs_ with its status endpoint, so enumerate fills that in first. With
// 15 ports the length is (15 + 1 + 7) / 8 = 2 bytes.
void HubDriver::submitHubInterrupt(ULONG rootPort) {
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_) return;
  auto hub = hubs_.find(rootPort);
  if (hub == hubs_.end() || !hub->second.statusEndpoint) return;
  // One bit per port and one for the hub itself.
  auto cell = std::make_shared<std::weak_ptr<kernel::ucx::Operation>>();
  hub->second.pending = host_->submitUrb(
      hub->second.statusEndpoint, UrbBuffer::bulkOrInterruptIn((kHubPorts + 1 + 7) / 8),
      [this, cell, rootPort] { onInterruptCompleted(cell, Work::Kind::HubChange, rootPort); });
  *cell = hub->second.pending;
}

// Reads the header, takes the full length from it, and asks again only if there is more. For a
// configuration the header is 9 bytes with wTotalLength at offset 2: 20 00 there means 32 bytes,
// so a second request fetches all 32. With totalOffset 0 the length is the single byte bLength.
// `out` is left alone on failure, and bytes beyond the stated length are cut off.
NTSTATUS HubDriver::readDescriptor(UCXENDPOINT endpoint, UCHAR requestType, USHORT value, size_t headerLength,
                                   size_t totalOffset, std::vector<uint8_t>* out) {
  OperationPtr header =
      control(endpoint, requestType, kGetDescriptor, value, 0, static_cast<USHORT>(headerLength));
  if (NTSTATUS failure = failureOf(header); failure != STATUS_SUCCESS) return failure;
  std::vector<uint8_t> bytes = bytesOf(header);
  if (bytes.size() < totalOffset + 2) return STATUS_UNSUCCESSFUL;
  const size_t total = bytes[totalOffset] | (totalOffset == 0 ? 0 : bytes[totalOffset + 1] << 8);
  if (total < 2) return STATUS_UNSUCCESSFUL;
  if (total > bytes.size()) {
    OperationPtr whole = control(endpoint, requestType, kGetDescriptor, value, 0, static_cast<USHORT>(total));
    if (NTSTATUS failure = failureOf(whole); failure != STATUS_SUCCESS) return failure;
    bytes = bytesOf(whole);
  }
  if (bytes.size() > total) bytes.resize(total);
  *out = std::move(bytes);
  return STATUS_SUCCESS;
}

// Works on its own copy of the record and publishes it with update after the main steps, so
// devices() shows progress and remove finds the handles made so far. A failed step leaves the
// record in the map as Failed, with its handles, until its port reports a change. The Configured
// update is the last one, and it must be: a later one would overwrite the endpoints
// selectInterface has added to the stored record.
void HubDriver::enumerate(EnumeratedDevice device, ULONG maxPacketSize) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    device.id = nextId_++;
  }
  const auto fail = [&](NTSTATUS status) {
    device.state = EnumeratedDevice::State::Failed;
    device.failure = status;
    update(device);
  };
  UCXUSBDEVICE_INFO info{};
  info.Size = sizeof(info);
  info.DeviceSpeed = device.speed;
  info.PortPath.Size = sizeof(info.PortPath);
  // The path is the root port, then the hub port. A hub on root port 3 has depth 1 and path 3, 0;
  // a device on its port 2 has depth 2 and path 3, 2.
  info.PortPath.PortPathDepth = device.isHub ? 1 : 2;
  info.PortPath.PortPath[0] = device.rootPort;
  info.PortPath.PortPath[1] = device.hubPort;
  if (NTSTATUS status = host_->createUsbDevice(info, &device.usbDevice); !NT_SUCCESS(status)) {
    device.usbDevice = nullptr;
    return fail(status);
  }
  if (NTSTATUS status = host_->addDefaultEndpoint(device.usbDevice, maxPacketSize, &device.defaultEndpoint);
      !NT_SUCCESS(status)) {
    device.defaultEndpoint = nullptr;
    return fail(status);
  }
  update(device);
  if (NTSTATUS failure = failureOf(await(host_->enableDevice(device.usbDevice, device.defaultEndpoint))))
    return fail(failure);
  OperationPtr address = await(host_->addressDevice(device.usbDevice));
  if (NTSTATUS failure = failureOf(address)) return fail(failure);
  if (auto* record = address->record<USBDEVICE_ADDRESS>()) device.address = record->Address;
  update(device);

  OperationPtr descriptor = control(device.defaultEndpoint, 0x80, kGetDescriptor, 0x0100, 0, 18);
  if (NTSTATUS failure = failureOf(descriptor)) return fail(failure);
  device.deviceDescriptor = bytesOf(descriptor);
  // The full 18 bytes are required because bcdUSB at bytes 2 and 3 and the serial string index at
  // byte 16 are read without another check.
  if (device.deviceDescriptor.size() < 18) return fail(STATUS_UNSUCCESSFUL);
  if (!device.isHub) {
    // Plug and play's device node, made once the device has told its ids, as for any device the stack
    // found: the eject looks for it there. A later step that fails leaves it until the device goes.
    device.serialNumber = readSerialNumber(device);
    device.deviceNode = writeDeviceNode(device, device.serialNumber);
    update(device);
  }
  if (NTSTATUS failure =
          readDescriptor(device.defaultEndpoint, 0x80, 0x0200, 9, 2, &device.configurationDescriptor))
    return fail(failure);
  const USHORT bcdUsb = static_cast<USHORT>(device.deviceDescriptor[2] | device.deviceDescriptor[3] << 8);
  // Only USB 3.0 devices (and 2.1 ones) carry a BOS; asking a USB 2.0 hub is not answered.
  if (bcdUsb >= 0x0210) {
    if (NTSTATUS failure = readDescriptor(device.defaultEndpoint, 0x80, 0x0F00, 5, 2, &device.bosDescriptor))
      return fail(failure);
  }

  device.endpoints = endpointsOfConfiguration(device.configurationDescriptor);
  std::vector<UCXENDPOINT> enable;
  for (OpenedEndpoint& endpoint : device.endpoints) {
    if (NTSTATUS status =
            host_->addEndpoint(device.usbDevice, endpoint.descriptor,
                               endpoint.hasCompanion ? &endpoint.companion : nullptr, &endpoint.handle);
        !NT_SUCCESS(status)) {
      // The endpoints after this one have null handles too, and remove skips those while it tears
      // down the ones already opened.
      endpoint.handle = nullptr;
      return fail(status);
    }
    enable.push_back(endpoint.handle);
  }
  // Published before the endpoints are configured, so their handles are on record if this or a
  // later step fails.
  update(device);
  if (NTSTATUS failure = failureOf(await(host_->configureEndpoints(device.usbDevice, enable, {}))))
    return fail(failure);
  const UCHAR configurationValue = device.configurationDescriptor[5];
  if (NTSTATUS failure =
          failureOf(control(device.defaultEndpoint, 0x00, kSetConfiguration, configurationValue, 0, 0)))
    return fail(failure);

  if (device.isHub) {
    const bool usb30 = device.speed == UsbSuperSpeed;
    if (usb30) {
      // The hub sits on a root port: depth 0.
      if (NTSTATUS failure = failureOf(control(device.defaultEndpoint, 0x20, kSetHubDepth, 0, 0, 0)))
        return fail(failure);
    }
    OperationPtr hubDescriptor =
        control(device.defaultEndpoint, 0xA0, kGetDescriptor, usb30 ? 0x2A00 : 0x2900, 0, usb30 ? 12 : 71);
    if (NTSTATUS failure = failureOf(hubDescriptor)) return fail(failure);
    device.hubDescriptor = bytesOf(hubDescriptor);
    if (NTSTATUS failure = failureOf(control(device.defaultEndpoint, 0xA0, kGetStatus, 0, 0, 4)))
      return fail(failure);
    UCXENDPOINT statusEndpoint = nullptr;
    for (const OpenedEndpoint& endpoint : device.endpoints) {
      // Interrupt transfer type with the IN bit, for example attributes 0x03 and address 0x81.
      // Should several match, the last one is used.
      if ((endpoint.descriptor.bmAttributes & 3) == 3 && (endpoint.descriptor.bEndpointAddress & 0x80))
        statusEndpoint = endpoint.handle;
    }
    if (!statusEndpoint) return fail(STATUS_UNSUCCESSFUL);
    device.state = EnumeratedDevice::State::Configured;
    update(device);
    std::vector<USHORT> powered;
    for (USHORT port = 1; port <= kHubPorts; ++port) {
      // A port that refuses power does not fail the hub; it is just missing from the list
      // poweredHubPorts returns.
      if (failureOf(control(device.defaultEndpoint, 0x23, kSetFeature, USB_FEATURE_PORT_POWER, port, 0)) ==
          STATUS_SUCCESS)
        powered.push_back(port);
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      Hub& hub = hubs_[device.rootPort];
      hub.deviceId = device.id;
      hub.usb30 = usb30;
      hub.statusEndpoint = statusEndpoint;
      hub.powered = powered;
    }
    submitHubInterrupt(device.rootPort);
    return;
  }
  device.state = EnumeratedDevice::State::Configured;
  // A still-image function is offered to the image-acquisition service once the device is configured.
  device.stillImageKeys = writeStillImageRecords(device);
  update(device);
}

// Empty stands for no serial number, whether the device names none (index 0), the request fails or
// the answer is not a string descriptor; enumeration goes on in each case. The text is UTF-16LE
// after a two-byte header: 06 03 41 00 31 00 gives "A1". The shorter of the stated and received
// lengths counts, and an odd last byte is ignored.
std::string HubDriver::readSerialNumber(const EnumeratedDevice& device) {
  const UCHAR index = device.deviceDescriptor[16];
  if (index == 0) return {};
  OperationPtr text = control(device.defaultEndpoint, 0x80, kGetDescriptor,
                              static_cast<USHORT>(0x0300 | index), kLanguageEnglishUs, 255);
  if (failureOf(text) != STATUS_SUCCESS) return {};
  const std::vector<uint8_t> bytes = bytesOf(text);
  if (bytes.size() < 2 || bytes[1] != 0x03) return {};
  const size_t length = std::min<size_t>(bytes[0], bytes.size());
  std::string serial;
  for (size_t at = 2; at + 1 < length; at += 2) {
    const unsigned unit = bytes[at] | bytes[at + 1] << 8;
    serial.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');  // anything else makes it unusable
  }
  return serial;
}

// Tears a device down from a copy of its record, since the waits below must not hold the lock. An
// id no longer in the map is ignored.
void HubDriver::remove(uint64_t id) {
  EnumeratedDevice device;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = devices_.find(id);
    if (found == devices_.end()) return;
    device = found->second;
    // Dropped first, so a bitmap already queued for this hub finds no entry in onHubChange and no
    // new status request is sent.
    if (device.isHub) hubs_.erase(device.rootPort);
  }
  std::vector<UCXENDPOINT> endpoints;
  for (const OpenedEndpoint& endpoint : device.endpoints) {
    if (endpoint.handle) endpoints.push_back(endpoint.handle);
  }
  // The default endpoint goes last, after the endpoints opened from the descriptors.
  if (device.defaultEndpoint) endpoints.push_back(device.defaultEndpoint);
  for (UCXENDPOINT endpoint : endpoints) {
    // The results are not looked at: a device that is going away may refuse either step, and the
    // rest of the teardown has to run regardless.
    await(host_->abortEndpoint(endpoint));
    await(host_->purgeEndpoint(endpoint));
  }
  if (device.usbDevice) host_->deleteUsbDevice(device.usbDevice);
  removeStillImageRecords(device.stillImageKeys);
  removeDeviceNode(device.deviceNode);
  std::lock_guard<std::mutex> guard(lock_);
  // The record goes last, so devices() lists the device until its keys and handles are gone.
  devices_.erase(id);
}

void HubDriver::update(const EnumeratedDevice& device) {
  std::lock_guard<std::mutex> guard(lock_);
  devices_[device.id] = device;
}

// Hub port 0 asks for the hub on that root port. Failed and half-enumerated devices are found too,
// which is how their handles get cleaned up when the port changes.
std::optional<uint64_t> HubDriver::deviceAt(ULONG rootPort, ULONG hubPort) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [id, device] : devices_) {
    if (device.rootPort == rootPort && device.hubPort == hubPort) return id;
  }
  return std::nullopt;
}

std::vector<EnumeratedDevice> HubDriver::devices() const {
  std::vector<EnumeratedDevice> all;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [id, device] : devices_) all.push_back(device);
  }
  // Ids follow the order of arrival, so the map's order is not port order. A hub has hub port 0
  // and so comes ahead of the devices behind it.
  std::sort(all.begin(), all.end(), [](const EnumeratedDevice& a, const EnumeratedDevice& b) {
    return std::tie(a.rootPort, a.hubPort) < std::tie(b.rootPort, b.hubPort);
  });
  return all;
}

// Opens the endpoints of an alternate setting, then tells the device to switch to it. It works
// from a copy of the record on the caller's thread, and accepts a Configured device only, because
// until then enumerate still overwrites the stored record.
NTSTATUS HubDriver::selectInterface(uint64_t id, UCHAR interfaceNumber, UCHAR alternate) {
  const std::optional<EnumeratedDevice> found = device(id);
  if (!found || found->state != EnumeratedDevice::State::Configured) return STATUS_INVALID_HANDLE;
  std::vector<OpenedEndpoint> added;
  std::vector<UCXENDPOINT> enable;
  for (OpenedEndpoint& endpoint :
       endpointsOfAlternate(found->configurationDescriptor, interfaceNumber, alternate)) {
    // Compares whole addresses, direction bit included, so 0x81 and 0x01 are two endpoints.
    // Selecting the same setting twice therefore opens nothing the second time.
    const bool open =
        std::any_of(found->endpoints.begin(), found->endpoints.end(), [&](const OpenedEndpoint& e) {
          return e.descriptor.bEndpointAddress == endpoint.descriptor.bEndpointAddress;
        });
    if (open) continue;
    if (NTSTATUS status =
            host_->addEndpoint(found->usbDevice, endpoint.descriptor,
                               endpoint.hasCompanion ? &endpoint.companion : nullptr, &endpoint.handle);
        !NT_SUCCESS(status)) {
      return status;
    }
    added.push_back(endpoint);
    enable.push_back(endpoint.handle);
  }
  {
    std::lock_guard hold(lock_);
    // Looked up again because the worker may have removed the device while the lock was free. The
    // new endpoints are recorded before they are configured, so a later remove covers them as
    // well.
    auto it = devices_.find(id);
    if (it == devices_.end()) return STATUS_INVALID_HANDLE;
    it->second.endpoints.insert(it->second.endpoints.end(), added.begin(), added.end());
  }
  if (!enable.empty()) {
    auto configure = host_->configureEndpoints(found->usbDevice, enable, {});
    if (!configure->wait(std::chrono::seconds(10)) || !NT_SUCCESS(configure->status()))
      return STATUS_UNSUCCESSFUL;
  }
  // The standard SET_INTERFACE request, sent to an interface: the value carries the alternate
  // setting, the index the interface number.
  const USB_DEFAULT_PIPE_SETUP_PACKET setup{0x01, 0x0B, alternate, interfaceNumber, 0};
  auto select = host_->submitUrb(found->defaultEndpoint, kernel::usb::UrbBuffer::controlTransfer(setup));
  if (!select->wait(std::chrono::seconds(10))) return STATUS_IO_TIMEOUT;
  return select->status();
}

// Returns a copy, so the caller can read it without the lock, but it does not follow later
// changes.
std::optional<EnumeratedDevice> HubDriver::device(uint64_t id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = devices_.find(id);
  if (found == devices_.end()) return std::nullopt;
  return found->second;
}

std::map<ULONG, std::vector<USHORT>> HubDriver::poweredHubPorts() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::map<ULONG, std::vector<USHORT>> powered;
  for (const auto& [port, hub] : hubs_) powered[port] = hub.powered;
  return powered;
}

bool HubDriver::rootHubRequestPending() const {
  std::lock_guard<std::mutex> guard(lock_);
  // False both when no request was ever sent and when the last one has completed, so it can be
  // false for a moment while a change is being handled.
  return rootPending_ && !rootPending_->completed();
}

std::map<ULONG, bool> HubDriver::hubRequestsPending() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::map<ULONG, bool> pending;
  for (const auto& [port, hub] : hubs_) pending[port] = hub.pending && !hub.pending->completed();
  return pending;
}

std::string HubDriver::rootHubRequestOrder() const {
  std::lock_guard<std::mutex> guard(lock_);
  return rootOrder_;
}

}  // namespace usbstack
