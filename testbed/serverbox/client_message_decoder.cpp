#include "testbed/serverbox/client_message_decoder.h"

#include "testbed/serverbox/byte_writer.h"
#include "testbed/serverbox/wire_format.h"

namespace tethra::serverbox {
namespace {

// Reads fields in order, keeping every byte in the message's raw copy when asked to.
class FieldReader {
 public:
  FieldReader(ByteSource& source, ClientMessage& m, bool keepRaw, std::vector<uint8_t>& spare)
      : source_(source), m_(m), keepRaw_(keepRaw), spare_(spare) {}

  bool ok() const { return ok_; }
  bool oversized() const { return oversized_; }

  uint8_t u8() {
    uint8_t b[1] = {0};
    take(b, 1);
    return b[0];
  }
  uint16_t u16() {
    uint8_t b[2] = {0, 0};
    take(b, 2);
    return loadU16(b);
  }
  uint32_t u32() {
    uint8_t b[4] = {0, 0, 0, 0};
    take(b, 4);
    return loadU32(b);
  }
  void bytes(uint8_t* out, size_t n) { take(out, n); }
  void skip(size_t n) {
    uint8_t b[16];
    while (n > 0 && ok_) {
      const size_t k = n < sizeof b ? n : sizeof b;
      take(b, k);
      n -= k;
    }
  }
  // n data bytes into m.data, refused above the box's limit.
  void data(uint32_t n) {
    if (!ok_) return;
    if (n > wire::kMaxClientDataBytes) {
      ok_ = false;
      oversized_ = true;
      return;
    }
    m_.data = std::move(spare_);
    spare_.clear();
    m_.data.resize(n);
    take(m_.data.data(), n);
  }

 private:
  void take(uint8_t* out, size_t n) {
    if (!ok_ || n == 0) return;
    if (!source_.readExact(out, n)) {
      ok_ = false;
      return;
    }
    if (keepRaw_ || !m_.transfer) m_.raw.insert(m_.raw.end(), out, out + n);
  }

  ByteSource& source_;
  ClientMessage& m_;
  const bool keepRaw_;
  std::vector<uint8_t>& spare_;
  bool ok_ = true;
  bool oversized_ = false;
};

using Reader = void (*)(FieldReader&, ClientMessage&, uint32_t agreed);

struct Layout {
  uint8_t code;
  const char* name;
  Reader read;
};

// Client commands (first byte below 0x80).
const Layout kCommands[] = {
    {wire::kOutKeepAlive, "USB_OUT_KEEP_ALIVE", [](FieldReader&, ClientMessage&, uint32_t) {}},
    {wire::kOutReleaseDeviceRequest, "USB_OUT_RELEASE_DEVICE_REQUEST",
     [](FieldReader& r, ClientMessage& m, uint32_t) { m.devNO = r.u8(); }},
    {wire::kOutClaimDeviceRequest, "USB_OUT_CLAIM_DEVICE_REQUEST",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.devNO = r.u8();
       m.value = r.u8();
     }},
    {wire::kOutLockDeviceRequest, "USB_OUT_LOCK_DEVICE_REQUEST",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.devNO = r.u8();
       m.time = r.u32();
       m.type = r.u8();
     }},
    {wire::kOutUnlockDeviceRequest, "USB_OUT_UNLOCK_DEVICE_REQUEST",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.devNO = r.u8();
       m.time = r.u32();
       m.type = r.u8();
     }},
    {wire::kOutRequestToUse, "USB_OUT_REQUEST_TO_USE",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.cmd = r.u8();
       m.devNO = r.u8();
       m.remoteIp = r.u32();
       if (m.cmd == wire::kRequestToUseMultiple) r.data(wire::kDeviceBlockBytes);
     }},
    {wire::kOutStreamOp, "USB_OUT_STREAM_OP",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.devNO = r.u8();
       m.endpointAddress = r.u8();
       m.streamCount = r.u8();
       m.streamAction = r.u8();
       r.skip(wire::kStreamOpPaddingBytes);
     }},
};

// Commands only the kernel extension's dialect has.
const Layout kKextCommands[] = {
    {wire::kOutSetDeviceMaster, "USB_OUT_SET_DEVICE_MASTER",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.devNO = r.u8();
       m.time = r.u32();
       r.skip(wire::kSetDeviceMasterPaddingBytes);
     }},
};

bool streamsAgreed(uint32_t agreed) {
  return (agreed & wire::kOptionStreams) != 0;
}

// Transfer requests on endpoint 0, by function code.
const Layout kControlFunctions[] = {
    {wire::kFuncControlIn, "USB_OUT_CONTROL_IN_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       r.bytes(m.setup.data(), m.setup.size());
       m.length = r.u16();
     }},
    {wire::kFuncControlOut, "USB_OUT_CONTROL_OUT_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       r.bytes(m.setup.data(), m.setup.size());
       m.length = r.u16();
       r.data(m.length);
     }},
    {wire::kFuncSetConfig, "USB_OUT_SET_CONFIG_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.value = r.u8();
       r.u8();
     }},
    {wire::kFuncSetInterface, "USB_OUT_SET_INTERFACE_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.value = r.u8();
       m.alternate = r.u8();
     }},
    {wire::kFuncPipeReset, "USB_OUT_PIPE_RESET_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t) { m.value = r.u8(); }},
};

void readStreamTail(FieldReader& r, ClientMessage& m, uint32_t agreed, size_t zeroBytes) {
  if (!streamsAgreed(agreed)) return;
  m.streamForm = true;
  m.streamID = r.u8();
  r.skip(zeroBytes);
}

// Transfer requests on endpoints 1 to 15, by function code.
const Layout kEndpointFunctions[] = {
    {wire::kFuncBulkIn, "USB_OUT_BULK_IN_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t agreed) {
       m.length = r.u32();
       readStreamTail(r, m, agreed, wire::kStreamFormZeroBytes);
     }},
    {wire::kFuncBulkOut, "USB_OUT_BULK_OUT_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t agreed) {
       m.length = r.u32();
       readStreamTail(r, m, agreed, wire::kStreamFormZeroBytes);
       r.data(m.length);
     }},
    {wire::kFuncInterrupt, "USB_OUT_INTERRUPT_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.length = r.u16();
       if (!m.directionIn) r.data(m.length);
     }},
    {wire::kFuncCancelUrb, "USB_OUT_CANCEL_URB_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t agreed) {
       readStreamTail(r, m, agreed, wire::kCancelStreamFormZeroBytes);
     }},
    {wire::kFuncIsocWrite, "USB_OUT_ISOC_WRITE_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t agreed) {
       m.length = r.u32();  // body length
       m.packetCount = r.u32();
       m.packetSize = r.u32();
       if (agreed & wire::kOptionIsocOutV1) m.value = r.u8();
       r.data(m.length);
     }},
    {wire::kFuncIsocRead, "USB_OUT_ISOC_READ_FUNC",
     [](FieldReader& r, ClientMessage& m, uint32_t) {
       m.length = r.u32();
       m.packetCount = r.u32();
       m.packetSize = r.u32();
     }},
};

template <size_t N>
const Layout* findLayout(const Layout (&table)[N], uint8_t code) {
  for (const Layout& l : table) {
    if (l.code == code) return &l;
  }
  return nullptr;
}

DecodeStatus finish(const FieldReader& r, const ClientMessage& m) {
  if (r.oversized()) return DecodeStatus::Oversized;
  if (!r.ok()) return DecodeStatus::Closed;
  return m.known ? DecodeStatus::Ok : DecodeStatus::Unknown;
}

}  // namespace

DecodeResult ClientMessageDecoder::next(ByteSource& source) {
  DecodeResult result;
  result.status = next(source, result.message);
  return result;
}

void ClientMessageDecoder::giveBuffer(std::vector<uint8_t>&& buffer) {
  if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
}

DecodeStatus ClientMessageDecoder::next(ByteSource& source, ClientMessage& m) {
  std::vector<uint8_t> data = std::move(m.data);
  std::vector<uint8_t> raw = std::move(m.raw);
  m = ClientMessage{};
  giveBuffer(std::move(data));
  raw.clear();
  m.raw = std::move(raw);
  FieldReader r(source, m, keepRaw_, spare_);
  m.op = r.u8();
  if (!r.ok()) return finish(r, m);

  const Layout* layout = nullptr;
  if (m.op & wire::kTransferFlag) {
    m.transfer = true;
    if (!keepRaw_) m.raw.clear();  // commands keep theirs: they are few and small
    m.devNO = m.op & wire::kDevNoMask;
    m.funcEP = r.u8();
    if (!r.ok()) return finish(r, m);
    m.function = m.funcEP & wire::kFuncEpFunctionMask;
    m.endpoint = m.funcEP & wire::kFuncEpEndpointMask;
    m.directionIn = (m.funcEP & wire::kFuncEpDirectionIn) != 0;
    layout = m.endpoint == 0 ? findLayout(kControlFunctions, m.function)
                             : findLayout(kEndpointFunctions, m.function);
  } else {
    layout = findLayout(kCommands, m.op);
    if (!layout && dialect_ == wire::Dialect::Kext) layout = findLayout(kKextCommands, m.op);
  }

  if (!layout) {
    m.name = "unknown";
    return finish(r, m);
  }
  m.name = layout->name;
  m.known = true;
  layout->read(r, m, agreedOptions_);
  m.dataBytes = static_cast<uint32_t>(m.data.size());
  return finish(r, m);
}

}  // namespace tethra::serverbox
