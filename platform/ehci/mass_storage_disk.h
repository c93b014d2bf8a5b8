#pragma once
/*
 * A mass-storage disk driven over the bulk-only transport, as the platform's storage driver drives it:
 * a 31-byte command block wrapper on bulk OUT, the data phase, a 13-byte status wrapper on bulk IN.
 * SCSI commands: INQUIRY, TEST UNIT READY, READ CAPACITY(10), READ(10) and WRITE(10).
 *
 * Promises:
 * - A status wrapper is accepted only with its signature, its size and the tag of its command; a
 *   residue larger than the data asked for, or a status other than passed, fails the command.
 * - A stalled data phase clears the endpoint's halt and still reads the status; a failed status read is
 *   retried once after clearing the IN endpoint's halt.
 * - Reads and writes longer than 128 KiB go as several commands.
 * Does not: handle several logical units, reset recovery, or sense data beyond REQUEST SENSE's absence.
 */
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ehci/usb_device.h"

namespace ehci {

class MassStorageDisk {
 public:
  static constexpr uint32_t kLimitMs = 10000;
  static constexpr uint32_t kMostBytesPerCommand = 128 * 1024;

  explicit MassStorageDisk(std::shared_ptr<UsbDevice> device);
  // Whether the device has a bulk-only interface with a bulk IN and a bulk OUT endpoint.
  bool valid() const { return in_ != 0 && out_ != 0; }
  static bool isDisk(const UsbDevice& device);

  // INQUIRY's vendor and product text, or "" on failure.
  std::string inquiry();
  IOReturn testUnitReady();
  IOReturn readCapacity(uint32_t* blocks, uint32_t* blockBytes);
  IOReturn read(uint32_t lba, uint32_t blocks, std::vector<uint8_t>* data);
  IOReturn write(uint32_t lba, const std::vector<uint8_t>& data);
  uint32_t blockBytes() const { return blockBytes_; }

 private:
  IOReturn command(const std::vector<uint8_t>& block, bool in, uint32_t length,
                   const std::vector<uint8_t>& out, std::vector<uint8_t>* data);

  std::shared_ptr<UsbDevice> device_;
  uint8_t in_ = 0;
  uint8_t out_ = 0;
  uint32_t tag_ = 1;
  uint32_t blockBytes_ = 512;
};

}  // namespace ehci
