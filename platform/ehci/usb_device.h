#pragma once
/*
 * One USB device as the platform's USB family knows it once the hub driver has found it: enumerated at
 * address 0 behind its hub port (GET_DESCRIPTOR of the first 8 bytes of the device descriptor, SET_ADDRESS,
 * the whole device descriptor, the configuration descriptor's head then all of it, the language list and
 * the manufacturer, product and serial strings in 0x0409, SET_CONFIGURATION of the first configuration),
 * then its endpoints opened on first use from the configuration's descriptors.
 *
 * Promises:
 * - Every descriptor is checked (length, type, the configuration's total length, each descriptor's length
 *   within it) before it is used; a device that answers short or malformed descriptors fails its
 *   enumeration with kIOReturnError and a line saying which step failed.
 * - A full- or low-speed device is reached through split transactions of its hub (hub address and port in
 *   every queue head and siTD).
 * - close() closes every endpoint (their transfers end aborted); later calls answer kIOReturnNoDevice.
 *   Thread-safe: class drivers and the hub driver's thread may call at the same time.
 * Does not: choose among several configurations, or suspend and resume.
 */
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ehci/endpoint_queue.h"
#include "platform/ehci/isochronous_stream.h"

namespace ehci {

class EhciHostDriver;

constexpr uint32_t kControlLimitMs = 5000;

struct EndpointDescriptor {
  uint8_t address = 0;
  uint8_t attributes = 0;
  uint16_t maxPacket = 0;
  uint8_t interval = 0;
  EndpointType type() const { return static_cast<EndpointType>(attributes & 3); }
};

struct InterfaceSetting {
  uint8_t number = 0;
  uint8_t alternate = 0;
  uint8_t interfaceClass = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  std::vector<EndpointDescriptor> endpoints;
};

// The interfaces of a configuration descriptor set; false (and nothing) when it is malformed.
bool parseConfiguration(const std::vector<uint8_t>& configuration, std::vector<InterfaceSetting>& interfaces);
// A string descriptor's text (UTF-16LE; characters above 0x7F as '?'), or "" when malformed.
std::string stringFromDescriptor(const std::vector<uint8_t>& descriptor);

class UsbDevice {
 public:
  // `speed` kSpeedFull, kSpeedLow or kSpeedHigh; `hubAddress` and `hubPort` the hub it sits behind.
  UsbDevice(EhciHostDriver& driver, uint32_t speed, uint8_t hubAddress, uint8_t hubPort);
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // Enumerates the device waiting at address 0 and gives it `address`; the failed step in `failure`.
  IOReturn enumerate(uint8_t address, std::string* failure);
  void close();
  // Ends what is queued on every endpoint (aborted) and refuses further transfers (kIOReturnAborted)
  // until close(): a stop cuts the waits of other threads short.
  void abort();

  IOReturn control(const uint8_t setup[8], const std::vector<uint8_t>& out, std::vector<uint8_t>* in,
                   uint32_t limitMs = kControlLimitMs);
  // Selects an alternate setting (SET_INTERFACE): the interface's open endpoints close first.
  IOReturn setInterface(uint8_t interfaceNumber, uint8_t alternate);
  // CLEAR_FEATURE(ENDPOINT_HALT) of the endpoint, and its queue head started again.
  IOReturn clearHalt(uint8_t endpointAddress);
  // The endpoint's queue (bulk or interrupt) in the selected settings, opened on first use; null if none.
  std::shared_ptr<EndpointQueue> endpoint(uint8_t endpointAddress);
  std::unique_ptr<IsochronousOutStream> openIsochronousOut(uint8_t endpointAddress);
  IOReturn transferIn(uint8_t endpointAddress, uint32_t length, std::vector<uint8_t>* data, uint32_t limitMs);
  IOReturn transferOut(uint8_t endpointAddress, const std::vector<uint8_t>& data, uint32_t limitMs);

  uint8_t address() const { return address_; }
  uint8_t hubPort() const { return hubPort_; }
  uint32_t speed() const { return speed_; }
  bool closed() const;
  const std::vector<uint8_t>& deviceDescriptor() const { return device_; }
  const std::vector<uint8_t>& configurationDescriptor() const { return configuration_; }
  const std::vector<InterfaceSetting>& interfaces() const { return interfaces_; }
  uint16_t vendorId() const;
  uint16_t productId() const;
  const std::string& manufacturer() const { return manufacturer_; }
  const std::string& product() const { return product_; }
  const std::string& serial() const { return serial_; }
  // One line: address, port, speed, ids, strings, class of each interface.
  std::string describe() const;

 private:
  EndpointInfo infoFor(uint8_t endpointAddress, const EndpointDescriptor& descriptor) const;
  const EndpointDescriptor* findEndpoint(uint8_t endpointAddress, uint8_t* interfaceNumber) const;
  std::string readString(uint8_t index);

  EhciHostDriver& driver_;
  const uint32_t speed_;
  const uint8_t hubAddress_;
  const uint8_t hubPort_;
  uint8_t address_ = 0;
  std::vector<uint8_t> device_;
  std::vector<uint8_t> configuration_;
  std::vector<InterfaceSetting> interfaces_;
  std::string manufacturer_, product_, serial_;
  mutable std::mutex lock_;
  bool closed_ = false;
  bool aborted_ = false;
  std::shared_ptr<EndpointQueue> control_;
  std::map<uint8_t, std::shared_ptr<EndpointQueue>> endpoints_;  // by endpoint address
  std::map<uint8_t, uint8_t> alternates_;                        // interface -> selected setting
};

}  // namespace ehci
