#include "platform/kernel/tdi_notifications.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/debug_print.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/pool.h"
#include "platform/sysroot/sysroot.h"

namespace {

using kernel::detail::NetlinkAddressChange;
using kernel::detail::NetlinkDumpState;

struct Notification {
  enum Kind { Arrival, Removal, PresentReported } kind;
  USHORT type = 0;
  std::vector<UCHAR> address;
};

struct Binding : kernel::PoolObject {
  TDI_ADD_ADDRESS_HANDLER_V2 addHandler = nullptr;
  TDI_DEL_ADDRESS_HANDLER_V2 delHandler = nullptr;
  bool injected = false;

  // Guarded by the state lock.
  std::deque<Notification> queue;  // injected registrations only
  uint64_t queued = 0;
  uint64_t handled = 0;
  bool presentReported = false;
  NTSTATUS presentStatus = STATUS_SUCCESS;
  std::condition_variable wake;  // the notifier of an injected registration waits on it

  std::atomic<bool> stopping{false};
  int netlinkFd = -1;
  int wakeFd = -1;  // written by the deregistration to end the netlink notifier's poll
  uint32_t dumpSequence = 0;
  std::thread notifier;
  // The host's addresses by interface index, as published in the registry (the notifier's own).
  std::map<ULONG, std::vector<std::pair<ULONG, UCHAR>>> hostAddresses;
};

struct TdiState {
  std::mutex lock;
  std::condition_variable changed;  // a notification was handled, a dump ended, a deregistration waits
  std::set<Binding*> bindings;
  bool injectionLive = false;
  std::vector<ULONG> injectedAddresses;
  size_t waitingDeregistrations = 0;
};

// Never destroyed, so that a registration left at exit finds it.
TdiState& state() {
  static TdiState& s = *new TdiState;
  return s;
}

std::vector<UCHAR> ipRecord(ULONG address) {
  std::vector<UCHAR> bytes(TDI_ADDRESS_LENGTH_IP, 0);
  std::memcpy(bytes.data() + kTdiAddressIpAddressOffset, &address, sizeof(address));
  return bytes;
}

void requirePassive(const char* call) {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) kernel::bugCheck(call);
}

void endPresentReport(Binding& binding, NTSTATUS status) {
  std::lock_guard lock(state().lock);
  if (binding.presentReported) return;
  binding.presentReported = true;
  binding.presentStatus = status;
  state().changed.notify_all();
}

// Builds the record in storage of its own so that the handler may read AddressLength bytes after the header.
void deliver(const Binding& binding, bool arrival, USHORT type, const std::vector<UCHAR>& address) {
  const auto handler = arrival ? binding.addHandler : binding.delHandler;
  if (handler == nullptr) return;
  const size_t size = std::max(sizeof(TA_ADDRESS), offsetof(TA_ADDRESS, Address) + address.size());
  std::unique_ptr<std::byte[]> storage(new std::byte[size]());
  auto* record = new (storage.get()) TA_ADDRESS{};
  record->AddressLength = static_cast<USHORT>(address.size());
  record->AddressType = type;
  if (!address.empty()) {
    std::memcpy(reinterpret_cast<UCHAR*>(record) + offsetof(TA_ADDRESS, Address), address.data(),
                address.size());
  }
  handler(record);
}

void runInjectedNotifier(Binding& binding) {
  std::unique_lock lock(state().lock);
  for (;;) {
    binding.wake.wait(lock, [&] { return binding.stopping.load() || !binding.queue.empty(); });
    if (binding.stopping) return;
    Notification next = std::move(binding.queue.front());
    binding.queue.pop_front();
    if (next.kind == Notification::PresentReported) {
      binding.presentReported = true;
      ++binding.handled;
      state().changed.notify_all();
      continue;
    }
    lock.unlock();
    deliver(binding, next.kind == Notification::Arrival, next.type, next.address);
    lock.lock();
    ++binding.handled;
    state().changed.notify_all();
  }
}

std::string dotted(ULONG address) {
  return std::to_string(address & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) + "." +
         std::to_string((address >> 16) & 0xFF) + "." + std::to_string(address >> 24);
}

// A prefix length as a mask in network order (a length above 32 counts as 32).
ULONG maskOfPrefix(UCHAR prefixLength) {
  const unsigned bits = prefixLength > 32 ? 32 : prefixLength;
  const uint32_t hostOrder = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return static_cast<ULONG>((hostOrder >> 24) | ((hostOrder >> 8) & 0xFF00) | ((hostOrder << 8) & 0xFF0000) |
                            (hostOrder << 24));
}

constexpr char kInterfacesKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// Removes the keys of interfaces the host no longer has, so that their addresses and masks (left by an
// earlier run, or by an interface since deleted) are never taken for a present interface's.
void removeStaleInterfaceKeys(tethra::sysroot::RegistryStore& store) {
  using tethra::sysroot::RegistryResult;
  tethra::sysroot::KeyId interfaces = 0;
  if (store.openKey(tethra::sysroot::hiveKey(tethra::sysroot::Hive::LocalMachine), kInterfacesKey,
                    interfaces) != RegistryResult::Ok) {
    return;
  }
  std::vector<std::string> stale;
  std::string name;
  for (uint32_t index = 0; store.enumerateKey(interfaces, index, name) == RegistryResult::Ok; ++index) {
    if (if_nametoindex(name.c_str()) == 0) stale.push_back(name);
  }
  for (const std::string& gone : stale) {
    if (store.deleteTree(interfaces, gone) != RegistryResult::Ok)
      DbgPrint("tdi: cannot remove the key of the interface %s", gone.c_str());
  }
}

// Follows one change in the interface's list and writes the list to the registry, so that whoever
// looks the address up there when the handler runs finds its real mask.
void publishHostAddress(Binding& binding, const NetlinkAddressChange& change) {
  auto& list = binding.hostAddresses[change.interfaceIndex];
  const auto same = [&](const std::pair<ULONG, UCHAR>& entry) { return entry.first == change.address; };
  if (change.arrival) {
    auto found = std::find_if(list.begin(), list.end(), same);
    if (found == list.end()) {
      list.emplace_back(change.address, change.prefixLength);
    } else {
      found->second = change.prefixLength;
    }
  } else {
    std::erase_if(list, same);
  }
  std::shared_ptr<tethra::sysroot::RegistryStore> store;
  try {
    store = tethra::sysroot::registry();
  } catch (const std::exception& e) {
    DbgPrint("tdi: no registry to publish %s in: %s", dotted(change.address).c_str(), e.what());
    return;
  }
  if (!store) {
    DbgPrint("tdi: no registry to publish %s in", dotted(change.address).c_str());
    return;
  }
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(change.interfaceIndex, name) == nullptr) {
    // The interface went away with its addresses: nothing to publish for it, only its key to remove.
    binding.hostAddresses.erase(change.interfaceIndex);
    removeStaleInterfaceKeys(*store);
    return;
  }
  const std::string interfaceName = name;
  std::vector<std::string> addresses;
  std::vector<std::string> masks;
  for (const auto& [address, prefix] : list) {
    addresses.push_back(dotted(address));
    masks.push_back(dotted(maskOfPrefix(prefix)));
  }
  const std::string key = std::string(kInterfacesKey) + "\\" + interfaceName;
  using tethra::sysroot::RegistryEntry;
  using tethra::sysroot::RegistryValue;
  const RegistryEntry entries[] = {
      {tethra::sysroot::Hive::LocalMachine, key, "IPAddress", RegistryValue::multiString(addresses)},
      {tethra::sysroot::Hive::LocalMachine, key, "SubnetMask", RegistryValue::multiString(masks)},
  };
  if (store->setValues(entries) != tethra::sysroot::RegistryResult::Ok) {
    DbgPrint("tdi: cannot publish the addresses of %s in the registry", interfaceName.c_str());
  }
  removeStaleInterfaceKeys(*store);
}

void runNetlinkNotifier(Binding& binding) {
  // Large enough for a dump datagram of the route socket (at most a page or two each).
  std::vector<uint8_t> buffer(64 * 1024);
  pollfd fds[2] = {{binding.netlinkFd, POLLIN, 0}, {binding.wakeFd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      DbgPrint("tdi: poll on the route socket failed: %s", strerror(errno));
      break;
    }
    if (fds[1].revents != 0 || binding.stopping) break;
    const ssize_t got = recv(binding.netlinkFd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ENOBUFS) {
        DbgPrint("tdi: route socket overrun, address changes were lost");
        continue;
      }
      DbgPrint("tdi: reading the route socket failed: %s", strerror(errno));
      break;
    }
    size_t length = static_cast<size_t>(got);
    if (length > buffer.size()) {
      DbgPrint("tdi: route datagram of %zu bytes cut to %zu", length, buffer.size());
      length = buffer.size();
    }
    std::vector<NetlinkAddressChange> changes;
    const NetlinkDumpState dump = kernel::detail::decodeNetlinkAddressDatagram(
        std::span<const uint8_t>(buffer.data(), length), binding.dumpSequence, changes);
    for (const NetlinkAddressChange& change : changes) {
      if (binding.stopping) return;
      publishHostAddress(binding, change);
      deliver(binding, change.arrival, TDI_ADDRESS_TYPE_IP, ipRecord(change.address));
    }
    if (dump == NetlinkDumpState::Done) endPresentReport(binding, STATUS_SUCCESS);
    if (dump == NetlinkDumpState::Failed) {
      DbgPrint("tdi: the route socket refused the address dump");
      endPresentReport(binding, STATUS_UNSUCCESSFUL);
      break;
    }
  }
  endPresentReport(binding, STATUS_UNSUCCESSFUL);
}

void closeDescriptors(Binding& binding) {
  if (binding.netlinkFd >= 0) close(binding.netlinkFd);
  if (binding.wakeFd >= 0) close(binding.wakeFd);
  binding.netlinkFd = binding.wakeFd = -1;
}

// Opens the route socket, joins the IPv4 address group before asking for the dump (so no change falls
// between the two), and sends the dump request.
NTSTATUS openRouteSocket(Binding& binding) {
  static std::atomic<uint32_t> sequence{1};
  binding.netlinkFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  binding.wakeFd = eventfd(0, EFD_CLOEXEC);
  if (binding.netlinkFd < 0 || binding.wakeFd < 0) {
    DbgPrint("tdi: cannot open the route socket: %s", strerror(errno));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR;
  if (bind(binding.netlinkFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    DbgPrint("tdi: cannot join the address group: %s", strerror(errno));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  binding.dumpSequence = sequence++;
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = binding.dumpSequence;
  request.body.ifa_family = AF_INET;
  sockaddr_nl kernelAddress{};
  kernelAddress.nl_family = AF_NETLINK;
  if (sendto(binding.netlinkFd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernelAddress),
             sizeof(kernelAddress)) != static_cast<ssize_t>(sizeof(request))) {
    DbgPrint("tdi: cannot ask for the address dump: %s", strerror(errno));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

void stopNotifier(Binding& binding) {
  {
    std::lock_guard lock(state().lock);
    binding.stopping = true;
    binding.wake.notify_all();
  }
  if (binding.wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(binding.wakeFd, &one, sizeof(one));
  }
  if (binding.notifier.joinable()) binding.notifier.join();
}

}  // namespace

NTSTATUS TdiRegisterPnPHandlers(PTDI_CLIENT_INTERFACE_INFO info, ULONG infoSize, HANDLE* bindingHandle) {
  requirePassive("TdiRegisterPnPHandlers above PASSIVE_LEVEL");
  if (bindingHandle == nullptr) return STATUS_INVALID_PARAMETER;
  *bindingHandle = nullptr;
  if (info == nullptr || infoSize < sizeof(TDI_CLIENT_INTERFACE_INFO)) return STATUS_INVALID_PARAMETER;
  if (info->MajorTdiVersion != TDI_CURRENT_MAJOR_VERSION ||
      info->MinorTdiVersion != TDI_CURRENT_MINOR_VERSION) {
    return STATUS_NOT_SUPPORTED;
  }
  if (info->ClientName == nullptr || !isValidUnicodeString(info->ClientName) ||
      info->ClientName->Length == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  if (info->PnPPowerHandler != nullptr || info->BindingHandler != nullptr) return STATUS_NOT_SUPPORTED;

  auto* binding = new (NonPagedPool, kernel::kTdiBindingTag) Binding;
  if (binding == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  binding->addHandler = info->AddAddressHandlerV2;
  binding->delHandler = info->DelAddressHandlerV2;

  TdiState& s = state();
  {
    // Subscribing and taking the present list in one step: no change is lost or reported twice.
    std::lock_guard lock(s.lock);
    binding->injected = s.injectionLive;
    if (binding->injected) {
      for (ULONG address : s.injectedAddresses) {
        binding->queue.push_back({Notification::Arrival, TDI_ADDRESS_TYPE_IP, ipRecord(address)});
      }
      binding->queue.push_back({Notification::PresentReported, 0, {}});
      binding->queued = binding->queue.size();
      s.bindings.insert(binding);
    }
  }
  if (!binding->injected) {
    const NTSTATUS opened = openRouteSocket(*binding);
    if (!NT_SUCCESS(opened)) {
      closeDescriptors(*binding);
      delete binding;
      return opened;
    }
  }

  try {
    binding->notifier =
        std::thread(binding->injected ? runInjectedNotifier : runNetlinkNotifier, std::ref(*binding));
  } catch (const std::system_error&) {
    std::lock_guard lock(s.lock);
    s.bindings.erase(binding);
  }
  if (!binding->notifier.joinable()) {
    closeDescriptors(*binding);
    delete binding;
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  NTSTATUS status;
  {
    std::unique_lock lock(s.lock);
    s.changed.wait(lock, [&] { return binding->presentReported; });
    status = binding->presentStatus;
    if (NT_SUCCESS(status) && !binding->injected) s.bindings.insert(binding);
  }
  if (!NT_SUCCESS(status)) {
    stopNotifier(*binding);
    {
      std::lock_guard lock(s.lock);
      s.bindings.erase(binding);
    }
    closeDescriptors(*binding);
    delete binding;
    return status;
  }
  *bindingHandle = binding;
  return STATUS_SUCCESS;
}

NTSTATUS TdiDeregisterPnPHandlers(HANDLE bindingHandle) {
  requirePassive("TdiDeregisterPnPHandlers above PASSIVE_LEVEL");
  TdiState& s = state();
  Binding* binding = nullptr;
  {
    std::lock_guard lock(s.lock);
    auto found = s.bindings.find(static_cast<Binding*>(bindingHandle));
    if (found == s.bindings.end()) return STATUS_INVALID_HANDLE;
    binding = *found;
    if (binding->notifier.get_id() == std::this_thread::get_id()) {
      kernel::bugCheck("TdiDeregisterPnPHandlers called from one of its own address handlers");
    }
    // Stopping in the same step as becoming visible as waiting: whatever the notifier does after this,
    // it hands nothing more to the handlers.
    s.bindings.erase(found);
    binding->stopping = true;
    binding->wake.notify_all();
    ++s.waitingDeregistrations;
    s.changed.notify_all();
  }
  stopNotifier(*binding);
  {
    std::lock_guard lock(s.lock);
    --s.waitingDeregistrations;
    s.changed.notify_all();
  }
  closeDescriptors(*binding);
  delete binding;
  return STATUS_SUCCESS;
}

namespace kernel {

size_t tdiRegistrationCount() {
  std::lock_guard lock(state().lock);
  return state().bindings.size();
}

TdiAddressInjection::TdiAddressInjection(std::vector<ULONG> presentAddresses) {
  std::lock_guard lock(state().lock);
  if (state().injectionLive) bugCheck("two TdiAddressInjection objects at once");
  state().injectionLive = true;
  state().injectedAddresses = std::move(presentAddresses);
}

TdiAddressInjection::~TdiAddressInjection() {
  std::lock_guard lock(state().lock);
  for (const Binding* binding : state().bindings) {
    if (binding->injected) bugCheck("TdiAddressInjection ended while a registration made under it lives");
  }
  state().injectionLive = false;
  state().injectedAddresses.clear();
}

namespace {

// Queues a notification for every registration that follows the injection; the state lock is held.
void queueForInjected(const Notification& notification) {
  for (Binding* binding : state().bindings) {
    if (!binding->injected) continue;
    binding->queue.push_back(notification);
    ++binding->queued;
    binding->wake.notify_all();
  }
}

}  // namespace

void TdiAddressInjection::addAddress(ULONG address) {
  std::lock_guard lock(state().lock);
  state().injectedAddresses.push_back(address);
  queueForInjected({Notification::Arrival, TDI_ADDRESS_TYPE_IP, ipRecord(address)});
}

void TdiAddressInjection::removeAddress(ULONG address) {
  std::lock_guard lock(state().lock);
  auto& present = state().injectedAddresses;
  auto found = std::find(present.begin(), present.end(), address);
  if (found != present.end()) present.erase(found);
  queueForInjected({Notification::Removal, TDI_ADDRESS_TYPE_IP, ipRecord(address)});
}

void TdiAddressInjection::injectRecord(bool arrival, USHORT addressType, std::span<const UCHAR> address) {
  if (address.size() > 0xFFFF) bugCheck("injected TDI address longer than AddressLength can say");
  std::lock_guard lock(state().lock);
  queueForInjected({arrival ? Notification::Arrival : Notification::Removal, addressType,
                    std::vector<UCHAR>(address.begin(), address.end())});
}

std::vector<ULONG> TdiAddressInjection::presentAddresses() const {
  std::lock_guard lock(state().lock);
  return state().injectedAddresses;
}

bool TdiAddressInjection::waitDelivered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state().lock);
  return state().changed.wait_for(lock, limit, [] {
    return std::all_of(state().bindings.begin(), state().bindings.end(), [](const Binding* binding) {
      return !binding->injected || binding->handled == binding->queued;
    });
  });
}

bool TdiAddressInjection::waitForWaitingDeregistrations(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state().lock);
  return state().changed.wait_for(lock, limit, [n] { return state().waitingDeregistrations >= n; });
}

namespace detail {

namespace {

// The address of one RTM_NEWADDR / RTM_DELADDR body with its prefix length and interface; false when it
// is not a well-formed IPv4 one.
bool decodeAddressBody(std::span<const uint8_t> body, NetlinkAddressChange& change) {
  ULONG& address = change.address;
  if (body.size() < sizeof(ifaddrmsg)) return false;
  ifaddrmsg header;
  std::memcpy(&header, body.data(), sizeof(header));
  if (header.ifa_family != AF_INET) return false;
  change.prefixLength = header.ifa_prefixlen;
  change.interfaceIndex = header.ifa_index;
  bool haveLocal = false;
  bool haveAddress = false;
  ULONG local = 0;
  ULONG any = 0;
  size_t offset = NLMSG_ALIGN(sizeof(ifaddrmsg));
  while (offset < body.size() && body.size() - offset >= sizeof(rtattr)) {
    rtattr attribute;
    std::memcpy(&attribute, body.data() + offset, sizeof(attribute));
    if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > body.size() - offset) return false;
    const size_t payload = attribute.rta_len - RTA_LENGTH(0);
    const uint8_t* data = body.data() + offset + RTA_LENGTH(0);
    if (payload == sizeof(ULONG) && attribute.rta_type == IFA_LOCAL) {
      std::memcpy(&local, data, sizeof(local));
      haveLocal = true;
    } else if (payload == sizeof(ULONG) && attribute.rta_type == IFA_ADDRESS) {
      std::memcpy(&any, data, sizeof(any));
      haveAddress = true;
    }
    offset += RTA_ALIGN(attribute.rta_len);
  }
  // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is always this machine's own.
  if (haveLocal) {
    address = local;
    return true;
  }
  if (haveAddress) {
    address = any;
    return true;
  }
  return false;
}

}  // namespace

NetlinkDumpState decodeNetlinkAddressDatagram(std::span<const uint8_t> datagram, uint32_t dumpSequence,
                                              std::vector<NetlinkAddressChange>& changes) {
  NetlinkDumpState dump = NetlinkDumpState::InProgress;
  size_t offset = 0;
  while (datagram.size() - offset >= sizeof(nlmsghdr)) {
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof(header));
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > datagram.size() - offset) break;
    const std::span<const uint8_t> body =
        datagram.subspan(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    switch (header.nlmsg_type) {
      case NLMSG_DONE:
        if (header.nlmsg_seq == dumpSequence) dump = NetlinkDumpState::Done;
        break;
      case NLMSG_ERROR:
        if (header.nlmsg_seq == dumpSequence) {
          int32_t error = -1;  // a truncated error report is a failure too
          if (body.size() >= sizeof(int32_t)) std::memcpy(&error, body.data(), sizeof(error));
          if (error != 0) dump = NetlinkDumpState::Failed;
        }
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        NetlinkAddressChange change{header.nlmsg_type == RTM_NEWADDR, 0};
        if (decodeAddressBody(body, change)) changes.push_back(change);
        break;
      }
      default:
        break;
    }
    const size_t advance = NLMSG_ALIGN(header.nlmsg_len);
    if (advance > datagram.size() - offset) break;
    offset += advance;
  }
  return dump;
}

}  // namespace detail

}  // namespace kernel
