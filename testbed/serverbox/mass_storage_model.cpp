#include "testbed/serverbox/mass_storage_model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tethra::serverbox {
namespace {

constexpr uint32_t kCommandSignature = 0x43425355;  // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;   // "USBS"
constexpr size_t kCommandWrapperBytes = 31;
constexpr uint8_t kMassStorageClass = 8;
constexpr uint8_t kScsiSubclass = 6;
constexpr uint8_t kBulkOnly = 0x50;

constexpr uint8_t kGetMaxLun = 0xFE;
constexpr uint8_t kBulkOnlyReset = 0xFF;

constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;

constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kInvalidOpcode = 0x20;
constexpr uint8_t kLbaOutOfRange = 0x21;
constexpr uint8_t kInvalidFieldInCdb = 0x24;
constexpr uint8_t kLunNotSupported = 0x25;

uint32_t be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void putBe32(std::vector<uint8_t>& v, uint32_t x) {
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<uint8_t>(x >> shift));
}
// An INQUIRY text field: printable ASCII, space-padded or cut to `width`.
void putText(std::vector<uint8_t>& v, const std::string& s, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    char c = i < s.size() ? s[i] : ' ';
    v.push_back(static_cast<uint8_t>(c >= 0x20 && c < 0x7F ? c : ' '));
  }
}

}  // namespace

MassStorageModel::MassStorageModel(const SimulatedDevice& device, const DescriptorFile* entry,
                                   uint32_t blocks)
    : DeviceModel(device, entry) {
  if (blocks == 0) throw std::invalid_argument(device.catalogueName + ": a disk needs at least one block");
  disk_.assign(static_cast<size_t>(blocks) * kBlockBytes, 0);
  for (const EndpointInfo& e : configuration().endpoints()) {
    const InterfaceInfo& i = configuration().interfaceOf(e);
    if (e.transferType != ConfigurationView::kBulk || i.interfaceClass != kMassStorageClass ||
        i.subclass != kScsiSubclass || i.protocol != kBulkOnly) {
      continue;
    }
    if ((e.address & 0x80) && !inEndpoint_) inEndpoint_ = e.address;
    if (!(e.address & 0x80) && !outEndpoint_) outEndpoint_ = e.address;
  }
}

std::optional<ControlAnswer> MassStorageModel::classOrVendorRequest(const SetupPacket& setup,
                                                                    std::span<const uint8_t>) {
  if (setup.type() != SetupPacket::kClass) return std::nullopt;
  if (setup.request == kGetMaxLun && setup.directionIn()) return ControlAnswer{wire::kStatusOk, {0}};
  if (setup.request == kBulkOnlyReset && !setup.directionIn()) {
    reset();
    return ControlAnswer{};
  }
  return std::nullopt;
}

void MassStorageModel::reset() {
  phase_ = Phase::Command;
  inData_.clear();
  outData_.clear();
  inOffset_ = 0;
}

OutAnswer MassStorageModel::dataOut(uint8_t endpointAddress, uint8_t streamID,
                                    std::span<const uint8_t> data) {
  if (endpointAddress != outEndpoint_) return DeviceModel::dataOut(endpointAddress, streamID, data);
  if (halted(endpointAddress)) return {wire::kStatusStall, 0};
  switch (phase_) {
    case Phase::Command:
      commandBlock(data);
      if (halted(endpointAddress)) return {wire::kStatusStall, 0};
      return {wire::kStatusOk, static_cast<uint32_t>(data.size())};
    case Phase::DataOut: {
      const size_t room = outExpected_ - outData_.size();
      const size_t taken = std::min(room, data.size());
      outData_.insert(outData_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
      if (outData_.size() == outExpected_) finishDataOut();
      return {wire::kStatusOk, static_cast<uint32_t>(taken)};
    }
    case Phase::DataIn:
    case Phase::Status:
      // The host writes while the device has data or status to send.
      halt(endpointAddress);
      return {wire::kStatusStall, 0};
  }
  return {wire::kStatusStall, 0};
}

std::optional<InAnswer> MassStorageModel::dataIn(uint8_t endpointAddress, uint8_t streamID,
                                                 uint32_t maxLength) {
  if (endpointAddress != inEndpoint_) return DeviceModel::dataIn(endpointAddress, streamID, maxLength);
  if (halted(endpointAddress)) return stalled();
  if (phase_ == Phase::DataIn) {
    const size_t n = std::min<size_t>(maxLength, inData_.size() - inOffset_);
    InAnswer a{wire::kStatusOk,
               std::vector<uint8_t>(inData_.begin() + static_cast<std::ptrdiff_t>(inOffset_),
                                    inData_.begin() + static_cast<std::ptrdiff_t>(inOffset_ + n))};
    inOffset_ += n;
    if (inOffset_ == inData_.size()) phase_ = Phase::Status;
    return a;
  }
  if (phase_ == Phase::Status) {
    ByteWriter w;
    w.u32(kStatusSignature).u32(tag_).u32(residue_).u8(status_);
    std::vector<uint8_t> wrapper = w.take();
    if (wrapper.size() > maxLength) wrapper.resize(maxLength);
    phase_ = Phase::Command;
    return InAnswer{wire::kStatusOk, std::move(wrapper)};
  }
  return std::nullopt;  // no command in flight: the device NAKs
}

void MassStorageModel::commandBlock(std::span<const uint8_t> wrapper) {
  if (wrapper.size() != kCommandWrapperBytes || loadU32(wrapper.data()) != kCommandSignature ||
      wrapper[14] < 1 || wrapper[14] > 16) {
    halt(inEndpoint_);
    halt(outEndpoint_);
    return;
  }
  tag_ = loadU32(wrapper.data() + 4);
  hostLength_ = loadU32(wrapper.data() + 8);
  hostIn_ = (wrapper[12] & 0x80) != 0;
  residue_ = 0;
  status_ = kPassed;
  inData_.clear();
  inOffset_ = 0;
  outData_.clear();
  writeBytes_ = 0;
  std::array<uint8_t, 16> cb{};
  std::memcpy(cb.data(), wrapper.data() + 15, wrapper[14]);
  if ((wrapper[13] & 0x0F) != 0) {
    checkCondition(kIllegalRequest, kLunNotSupported);
    return;
  }
  execute(cb);
}

void MassStorageModel::execute(const std::array<uint8_t, 16>& cb) {
  const uint32_t blocks = static_cast<uint32_t>(disk_.size() / kBlockBytes);
  switch (cb[0]) {
    case kTestUnitReady:
      sendData({});
      return;
    case kRequestSense: {
      std::vector<uint8_t> sense(18, 0);
      sense[0] = 0x70;  // current error, fixed format
      sense[2] = senseKey_;
      sense[7] = 10;
      sense[12] = senseCode_;
      sense.resize(std::min<size_t>(sense.size(), cb[4]));
      senseKey_ = 0;
      senseCode_ = 0;
      sendData(std::move(sense));
      return;
    }
    case kInquiry: {
      if (cb[1] & 0x01) {  // vital product data pages are not offered
        checkCondition(kIllegalRequest, kInvalidFieldInCdb);
        return;
      }
      std::vector<uint8_t> data = {0x00, 0x80, 0x04, 0x02, 31, 0, 0, 0};
      putText(data, device().manufacturer, 8);
      putText(data, device().product, 16);
      putText(data, "1.00", 4);
      data.resize(std::min<size_t>(data.size(), be16(&cb[3])));
      sendData(std::move(data));
      return;
    }
    case kReadCapacity10: {
      std::vector<uint8_t> data;
      putBe32(data, blocks - 1);
      putBe32(data, kBlockBytes);
      sendData(std::move(data));
      return;
    }
    case kRead10:
    case kWrite10: {
      const uint32_t lba = be32(&cb[2]);
      const uint32_t count = be16(&cb[7]);
      if (lba > blocks || count > blocks - lba) {
        checkCondition(kIllegalRequest, kLbaOutOfRange);
        return;
      }
      const size_t from = static_cast<size_t>(lba) * kBlockBytes;
      const size_t bytes = static_cast<size_t>(count) * kBlockBytes;
      if (cb[0] == kRead10) {
        sendData(std::vector<uint8_t>(disk_.begin() + static_cast<std::ptrdiff_t>(from),
                                      disk_.begin() + static_cast<std::ptrdiff_t>(from + bytes)));
      } else {
        writeLba_ = lba;
        receiveData(static_cast<uint32_t>(bytes));
      }
      return;
    }
    default:
      checkCondition(kIllegalRequest, kInvalidOpcode);
      return;
  }
}

void MassStorageModel::sendData(std::vector<uint8_t> data) {
  const auto intended = static_cast<uint32_t>(data.size());
  if (hostLength_ == 0) {
    status_ = intended == 0 ? kPassed : kPhaseError;
    phase_ = Phase::Status;
  } else if (!hostIn_) {
    // The host sends data the device does not want: take and drop it.
    status_ = intended == 0 ? kPassed : kPhaseError;
    residue_ = hostLength_;
    outExpected_ = hostLength_;
    phase_ = Phase::DataOut;
  } else if (intended == 0) {
    status_ = kPassed;
    residue_ = hostLength_;
    halt(inEndpoint_);
    phase_ = Phase::Status;
  } else {
    if (intended > hostLength_) {
      data.resize(hostLength_);
      status_ = kPhaseError;
    } else {
      residue_ = hostLength_ - intended;
    }
    inData_ = std::move(data);
    inOffset_ = 0;
    phase_ = Phase::DataIn;
  }
}

void MassStorageModel::receiveData(uint32_t needed) {
  if (hostLength_ == 0 || hostIn_) {
    status_ = kPhaseError;
    if (hostIn_ && hostLength_ > 0) halt(inEndpoint_);
    phase_ = Phase::Status;
    return;
  }
  outExpected_ = hostLength_;
  if (hostLength_ < needed) {
    status_ = kPhaseError;  // the data is dropped
  } else {
    writeBytes_ = needed;
    residue_ = hostLength_ - needed;
  }
  phase_ = Phase::DataOut;
}

void MassStorageModel::finishDataOut() {
  if (writeBytes_ > 0) {
    std::copy(outData_.begin(), outData_.begin() + writeBytes_,
              disk_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(writeLba_) * kBlockBytes));
  }
  outData_.clear();
  phase_ = Phase::Status;
}

void MassStorageModel::checkCondition(uint8_t key, uint8_t asc) {
  senseKey_ = key;
  senseCode_ = asc;
  status_ = kFailed;
  residue_ = hostLength_;
  if (hostLength_ > 0 && hostIn_) {
    halt(inEndpoint_);
    phase_ = Phase::Status;
  } else if (hostLength_ > 0) {
    outExpected_ = hostLength_;
    writeBytes_ = 0;
    phase_ = Phase::DataOut;
  } else {
    phase_ = Phase::Status;
  }
}

}  // namespace tethra::serverbox
