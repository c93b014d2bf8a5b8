#include "platform/kernel/urb_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kernel::usb {

namespace {

ULONG checkedLength(size_t length) {
  if (length > std::numeric_limits<ULONG>::max()) throw std::length_error("a transfer buffer beyond 32 bits");
  return static_cast<ULONG>(length);
}

UrbBuffer control(USHORT function, const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::vector<uint8_t> outData) {
  UrbBuffer buffer(function);
  _URB_CONTROL_TRANSFER& transfer = buffer.urb().UrbControlTransfer;
  setupPacketToBytes(setup, transfer.SetupPacket);
  if ((setup.bmRequestType & USB_SETUP_DIRECTION_DEVICE_TO_HOST) != 0) {
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
    buffer.data().assign(setup.wLength, 0);
  } else {
    transfer.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    buffer.data() = std::move(outData);
  }
  return buffer;
}

UrbBuffer isochronous(ULONG flags, ULONG packets, ULONG packetSize, std::vector<uint8_t> data) {
  UrbBuffer buffer(URB_FUNCTION_ISOCH_TRANSFER, GET_ISO_URB_SIZE(packets));
  _URB_ISOCH_TRANSFER& transfer = buffer.urb().UrbIsochronousTransfer;
  transfer.TransferFlags = flags | USBD_START_ISO_TRANSFER_ASAP;
  transfer.NumberOfPackets = packets;
  for (ULONG k = 0; k < packets; ++k) transfer.IsoPacket[k].Offset = k * packetSize;
  buffer.data() = std::move(data);
  return buffer;
}

}  // namespace

UrbBuffer::UrbBuffer(USHORT function, size_t urbLength) {
  urbLength = std::max(urbLength, sizeof(URB));
  if (urbLength > std::numeric_limits<USHORT>::max())
    throw std::length_error("a URB beyond its 16-bit length");
  storage_.reset(new std::byte[urbLength]());  // all zero
  urbLength_ = urbLength;
  urb().UrbHeader.Function = function;
  urb().UrbHeader.Length = static_cast<USHORT>(urbLength);
}

UrbBuffer::~UrbBuffer() {
  releaseMdl();
}

UrbBuffer::UrbBuffer(UrbBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      urbLength_(other.urbLength_),
      data_(std::move(other.data_)),
      streams_(std::move(other.streams_)),
      passAsMdl_(other.passAsMdl_),
      mdl_(std::exchange(other.mdl_, nullptr)) {}

UrbBuffer& UrbBuffer::operator=(UrbBuffer&& other) noexcept {
  if (this != &other) {
    releaseMdl();
    storage_ = std::move(other.storage_);
    urbLength_ = other.urbLength_;
    data_ = std::move(other.data_);
    streams_ = std::move(other.streams_);
    passAsMdl_ = other.passAsMdl_;
    mdl_ = std::exchange(other.mdl_, nullptr);
  }
  return *this;
}

UrbBuffer UrbBuffer::controlTransfer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                     std::vector<uint8_t> outData) {
  return control(URB_FUNCTION_CONTROL_TRANSFER, setup, std::move(outData));
}

UrbBuffer UrbBuffer::controlTransferEx(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, ULONG timeoutMs,
                                       std::vector<uint8_t> outData) {
  UrbBuffer buffer = control(URB_FUNCTION_CONTROL_TRANSFER_EX, setup, std::move(outData));
  buffer.urb().UrbControlTransferEx.Timeout = timeoutMs;
  return buffer;
}

UrbBuffer UrbBuffer::bulkOrInterruptIn(ULONG length) {
  UrbBuffer buffer(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  buffer.urb().UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  buffer.data().assign(length, 0);
  return buffer;
}

UrbBuffer UrbBuffer::bulkOrInterruptOut(std::vector<uint8_t> data) {
  UrbBuffer buffer(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  buffer.urb().UrbBulkOrInterruptTransfer.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
  buffer.data() = std::move(data);
  return buffer;
}

UrbBuffer UrbBuffer::isochronousIn(ULONG packets, ULONG packetSize) {
  const uint64_t total = uint64_t{packets} * packetSize;
  return isochronous(USBD_TRANSFER_DIRECTION_IN, packets, packetSize,
                     std::vector<uint8_t>(checkedLength(total), 0));
}

UrbBuffer UrbBuffer::isochronousOut(ULONG packets, ULONG packetSize, std::vector<uint8_t> data) {
  return isochronous(USBD_TRANSFER_DIRECTION_OUT, packets, packetSize, std::move(data));
}

UrbBuffer UrbBuffer::openStaticStreams(ULONG numberOfStreams) {
  UrbBuffer buffer(URB_FUNCTION_OPEN_STATIC_STREAMS);
  buffer.urb().UrbOpenStaticStreams.NumberOfStreams = numberOfStreams;
  buffer.streams_.resize(numberOfStreams);
  buffer.urb().UrbOpenStaticStreams.Streams = buffer.streams_.data();
  return buffer;
}

UrbBuffer UrbBuffer::closeStaticStreams() {
  return UrbBuffer(URB_FUNCTION_CLOSE_STATIC_STREAMS);
}

bool UrbBuffer::attachData() {
  if (!isTransferFunction(function())) return true;
  releaseMdl();
  _URB_BULK_OR_INTERRUPT_TRANSFER& transfer = urb().UrbBulkOrInterruptTransfer;
  transfer.TransferBufferLength = checkedLength(data_.size());
  transfer.TransferBuffer = nullptr;
  transfer.TransferBufferMDL = nullptr;
  if (data_.empty()) return true;
  if (!passAsMdl_) {
    transfer.TransferBuffer = data_.data();
    return true;
  }
  mdl_ = IoAllocateMdl(data_.data(), transfer.TransferBufferLength, FALSE_B, FALSE_B, nullptr);
  if (mdl_ == nullptr) return false;
  MmProbeAndLockPages(mdl_, KernelMode, IoModifyAccess);
  transfer.TransferBufferMDL = mdl_;
  return true;
}

void UrbBuffer::releaseMdl() {
  if (mdl_ == nullptr) return;
  MmUnlockPages(mdl_);
  IoFreeMdl(mdl_);
  mdl_ = nullptr;
}

std::span<const uint8_t> UrbBuffer::transferred() const {
  if (!isTransferFunction(function())) return {};
  const size_t length = std::min<size_t>(urb().UrbBulkOrInterruptTransfer.TransferBufferLength, data_.size());
  return {data_.data(), length};
}

}  // namespace kernel::usb
