#pragma once
/*
 * A URB with its transfer buffer, as the USB stack side builds and owns one while a driver works on it.
 *
 * Promises:
 * - The URB is zeroed, then its function and length are set; the builders fill the fields of the common
 *   transfers (direction and short-transfer flags, setup packet, packet offsets). data() is the transfer
 *   buffer: OUT bytes, or zeros of the asked length for IN.
 * - attachData() points the transfer fields at the buffer just before the URB is handed over: the length,
 *   and either TransferBuffer or (setPassAsMdl) a locked MDL with TransferBuffer null. It fails only when
 *   the pool refuses the MDL. The MDL is unlocked and freed by releaseMdl() or the destructor.
 * - transferred() reads the result: the first TransferBufferLength bytes, never more than the buffer holds
 *   even when a driver reports a longer length.
 * - Sizes are checked: a URB longer than its 16-bit length field can say, or a buffer longer than 32 bits,
 *   throws std::length_error.
 * Does not: guard against changes while a driver holds the URB: do not resize data() or touch the URB
 * between attachData() and the completion.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/kernel/urb.h"

namespace kernel::usb {

class UrbBuffer {
 public:
  // `urbLength` below sizeof(URB) is raised to it.
  explicit UrbBuffer(USHORT function, size_t urbLength = sizeof(URB));
  ~UrbBuffer();
  UrbBuffer(UrbBuffer&& other) noexcept;
  UrbBuffer& operator=(UrbBuffer&& other) noexcept;
  UrbBuffer(const UrbBuffer&) = delete;
  UrbBuffer& operator=(const UrbBuffer&) = delete;

  // The direction comes from bit 7 of bmRequestType: IN gets wLength zero bytes, OUT sends `outData`.
  static UrbBuffer controlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                   std::vector<uint8_t> outData = {});
  static UrbBuffer controlTransferEx(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, ULONG timeoutMs,
                                     std::vector<uint8_t> outData = {});
  static UrbBuffer bulkOrInterruptIn(ULONG length);
  static UrbBuffer bulkOrInterruptOut(std::vector<uint8_t> data);
  // Packets back to back, `packetSize` bytes apart, started as soon as possible.
  static UrbBuffer isochronousIn(ULONG packets, ULONG packetSize);
  static UrbBuffer isochronousOut(ULONG packets, ULONG packetSize, std::vector<uint8_t> data);
  // With room for the stream entries the driver fills in (streams()).
  static UrbBuffer openStaticStreams(ULONG numberOfStreams);
  static UrbBuffer closeStaticStreams();

  URB& urb() { return *reinterpret_cast<URB*>(storage_.get()); }
  const URB& urb() const { return *reinterpret_cast<const URB*>(storage_.get()); }
  size_t urbLength() const { return urbLength_; }
  USHORT function() const { return urb().UrbHeader.Function; }
  std::vector<uint8_t>& data() { return data_; }
  const std::vector<uint8_t>& data() const { return data_; }

  void setPassAsMdl(bool passAsMdl) { passAsMdl_ = passAsMdl; }
  bool attachData();
  void releaseMdl();

  std::span<const uint8_t> transferred() const;
  const std::vector<USBD_STREAM_INFORMATION>& streams() const { return streams_; }

 private:
  std::unique_ptr<std::byte[]> storage_;  // from operator new[]: aligned for any URB field
  size_t urbLength_ = 0;
  std::vector<uint8_t> data_;
  std::vector<USBD_STREAM_INFORMATION> streams_;  // the open-static-streams URB points here
  bool passAsMdl_ = false;
  PMDL mdl_ = nullptr;
};

}  // namespace kernel::usb
