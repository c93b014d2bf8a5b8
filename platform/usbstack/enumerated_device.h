#pragma once
/*
 * What the hub driver knows of one device it enumerated on the virtual host controller: where it sits,
 * its address, the descriptors exactly as the device answered them, and the endpoints it opened.
 *
 * Promises: a plain value; the handles in it are the HostSide's and stay checked there, so a copy held
 * after the device went only gets STATUS_INVALID_HANDLE. describeDevice() prints the descriptors as read.
 * Does not: read strings other than the serial number, alternate settings other than 0, or more than the
 * first configuration.
 */
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/ucx_endpoint.h"
#include "platform/kernel/ucx_usb_device.h"
#include "platform/kernel/usb_chapter9.h"

namespace usbstack {

struct OpenedEndpoint {
  USB_ENDPOINT_DESCRIPTOR descriptor{};
  bool hasCompanion = false;
  USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR companion{};
  UCXENDPOINT handle = nullptr;
};

struct EnumeratedDevice {
  enum class State { Enumerating, Configured, Failed };

  uint64_t id = 0;     // unique for the hub driver's life
  bool isHub = false;  // a virtual hub on a root port
  ULONG rootPort = 0;
  ULONG hubPort = 0;  // 0 for a hub itself
  USB_DEVICE_SPEED speed = UsbHighSpeed;
  ULONG address = 0;
  State state = State::Enumerating;
  NTSTATUS failure = STATUS_SUCCESS;  // of the step that failed
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configurationDescriptor;  // the whole configuration, wTotalLength bytes
  std::vector<uint8_t> bosDescriptor;            // empty when the device has none
  std::vector<uint8_t> hubDescriptor;            // hubs only
  std::string serialNumber;  // the serial number string (ASCII), empty when the device has none
  std::string deviceNode;    // its device node's key under HKLM, empty while none is written
  std::vector<std::string> stillImageKeys;  // what plug and play wrote for its still-image function
  UCXUSBDEVICE usbDevice = nullptr;
  UCXENDPOINT defaultEndpoint = nullptr;
  std::vector<OpenedEndpoint> endpoints;
};

// The endpoint descriptors of interface alternate setting 0 in a configuration, each with the SuperSpeed
// companion that follows it. Walks by bLength and stops at the first malformed descriptor.
std::vector<OpenedEndpoint> endpointsOfConfiguration(const std::vector<uint8_t>& configuration);
// The same for one alternate setting of one interface.
std::vector<OpenedEndpoint> endpointsOfAlternate(const std::vector<uint8_t>& configuration,
                                                 UCHAR interfaceNumber, UCHAR alternate);

// Several lines: place, speed, address, state, then each descriptor in hexadecimal.
std::string describeDevice(const EnumeratedDevice& device);
// Every device in turn, for the demo's listing (HubDriver::devices() gives them in port order).
std::string describeDevices(const std::vector<EnumeratedDevice>& devices);

}  // namespace usbstack
