#include "kext/transfer_processing.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "kext/byte_order.h"
#include "kext/debug_log.h"
#include "kext/schedule_walker.h"
#include "kext/tcp_bus.h"
#include "kext/virtual_hub_jobs.h"
#include "platform/iokit/io_memory.h"

FinishTransferCall gFinishTransfer = finishTransfer;

namespace {

constexpr uint32_t kEndpointIn = 0x80;
constexpr uint32_t kIsocBatchPackets = 8;

uint16_t getLE16(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}

bool same(const uint8_t setup[8], std::initializer_list<uint8_t> bytes) {
  return std::equal(bytes.begin(), bytes.end(), setup);
}

// The device at a USB address with its bus, both with a reference.
struct Target {
  TcpBus* bus = nullptr;
  USBDevice* device = nullptr;
  uint32_t devNO = 0;

  bool find(uint32_t usbAddress, const char* who, int line) {
    bus = TcpBus::getAndIncRefBusByAddress(static_cast<int32_t>(usbAddress), who, line);
    if (bus != nullptr)
      device = bus->getAndIncRefUsbDeviceByAddress(static_cast<int32_t>(usbAddress), &devNO);
    if (device != nullptr) return true;
    printd("%s %d find device error\n", who, line);
    return false;
  }
  // The processors run under gAsyncListLock (AsyncListHeld): a last reference dropped here may take a
  // device off the hub, which then does not lock again.
  ~Target() {
    if (device != nullptr) device->decRef("Target", __LINE__);
    if (bus != nullptr) bus->decRef("Target", __LINE__);
  }
};

void complete(uint32_t usbAddress, uint32_t endpointId, const void* data, uint32_t length) {
  gFinishTransfer(usbAddress, endpointId, data, length, 0, 0);
}

// GET_DESCRIPTOR string in language 0x0409 for one of the device descriptor's string indexes, answered
// from the text the box listed. False when it is not one of those or no text is kept.
bool answerString(const USBDevice* device, uint32_t usbAddress, const uint8_t setup[8], uint32_t length) {
  const uint8_t index = setup[2];
  if (index == 0) return false;
  const UsbText* text = nullptr;
  const char* which = nullptr;
  if (index == device->devDesc[14]) {
    text = &device->manufacturer;
    which = "manufacture";
  } else if (index == device->devDesc[15]) {
    text = &device->product;
    which = "product";
  } else if (index == device->devDesc[16]) {
    text = &device->serial;
    which = "serial";
  } else {
    return false;
  }
  if (text->length == 0) return false;
  const uint32_t characters = std::min<uint32_t>(text->length - 1, kDeviceTextSize - 1);
  uint8_t descriptor[2 + 2 * kDeviceTextSize] = {};
  descriptor[0] = static_cast<uint8_t>(2 * characters + 2);
  descriptor[1] = 3;
  for (uint32_t i = 0; i < characters; ++i) descriptor[2 + 2 * i] = static_cast<uint8_t>(text->bytes[i]);
  printd("%s use cache complete get %s string\n", "processControlTransfer", which);
  complete(usbAddress, kEndpointIn, descriptor, std::min<uint32_t>(descriptor[0], length));
  return true;
}

// The packets an isochronous OUT batch still holds go out when the host changes an interface's alternate
// setting: that ends the stream they belong to, so no later call would carry them (a stream whose length
// is no multiple of eight packets, or one that missed frames, would lose its last packets).
void flushIsocBatches(const Target& target) {
  for (uint8_t* batch : target.device->isocOut) {
    if (batch == nullptr || getLE32(batch + 6) == 0) continue;
    target.bus->sendIsocOut(batch, kIsocBatchHeaderSize + getLE32(batch + 2));
    std::memset(batch, 0, kIsocBatchHeaderSize);
  }
}

}  // namespace

bool isSmiSm768(const USBDevice* device) {
  return device->idVendor() == 0x090C && device->idProduct() == 0x0768;
}

bool isDisplayLinkDevice(const USBDevice* device) {
  return device->idVendor() == 0x17E9 && (device->idProduct() >> 8) == 0x43;
}

bool specialprocess_IngoreComplete(const USBDevice* device, uint32_t endpointId) {
  const uint32_t endpoint = endpointId & 0x0F;
  if ((endpointId & kEndpointIn) != 0 || endpoint == 0) return false;
  if (isSmiSm768(device)) return endpoint == 2;
  return isDisplayLinkDevice(device) && device->transferType[0][endpoint] == kTransferTypeBulk;
}

bool specialProcessForDisplayLink_noControlReply(USBDevice* device, uint32_t usbAddress,
                                                 const uint8_t setup[8], const uint8_t* data,
                                                 uint32_t length) {
  if (!isDisplayLinkDevice(device)) return false;
  if (setup[0] != 0x21 || setup[1] != 0x01 || setup[3] != 0x02 || setup[4] != 0x02 || setup[5] != 0x10)
    return false;
  --device->pendingEp0;
  complete(usbAddress, setup[0] & kEndpointIn, data, length);
  return true;
}

void specialprocess_CompleteBulk(const USBDevice* device, uint32_t usbAddress, uint32_t endpointId,
                                 uint32_t length) {
  if (isSmiSm768(device) && (endpointId & 0x0F) == 2) {
    finishBulkOutputTransfer_useJobQueue(usbAddress, endpointId, length, 0);
  } else if (isDisplayLinkDevice(device)) {
    finishBulkOutputTransfer_useJobQueue(usbAddress, endpointId, length, 1);
  }
}

bool finishBulkOutputTransfer_useJobQueue(uint32_t usbAddress, uint32_t endpointId, uint32_t length,
                                          uint32_t delayMs) {
  uint8_t data[12];
  putLE32(data, usbAddress);
  putLE32(data + 4, endpointId);
  putLE32(data + 8, length);
  if (queueVirtualHubJob(kJobBulkCompletion, delayMs, data, sizeof data)) return true;
  printd("%s %d malloc job error", "finishBulkOutputTransfer_useJobQueue", __LINE__);
  return false;
}

int processControlTransfer(uint32_t usbAddress, const uint8_t setup[8], const uint8_t* data,
                           uint32_t length) {
  AsyncListHeld held;
  if (VirtualHubControlTransfer(usbAddress, setup, length) == 0) return 0;
  Target target;
  if (!target.find(usbAddress, "processControlTransfer", __LINE__)) return -1;
  USBDevice* device = target.device;
  const uint16_t wValue = getLE16(setup + 2);
  const uint16_t wIndex = getLE16(setup + 4);
  // What the host asked for: the data stage's room and wLength.
  const uint32_t requested = std::min<uint32_t>(length, getLE16(setup + 6));
  if (same(setup, {0x80, 0x06, 0x00, 0x01, 0x00, 0x00})) {
    printd("%s %d get device descriptor\n", "processControlTransfer", __LINE__);
    complete(usbAddress, kEndpointIn, device->devDesc, std::min<uint32_t>(requested, sizeof device->devDesc));
    return 0;
  }
  if (setup[0] == 0x80 && setup[1] == 0x06 && setup[3] == 0x03 && wIndex == 0x0409 &&
      answerString(device, usbAddress, setup, requested)) {
    return 0;
  }
  // A configuration that lost its SuperSpeed companions is answered from the filtered copy: the
  // device's own would show the host driver a USB 3 configuration.
  if (same(setup, {0x80, 0x06, 0x00, 0x02, 0x00, 0x00}) && device->config != nullptr &&
      device->configLength != device->receivedConfigLength) {
    complete(usbAddress, kEndpointIn, device->config, std::min(requested, device->configLength));
    return 0;
  }
  if (same(setup, {0x00, 0x05})) {
    printd("%s %d dev:%p set address:%d devNO:%d\n", "processControlTransfer", __LINE__,
           static_cast<void*>(device), wValue, static_cast<int>(target.devNO));
    device->usbAddress = wValue;
    complete(usbAddress, 0, nullptr, 0);
    return 0;
  }
  if (same(setup, {0x00, 0x09})) {
    printd("%s %d set config:%d\n", "processControlTransfer", __LINE__, wValue);
    ++device->pendingEp0;
    if (target.bus->sendSetConfig(target.devNO, static_cast<uint8_t>(wValue)) != 0) --device->pendingEp0;
    return 0;
  }
  if (same(setup, {0x01, 0x0B})) {
    printd("%s %d set interface:%d alt:%d\n", "processControlTransfer", __LINE__, wIndex, wValue);
    flushIsocBatches(target);
    ++device->pendingEp0;
    if (target.bus->sendSetInterface(target.devNO, static_cast<uint8_t>(wIndex),
                                     static_cast<uint8_t>(wValue)) != 0) {
      --device->pendingEp0;
    }
    return 0;
  }
  if (same(setup, {0x02, 0x01, 0x00, 0x00})) {
    uint8_t job[8];
    putLE32(job, usbAddress);
    putLE32(job + 4, wIndex & 0x8Fu);
    if (!queueVirtualHubJob(kJobPipeReset, 0, job, sizeof job))
      printd("%s %d malloc job error", "processControlTransfer", __LINE__);
    return 0;
  }
  ++device->pendingEp0;
  if (target.bus->sendControlRequest(target.devNO, setup, data, length) != 0) {
    // Nothing went out: no answer will come for it.
    --device->pendingEp0;
    return 0;
  }
  specialProcessForDisplayLink_noControlReply(device, usbAddress, setup, data, length);
  return 0;
}

int processBulkInterruptTransfer(uint32_t usbAddress, uint32_t endpointId, const uint8_t* data,
                                 uint32_t length, int interruptFlag) {
  AsyncListHeld held;
  // The hub's status-change endpoint is completed by the hub itself.
  if (virtualHubAddr != 0 && usbAddress == virtualHubAddr) {
    if (endpointId == 0x81) virtualHubInterruptInPending();
    return 0;
  }
  Target target;
  if (!target.find(usbAddress, "processBulkInterruptTransfer", __LINE__)) return -1;
  const uint32_t endpoint = endpointId & 0x0F;
  const bool in = (endpointId & kEndpointIn) != 0;
  const auto id = static_cast<uint8_t>(endpointId);
  const bool interrupt =
      interruptFlag != 0 || target.device->transferType[in ? 1 : 0][endpoint] == kTransferTypeInterrupt;
  int sent = 0;
  if (interrupt) {
    sent = in ? target.bus->sendInterruptIn(target.devNO, id, length)
              : target.bus->sendInterruptOut(target.devNO, id, data, length);
  } else if (in) {
    sent = target.bus->sendBulkIn(target.devNO, id, length);
  } else {
    sent = target.bus->sendBulkOut(target.devNO, id, data, length);
    if (sent == 0) specialprocess_CompleteBulk(target.device, usbAddress, endpointId, length);
  }
  return sent == 0 ? 0 : -1;
}

int processIsocTransfer(uint32_t usbAddress, uint32_t endpointId, const uint8_t* packets,
                        uint32_t totalLength, uint32_t packetCount) {
  AsyncListHeld held;
  if ((endpointId & kEndpointIn) != 0 || packetCount == 0) return 0;  // isochronous IN is not carried
  // The packets, {u32 length, bytes} each, must fill exactly the length given, and one call must fit a
  // batch's body.
  uint32_t at = 0;
  for (uint32_t i = 0; i < packetCount; ++i) {
    if (packets == nullptr || totalLength - at < 4 || getLE32(packets + at) > totalLength - at - 4) {
      printd("processIsocTransfer: packet %d runs past %d bytes\n", static_cast<int>(i),
             static_cast<int>(totalLength));
      return -1;
    }
    at += 4 + getLE32(packets + at);
  }
  if (at != totalLength || totalLength > kIsocBatchBodySize) {
    printd("processIsocTransfer: %d bytes of packets refused\n", static_cast<int>(totalLength));
    return -1;
  }
  Target target;
  if (!target.find(usbAddress, "processIsocTransfer", __LINE__)) return -1;
  uint8_t*& batch = target.device->isocOut[endpointId & 0x0F];
  if (batch == nullptr) {
    batch = static_cast<uint8_t*>(IOMalloc(kIsocBatchSize));
    if (batch == nullptr) {
      printd("Malloc error L:%d\n", __LINE__);
      return -1;
    }
  }
  uint8_t* body = batch + kIsocBatchHeaderSize;
  uint32_t bodyLength = getLE32(batch + 2);
  uint32_t queued = getLE32(batch + 6);
  int result = 0;
  // The batch goes out before packets that would overrun its body, with what it holds.
  if (queued != 0 && bodyLength + totalLength > kIsocBatchBodySize) {
    result = target.bus->sendIsocOut(batch, kIsocBatchHeaderSize + bodyLength);
    std::memset(batch, 0, kIsocBatchHeaderSize);
    queued = 0;
  }
  if (queued == 0) {
    batch[0] = static_cast<uint8_t>(0x80 | target.devNO);
    batch[1] = static_cast<uint8_t>(0x50 | (endpointId & 0x0F));
    putLE32(batch + 2, totalLength);
    putLE32(batch + 6, packetCount);
    putLE32(batch + 10, getLE32(packets));
    std::memcpy(body, packets, totalLength);
    return result;
  }
  std::memcpy(body + bodyLength, packets, totalLength);
  bodyLength += totalLength;
  queued += packetCount;
  putLE32(batch + 2, bodyLength);
  putLE32(batch + 6, queued);
  if (queued >= kIsocBatchPackets) {
    if (target.bus->sendIsocOut(batch, kIsocBatchHeaderSize + bodyLength) != 0) result = -1;
    std::memset(batch, 0, kIsocBatchHeaderSize);
  }
  return result;
}

int processCancelTransfer(uint32_t usbAddress, uint32_t endpointId) {
  AsyncListHeld held;
  if (virtualHubAddr != 0 && usbAddress == virtualHubAddr) {
    if (endpointId == 0x81) virtualHubInterruptInCancelled();
    return 0;
  }
  Target target;
  if (!target.find(usbAddress, "processCancelTransfer", __LINE__)) return 255;
  printd("Cancel transfer devNO:%d epID:%02X\n", static_cast<int>(target.devNO), endpointId);
  if (target.bus->sendCancelUrb(target.devNO, static_cast<uint8_t>(endpointId)) != 0) return 254;
  // The cancelled transfer's answer (its data, if the box finished it before the cancel came, or the
  // cancelled status) is still to come: it must not fill the queue head's next transfer.
  const uint32_t number = endpointId & 0x0F;
  if (number != 0) ++target.device->cancelledAnswersOwed[(endpointId & 0x80) != 0 ? 1 : 0][number];
  return 0;
}

TransferProcessors gTransferProcessors = {processControlTransfer, processBulkInterruptTransfer,
                                          processIsocTransfer, processCancelTransfer};
