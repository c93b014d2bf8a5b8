#pragma once
/*
 * The USB framework layouts and numbers (the standard device framework and the hub class) shared by the
 * host controller driver and the USB stack above it: the 8-byte setup packet, the standard descriptors,
 * device speeds, request codes and hub-class feature selectors.
 *
 * Promises: every structure has the byte layout USB defines (little-endian fields at the offsets the
 * static_asserts name), so a descriptor can be copied to or from the wire as it stands.
 * Does not: parse or validate descriptors, or list codes the system does not use.
 */
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/kernel/nt_types.h"

static_assert(std::endian::native == std::endian::little, "USB fields are little-endian as laid out here");

// Speed of a device as the host sees it; the values are the ones the driver's speed numbers use.
enum USB_DEVICE_SPEED : ULONG {
  UsbLowSpeed = 0,
  UsbFullSpeed = 1,
  UsbHighSpeed = 2,
  UsbSuperSpeed = 3,
};

// The setup stage of a control transfer.
struct USB_DEFAULT_PIPE_SETUP_PACKET {
  UCHAR bmRequestType;
  UCHAR bRequest;
  USHORT wValue;
  USHORT wIndex;
  USHORT wLength;
};
static_assert(sizeof(USB_DEFAULT_PIPE_SETUP_PACKET) == 8);
static_assert(offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, bRequest) == 1 &&
              offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wValue) == 2 &&
              offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wIndex) == 4 &&
              offsetof(USB_DEFAULT_PIPE_SETUP_PACKET, wLength) == 6);

#pragma pack(push, 1)

struct USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
};
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(offsetof(USB_DEVICE_DESCRIPTOR, bcdUSB) == 2 &&
              offsetof(USB_DEVICE_DESCRIPTOR, bDeviceClass) == 4 &&
              offsetof(USB_DEVICE_DESCRIPTOR, bMaxPacketSize0) == 7 &&
              offsetof(USB_DEVICE_DESCRIPTOR, idVendor) == 8 &&
              offsetof(USB_DEVICE_DESCRIPTOR, idProduct) == 10 &&
              offsetof(USB_DEVICE_DESCRIPTOR, bcdDevice) == 12 &&
              offsetof(USB_DEVICE_DESCRIPTOR, iManufacturer) == 14 &&
              offsetof(USB_DEVICE_DESCRIPTOR, bNumConfigurations) == 17);

struct USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
};
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength) == 2 &&
              offsetof(USB_CONFIGURATION_DESCRIPTOR, bNumInterfaces) == 4 &&
              offsetof(USB_CONFIGURATION_DESCRIPTOR, bConfigurationValue) == 5 &&
              offsetof(USB_CONFIGURATION_DESCRIPTOR, bmAttributes) == 7 &&
              offsetof(USB_CONFIGURATION_DESCRIPTOR, MaxPower) == 8);

struct USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
};
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceNumber) == 2 &&
              offsetof(USB_INTERFACE_DESCRIPTOR, bNumEndpoints) == 4 &&
              offsetof(USB_INTERFACE_DESCRIPTOR, bInterfaceClass) == 5 &&
              offsetof(USB_INTERFACE_DESCRIPTOR, iInterface) == 8);

struct USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
};
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);
static_assert(offsetof(USB_ENDPOINT_DESCRIPTOR, bEndpointAddress) == 2 &&
              offsetof(USB_ENDPOINT_DESCRIPTOR, bmAttributes) == 3 &&
              offsetof(USB_ENDPOINT_DESCRIPTOR, wMaxPacketSize) == 4 &&
              offsetof(USB_ENDPOINT_DESCRIPTOR, bInterval) == 6);

struct USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bMaxBurst;
  UCHAR bmAttributes;
  USHORT wBytesPerInterval;
};
static_assert(sizeof(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR) == 6);
static_assert(offsetof(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR, bMaxBurst) == 2 &&
              offsetof(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR, bmAttributes) == 3 &&
              offsetof(USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR, wBytesPerInterval) == 4);

// Header of the binary device object store; device capabilities follow it.
struct USB_BOS_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumDeviceCaps;
};
static_assert(sizeof(USB_BOS_DESCRIPTOR) == 5);
static_assert(offsetof(USB_BOS_DESCRIPTOR, wTotalLength) == 2 &&
              offsetof(USB_BOS_DESCRIPTOR, bNumDeviceCaps) == 4);

#pragma pack(pop)

// Descriptor types.
constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 0x02;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 0x04;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 0x05;
constexpr UCHAR USB_BOS_DESCRIPTOR_TYPE = 0x0F;
constexpr UCHAR USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE = 0x10;
constexpr UCHAR USB_20_HUB_DESCRIPTOR_TYPE = 0x29;
constexpr UCHAR USB_30_HUB_DESCRIPTOR_TYPE = 0x2A;
constexpr UCHAR USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE = 0x30;

// bmRequestType: bit 7 is the direction of the data stage.
constexpr UCHAR USB_SETUP_DIRECTION_DEVICE_TO_HOST = 0x80;

// Standard requests.
constexpr UCHAR USB_REQUEST_GET_STATUS = 0x00;
constexpr UCHAR USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr UCHAR USB_REQUEST_SET_FEATURE = 0x03;
constexpr UCHAR USB_REQUEST_SET_ADDRESS = 0x05;
constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr UCHAR USB_REQUEST_SET_INTERFACE = 0x0B;
constexpr UCHAR USB_REQUEST_SET_SEL = 0x30;
constexpr UCHAR USB_REQUEST_ISOCH_DELAY = 0x31;
// Hub-class requests beyond the standard ones.
constexpr UCHAR USB_REQUEST_SET_HUB_DEPTH = 0x0C;
constexpr UCHAR USB_REQUEST_GET_PORT_ERR_COUNT = 0x0D;

// Hub-class port feature selectors.
constexpr USHORT USB_FEATURE_PORT_RESET = 4;
constexpr USHORT USB_FEATURE_PORT_LINK_STATE = 5;
constexpr USHORT USB_FEATURE_PORT_POWER = 8;
constexpr USHORT USB_FEATURE_C_PORT_CONNECTION = 16;
constexpr USHORT USB_FEATURE_C_PORT_RESET = 20;
constexpr USHORT USB_FEATURE_PORT_INDICATOR = 22;
constexpr USHORT USB_FEATURE_PORT_U1_TIMEOUT = 23;
constexpr USHORT USB_FEATURE_PORT_U2_TIMEOUT = 24;
constexpr USHORT USB_FEATURE_PORT_REMOTE_WAKE_MASK = 27;
constexpr USHORT USB_FEATURE_BH_PORT_RESET = 28;
constexpr USHORT USB_FEATURE_C_BH_PORT_RESET = 29;

// Endpoint address and attributes.
constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_ADDRESS_MASK = 0x0F;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 1;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 2;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 3;

// The setup packet held as eight bytes (as a URB carries it), and back.
inline USB_DEFAULT_PIPE_SETUP_PACKET setupPacketFromBytes(const UCHAR (&bytes)[8]) {
  USB_DEFAULT_PIPE_SETUP_PACKET setup;
  std::memcpy(&setup, bytes, sizeof(setup));
  return setup;
}
inline void setupPacketToBytes(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, UCHAR (&bytes)[8]) {
  std::memcpy(bytes, &setup, sizeof(setup));
}
