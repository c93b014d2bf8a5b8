#pragma once
/*
 * TDI network-address notifications: a client registers address-arrival and address-removal handlers
 * and is told of every local IPv4 address that comes or goes.
 *
 * Promises:
 * - TdiRegisterPnPHandlers accepts interface version 2.0 with a valid client name and
 *   InterfaceInfoSize covering the structure; power and binding handlers must be null (this stand-in
 *   has neither power events nor bindings: STATUS_NOT_SUPPORTED otherwise). A null address handler
 *   means that kind of notification is not delivered.
 * - Every registration has its own notifier thread, and every handler call of that registration runs
 *   on it at PASSIVE_LEVEL, one call at a time, in the order the changes happened. The addresses present
 *   at registration are reported first; TdiRegisterPnPHandlers returns only once each of them has been
 *   handed to the arrival handler, so the caller's table is complete when it goes on. The caller must
 *   not hold anything its handlers take while it registers.
 * - An address is a TA_ADDRESS record whose storage holds AddressLength bytes after the header. Records
 *   from the network are IPv4: AddressType TDI_ADDRESS_TYPE_IP, AddressLength TDI_ADDRESS_LENGTH_IP, a
 *   16-bit port (zero) and the 32-bit address in network order (first address byte lowest in memory).
 *   Injected records may carry any type and length.
 * - TdiDeregisterPnPHandlers waits for a handler in progress to return and joins the notifier thread;
 *   after it returns no handler of that registration runs again, and changes not yet delivered are
 *   dropped. An unknown or already deregistered handle gives STATUS_INVALID_HANDLE. Deregistering from
 *   inside one of the registration's own handlers, and either call above PASSIVE_LEVEL, are bug checks.
 * - Source of addresses: the host's IPv4 addresses through a netlink route socket (a dump at
 *   registration, then RTM_NEWADDR / RTM_DELADDR), unless a kernel::TdiAddressInjection lives: then the
 *   registrations made while it lives follow its simulated list instead, and never see the host's.
 * - As the platform's TCP/IP settings do, the host's addresses are published in the registry before
 *   each change is handed to a handler: under HKLM "SYSTEM\CurrentControlSet\Services\Tcpip\Parameters
 *   \Interfaces\<interface name>" the multi-strings "IPAddress" and "SubnetMask" list the interface's
 *   addresses and their masks (from the prefix lengths) in dotted text, position by position. A
 *   registry that cannot be written is logged and the change is still delivered. Injected addresses
 *   publish nothing: tests write the registry themselves. Each publish removes the keys of interfaces the
 *   host no longer has.
 * - A registration takes its record from the pool (tag kernel::kTdiBindingTag), so pool failure
 *   injection makes it fail with STATUS_INSUFFICIENT_RESOURCES; a netlink socket that cannot be opened
 *   gives STATUS_INSUFFICIENT_RESOURCES too.
 * Does not: report IPv6 addresses, pass device names or PnP contexts to the handlers, resynchronise
 * after a netlink overrun (the loss is logged), or provide the TDI transport calls themselves. On the
 * host an address that changes while the present ones are being listed may be reported twice.
 */
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/unicode_string.h"

constexpr USHORT TDI_ADDRESS_TYPE_IP = 2;
constexpr USHORT TDI_ADDRESS_LENGTH_IP = 14;  // port, address, eight zero bytes
constexpr UCHAR TDI_CURRENT_MAJOR_VERSION = 2;
constexpr UCHAR TDI_CURRENT_MINOR_VERSION = 0;

// A transport address: AddressLength bytes of Address follow the two 16-bit fields.
struct TA_ADDRESS {
  USHORT AddressLength;
  USHORT AddressType;
  UCHAR Address[1];
};
static_assert(offsetof(TA_ADDRESS, AddressLength) == 0);
static_assert(offsetof(TA_ADDRESS, AddressType) == 2);
static_assert(offsetof(TA_ADDRESS, Address) == 4);
using PTA_ADDRESS = TA_ADDRESS*;

// The IPv4 form of TA_ADDRESS::Address, byte offsets within it.
constexpr size_t kTdiAddressIpPortOffset = 0;     // 16 bits, network order
constexpr size_t kTdiAddressIpAddressOffset = 2;  // 32 bits, network order
constexpr size_t kTdiAddressIpMinimumLength = 6;  // the port and the address

using TDI_ADD_ADDRESS_HANDLER_V2 = void (*)(PTA_ADDRESS Address);
using TDI_DEL_ADDRESS_HANDLER_V2 = void (*)(PTA_ADDRESS Address);
// Declared so that a client can say it has none; this stand-in refuses any other value.
using TDI_PNP_POWER_HANDLER = NTSTATUS (*)(PUNICODE_STRING DeviceName, PVOID PowerEvent, PVOID Context1,
                                           PVOID Context2);
using TDI_BINDING_HANDLER = void (*)(ULONG PnPOpcode, PUNICODE_STRING DeviceName, PWSTR MultiSZBindList);

struct TDI_CLIENT_INTERFACE_INFO {
  UCHAR MajorTdiVersion;
  UCHAR MinorTdiVersion;
  USHORT Unused;
  PUNICODE_STRING ClientName;
  TDI_PNP_POWER_HANDLER PnPPowerHandler;
  TDI_BINDING_HANDLER BindingHandler;
  TDI_ADD_ADDRESS_HANDLER_V2 AddAddressHandlerV2;
  TDI_DEL_ADDRESS_HANDLER_V2 DelAddressHandlerV2;
};
using PTDI_CLIENT_INTERFACE_INFO = TDI_CLIENT_INTERFACE_INFO*;

NTSTATUS TdiRegisterPnPHandlers(PTDI_CLIENT_INTERFACE_INFO ClientInterfaceInfo, ULONG InterfaceInfoSize,
                                HANDLE* BindingHandle);
NTSTATUS TdiDeregisterPnPHandlers(HANDLE BindingHandle);

namespace kernel {

constexpr ULONG kTdiBindingTag = poolTag("TdiB");

// Live registrations (handed out and not yet deregistered).
size_t tdiRegistrationCount();

// A simulated network for tests, in place of the host's addresses. Addresses are IPv4 in network order.
// Create it before registering and let it go after every registration made under it has ended (a bug
// check otherwise). Changes are queued for every live registration at once and delivered on their
// notifier threads; waitDelivered() blocks until they have all been handled.
class TdiAddressInjection {
 public:
  explicit TdiAddressInjection(std::vector<ULONG> presentAddresses = {});
  ~TdiAddressInjection();
  TdiAddressInjection(const TdiAddressInjection&) = delete;
  TdiAddressInjection& operator=(const TdiAddressInjection&) = delete;

  // An address comes: it is present from now on (a second arrival of the same address is reported too).
  void addAddress(ULONG address);
  // An address goes: its first occurrence leaves the list; the removal is reported even when it was absent.
  void removeAddress(ULONG address);
  // Reports a raw record (any type, AddressLength = the size of `address`) without touching the list.
  void injectRecord(bool arrival, USHORT addressType, std::span<const UCHAR> address);

  std::vector<ULONG> presentAddresses() const;

  // Block (real time, at most `limit`; false when it ran out) until every change made so far has been
  // handled by every live registration, or until `n` deregistrations are waiting for their notifier
  // threads (for instance on a handler that is still running).
  bool waitDelivered(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForWaitingDeregistrations(size_t n,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
};

// An IPv4 address in network order from its four bytes in text order: ipv4(192, 168, 1, 20).
constexpr ULONG ipv4(UCHAR a, UCHAR b, UCHAR c, UCHAR d) {
  return static_cast<ULONG>(a) | static_cast<ULONG>(b) << 8 | static_cast<ULONG>(c) << 16 |
         static_cast<ULONG>(d) << 24;
}

namespace detail {

// One change found in a netlink route datagram.
struct NetlinkAddressChange {
  bool arrival;
  ULONG address;  // network order
  UCHAR prefixLength = 0;
  ULONG interfaceIndex = 0;
};

enum class NetlinkDumpState { InProgress, Done, Failed };

// Decodes one datagram read from the route socket: RTM_NEWADDR / RTM_DELADDR for AF_INET become changes
// (IFA_LOCAL, else IFA_ADDRESS, with the prefix length and interface index), other families and types are
// skipped, and NLMSG_DONE / NLMSG_ERROR with `dumpSequence` end the dump of present addresses. Every length
// is checked: a message whose header does not fit ends the decoding (what came before it is kept); an address
// message with a malformed body is skipped.
NetlinkDumpState decodeNetlinkAddressDatagram(std::span<const uint8_t> datagram, uint32_t dumpSequence,
                                              std::vector<NetlinkAddressChange>& changes);

}  // namespace detail

}  // namespace kernel
