#pragma once
// What the driver host tells about the USB stack running above its controller: each device the stack
// has newly configured, with its descriptors as read, and (for the demo) a one-sector write and read-back
// on a newly configured mass-storage disk through the class-driver calls.
//
// Runs on the host's main thread between signal waits; it keeps only the ids it has already reported.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "platform/usbstack/class_driver.h"
#include "platform/usbstack/hub_driver.h"

namespace driver_host {

class StackReport {
 public:
  StackReport(usbstack::HubDriver& hubs, FILE* out, bool showDevices, bool diskCheck, bool audio = false)
      : hubs_(hubs),
        classDriver_(hubs),
        out_(out),
        showDevices_(showDevices),
        diskCheck_(diskCheck),
        audio_(audio) {}

  // Reports every device configured or failed, and every reported device gone, since the last call.
  void poll();

  // One block written at `lba` and read back over the disk's bulk endpoints (bulk-only transport);
  // a line that says what happened.
  static std::string diskRoundTrip(usbstack::ClassDriver& classDriver, const usbstack::EnumeratedDevice& disk,
                                   uint32_t lba);
  // Whether the configuration holds a mass-storage interface with the bulk-only protocol.
  static bool isBulkOnlyDisk(const usbstack::EnumeratedDevice& device);
  // One second of a 1 kHz tone (48 kHz, 16-bit stereo: 192 bytes a frame) to a speaker: its audio
  // streaming setting selected, then 100 requests of 10 frames, 8 outstanding. Empty when the device
  // has no isochronous OUT streaming setting.
  static std::string audioTone(usbstack::HubDriver& hubs, usbstack::ClassDriver& classDriver,
                               const usbstack::EnumeratedDevice& device);

 private:
  usbstack::HubDriver& hubs_;
  usbstack::ClassDriver classDriver_;
  FILE* out_;
  bool showDevices_;
  bool diskCheck_;
  bool audio_;
  std::map<uint64_t, std::string> reported_;  // id -> where it sat (empty for hubs)
};

}  // namespace driver_host
