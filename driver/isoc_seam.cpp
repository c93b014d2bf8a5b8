#include "driver/isoc_seam.h"

#include <atomic>

#include "driver/debug_log.h"
#include "driver/tcp_bus.h"

namespace {

IsocSeam defaultSeam;
std::atomic<IsocSeam*> installed{&defaultSeam};

}  // namespace

IsocSeam& isocSeam() {
  return *installed.load();
}

void setIsocSeam(IsocSeam* seam) {
  installed.store(seam != nullptr ? seam : &defaultSeam);
}

bool IsocSeam::takeIsochronous(TcpBus&, UCHAR, UCHAR endpointAddress, WDFREQUEST, PURB) {
  printd("startIO: isochronous transfer on epID:%02X not supported", endpointAddress);
  return false;
}

bool IsocSeam::processIsocInData(TcpBus& bus, const wire::CompletionHeader&,
                                 const wire::CompletionBody& body) {
  wire::CallbackSource source(
      [&bus](uint8_t* dst, size_t n) { return n <= MAXLONG && bus.fillBuf(dst, static_cast<ULONG>(n)); });
  for (uint32_t i = 0; i < body.packetCount; ++i) {
    wire::IsocPacketHeader packet;
    if (auto status = wire::decodeIsocPacketHeader(source, packet); !status) {
      printd("processIsocInData: fillBuf err line:%d", __LINE__);
      return false;
    }
    if (!bus.skipBytes(packet.length)) return false;
  }
  return true;
}

bool IsocSeam::skipQueueBulkOutTransfer(TcpBus&, UCHAR, UCHAR) {
  return false;
}
