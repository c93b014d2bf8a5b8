#include "driver/host/stack_report.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "platform/usbstack/enumerated_device.h"

namespace driver_host {
namespace {

using usbstack::ClassDriver;
using usbstack::EnumeratedDevice;

constexpr uint32_t kBlockBytes = 512;
constexpr uint32_t kCommandSignature = 0x43425355;  // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;   // "USBS"
constexpr size_t kStatusBytes = 13;

void putLe32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A command block wrapper for READ(10) or WRITE(10) of one block.
std::vector<uint8_t> commandWrapper(uint32_t tag, bool read, uint32_t lba) {
  std::vector<uint8_t> w(31, 0);
  putLe32(w, 0, kCommandSignature);
  putLe32(w, 4, tag);
  putLe32(w, 8, kBlockBytes);
  w[12] = read ? 0x80 : 0x00;
  w[14] = 10;
  const uint8_t command[10] = {static_cast<uint8_t>(read ? 0x28 : 0x2A),
                               0,
                               uint8_t(lba >> 24),
                               uint8_t(lba >> 16),
                               uint8_t(lba >> 8),
                               uint8_t(lba),
                               0,
                               0,
                               1,
                               0};
  std::copy(std::begin(command), std::end(command), w.begin() + 15);
  return w;
}

std::vector<uint8_t> bytesOf(const ClassDriver::OperationPtr& operation) {
  return {operation->transferred().begin(), operation->transferred().end()};
}

bool succeeded(const ClassDriver::OperationPtr& operation) {
  return ClassDriver::wait(operation) && operation->status() == STATUS_SUCCESS;
}

// Empty when the status wrapper carries this tag and a passed command.
std::string checkStatus(ClassDriver& classDriver, uint64_t device, UCHAR in, uint32_t tag) {
  auto csw = classDriver.bulkOrInterruptIn(device, in, kStatusBytes);
  if (!succeeded(csw)) return "status not read";
  const auto bytes = bytesOf(csw);
  if (bytes.size() != kStatusBytes || getLe32(bytes.data()) != kStatusSignature ||
      getLe32(bytes.data() + 4) != tag) {
    return "bad status wrapper";
  }
  return bytes[12] == 0 ? std::string() : "command failed";
}

}  // namespace

bool StackReport::isBulkOnlyDisk(const EnumeratedDevice& device) {
  const auto& c = device.configurationDescriptor;
  size_t offset = 0;
  while (offset + 2 <= c.size()) {
    const size_t length = c[offset];
    if (length < 2 || offset + length > c.size()) break;
    if (c[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9 && c[offset + 3] == 0 &&
        c[offset + 5] == 0x08 && c[offset + 7] == 0x50) {
      return true;
    }
    offset += length;
  }
  return false;
}

std::string StackReport::diskRoundTrip(ClassDriver& classDriver, const EnumeratedDevice& disk, uint32_t lba) {
  UCHAR in = 0, out = 0;
  for (const auto& endpoint : disk.endpoints) {
    if ((endpoint.descriptor.bmAttributes & 3) != 2) continue;
    const UCHAR address = endpoint.descriptor.bEndpointAddress;
    if ((address & 0x80) != 0 && in == 0) in = address;
    if ((address & 0x80) == 0 && out == 0) out = address;
  }
  if (in == 0 || out == 0) return "disk check: no bulk endpoints";

  std::vector<uint8_t> block(kBlockBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + lba);
  const auto id = disk.id;
  if (!succeeded(classDriver.bulkOrInterruptOut(id, out, commandWrapper(1, false, lba))) ||
      !succeeded(classDriver.bulkOrInterruptOut(id, out, block))) {
    return "disk check: write not sent";
  }
  if (std::string failure = checkStatus(classDriver, id, in, 1); !failure.empty()) {
    return "disk check: write " + failure;
  }
  if (!succeeded(classDriver.bulkOrInterruptOut(id, out, commandWrapper(2, true, lba)))) {
    return "disk check: read not sent";
  }
  auto data = classDriver.bulkOrInterruptIn(id, in, kBlockBytes);
  if (!succeeded(data)) return "disk check: read failed";
  if (std::string failure = checkStatus(classDriver, id, in, 2); !failure.empty()) {
    return "disk check: read " + failure;
  }
  if (bytesOf(data) != block) return "disk check: block read back differs";
  return "disk check: block " + std::to_string(lba) + " written and read back, 512 bytes equal";
}

std::string StackReport::audioTone(usbstack::HubDriver& hubs, ClassDriver& classDriver,
                                   const EnumeratedDevice& device) {
  // The first audio streaming setting (class 1, subclass 2) with an isochronous OUT endpoint.
  const auto& c = device.configurationDescriptor;
  UCHAR interfaceNumber = 0, alternate = 0, endpoint = 0;
  bool streaming = false;
  for (size_t offset = 0; offset + 2 <= c.size() && endpoint == 0;) {
    const size_t length = c[offset];
    if (length < 2 || offset + length > c.size()) break;
    if (c[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
      streaming = c[offset + 5] == 0x01 && c[offset + 6] == 0x02 && c[offset + 3] != 0;
      interfaceNumber = c[offset + 2];
      alternate = c[offset + 3];
    } else if (c[offset + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= 7 && streaming &&
               (c[offset + 3] & 3) == 1 && (c[offset + 2] & 0x80) == 0) {
      endpoint = c[offset + 2];
    }
    offset += length;
  }
  if (endpoint == 0) return {};
  if (NTSTATUS status = hubs.selectInterface(device.id, interfaceNumber, alternate); !NT_SUCCESS(status)) {
    char text[64];
    std::snprintf(text, sizeof text, "audio: select interface failed (0x%08X)",
                  static_cast<unsigned>(status));
    return text;
  }
  constexpr int kRequests = 100;
  constexpr ULONG kFrames = 10;
  constexpr int kSamplesPerFrame = 48;
  constexpr size_t kOutstanding = 8;
  std::deque<ClassDriver::OperationPtr> inFlight;
  int failed = 0;
  auto finishOldest = [&] {
    if (!succeeded(inFlight.front())) ++failed;
    inFlight.pop_front();
  };
  for (int r = 0; r < kRequests; ++r) {
    std::vector<uint8_t> data;
    data.reserve(kFrames * kSamplesPerFrame * 4);
    for (ULONG s = 0; s < kFrames * kSamplesPerFrame; ++s) {
      const double t = static_cast<double>(r * kFrames * kSamplesPerFrame + s) / 48000.0;
      const auto sample = static_cast<int16_t>(8000.0 * std::sin(2 * 3.14159265358979 * 1000.0 * t));
      for (int channel = 0; channel < 2; ++channel) {
        data.push_back(static_cast<uint8_t>(sample));
        data.push_back(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8));
      }
    }
    if (inFlight.size() == kOutstanding) finishOldest();
    inFlight.push_back(
        classDriver.isochronousOut(device.id, endpoint, kFrames, kSamplesPerFrame * 4, std::move(data)));
  }
  while (!inFlight.empty()) finishOldest();
  return "audio: " + std::to_string(kRequests * kFrames) + " frames, " +
         std::to_string(kRequests * kFrames * kSamplesPerFrame * 4) + " bytes sent to endpoint " +
         std::to_string(endpoint) + " in " + std::to_string(kRequests) + " requests, " +
         std::to_string(failed) + " failed";
}

void StackReport::poll() {
  const std::vector<EnumeratedDevice> devices = hubs_.devices();
  for (auto it = reported_.begin(); it != reported_.end();) {
    const bool present = std::any_of(devices.begin(), devices.end(),
                                     [&](const EnumeratedDevice& d) { return d.id == it->first; });
    if (present) {
      ++it;
      continue;
    }
    if (showDevices_ && !it->second.empty())
      std::fprintf(out_, "stack: device %s removed\n", it->second.c_str());
    it = reported_.erase(it);
  }
  for (const EnumeratedDevice& device : devices) {
    if (device.state == EnumeratedDevice::State::Enumerating || reported_.contains(device.id)) continue;
    // The controller's own hubs are no news.
    reported_[device.id] = device.isHub ? std::string()
                                        : "root port " + std::to_string(device.rootPort) + " hub port " +
                                              std::to_string(device.hubPort);
    if (device.isHub) continue;
    if (showDevices_) std::fprintf(out_, "stack: %s", usbstack::describeDevice(device).c_str());
    if (diskCheck_ && device.state == EnumeratedDevice::State::Configured && isBulkOnlyDisk(device)) {
      std::fprintf(out_, "stack: %s\n", diskRoundTrip(classDriver_, device, 8).c_str());
    }
    if (audio_ && device.state == EnumeratedDevice::State::Configured) {
      const std::string line = audioTone(hubs_, classDriver_, device);
      if (!line.empty()) std::fprintf(out_, "stack: %s\n", line.c_str());
    }
  }
  std::fflush(out_);
}

}  // namespace driver_host
