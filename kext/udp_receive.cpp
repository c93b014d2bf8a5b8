/*
 * Runs a kernel thread that listens for discovery datagrams and turns them into calls on the bus
 * list. The thread opens and binds a relay socket, receives until an error or a stop, then closes
 * the socket and starts over. Each datagram goes with its sender's address to
 * handleDiscoveryDatagram, which tells the kinds apart by length and prefix and passes them to the
 * announcement or boot-up handler. gUdpStop is the signal between the stopping caller and the
 * thread; gUdpThread shows whether there is a thread to join.
 */
#include "kext/udp_receive.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "kext/byte_order.h"
#include "kext/debug_log.h"
#include "kext/kext_globals.h"
#include "kext/socket_relay.h"
#include "kext/tcp_bus.h"
#include "platform/iokit/clock.h"
#include "platform/iokit/kernel_thread.h"

namespace {

std::atomic<bool> gUdpStop{false};
thread_t gUdpThread = nullptr;
_qv_socket* gUdpReceiveSocket = nullptr;  // the receiver thread's own

// Sleeps in 100 ms steps, so a stop is seen at once.
void sleepUnlessStopped(unsigned milliseconds) {
  for (unsigned slept = 0; slept < milliseconds && !gUdpStop; slept += 100) IOSleep(100);
}

// A text field of the announcement up to its first zero, at most `limit` bytes, within the datagram.
void fieldText(char* out, size_t outSize, const uint8_t* data, size_t length, size_t offset, size_t limit) {
  // Zeroing the whole buffer ends the text whatever length is copied, since at most outSize - 1
  // bytes follow. An offset at or past the datagram's end leaves an empty string; returning there
  // also keeps length - offset from wrapping round.
  std::memset(out, 0, outSize);
  if (offset >= length) return;
  size_t n = 0;
  const size_t most = std::min({limit, length - offset, outSize - 1});
  while (n < most && data[offset + n] != 0) ++n;
  std::memcpy(out, data + offset, n);
}

void handleAnnouncement(const uint8_t* data, size_t length, uint32_t address) {
  // A live bus only has its announcement noted; its name, model and version are not read again.
  if (TcpBus* bus = TcpBus::getAndIncRefBusByIP(address, "udpReceiveThread", __LINE__)) {
    bus->announced();
    bus->decRef("udpReceiveThread", __LINE__);
    return;
  }
  if (TcpBus::isBusExist(address)) return;  // still ending: the next announcement makes it anew
  char name[kBusNameSize + 1];
  // The two name sources are separate fields of the record, at offset 55 and offset 19; the global
  // picks one for new buses only.
  if (gUse_server_description_for_server_name != 0) {
    fieldText(name, sizeof name, data, length, 55, kBusNameSize);
  } else {
    fieldText(name, sizeof name, data, length, 19, kBusNameSize);
  }
  printd("udpReceiveThread:announce %08X:%s new Bus\n", address, name);
  char model[kBusModelSize];
  char version[kBusVersionSize];
  fieldText(model, sizeof model, data, length, 35, kBusModelSize - 1);
  fieldText(version, sizeof version, data, length, 87, kBusVersionSize - 1);
  // The fixed offsets need no check here: the furthest read ends at byte 124, and the caller
  // accepts only records of exactly 173 bytes.
  TcpBus::newBus(address, __builtin_bswap16(kServerPort), name, data + 13, getLE32(data + 105),
                 getLE32(data + 121), true, model, version);
}

void handleBootup(uint32_t address) {
  if (TcpBus* bus = TcpBus::getAndIncRefBusByIP(address, "udpReceiveThread", __LINE__)) {
    // Only a bus of another subnet is deleted; for others the connection is dropped. The reference
    // from the lookup keeps the bus valid through either call until the decRef.
    if (bus->location == kLocationOtherSubnet) {
      TcpBus::deleteBus(bus);
    } else {
      bus->disconnectClient();
    }
    bus->decRef("udpReceiveThread", __LINE__);
  }
  printd("udpReceiveThread:bootup %08X:%s\n", address, "");
}

void udpReceiveThread(void*, int) {
  while (!gUdpStop) {
    _qv_socket* so = nullptr;
    int error = qv_sock_socket(2, 2, 17, &so);
    if (error != 0) {
      printd("Creating Socket error......(Error Number: %d)\n", error);
      sleepUnlessStopped(1000);
      continue;
    }
    gUdpReceiveSocket = so;
    sleepUnlessStopped(3000);
    qv_sock_setsockopt(so, SOL_SOCKET_MAC, SO_REUSEADDR_MAC, 1);
    error =
        qv_sock_bind(so, 0, static_cast<uint16_t>(__builtin_bswap16(static_cast<uint16_t>(gBroadcastPort))));
    if (error != 0) {
      printd("Binding failed.....Terminated (Error Number : %d)\n", error);
    } else {
      // With the time-out a receive on a quiet network returns, so the loop looks at gUdpStop
      // again and udpReceiveStop is not held in its join until the next datagram.
      qv_sock_setsockopt(so, SOL_SOCKET_MAC, SO_RCVTIMEO_MAC, 5);
      while (!gUdpStop) {
        uint8_t datagram[kAnnounceRecordSize];
        uint8_t source[16] = {};
        size_t length = 0;
        error = qv_sock_receive_from(so, datagram, sizeof datagram, source, 0, &length);
        if (error == kQvTimedOut) continue;
        if (error != 0) {
          printd("udpReceiveThread:receive error: %d\n", error);
          break;
        }
        if (length == 0) {
          printd("udpReceiveThread:receive len==0\n");
          break;
        }
        uint32_t address = 0;
        // The IPv4 address sits at byte 4 of a BSD socket address, after length, family and port.
        // Copied unconverted, it stays in network order, as the bus lookups expect.
        std::memcpy(&address, source + 4, 4);
        handleDiscoveryDatagram(datagram, length, address);
      }
    }
    gUdpReceiveSocket = nullptr;
    qv_sock_close(so);
    printd("udpReceiveThread:terminate\n");
    // The helper went: a new socket once one is back (its creation waits for it).
    sleepUnlessStopped(1000);
  }
}

}  // namespace

void handleDiscoveryDatagram(const uint8_t* data, size_t length, uint32_t sourceAddress) {
  if (length == kAnnounceRecordSize && std::memcmp(data, "QANNOU", 6) == 0) {
    handleAnnouncement(data, length, sourceAddress);
  } else if (length >= 7 && std::memcmp(data, "QBOOTUP", 7) == 0) {
    handleBootup(sourceAddress);
  } else {
    printd("udpReceiveThread:invaild packet\n");
    dumphex(data, std::min<size_t>(length, 16));
  }
}

bool udpReceiveStart() {
  if (gUdpThread != nullptr) return true;
  // Cleared before the thread starts; a flag left set by an earlier stop would end the new thread
  // at its first test.
  gUdpStop = false;
  return kernel_thread_start(udpReceiveThread, nullptr, &gUdpThread) == KERN_SUCCESS;
}

void udpReceiveStop() {
  if (gUdpThread == nullptr) return;
  gUdpStop = true;
  // The join must come before the thread reference is dropped. Clearing the pointer afterwards
  // makes a second stop do nothing and lets a later start create a new thread.
  iokit::threadJoin(gUdpThread);
  thread_deallocate(gUdpThread);
  gUdpThread = nullptr;
}
