/*
 * Polls the hub driver for devices and gives each new one a worker thread, which picks the disk,
 * keyboard or speaker exercise from the device's kind and the options. The watcher fills seen_ and
 * workers_ under lock_, and join() takes the workers out under the same lock. Shutdown has an
 * order: stop the watcher, let the devices' transfers end, then join, because a streaming disk
 * worker leaves its loop only when a read fails.
 */
#include "kext/host/device_exerciser.h"

#include <cstdio>

#include "platform/ehci/audio_speaker.h"
#include "platform/ehci/hid_keyboard.h"
#include "platform/ehci/mass_storage_disk.h"
#include "platform/iokit/clock.h"

namespace kext_host {
namespace {

// "0x", eight digits and the terminator take 11 of the 16 bytes.
std::string hex(IOReturn status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

}  // namespace

DeviceExerciser::DeviceExerciser(ehci::HubDriver& hubs, ExerciseOptions options, Print print)
    : hubs_(hubs), options_(options), print_(std::move(print)) {}

// The watcher must end first, or it could add a worker after join() has emptied the list. Both
// calls do nothing when they were already made.
DeviceExerciser::~DeviceExerciser() {
  stopWatching();
  join();
}

void DeviceExerciser::start() {
  // With no exercise chosen no thread exists, which is why stopWatching() tests joinable().
  if (options_.any()) watcher_ = std::thread([this] { watch(); });
}

void DeviceExerciser::stopWatching() {
  stopping_ = true;
  if (watcher_.joinable()) watcher_.join();
}

void DeviceExerciser::join() {
  std::vector<std::thread> workers;
  {
    // The lock covers only the swap, so the wait for long-running workers happens without holding
    // it.
    std::lock_guard guard(lock_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

void DeviceExerciser::watch() {
  while (!stopping_.load()) {
    for (const auto& device : hubs_.devices()) {
      std::lock_guard guard(lock_);
      auto known = seen_.find(device.get());
      // The raw pointer alone does not identify a device, since a new one may be allocated where a
      // freed one was. An expired weak pointer locks to null, differs from the device and lets it
      // count as new.
      if (known != seen_.end() && known->second.lock() == device) continue;
      seen_[device.get()] = device;
      // The lambda holds its own shared pointer, so the device object outlives its removal from
      // the hub's list until the worker returns.
      workers_.emplace_back([this, device] { exercise(device); });
    }
    IOSleep(20);
  }
}

void DeviceExerciser::exercise(std::shared_ptr<ehci::UsbDevice> device) {
  if (ehci::MassStorageDisk::isDisk(*device) && (options_.diskCheckBytes != 0 || options_.diskStream)) {
    ehci::MassStorageDisk disk(device);
    uint32_t blocks = 0;
    uint32_t blockBytes = 0;
    IOReturn status = disk.testUnitReady();
    if (status == kIOReturnSuccess) status = disk.readCapacity(&blocks, &blockBytes);
    if (status != kIOReturnSuccess) {
      print_("disk: address " + std::to_string(device->address()) + " not ready: " + hex(status));
      return;
    }
    print_("disk: address " + std::to_string(device->address()) + ": \"" + disk.inquiry() + "\", " +
           std::to_string(blocks) + " blocks of " + std::to_string(blockBytes) + " bytes");
    if (options_.diskCheckBytes != 0) {
      // Rounds up to whole blocks: 1000 bytes on a disk of 512-byte blocks give 1511 / 512 = 2
      // blocks, so 1024 bytes.
      const uint32_t bytes = (options_.diskCheckBytes + blockBytes - 1) / blockBytes * blockBytes;
      // At block 8, or from block 0 when the disk is too small for that.
      const uint32_t count = bytes / blockBytes;
      // With a count of 16, a disk of 24 blocks or more is written at block 8 and one of 20 blocks
      // at block 0.
      const uint32_t lba = blocks >= 8 + count ? 8 : 0;
      std::vector<uint8_t> pattern(bytes);
      // i * 7 alone repeats every 256 bytes and would make all 512-byte blocks equal, hiding a
      // swapped block. The i / 509 term shifts them: byte 0 is 0x3C, byte 512 is 0x3D.
      for (uint32_t i = 0; i < bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + i / 509 + 0x3C);
      // A check larger than the whole disk is refused here without a write.
      status = count > blocks ? kIOReturnBadArgument : disk.write(lba, pattern);
      std::vector<uint8_t> back;
      if (status == kIOReturnSuccess) status = disk.read(lba, count, &back);
      if (status != kIOReturnSuccess)
        print_("disk: write and read-back failed: " + hex(status));
      else if (back != pattern)
        print_("disk: " + std::to_string(bytes) + " bytes read back differ");
      else
        print_("disk: " + std::to_string(bytes) + " bytes written at block " + std::to_string(lba) +
               " and read back equal");
    }
    if (options_.diskStream) {
      print_("disk: reading without end");
      uint64_t reads = 0;
      std::vector<uint8_t> data;
      do {
        // Reads the same first 64 KiB each time: 128 blocks of 512 bytes, or 16 of 4096.
        status = disk.read(0, 65536 / blockBytes, &data);
        if (status == kIOReturnSuccess) ++reads;
      } while (status == kIOReturnSuccess);
      print_("disk: the reads ended after " + std::to_string(reads) + " of 64 KiB: " + hex(status));
    }
    return;
  }
  if (ehci::HidKeyboard::isKeyboard(*device) && options_.keyboardReports != 0) {
    ehci::HidKeyboard keyboard(device);
    keyboard.setIdle();
    for (uint32_t i = 0; i < options_.keyboardReports; ++i) {
      const std::vector<uint8_t> report = keyboard.readReport(10000);
      // An empty report ends the exercise, and the remaining reports are not waited for.
      if (report.empty()) {
        print_("keyboard: no report");
        return;
      }
      std::string line = "keyboard: report";
      for (uint8_t b : report) {
        // Exactly a space, two hex digits and the terminator.
        char text[4];
        std::snprintf(text, sizeof text, " %02x", b);
        line += text;
      }
      print_(line);
    }
    return;
  }
  if (ehci::AudioSpeaker::isSpeaker(*device) && options_.audioMs != 0) {
    ehci::AudioSpeaker speaker(device);
    const IOReturn status = speaker.playTone(options_.audioMs);
    print_("audio: " + std::to_string(speaker.packetsServed()) + " frames of " +
           std::to_string(ehci::AudioSpeaker::kFrameBytes) + " bytes served, " +
           std::to_string(speaker.packetsMissed()) + " missed: " + hex(status));
  }
}

}  // namespace kext_host
