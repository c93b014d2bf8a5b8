/*
 * Takes a USB device from address 0 to a configured state, then routes its control, bulk and
 * interrupt transfers to queues opened by the host driver. enumerate has to succeed first: it
 * leaves control_ open and fills the descriptors and interfaces from which findEndpoint and
 * infoFor work out how to open an endpoint. lock_ guards the queues, the selected alternates and
 * the closed and aborted flags. Transfers copy a queue's shared pointer under the lock and wait
 * without it, so close and abort can run while another thread is waiting.
 */
#include "platform/ehci/usb_device.h"

#include <cstdio>

#include "platform/ehci/ehci_host_driver.h"
#include "platform/ehci/ehci_layout.h"
#include "platform/iokit/clock.h"

namespace ehci {
namespace {

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr uint16_t kLanguageUsEnglish = 0x0409;
// Upper bound on the total length a device may claim, which also bounds the read that fetches the
// whole set.
constexpr uint32_t kLargestConfiguration = 4096;
constexpr uint32_t kSetAddressRecoveryMs = 2;

// Fills the 8-byte setup packet, with 16-bit fields low byte first: a value of 0x0302 becomes the
// bytes 02 03.
void makeSetup(uint8_t* setup, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
               uint16_t length) {
  setup[0] = type;
  setup[1] = request;
  setup[2] = static_cast<uint8_t>(value);
  setup[3] = static_cast<uint8_t>(value >> 8);
  setup[4] = static_cast<uint8_t>(index);
  setup[5] = static_cast<uint8_t>(index >> 8);
  setup[6] = static_cast<uint8_t>(length);
  setup[7] = static_cast<uint8_t>(length >> 8);
}

const char* speedName(uint32_t speed) {
  return speed == kSpeedHigh ? "high" : speed == kSpeedLow ? "low" : "full";
}

}  // namespace

// Walks the descriptors by their own length bytes and builds the result aside, so a malformed set
// leaves interfaces empty. Each alternate setting gets its own entry. A head of 9, one interface
// of 9 and two endpoints of 7 make a total of 32 bytes. Descriptor types other than interface and
// endpoint are stepped over.
bool parseConfiguration(const std::vector<uint8_t>& configuration,
                        std::vector<InterfaceSetting>& interfaces) {
  interfaces.clear();
  if (configuration.size() < 9 || configuration[0] < 9 || configuration[1] != kDescriptorConfiguration)
    return false;
  const size_t total = configuration[2] | size_t{configuration[3]} << 8;
  // The stated total must equal the bytes received, so the bounds checks below can rely on it.
  if (total != configuration.size()) return false;
  std::vector<InterfaceSetting> found;
  size_t at = configuration[0];
  while (at < total) {
    if (total - at < 2) return false;
    const uint8_t length = configuration[at];
    const uint8_t type = configuration[at + 1];
    // A length of 0 would keep the loop in place for ever, and one past the end would read outside
    // the vector.
    if (length < 2 || length > total - at) return false;
    if (type == kDescriptorInterface) {
      if (length < 9) return false;
      InterfaceSetting setting;
      setting.number = configuration[at + 2];
      setting.alternate = configuration[at + 3];
      setting.interfaceClass = configuration[at + 5];
      setting.subclass = configuration[at + 6];
      setting.protocol = configuration[at + 7];
      found.push_back(setting);
    } else if (type == kDescriptorEndpoint) {
      // An endpoint belongs to the interface setting read last, so one that comes before any
      // interface is malformed.
      if (length < 7 || found.empty()) return false;
      EndpointDescriptor endpoint;
      endpoint.address = configuration[at + 2];
      endpoint.attributes = configuration[at + 3];
      // The mask keeps the packet size and drops the bits above it, which give extra transactions
      // per microframe: 0x1400 becomes 0x400, or 1024 bytes.
      endpoint.maxPacket =
          static_cast<uint16_t>((configuration[at + 4] | configuration[at + 5] << 8) & 0x7FF);
      endpoint.interval = configuration[at + 6];
      found.back().endpoints.push_back(endpoint);
    }
    at += length;
  }
  interfaces = std::move(found);
  return true;
}

std::string stringFromDescriptor(const std::vector<uint8_t>& descriptor) {
  // The stated length may be less than the bytes received but not more, since the loop below is
  // bounded by it.
  if (descriptor.size() < 2 || descriptor[1] != kDescriptorString || descriptor[0] > descriptor.size() ||
      descriptor[0] < 2)
    return "";
  std::string text;
  // A length of 8 gives three characters, at offsets 2, 4 and 6; the odd last byte of an odd
  // length is ignored.
  for (size_t i = 2; i + 1 < descriptor[0]; i += 2) {
    const uint16_t c = descriptor[i] | descriptor[i + 1] << 8;
    // Control characters become '?' too, and a surrogate pair becomes two of them.
    text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return text;
}

UsbDevice::UsbDevice(EhciHostDriver& driver, uint32_t speed, uint8_t hubAddress, uint8_t hubPort)
    : driver_(driver), speed_(speed), hubAddress_(hubAddress), hubPort_(hubPort) {}

UsbDevice::~UsbDevice() {
  close();
}

bool UsbDevice::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

// Gives 0 until enumerate has stored the 18-byte device descriptor. The bytes 34 12 at offset 8
// read as 0x1234.
uint16_t UsbDevice::vendorId() const {
  return device_.size() >= 18 ? static_cast<uint16_t>(device_[8] | device_[9] << 8) : 0;
}

uint16_t UsbDevice::productId() const {
  return device_.size() >= 18 ? static_cast<uint16_t>(device_[10] | device_[11] << 8) : 0;
}

IOReturn UsbDevice::control(const uint8_t setup[8], const std::vector<uint8_t>& out, std::vector<uint8_t>* in,
                            uint32_t limitMs) {
  std::shared_ptr<EndpointQueue> queue;
  {
    std::lock_guard guard(lock_);
    if (closed_) return kIOReturnNoDevice;
    if (aborted_) return kIOReturnAborted;
    // The copied pointer keeps the queue object alive even if close() drops control_ during the
    // request.
    queue = control_;
  }
  return driver_.controlRequest(queue, setup, out, in, limitMs);
}

// Index 0 means the device has no such string. A failed or malformed answer also gives "", so a
// missing string does not stop enumeration.
std::string UsbDevice::readString(uint8_t index) {
  if (index == 0) return "";
  uint8_t setup[8];
  // 255 is the most a descriptor's one-byte length can state, so one request is enough for any
  // string.
  makeSetup(setup, 0x80, 6, static_cast<uint16_t>(kDescriptorString << 8 | index), kLanguageUsEnglish, 255);
  std::vector<uint8_t> in;
  if (control(setup, {}, &in) != kIOReturnSuccess) return "";
  return stringFromDescriptor(in);
}

IOReturn UsbDevice::enumerate(uint8_t address, std::string* failure) {
  auto fail = [&](const char* step, IOReturn status) {
    if (failure != nullptr) {
      char line[96];
      std::snprintf(line, sizeof line, "%s failed (0x%08X)", step, static_cast<unsigned>(status));
      *failure = line;
    }
    // A reply can arrive successfully and still be malformed, so success is turned into an error
    // here and a failed step never reports success.
    return status == kIOReturnSuccess ? kIOReturnError : status;
  };
  EndpointInfo zero;
  zero.address = 0;
  zero.type = kControl;
  zero.speed = speed_;
  // The real packet size is not known yet. Low speed always uses 8, and for the others 64 works
  // because the first request asks for just 8 bytes, which fit in one packet of any permitted
  // size.
  zero.maxPacket = speed_ == kSpeedLow ? 8 : 64;
  // The hub fields serve split transactions, which a high-speed device does not need.
  zero.hubAddress = speed_ == kSpeedHigh ? 0 : hubAddress_;
  zero.hubPort = speed_ == kSpeedHigh ? 0 : hubPort_;
  {
    std::lock_guard guard(lock_);
    control_ = driver_.openEndpoint(zero);
    if (control_ == nullptr) return fail("opening address 0", kIOReturnNoMemory);
  }
  uint8_t setup[8];
  std::vector<uint8_t> in;
  // Eight bytes are just enough to reach the packet size at offset 7.
  makeSetup(setup, 0x80, 6, kDescriptorDevice << 8, 0, 8);
  IOReturn status = control(setup, {}, &in);
  if (status != kIOReturnSuccess || in.size() < 8 || in[1] != kDescriptorDevice)
    return fail("GET_DESCRIPTOR(device, 8)", status);
  const uint8_t maxPacket0 = in[7];
  if (maxPacket0 != 8 && maxPacket0 != 16 && maxPacket0 != 32 && maxPacket0 != 64)
    return fail("the device descriptor's bMaxPacketSize0", kIOReturnError);
  makeSetup(setup, 0x00, 5, address, 0, 0);
  status = control(setup, {}, nullptr);
  if (status != kIOReturnSuccess) return fail("SET_ADDRESS", status);
  // USB allows a device 2 ms after SET_ADDRESS before it must answer at its new address.
  IOSleep(kSetAddressRecoveryMs);
  std::shared_ptr<EndpointQueue> old;
  {
    std::lock_guard guard(lock_);
    // The address and packet size are fixed when a queue is opened, so the queue for address 0 is
    // taken out and closed, and a new one is opened with the values now known.
    old = control_;
    control_ = nullptr;
  }
  driver_.closeEndpoint(old);
  EndpointInfo info = zero;
  info.address = address;
  info.maxPacket = maxPacket0;
  {
    std::lock_guard guard(lock_);
    address_ = address;
    control_ = driver_.openEndpoint(info);
    if (control_ == nullptr) return fail("opening the device's address", kIOReturnNoMemory);
  }
  makeSetup(setup, 0x80, 6, kDescriptorDevice << 8, 0, 18);
  status = control(setup, {}, &in);
  if (status != kIOReturnSuccess || in.size() != 18 || in[0] != 18 || in[1] != kDescriptorDevice)
    return fail("GET_DESCRIPTOR(device)", status);
  device_ = in;
  // The 9-byte head is read first because it carries the total length needed to ask for the whole
  // set.
  makeSetup(setup, 0x80, 6, kDescriptorConfiguration << 8, 0, 9);
  status = control(setup, {}, &in);
  if (status != kIOReturnSuccess || in.size() != 9 || in[1] != kDescriptorConfiguration)
    return fail("GET_DESCRIPTOR(configuration, 9)", status);
  const uint16_t total = static_cast<uint16_t>(in[2] | in[3] << 8);
  // Less than 9 could not hold even the head just read.
  if (total < 9 || total > kLargestConfiguration)
    return fail("the configuration's wTotalLength", kIOReturnError);
  makeSetup(setup, 0x80, 6, kDescriptorConfiguration << 8, 0, total);
  status = control(setup, {}, &in);
  std::vector<InterfaceSetting> interfaces;
  if (status != kIOReturnSuccess || in.size() != total || !parseConfiguration(in, interfaces))
    return fail("GET_DESCRIPTOR(configuration)", status);
  // Stored only after parsing succeeds, so the bytes and the parsed interfaces describe the same
  // set.
  configuration_ = in;
  interfaces_ = std::move(interfaces);
  // The language list first, as the platform asks; devices without strings may refuse it.
  makeSetup(setup, 0x80, 6, kDescriptorString << 8, 0, 255);
  // The result is ignored on purpose, and overwriting in does no harm because the configuration
  // has already been saved.
  if (device_[14] != 0 || device_[15] != 0 || device_[16] != 0) control(setup, {}, &in);
  manufacturer_ = readString(device_[14]);
  product_ = readString(device_[15]);
  serial_ = readString(device_[16]);
  // The request takes the configuration's own value from offset 5, not the index 0 used to fetch
  // it.
  makeSetup(setup, 0x00, 9, configuration_[5], 0, 0);
  status = control(setup, {}, nullptr);
  if (status != kIOReturnSuccess) return fail("SET_CONFIGURATION", status);
  return kIOReturnSuccess;
}

// Queues are swapped out under the lock and closed after it is released. A second call, such as
// the destructor's after an explicit close, returns at once.
void UsbDevice::close() {
  std::shared_ptr<EndpointQueue> control;
  std::map<uint8_t, std::shared_ptr<EndpointQueue>> endpoints;
  {
    std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    control.swap(control_);
    endpoints.swap(endpoints_);
  }
  for (auto& [address, queue] : endpoints) driver_.closeEndpoint(queue);
  driver_.closeEndpoint(control);
}

void UsbDevice::abort() {
  std::vector<std::shared_ptr<EndpointQueue>> queues;
  {
    std::lock_guard guard(lock_);
    // Set before the queues are collected, so endpoint() can add none afterwards. The queues stay
    // in their members, for close() to take down later.
    aborted_ = true;
    if (control_ != nullptr) queues.push_back(control_);
    for (auto& [address, queue] : endpoints_) queues.push_back(queue);
  }
  for (auto& queue : queues) driver_.abortEndpoint(queue);
}

// Call with lock_ held, since it reads alternates_. An interface with no recorded choice counts as
// setting 0. The filter matters because several alternates may use the same endpoint address with
// different packet sizes. The result points into interfaces_, and interfaceNumber is left
// untouched when nothing matches.
const EndpointDescriptor* UsbDevice::findEndpoint(uint8_t endpointAddress, uint8_t* interfaceNumber) const {
  for (const InterfaceSetting& setting : interfaces_) {
    auto selected = alternates_.find(setting.number);
    const uint8_t alternate = selected == alternates_.end() ? 0 : selected->second;
    if (setting.alternate != alternate) continue;
    for (const EndpointDescriptor& endpoint : setting.endpoints) {
      if (endpoint.address == endpointAddress) {
        if (interfaceNumber != nullptr) *interfaceNumber = setting.number;
        return &endpoint;
      }
    }
  }
  return nullptr;
}

// Splits the address into number and direction: 0x81 becomes endpoint 1, IN.
EndpointInfo UsbDevice::infoFor(uint8_t endpointAddress, const EndpointDescriptor& descriptor) const {
  EndpointInfo info;
  info.address = address_;
  info.number = endpointAddress & 0x0F;
  info.in = (endpointAddress & 0x80) != 0;
  info.type = descriptor.type();
  info.maxPacket = descriptor.maxPacket;
  info.speed = speed_;
  info.hubAddress = speed_ == kSpeedHigh ? 0 : hubAddress_;
  info.hubPort = speed_ == kSpeedHigh ? 0 : hubPort_;
  return info;
}

// Lookup and opening share one hold of the lock, so two threads using an endpoint for the first
// time get the same queue. A failed opening is not stored, and the next call tries again.
std::shared_ptr<EndpointQueue> UsbDevice::endpoint(uint8_t endpointAddress) {
  std::lock_guard guard(lock_);
  if (closed_ || aborted_) return nullptr;
  auto open = endpoints_.find(endpointAddress);
  if (open != endpoints_.end()) return open->second;
  const EndpointDescriptor* descriptor = findEndpoint(endpointAddress, nullptr);
  if (descriptor == nullptr || (descriptor->type() != kBulk && descriptor->type() != kInterrupt))
    return nullptr;
  std::shared_ptr<EndpointQueue> queue = driver_.openEndpoint(infoFor(endpointAddress, *descriptor));
  if (queue != nullptr) endpoints_[endpointAddress] = queue;
  return queue;
}

// Accepts just isochronous OUT endpoints of the selected settings. The caller owns the stream,
// which is not entered in endpoints_.
std::unique_ptr<IsochronousOutStream> UsbDevice::openIsochronousOut(uint8_t endpointAddress) {
  std::lock_guard guard(lock_);
  if (closed_) return nullptr;
  const EndpointDescriptor* descriptor = findEndpoint(endpointAddress, nullptr);
  if (descriptor == nullptr || descriptor->type() != kIsochronous || (endpointAddress & 0x80) != 0)
    return nullptr;
  auto stream = std::make_unique<IsochronousOutStream>(driver_, infoFor(endpointAddress, *descriptor));
  if (!stream->valid()) return nullptr;
  return stream;
}

IOReturn UsbDevice::setInterface(uint8_t interfaceNumber, uint8_t alternate) {
  bool known = false;
  for (const InterfaceSetting& setting : interfaces_)
    known = known || (setting.number == interfaceNumber && setting.alternate == alternate);
  if (!known) return kIOReturnBadArgument;
  std::vector<std::shared_ptr<EndpointQueue>> closing;
  {
    std::lock_guard guard(lock_);
    if (closed_) return kIOReturnNoDevice;
    for (auto it = endpoints_.begin(); it != endpoints_.end();) {
      uint8_t owner = 0xFF;
      // This must run before alternates_ changes, because the open queues belong to the setting
      // selected until now.
      findEndpoint(it->first, &owner);
      if (owner == interfaceNumber) {
        closing.push_back(it->second);
        it = endpoints_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closing comes before the request, so nothing stays queued on the old setting's endpoints while
  // the device switches.
  for (auto& queue : closing) driver_.closeEndpoint(queue);
  uint8_t setup[8];
  makeSetup(setup, 0x01, 11, alternate, interfaceNumber, 0);
  const IOReturn status = control(setup, {}, nullptr);
  if (status == kIOReturnSuccess) {
    std::lock_guard guard(lock_);
    // Recorded only on success. After a refusal the old setting stays selected, and endpoint()
    // reopens its queues on demand.
    alternates_[interfaceNumber] = alternate;
  }
  return status;
}

IOReturn UsbDevice::clearHalt(uint8_t endpointAddress) {
  uint8_t setup[8];
  // The index carries the whole endpoint address, direction bit included, so 0x81 and 0x01 are
  // cleared separately.
  makeSetup(setup, 0x02, 1, 0, endpointAddress, 0);
  return control(setup, {}, nullptr);
}

IOReturn UsbDevice::transferIn(uint8_t endpointAddress, uint32_t length, std::vector<uint8_t>* data,
                               uint32_t limitMs) {
  std::shared_ptr<EndpointQueue> queue = endpoint(endpointAddress);
  if (queue == nullptr || (endpointAddress & 0x80) == 0)
    return closed() ? kIOReturnNoDevice : kIOReturnBadArgument;
  const std::shared_ptr<Transfer> transfer = queue->enqueueIn(length);
  if (transfer == nullptr) return kIOReturnNoMemory;
  const IOReturn status = driver_.waitTransfer(queue, transfer, limitMs);
  // Data is handed over whatever the status, so a caller should check the status before relying on
  // it.
  if (data != nullptr) *data = transfer->data();
  return status;
}

IOReturn UsbDevice::transferOut(uint8_t endpointAddress, const std::vector<uint8_t>& data, uint32_t limitMs) {
  std::shared_ptr<EndpointQueue> queue = endpoint(endpointAddress);
  if (queue == nullptr || (endpointAddress & 0x80) != 0)
    return closed() ? kIOReturnNoDevice : kIOReturnBadArgument;
  const std::shared_ptr<Transfer> transfer = queue->enqueueOut(data);
  if (transfer == nullptr) return kIOReturnNoMemory;
  const IOReturn status = driver_.waitTransfer(queue, transfer, limitMs);
  // A transfer that ends without error but moved fewer bytes than given still counts as failed.
  if (status == kIOReturnSuccess && transfer->actual() != data.size()) return kIOReturnError;
  return status;
}

std::string UsbDevice::describe() const {
  char line[256];
  // snprintf cuts the text to the buffer, so long strings from the device shorten the line. The
  // version bytes 00 02 print as 2.00.
  std::snprintf(line, sizeof line,
                "address %u, hub port %u, %s speed, %04x:%04x, USB %x.%02x, \"%s\" \"%s\" serial \"%s\"",
                address_, hubPort_, speedName(speed_), vendorId(), productId(),
                device_.size() >= 4 ? device_[3] : 0, device_.size() >= 4 ? device_[2] : 0,
                manufacturer_.c_str(), product_.c_str(), serial_.c_str());
  std::string text = line;
  if (configuration_.size() >= 9) {
    std::snprintf(line, sizeof line, ", configuration %u of %zu bytes", configuration_[5],
                  configuration_.size());
    text += line;
  }
  for (const InterfaceSetting& setting : interfaces_) {
    std::snprintf(line, sizeof line, ", interface %u.%u class %02x/%02x/%02x (%zu endpoints)", setting.number,
                  setting.alternate, setting.interfaceClass, setting.subclass, setting.protocol,
                  setting.endpoints.size());
    text += line;
  }
  return text;
}

}  // namespace ehci
