/*
 * Serves the numbered calls that user-space programs make into the extension. externalMethod looks
 * the selector up in kMethods, checks structure sizes and lets IOKit's base class check the scalar
 * count and call the function. Calls about a bus or device find the bus by address, act on it and
 * drop the reference they were given. The socket calls carry the relay's traffic and are accepted
 * only from the client held in the static helper slot, which becomeHelper takes and leaveHelper
 * gives up. When a client dies, event readers are aborted and all buses terminated.
 */
#include "kext/user_client.h"

#include <cstring>

#include "kext/byte_order.h"
#include "kext/debug_log.h"
#include "kext/event_lists.h"
#include "kext/ip_table.h"
#include "kext/kext_globals.h"
#include "kext/socket_relay.h"
#include "kext/tcp_bus.h"
#include "platform/iokit/io_log.h"

// The one client that may feed the socket relay, or null. Both changes below are compare-and-swap,
// so two clients cannot both win the slot, and a client that leaves cannot clear a slot now held
// by another.
std::atomic<ov_uds_tethra_UserClient*> ov_uds_tethra_UserClient::helper{nullptr};

namespace {

using Client = ov_uds_tethra_UserClient;

// The cast holds because externalMethod passes this as the dispatch target.
Client* self(OSObject* target) {
  return static_cast<Client*>(target);
}
// Keeps the low 32 bits of the 64-bit scalar. The index must be below the method's scalarsIn in
// kMethods: that count is checked before the method runs, so no bounds check is made here.
uint32_t scalar32(const IOExternalMethodArguments* a, uint32_t i) {
  return static_cast<uint32_t>(a->scalarInput[i]);
}

// Lets one tethraBuildBus run at a time. A second caller is not queued; it gets kBusNotFound at
// once, the same code as for an unknown address.
std::atomic<bool> gBuildBusBusy{false};

IOReturn tethraGetVersion(OSObject*, void*, IOExternalMethodArguments* a) {
  printd("UserClient::tethraGetVersion %d:%d\n", MAJOR_VERSION, MINOR_VERSION);
  if (a->structureOutputSize < 8) return kIOReturnBadArgument;
  auto* out = static_cast<uint8_t*>(a->structureOutput);
  putLE32(out, static_cast<uint32_t>(MAJOR_VERSION));
  putLE32(out + 4, static_cast<uint32_t>(MINOR_VERSION));
  // The size field works both ways: the caller's room on entry, the bytes written on return.
  a->structureOutputSize = 8;
  return kIOReturnSuccess;
}

IOReturn tethraGetBusList(OSObject*, void*, IOExternalMethodArguments* a) {
  // The first four bytes hold the record count and the records follow. Without this check,
  // structureOutputSize - 4 would wrap to a huge room for fillBusList.
  if (a->structureOutputSize < 4) return kIOReturnBadArgument;
  auto* out = static_cast<uint8_t*>(a->structureOutput);
  IOLockLock(gBusListLock);
  printd("UserClient::tethraGetBusList\n");
  uint32_t used = 0;
  const uint32_t count = TcpBus::fillBusList(out + 4, a->structureOutputSize - 4, &used);
  IOLockUnlock(gBusListLock);
  putLE32(out, count);
  // An empty list still returns four bytes, a count of 0; with records the size is 4 plus the
  // bytes fillBusList reports in used.
  a->structureOutputSize = 4 + used;
  return kIOReturnSuccess;
}

IOReturn tethraBuildBus(OSObject*, void*, IOExternalMethodArguments* a) {
  const uint32_t address = scalar32(a, 0);
  bool expected = false;
  if (!gBuildBusBusy.compare_exchange_strong(expected, true)) {
    printd("tethraUserClient:tethraBuildBus busy...\n");
    return kBusNotFound;
  }
  TcpBus* bus = TcpBus::findBus(address);
  IOReturn result = kBusNotFound;
  if (bus == nullptr) {
    printd("UserClient::tethraBuildBus ip %08X not found\n", address);
  } else {
    result = bus->buildConnection();
    // A bus whose build failed is taken away again. The reference from findBus keeps the object
    // valid through deleteBus, so the decRef must stay last.
    if (result != 0) TcpBus::deleteBus(bus);
    bus->decRef("tethraBuildBus", __LINE__);
  }
  // Reached on the not-found path as well as after a build. A return added above this line would
  // leave the flag set and refuse each later build.
  gBuildBusBusy = false;
  return result;
}

// The live bus of the address with a reference, or null with the method's log line.
TcpBus* busFor(const char* method, uint32_t address) {
  // A caller that gets a bus must decRef it on every path; on null there is nothing to drop.
  TcpBus* bus = TcpBus::findBus(address);
  if (bus == nullptr) printd("UserClient::%s ip %08X not found\n", method, address);
  return bus;
}

IOReturn tethraGetDeviceList(OSObject*, void*, IOExternalMethodArguments* a) {
  if (a->structureOutputSize < 4) return kIOReturnBadArgument;
  TcpBus* bus = busFor("tethraGetDeviceList", scalar32(a, 0));
  if (bus == nullptr) return kBusNotFound;
  auto* out = static_cast<uint8_t*>(a->structureOutput);
  // Same layout as the bus list: a count in the first four bytes, then the device records.
  uint32_t used = 0;
  const uint32_t count = bus->fillDeviceList(out + 4, a->structureOutputSize - 4, &used);
  bus->decRef("tethraGetDeviceList", __LINE__);
  putLE32(out, count);
  a->structureOutputSize = 4 + used;
  return kIOReturnSuccess;
}

IOReturn tethraClaimDevice(OSObject*, void*, IOExternalMethodArguments* a) {
  const uint32_t devNO = scalar32(a, 1);
  printd("UserClient::tethraClaimDevice IP:%08X devNO:%d\n", scalar32(a, 0), static_cast<int>(devNO));
  TcpBus* bus = busFor("tethraClaimDevice", scalar32(a, 0));
  if (bus == nullptr) return kBusNotFound;
  IOReturn result = 0;
  // An unknown devNO gives -1. A device this host already owns gives 0 with no claim made, so
  // repeating a claim does no harm.
  if (!bus->hasDevice(devNO)) {
    printd("\n\ntethraClaimDevice error:\n*** error devNO %d not exist!***\n\n", static_cast<int>(devNO));
    result = -1;
  } else if (!bus->deviceOwnedByThisHost(devNO)) {
    result = bus->claimDevice(devNO);
  }
  bus->decRef("tethraClaimDevice", __LINE__);
  return result;
}

IOReturn tethraReleaseDevice(OSObject*, void*, IOExternalMethodArguments* a) {
  printd("UserClient::tethraReleaseDevice IP:%08X devNO:%d\n", scalar32(a, 0),
         static_cast<int>(scalar32(a, 1)));
  TcpBus* bus = busFor("tethraReleaseDevice", scalar32(a, 0));
  if (bus == nullptr) return kBusNotFound;
  const IOReturn result = bus->releaseDevice(scalar32(a, 1));
  bus->decRef("tethraReleaseDevice", __LINE__);
  return result;
}

IOReturn tethraLockDevice(OSObject*, void*, IOExternalMethodArguments* a) {
  printd("UserClient::tethraLockDevice IP:%08X devNO:%d type=%d time=%d\n", scalar32(a, 0),
         static_cast<int>(scalar32(a, 1)), static_cast<int>(scalar32(a, 3)),
         static_cast<int>(scalar32(a, 2)));
  TcpBus* bus = busFor("tethraLockDevice", scalar32(a, 0));
  if (bus == nullptr) return kBusNotFound;
  // The scalars arrive as address, devNO, time, type. The log line above prints type before time,
  // so its order is not the argument order; unlocking uses the same layout.
  const IOReturn result = bus->lockDevice(scalar32(a, 1), scalar32(a, 2), scalar32(a, 3));
  printd("UserClient::tethraLockDevice fin\n");
  bus->decRef("tethraLockDevice", __LINE__);
  return result;
}

IOReturn tethraUnlockDevice(OSObject*, void*, IOExternalMethodArguments* a) {
  printd("UserClient::tethraUnlockDevice IP:%08X devNO:%d type=%d time=%d\n", scalar32(a, 0),
         static_cast<int>(scalar32(a, 1)), static_cast<int>(scalar32(a, 3)),
         static_cast<int>(scalar32(a, 2)));
  TcpBus* bus = busFor("tethraUnlockDevice", scalar32(a, 0));
  if (bus == nullptr) return kBusNotFound;
  const IOReturn result = bus->unlockDevice(scalar32(a, 1), scalar32(a, 2), scalar32(a, 3));
  bus->decRef("tethraUnlockDevice", __LINE__);
  return result;
}

IOReturn tethraRequestToUse(OSObject*, void*, IOExternalMethodArguments* a) {
  printd("UserClient::tethraRequestToUse IP:%08X devNO:%d cmd=%d remoteIp=%08X\n", scalar32(a, 0),
         static_cast<int>(scalar32(a, 1)), static_cast<int>(scalar32(a, 2)), scalar32(a, 3));
  TcpBus* bus = busFor("tethraRequestToUse", scalar32(a, 0));
  if (bus == nullptr) return kBusNotFound;
  const IOReturn result = bus->sendRequestToUse(scalar32(a, 1), scalar32(a, 2), scalar32(a, 3));
  bus->decRef("tethraRequestToUse", __LINE__);
  return result;
}

IOReturn tethraSetHostname(OSObject*, void*, IOExternalMethodArguments* a) {
  const auto* text = static_cast<const char*>(a->structureInput);
  // The text must end inside the structure: reading past it would take what follows in memory.
  if (text == nullptr || std::memchr(text, '\0', a->structureInputSize) == nullptr)
    return kIOReturnBadArgument;
  size_t length = std::strlen(text);
  // Only the part before the first dot is kept: "mac.local" gives length 3, gHostname "mac" and
  // gHostnameLen 4, since the stored length counts the ending zero.
  if (const char* dot = std::strchr(text, '.')) length = static_cast<size_t>(dot - text);
  // Leaves one byte of gHostname for the zero written below; a longer name is cut, not refused.
  length = std::min(length, kHostnameSize - 1);
  IOLockLock(gHostnameLock);
  std::memcpy(gHostname, text, length);
  gHostname[length] = '\0';
  gHostnameLen = static_cast<uint32_t>(length + 1);
  // The copy is taken under the lock so that the log line can run after the unlock and still print
  // one whole name, even if another call changes gHostname meanwhile.
  char copy[kHostnameSize];
  std::memcpy(copy, gHostname, kHostnameSize);
  IOLockUnlock(gHostnameLock);
  printd("UserClient::tethraSetHostname gHostname:%s \n", copy);
  return kIOReturnSuccess;
}

IOReturn tethraGetEventMethod(OSObject*, void*, IOExternalMethodArguments* a) {
  // The size is passed by pointer so that tethraGetEvent can read the caller's room and set the
  // length returned.
  return tethraGetEvent(static_cast<uint8_t*>(a->structureOutput), &a->structureOutputSize);
}

IOReturn tethraAbortIo(OSObject*, void*, IOExternalMethodArguments*) {
  printd("UserClient::tethraAbortIo\n");
  abortEventReaders();
  TcpBus::terminateAllBus();
  return kIOReturnSuccess;
}

IOReturn tethraGetAudioDataMethod(OSObject*, void*, IOExternalMethodArguments* a) {
  return tethraGetAudioData(static_cast<uint8_t*>(a->structureOutput), &a->structureOutputSize);
}

IOReturn tethraSetDeviceMaster(OSObject*, void*, IOExternalMethodArguments* a) {
  printd("UserClient::tethraSetDeviceMaster IP:%08X devNO:%d time:%d\n", scalar32(a, 0),
         static_cast<int>(scalar32(a, 1)), static_cast<int>(scalar32(a, 2)));
  TcpBus* bus = busFor("tethraSetDeviceMaster", scalar32(a, 0));
  if (bus == nullptr) return kBusNotFound;
  const IOReturn result = bus->setDeviceMaster(scalar32(a, 1), scalar32(a, 2));
  bus->decRef("tethraSetDeviceMaster", __LINE__);
  return result;
}

IOReturn tethraAddWanServer(OSObject*, void*, IOExternalMethodArguments* a) {
  const uint32_t address = scalar32(a, 0);
  // An address that already has a bus is refused with -10, including a bus that is still ending,
  // which findBus would no longer return.
  if (TcpBus::isBusExist(address)) {
    printd("%s bus %08X already exist\n", "tethraAddWanServer", address);
    return -10;
  }
  const uint8_t id[kBusIdSize] = {0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  TcpBus* bus =
      TcpBus::newBus(address, __builtin_bswap16(kServerPort), "Server", id, 0, 0, false, "name", "1.0");
  if (bus == nullptr) return -1;
  // Set before the build, so the bus already has its location while it connects. With this value a
  // boot-up datagram drops its connection instead of deleting the bus.
  bus->setLocation(kLocationWideArea);
  // Holds the bus through buildConnection, even if another call deletes it meanwhile. After the
  // decRef the pointer must not be used; the log line needs only the result.
  bus->incRef("tethraAddWanServer", __LINE__);
  const int result = bus->buildConnection();
  bus->decRef("tethraAddWanServer", __LINE__);
  printd("tethraAddWanServer ret:%d\n", result);
  return result;
}

IOReturn tethraDelWanServer(OSObject*, void*, IOExternalMethodArguments* a) {
  const uint32_t address = scalar32(a, 0);
  // Removing a server that is not there counts as success, so a caller may repeat the call.
  if (!TcpBus::isBusExist(address)) {
    printd("%s bus %08X not exist\n", "tethraDelWanServer", address);
    return kIOReturnSuccess;
  }
  TcpBus* bus = TcpBus::findBus(address);
  // The address is still listed but findBus gives no live bus: it is already ending, which is what
  // the caller wanted, so this is success too.
  if (bus == nullptr) {
    printd("%s bus %08X waiting terminate\n", "tethraDelWanServer", address);
    return kIOReturnSuccess;
  }
  IOReturn result = kIOReturnSuccess;
  // A bus still being built is reached too: its build ends now instead of waiting on the box.
  if (!bus->connected() && !bus->building()) {
    printd("%s bus %08X Warning: no tcp connection? tcp:%p\n", "tethraDelWanServer", address, nullptr);
    result = -1;
  } else {
    printd("%s bus %08X call disconnect\n", "tethraDelWanServer", address);
    bus->disconnectClient();
  }
  bus->decRef("tethraDelWanServer", __LINE__);
  return result;
}

IOReturn tethraRequestToUseV2(OSObject*, void*, IOExternalMethodArguments* a) {
  // {address, devNO, cmd, remoteIp} and the 64-byte block: anything shorter is refused.
  if (a->structureInputSize < 16 + 64) return kIOReturnBadArgument;
  // Bytes 0 to 15 are four little-endian words and the block starts at byte 16, which makes the 80
  // bytes required above.
  const auto* in = static_cast<const uint8_t*>(a->structureInput);
  const uint32_t address = getLE32(in);
  const uint32_t devNO = getLE32(in + 4);
  const uint32_t cmd = getLE32(in + 8);
  const uint32_t remoteIp = getLE32(in + 12);
  printd("UserClient::tethraRequestToUseV2 IP:%08X devNO:%d cmd=%d remoteIp=%08X\n", address,
         static_cast<int>(devNO), static_cast<int>(cmd), remoteIp);
  TcpBus* bus = busFor("tethraRequestToUseV2", address);
  if (bus == nullptr) return kBusNotFound;
  // Only command 11 uses the 64-byte block. For other commands it must still be present to pass
  // the size check, but it is ignored and the call acts like tethraRequestToUse.
  const IOReturn result = cmd == 11 ? bus->sendRequestToUseMutipleDevice(devNO, cmd, remoteIp, in + 16)
                                    : bus->sendRequestToUse(devNO, cmd, remoteIp);
  bus->decRef("tethraRequestToUseV2", __LINE__);
  return result;
}

// The socket answers come only from the socket helper: another client could otherwise forge any
// server's traffic.
bool fromHelper(OSObject* target) {
  return Client::helper.load() == self(target);
}

IOReturn tethraSocketCreate(OSObject* target, void*, IOExternalMethodArguments* a) {
  if (!fromHelper(target)) return kIOReturnNotPrivileged;
  report_qv_socket_created(static_cast<int32_t>(a->scalarInput[0]));
  return kIOReturnSuccess;
}

IOReturn tethraSocketStatus(OSObject* target, void*, IOExternalMethodArguments* a) {
  if (!fromHelper(target)) return kIOReturnNotPrivileged;
  report_qv_sock_status(static_cast<int32_t>(a->scalarInput[0]), static_cast<int32_t>(a->scalarInput[1]));
  return kIOReturnSuccess;
}

IOReturn tethraSocketAccept(OSObject* target, void*, IOExternalMethodArguments* a) {
  if (!fromHelper(target)) return kIOReturnNotPrivileged;
  report_qv_accept(static_cast<int32_t>(a->scalarInput[0]), static_cast<int32_t>(a->scalarInput[1]),
                   static_cast<int32_t>(a->scalarInput[2]), static_cast<int32_t>(a->scalarInput[3]));
  return kIOReturnSuccess;
}

IOReturn tethraSocketRecv(OSObject* target, void*, IOExternalMethodArguments* a) {
  if (!fromHelper(target)) return kIOReturnNotPrivileged;
  SocketRecvRecord record{};
  // The record comes from user space, so it is parsed against the size received; a record that
  // does not parse is refused before the relay sees it.
  if (!parseSocketRecvRecord(static_cast<const uint8_t*>(a->structureInput), a->structureInputSize,
                             &record)) {
    return kIOReturnBadArgument;
  }
  report_qv_sock_recv(record.descriptor, record.status, record.data, record.length, record.kind,
                      record.source);
  return kIOReturnSuccess;
}

// Handed to tethraGetSocketEvent as a callback with the calling client as context. fromHelper
// tests only on entry; this lets the same question be asked again later in the call, when the
// client may have left the slot.
bool stillHelper(void* context) {
  auto* client = static_cast<Client*>(context);
  return Client::helper.load() == client;
}

IOReturn tethraGetSocketEventMethod(OSObject* target, void*, IOExternalMethodArguments* a) {
  if (!fromHelper(target)) return kIOReturnNotPrivileged;
  return tethraGetSocketEvent(static_cast<uint8_t*>(a->structureOutput), &a->structureOutputSize, stillHelper,
                              self(target));
}

IOReturn tethraReportIp(OSObject*, void*, IOExternalMethodArguments* a) {
  // A larger structure is accepted and passed on with its full size; only one too short for the
  // table is refused.
  if (a->structureInputSize < kIpTableSize) return kIOReturnBadArgument;
  ipmgr_report_ip(static_cast<const uint8_t*>(a->structureInput), a->structureInputSize);
  return kIOReturnSuccess;
}

// scalarsIn is an exact count, while the two structure sizes are upper limits. A limit of 0
// refuses any structure data in that direction.
struct Method {
  IOExternalMethodAction function;
  uint32_t scalarsIn;
  uint32_t structInMax;
  uint32_t structOutMax;
};

// The position in the table is the selector number that user space passes, so an entry inserted in
// the middle would renumber the ones after it. The log filter in externalMethod also relies on
// positions: 10 is tethraGetEventMethod, and 17 to 21 run from tethraSocketCreate to
// tethraGetSocketEventMethod.
const Method kMethods[kUserClientSelectorCount] = {
    {tethraGetVersion, 0, 0, kUserClientStructMax},
    {tethraGetBusList, 0, 0, kUserClientStructMax},
    {tethraBuildBus, 1, 0, 0},
    {tethraGetDeviceList, 1, 0, kUserClientStructMax},
    {tethraClaimDevice, 2, 0, 0},
    {tethraReleaseDevice, 2, 0, 0},
    {tethraLockDevice, 4, 0, 0},
    {tethraUnlockDevice, 4, 0, 0},
    {tethraRequestToUse, 4, 0, 0},
    {tethraSetHostname, 0, kUserClientStructMax, 0},
    {tethraGetEventMethod, 0, 0, kUserClientStructMax},
    {tethraAbortIo, 0, 0, 0},
    {tethraGetAudioDataMethod, 0, 0, kUserClientStructMax},
    {tethraSetDeviceMaster, 3, 0, 0},
    {tethraAddWanServer, 1, 0, 0},
    {tethraDelWanServer, 1, 0, 0},
    {tethraRequestToUseV2, 0, kUserClientStructMax, 0},
    {tethraSocketCreate, 1, 0, 0},
    {tethraSocketStatus, 2, 0, 0},
    {tethraSocketAccept, 4, 0, 0},
    {tethraSocketRecv, 0, kUserClientSocketStructMax, 0},
    {tethraGetSocketEventMethod, 0, 0, kUserClientSocketStructMax},
    {tethraReportIp, 0, kUserClientSocketStructMax, 0},
};

}  // namespace

IOReturn ov_uds_tethra_UserClient::externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                                  IOExternalMethodDispatch*, OSObject*, void*) {
  // Must come before the table lookup, since the selector is the caller's number and indexes
  // kMethods directly.
  if (selector >= kUserClientSelectorCount) return kIOReturnBadArgument;
  const Method& method = kMethods[selector];
  // The socket helper's selectors carry every byte of traffic: they stay out of the kernel log.
  if (selector != 10 && (selector < 17 || selector > 21)) {
    IOLog("TE:%s[%p]::%s(%d, %p, %p, %p) dispatch:%08X\n", getName(), static_cast<void*>(this),
          "externalMethod", static_cast<int>(selector), static_cast<void*>(arguments), nullptr, nullptr,
          selector);
  }
  // The limits are tested here because the dispatch below declares both structures variable in
  // size, which turns off IOKit's own size comparison. Minimum sizes are left to the methods.
  if (arguments->structureInputSize > method.structInMax ||
      arguments->structureOutputSize > method.structOutMax) {
    return kIOReturnBadArgument;
  }
  // IOKit compares the scalar input count with scalarsIn and requires zero scalar outputs, so
  // results travel only in the return code or the output structure. The dispatch can live on the
  // stack because it is needed only during the call below.
  IOExternalMethodDispatch dispatch{method.function, method.scalarsIn, kIOUCVariableStructureSize, 0,
                                    kIOUCVariableStructureSize};
  return IOUserClient::externalMethod(selector, arguments, &dispatch, this, nullptr);
}

bool ov_uds_tethra_UserClient::becomeHelper() {
  ov_uds_tethra_UserClient* none = nullptr;
  // Fails when the slot is taken, even by this same client. The slot is filled before the relay is
  // told, so socket calls that follow from the helper already pass fromHelper.
  if (!helper.compare_exchange_strong(none, this)) return false;
  qv_relay_helper_up();
  return true;
}

void ov_uds_tethra_UserClient::leaveHelper() {
  ov_uds_tethra_UserClient* me = this;
  // Does nothing unless this client holds the slot. A close followed by a death therefore reports
  // the helper gone once, and a client that never won the slot cannot take the relay down.
  if (helper.compare_exchange_strong(me, nullptr)) qv_relay_helper_gone();
}

IOReturn ov_uds_tethra_UserClient::clientClose() {
  printd("UserClient::clientClose\n");
  // An orderly close gives up only the helper slot; buses and event readers are left as they are.
  if (type == USER_CLIENT_TYPE_SOCKET_HELPER) leaveHelper();
  return kIOReturnSuccess;
}

// IOKit calls this when the owning process ends without closing its connection. Whatever the
// client's type, event readers are aborted and all buses terminated, not just what this client
// used.
IOReturn ov_uds_tethra_UserClient::clientDied() {
  printd("UserClient::clientDied\n");
  if (type == USER_CLIENT_TYPE_SOCKET_HELPER) leaveHelper();
  abortEventReaders();
  TcpBus::terminateAllBus();
  return kIOReturnSuccess;
}
