/*
 * Talks to a USB disk over the bulk-only transport. command() sends a 31-byte wrapper holding the
 * SCSI command block, moves the data if there is any, then reads a 13-byte status that must match
 * the wrapper's tag. The other methods build command blocks and check the answers. readCapacity()
 * stores the block size that read() and write() use to split transfers and compute lengths, so it
 * belongs before them whenever the disk's size may differ from the stored one.
 */
#include "platform/ehci/mass_storage_disk.h"

namespace ehci {
namespace {

// Written low byte first, 0x43425355 goes out as 55 53 42 43, the letters in order.
constexpr uint32_t kCommandSignature = 0x43425355;  // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;   // "USBS"
constexpr uint32_t kCommandBytes = 31;
constexpr uint32_t kStatusBytes = 13;

void put32(std::vector<uint8_t>& to, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) to[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
uint32_t get32(const std::vector<uint8_t>& from, size_t at) {
  return from[at] | from[at + 1] << 8 | from[at + 2] << 16 | static_cast<uint32_t>(from[at + 3]) << 24;
}
// SCSI data is big-endian, unlike the wrapper and status fields: 00 00 02 00 reads as 512.
uint32_t getBig32(const std::vector<uint8_t>& from, size_t at) {
  return static_cast<uint32_t>(from[at]) << 24 | from[at + 1] << 16 | from[at + 2] << 8 | from[at + 3];
}

const InterfaceSetting* bulkOnly(const UsbDevice& device) {
  for (const InterfaceSetting& setting : device.interfaces()) {
    if (setting.interfaceClass == 0x08 && setting.protocol == 0x50 && setting.alternate == 0) return &setting;
  }
  return nullptr;
}

// The address is sent high byte first, 0x00012345 as 00 01 23 45. The block count has only 16
// bits, so callers must split anything larger.
std::vector<uint8_t> readWrite10(uint8_t operation, uint32_t lba, uint32_t blocks) {
  return {operation,
          0,
          static_cast<uint8_t>(lba >> 24),
          static_cast<uint8_t>(lba >> 16),
          static_cast<uint8_t>(lba >> 8),
          static_cast<uint8_t>(lba),
          0,
          static_cast<uint8_t>(blocks >> 8),
          static_cast<uint8_t>(blocks),
          0};
}

}  // namespace

bool MassStorageDisk::isDisk(const UsbDevice& device) {
  return bulkOnly(device) != nullptr;
}

// Without a device or a matching interface the endpoint addresses keep their initial values. Bit 7
// of an endpoint address marks IN; if a direction has several bulk endpoints, the last one listed
// is used.
MassStorageDisk::MassStorageDisk(std::shared_ptr<UsbDevice> device) : device_(std::move(device)) {
  const InterfaceSetting* setting = device_ ? bulkOnly(*device_) : nullptr;
  if (setting == nullptr) return;
  for (const EndpointDescriptor& endpoint : setting->endpoints) {
    if (endpoint.type() != kBulk) continue;
    if ((endpoint.address & 0x80) != 0)
      in_ = endpoint.address;
    else
      out_ = endpoint.address;
  }
}

IOReturn MassStorageDisk::command(const std::vector<uint8_t>& block, bool in, uint32_t length,
                                  const std::vector<uint8_t>& out, std::vector<uint8_t>* data) {
  if (!valid()) return kIOReturnNoDevice;
  if (block.empty() || block.size() > 16) return kIOReturnBadArgument;
  // A new tag for each command lets the check below reject a status left over from an earlier one.
  const uint32_t tag = tag_++;
  std::vector<uint8_t> wrapper(kCommandBytes, 0);
  put32(wrapper, 0, kCommandSignature);
  put32(wrapper, 4, tag);
  put32(wrapper, 8, length);
  wrapper[12] = in ? 0x80 : 0x00;
  wrapper[14] = static_cast<uint8_t>(block.size());
  std::copy(block.begin(), block.end(), wrapper.begin() + 15);
  IOReturn status = device_->transferOut(out_, wrapper, kLimitMs);
  if (status != kIOReturnSuccess) return status;
  if (length != 0) {
    status =
        in ? device_->transferIn(in_, length, data, kLimitMs) : device_->transferOut(out_, out, kLimitMs);
    // A stall ends only the data phase. The device still owes its status, so the halt is cleared
    // and the status read anyway; leaving it unread would put the next command out of step.
    if (status == ehci::kIOUSBPipeStalled) {
      device_->clearHalt(in ? in_ : out_);
    } else if (status != kIOReturnSuccess) {
      return status;
    }
  }
  std::vector<uint8_t> csw;
  IOReturn read = device_->transferIn(in_, kStatusBytes, &csw, kLimitMs);
  // A stalled status read is tried once more after clearing the halt; a second failure is
  // returned.
  if (read == ehci::kIOUSBPipeStalled) {
    device_->clearHalt(in_);
    read = device_->transferIn(in_, kStatusBytes, &csw, kLimitMs);
  }
  if (read != kIOReturnSuccess) return read;
  if (csw.size() != kStatusBytes || get32(csw, 0) != kStatusSignature || get32(csw, 4) != tag)
    return kIOReturnError;
  // Bytes 8 to 11 hold the residue, the bytes not transferred, which cannot exceed the request. A
  // smaller residue is accepted, so callers must check how much data arrived.
  if (get32(csw, 8) > length || csw[12] != 0) return kIOReturnError;
  // A stalled data phase is reported as an error even when the status itself reads as passed.
  return status == kIOReturnSuccess ? kIOReturnSuccess : kIOReturnError;
}

std::string MassStorageDisk::inquiry() {
  std::vector<uint8_t> data;
  // Asks for the standard 36 bytes but accepts 32, as the product name ends there. An empty string
  // means failure.
  if (command({0x12, 0, 0, 0, 36, 0}, true, 36, {}, &data) != kIOReturnSuccess || data.size() < 32) return "";
  // Vendor (8 characters) and product (16), each padded with spaces.
  auto trimmed = [&](size_t from, size_t to) {
    std::string part(data.begin() + static_cast<ptrdiff_t>(from), data.begin() + static_cast<ptrdiff_t>(to));
    while (!part.empty() && part.back() == ' ') part.pop_back();
    return part;
  };
  return trimmed(8, 16) + " " + trimmed(16, 32);
}

// There is no data phase, so the status byte alone decides the answer.
IOReturn MassStorageDisk::testUnitReady() {
  return command({0x00, 0, 0, 0, 0, 0}, false, 0, {}, nullptr);
}

IOReturn MassStorageDisk::readCapacity(uint32_t* blocks, uint32_t* blockBytes) {
  std::vector<uint8_t> data;
  const IOReturn status = command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true, 8, {}, &data);
  if (status != kIOReturnSuccess) return status;
  if (data.size() != 8) return kIOReturnError;
  const uint32_t bytes = getBig32(data, 4);
  // Rejected before it is stored, because read() and write() divide by it.
  if (bytes == 0 || bytes > 4096) return kIOReturnError;
  blockBytes_ = bytes;
  // The disk reports its last block address, not a count: 0x0000FFFF means 65536 blocks.
  if (blocks != nullptr) *blocks = getBig32(data, 0) + 1;
  if (blockBytes != nullptr) *blockBytes = bytes;
  return kIOReturnSuccess;
}

// Pieces are gathered locally and handed over only at the end, so `data` is unchanged on failure.
// Zero blocks succeed with an empty result.
IOReturn MassStorageDisk::read(uint32_t lba, uint32_t blocks, std::vector<uint8_t>* data) {
  std::vector<uint8_t> all;
  const uint32_t perCommand = kMostBytesPerCommand / blockBytes_;
  while (blocks != 0) {
    const uint32_t take = std::min(blocks, perCommand);
    std::vector<uint8_t> piece;
    const IOReturn status = command(readWrite10(0x28, lba, take), true, take * blockBytes_, {}, &piece);
    if (status != kIOReturnSuccess) return status;
    // A short transfer can still end with a good status, so the length is checked for every piece.
    if (piece.size() != take * blockBytes_) return kIOReturnError;
    all.insert(all.end(), piece.begin(), piece.end());
    lba += take;
    blocks -= take;
  }
  if (data != nullptr) *data = std::move(all);
  return kIOReturnSuccess;
}

// Accepts whole blocks only; empty data succeeds without a command. If a later piece fails, the
// earlier ones are already on the disk.
IOReturn MassStorageDisk::write(uint32_t lba, const std::vector<uint8_t>& data) {
  if (data.size() % blockBytes_ != 0) return kIOReturnBadArgument;
  const uint32_t perCommand = kMostBytesPerCommand / blockBytes_;
  size_t at = 0;
  while (at < data.size()) {
    // If a command may carry 128 blocks, 300 blocks go out as 128, 128 and 44.
    const auto take = static_cast<uint32_t>(std::min<size_t>(perCommand, (data.size() - at) / blockBytes_));
    const std::vector<uint8_t> piece(data.begin() + static_cast<ptrdiff_t>(at),
                                     data.begin() + static_cast<ptrdiff_t>(at + size_t{take} * blockBytes_));
    const IOReturn status = command(readWrite10(0x2A, lba, take), false, take * blockBytes_, piece, nullptr);
    if (status != kIOReturnSuccess) return status;
    lba += take;
    at += size_t{take} * blockBytes_;
  }
  return kIOReturnSuccess;
}

}  // namespace ehci
