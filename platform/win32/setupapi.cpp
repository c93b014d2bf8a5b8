/*
 * Emulates device information sets over a registry tree of device nodes and a folder of Unix
 * sockets, one socket for each present interface. The SetupDiGetClassDevs calls copy what they
 * find into a DeviceInfoSet and hand out a handle; the other set calls turn that handle back into
 * a shared reference and lock the set before touching its elements. The caller's structures carry
 * a 1-based index in Reserved, which ties an enumeration call to the detail, property, register or
 * remove call that follows it. A new device lives in its set with pending properties until
 * DIF_REGISTERDEVICE writes it to the registry, and from then on its properties are read and
 * written there. Removal stops the processes that serve the device's interfaces before it deletes
 * any keys.
 */
#include "platform/win32/setupapi.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/failure_injection.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"

namespace {

namespace fs = std::filesystem;
using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryStore;
using tethra::sysroot::RegistryValue;

// This path and the next are relative to kMachine, the root of the local machine hive, so they are
// opened together with it.
constexpr char kEnumKey[] = "SYSTEM\\CurrentControlSet\\Enum";
constexpr char kDeviceClassesKey[] = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses";
constexpr KeyId kMachine = tethra::sysroot::hiveKey(Hive::LocalMachine);

// One socket found in a class folder, kept with its parsed number so that the list can be sorted
// by value.
struct Interface {
  unsigned instance = 0;
  std::u16string path;
};

// One device of a set. Its position in DeviceInfoSet::elements is its identity towards the caller,
// so elements are appended and never erased or reordered while the set lives.
struct Element {
  std::string instanceId;
  GUID classGuid{};
  // Decides where properties live: true means in the registry under the node's key, false means in
  // `pending`.
  bool registered = true;
  std::map<std::string, RegistryValue> pending;  // properties of an element not yet registered
  // Paths of this device's interfaces, the same strings as in DeviceInfoSet::interfaces; the
  // detail call finds an interface's owner by comparing them.
  std::vector<std::u16string> interfaces;
};

// The object behind an HDEVINFO. A call holds it through a shared_ptr, so destroying the handle in
// another thread does not free a set that is still in use.
class DeviceInfoSet final : public win32::Object {
 public:
  // Makes SetupDiDestroyDeviceInfoList the way to release a set.
  bool closableByCloseHandle() const override { return false; }

  // Guards `elements`. Calls that go on to the registry for a registered node copy the instance id
  // and unlock first.
  std::mutex mutex;
  // Has a value only in sets made with DIGCF_DEVICEINTERFACE; without one, interface enumeration
  // reports no items and the detail call refuses the request.
  std::optional<GUID> interfaceClass;
  GUID setupClass{};
  std::vector<std::u16string> interfaces;  // every interface of the set, in instance order
  std::vector<Element> elements;
};

// Lets a BOOL function set the error and return in one statement. Functions returning HDEVINFO
// cannot use it, since their failure value is INVALID_HANDLE_VALUE.
BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The whole name as a decimal instance number, or nothing ("01" and "+1" are not instances).
std::optional<unsigned> instanceNumber(const std::string& name) {
  // Each number must have exactly one spelling, so that a name turned into a number and back gives
  // the same socket or key: "0" and "10" pass, "007" does not.
  if (name.empty() || (name.size() > 1 && name[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
  // A sign or letter at the start, or a value too large for unsigned, sets the error; trailing
  // characters, as in "3.tmp", leave `end` short of the name's end.
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return value;
}

std::vector<Interface> presentInterfaces(const GUID& interfaceClass) {
  // Instance 0 is asked for just to learn the class folder; that socket need not exist.
  const fs::path folder =
      tethra::sysroot::deviceInterfaceSocket(win32::guidToString(interfaceClass), 0).parent_path();
  std::vector<Interface> found;
  std::error_code error;
  // A missing folder sets `error` at once and gives an empty list; an error part way ends the loop
  // with the interfaces found so far.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::optional<unsigned> instance = instanceNumber(it->path().filename().string());
    std::error_code statusError;
    if (instance && it->is_socket(statusError))
      found.push_back({*instance, tethra::sysroot::utf8ToUtf16(it->path().string())});
  }
  // Directory order is unspecified, and the order must be numeric: by name, "10" would come before
  // "9".
  std::sort(found.begin(), found.end(), [](const Interface& a, const Interface& b) { return a.instance < b.instance; });
  return found;
}

std::string nodePath(const std::string& instanceId) {
  return std::string(kEnumKey) + "\\" + instanceId;
}

// Every node of the tree: the keys three levels below Enum.
std::vector<std::string> allNodes(RegistryStore& store) {
  std::vector<std::string> nodes;
  KeyId enumKey = 0;
  if (store.openKey(kMachine, kEnumKey, enumKey) != RegistryResult::Ok) return nodes;
  // Opens the direct sub-keys of a key and returns them as name and id pairs. A key that can be
  // listed but not opened, for instance because it was just deleted, is skipped.
  const auto children = [&store](KeyId key) {
    std::vector<std::pair<std::string, KeyId>> out;
    std::string name;
    for (uint32_t i = 0; store.enumerateKey(key, i, name) == RegistryResult::Ok; ++i) {
      KeyId child = 0;
      if (store.openKey(key, name, child) == RegistryResult::Ok) out.emplace_back(name, child);
    }
    return out;
  };
  for (const auto& [enumerator, enumeratorKey] : children(enumKey)) {
    for (const auto& [device, deviceKey] : children(enumeratorKey)) {
      for (const auto& [instance, instanceKey] : children(deviceKey)) {
        // The three names joined make the instance id, for example "ROOT", "NET" and "0000" give
        // "ROOT\NET\0000"; nodePath() turns it back into a key path.
        nodes.push_back(enumerator + "\\" + device + "\\" + instance);
      }
    }
  }
  return nodes;
}

// Gives the zero GUID when the node or its ClassGUID value is missing, is not text or does not
// parse, so a damaged node still appears in a set.
GUID nodeClass(RegistryStore& store, const std::string& instanceId) {
  KeyId key = 0;
  RegistryValue value;
  if (store.openKey(kMachine, nodePath(instanceId), key) == RegistryResult::Ok &&
      store.getValue(key, "ClassGUID", value) == RegistryResult::Ok) {
    if (const auto text = value.asString()) {
      if (const auto guid = win32::guidFromString(*text)) return *guid;
    }
  }
  return GUID{};
}

// The node the host named for interface `instance` of the class, or empty.
std::string interfaceDevice(RegistryStore& store, const GUID& interfaceClass, unsigned instance) {
  KeyId key = 0;
  RegistryValue value;
  const std::string path =
      std::string(kDeviceClassesKey) + "\\" + win32::guidToString(interfaceClass) + "\\" + std::to_string(instance);
  if (store.openKey(kMachine, path, key) != RegistryResult::Ok ||
      store.getValue(key, "DeviceInstance", value) != RegistryResult::Ok)
    return {};
  return value.asString().value_or("");
}

// Instance ids are compared without case, because the id a host wrote and the key's own spelling
// may differ. The casts keep bytes above 127 from reaching toupper as negative values, which is
// undefined.
bool sameId(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Builds the interface list and the elements in one pass over the sorted sockets, which gives the
// elements the order of their first interface. No lock is needed, as the set has no handle before
// insertObject.
HDEVINFO interfaceSet(const GUID& interfaceClass) {
  auto set = std::make_shared<DeviceInfoSet>();
  set->interfaceClass = interfaceClass;
  const std::shared_ptr<RegistryStore> store = tethra::sysroot::registry();
  for (const Interface& present : presentInterfaces(interfaceClass)) {
    set->interfaces.push_back(present.path);
    const std::string device = store ? interfaceDevice(*store, interfaceClass, present.instance) : std::string();
    // An interface without a named device stays in the set's list but gets no element. A missing
    // store also ends up here, which is why `*store` can be used below.
    if (device.empty()) continue;
    auto element = std::find_if(set->elements.begin(), set->elements.end(),
                                [&](const Element& e) { return sameId(e.instanceId, device); });
    // Interfaces of one device share an element: if sockets 0 and 2 name device X and 1 names Y,
    // the elements are X with two paths and Y with one.
    if (element == set->elements.end()) {
      set->elements.push_back(Element{device, nodeClass(*store, device), true, {}, {}});
      // push_back may have moved the vector's storage, so the iterator is taken again.
      element = set->elements.end() - 1;
    }
    element->interfaces.push_back(present.path);
  }
  return win32::insertObject(set);
}

HDEVINFO allClassesSet() {
  const std::shared_ptr<RegistryStore> store = tethra::sysroot::registry();
  // Unlike interfaceSet(), which can still list sockets without a registry, this set has no other
  // source and must fail.
  if (!store) {
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  auto set = std::make_shared<DeviceInfoSet>();
  // These elements get no interfaces, as interfaces are looked up for one class at a time.
  for (const std::string& node : allNodes(*store)) set->elements.push_back(Element{node, nodeClass(*store, node), true, {}, {}});
  return win32::insertObject(set);
}

std::shared_ptr<DeviceInfoSet> referenceSet(HDEVINFO handle) {
  return win32::referenceObject<DeviceInfoSet>(handle);
}

// The element a SP_DEVINFO_DATA names (its Reserved field is the element's index + 1); call with the
// set's lock held.
Element* elementOf(DeviceInfoSet& set, const SP_DEVINFO_DATA* data) {
  // Covers a missing structure as well as one whose size field was not filled in; callers report
  // both as ERROR_INVALID_PARAMETER.
  if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
  // Zero means a structure that no call has filled, which is why the index is stored plus one: the
  // first element has Reserved 1, and in a set of three the highest valid value is 3.
  if (data->Reserved == 0 || data->Reserved > set.elements.size()) return nullptr;
  return &set.elements[data->Reserved - 1];
}

// Fills in the structure that elementOf() later reads back. cbSize is left as the caller set it,
// and DevInst is the same 1-based number, so it has meaning only within this set.
void describe(const DeviceInfoSet& set, size_t index, SP_DEVINFO_DATA& data) {
  data.ClassGuid = set.elements[index].classGuid;
  data.DevInst = static_cast<DWORD>(index + 1);
  data.Reserved = index + 1;
}

// Maps a property code to the registry value name, which is also the key in Element::pending. Null
// makes the get and set calls answer ERROR_INVALID_REG_PROPERTY.
const char* propertyName(DWORD property) {
  switch (property) {
    case SPDRP_DEVICEDESC:
      return "DeviceDesc";
    case SPDRP_HARDWAREID:
      return "HardwareID";
    case SPDRP_SERVICE:
      return "Service";
    case SPDRP_CLASS:
      return "Class";
    case SPDRP_CLASSGUID:
      return "ClassGUID";
    case SPDRP_DRIVER:
      return "Driver";
    default:
      return nullptr;
  }
}

// A property's 8-bit form: text with its NUL; a multi-string's strings each with its NUL, and one more.
std::vector<BYTE> narrowProperty(const RegistryValue& value) {
  std::vector<BYTE> out;
  // The list {"A", "BC"} becomes the six bytes A 0 B C 0 0, and an empty list becomes a single
  // NUL.
  if (const auto strings = value.asMultiString()) {
    for (const std::string& s : *strings) {
      out.insert(out.end(), s.begin(), s.end());
      out.push_back(0);
    }
    out.push_back(0);
  } else if (const auto text = value.asString()) {
    out.assign(text->begin(), text->end());
    out.push_back(0);
  } else {
    // A value that is neither text nor a list of strings is handed over as its raw bytes.
    out = value.data;
  }
  return out;
}

// The reverse of narrowProperty(), for a buffer given by the caller. The type comes from the
// property code, so the hardware id is stored as a multi-string even when just one string is
// passed.
RegistryValue wideProperty(DWORD property, const BYTE* data, DWORD size) {
  const char* text = reinterpret_cast<const char*>(data);
  if (property == SPDRP_HARDWAREID) {
    std::vector<std::string> strings;
    size_t at = 0;
    while (at < size) {
      // The bound keeps the scan inside the buffer when the last NUL is missing: for the five
      // bytes A B 0 C D the strings start at 0 and 3, and `at` then becomes 6, which ends the
      // loop.
      const size_t length = strnlen(text + at, size - at);
      // An empty string is the end mark of a multi-string; bytes after it are ignored.
      if (length == 0) break;
      strings.emplace_back(text + at, length);
      at += length + 1;
    }
    return RegistryValue::multiString(strings);
  }
  // Text ends at the first NUL or at `size`, whichever comes first, so the NUL may be counted in
  // the size or left out.
  return RegistryValue::string(std::string(text, strnlen(text, size)));
}

bool nodeExists(RegistryStore& store, const std::string& instanceId) {
  KeyId key = 0;
  return store.openKey(kMachine, nodePath(instanceId), key) == RegistryResult::Ok;
}

// The interface entries (DeviceClasses) that name the node: "{GUID}\<n>" each.
std::vector<std::pair<std::string, std::string>> interfaceEntries(RegistryStore& store,
                                                                  const std::string& instanceId) {
  // Walks classes and then instances and returns names instead of key ids, because the caller
  // needs them twice: to find the sockets and, after the hosts have stopped, to delete the
  // entries.
  std::vector<std::pair<std::string, std::string>> entries;
  KeyId classes = 0;
  if (store.openKey(kMachine, kDeviceClassesKey, classes) != RegistryResult::Ok) return entries;
  std::string guid;
  for (uint32_t i = 0; store.enumerateKey(classes, i, guid) == RegistryResult::Ok; ++i) {
    KeyId guidKey = 0;
    if (store.openKey(classes, guid, guidKey) != RegistryResult::Ok) continue;
    std::string instance;
    for (uint32_t j = 0; store.enumerateKey(guidKey, j, instance) == RegistryResult::Ok; ++j) {
      KeyId entry = 0;
      RegistryValue value;
      // Entries that cannot be opened or have no DeviceInstance value belong to no known node and
      // are passed over.
      if (store.openKey(guidKey, instance, entry) == RegistryResult::Ok &&
          store.getValue(entry, "DeviceInstance", value) == RegistryResult::Ok &&
          sameId(value.asString().value_or(""), instanceId))
        entries.emplace_back(guid, instance);
    }
  }
  return entries;
}

// The process that serves an interface's socket (the driver host of its device), from the listening
// socket's credentials; 0 when nobody serves it.
pid_t servingProcess(const fs::path& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit into sun_path together with its NUL; a longer one could not be connected to,
  // so it counts as not served.
  if (socketPath.empty() || socketPath.native().size() >= sizeof(address.sun_path)) return 0;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const timeval limit{5, 0};  // a host whose backlog is full does not hold the removal for ever
  ucred peer{};
  socklen_t length = sizeof(peer);
  // The steps run in order and stop at the first failure. Connecting is needed because SO_PEERCRED
  // on a connected stream socket reports the process that listens at the other end; a socket file
  // left by a dead process refuses the connection and gives 0.
  const bool known = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0 &&
                     ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                     ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof(peer);
  ::close(fd);
  return known ? peer.pid : 0;
}

// Removing a device stops its driver, as on the platform: each driver host that serves one of the
// device's interfaces is told to end (SIGTERM; it stops serving first, then unloads the driver) and is
// waited for, so that no driver keeps running out of reach of its device's interfaces. False (with the
// error set) when a host cannot be told; a host in this process itself is left alone.
bool stopDrivers(const std::vector<std::pair<std::string, std::string>>& entries) {
  constexpr int kStopLimitMs = 30'000;
  // Hosts already dealt with, so that a process serving several of the device's interfaces is
  // signalled and waited for once.
  std::vector<pid_t> hosts;
  for (const auto& [guid, instance] : entries) {
    const std::optional<unsigned> number = instanceNumber(instance);
    // An entry whose name is no instance number cannot belong to a socket that presentInterfaces()
    // would list.
    if (!number) continue;
    const pid_t host = servingProcess(tethra::sysroot::deviceInterfaceSocket(guid, *number));
    if (host > 0 && host != ::getpid() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
      // Held by a descriptor from here on, so the number cannot name another process; it is still the
      // host when the socket still names it.
      const int process = static_cast<int>(::syscall(SYS_pidfd_open, host, 0));
      if (process < 0) continue;  // ended meanwhile
      // The process could have ended and its number been reused between reading the credentials
      // and opening the descriptor. Asking the socket again with the descriptor held rules out
      // signalling a stranger.
      if (servingProcess(tethra::sysroot::deviceInterfaceSocket(guid, *number)) != host) {
        ::close(process);
        continue;
      }
      // ESRCH means that the host has ended by itself, which is the wanted outcome, so it is not a
      // failure.
      if (::syscall(SYS_pidfd_send_signal, process, SIGTERM, nullptr, 0) != 0 && errno != ESRCH) {
        ::close(process);
        SetLastError(ERROR_ACCESS_DENIED);
        // Hosts stopped in earlier rounds stay stopped; the caller has deleted nothing from the
        // registry at this point.
        return false;
      }
      // A process descriptor becomes readable when its process ends, which also works for a
      // process that is not our child.
      pollfd ended{process, POLLIN, 0};
      // A signal arriving in this process interrupts poll and must not cut the wait short; the
      // wait then starts again with the full limit.
      while (::poll(&ended, 1, kStopLimitMs) < 0 && errno == EINTR) {
      }
      ::close(process);
      hosts.push_back(host);
    }
  }
  return true;
}

// The shared body of the W and A detail calls. `convert` gives the path in the caller's character
// type, either as a reference to the set's own string or by filling `storage`.
template <class Detail, class Char>
BOOL interfaceDetail(HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData, Detail* detail,
                     DWORD detailSize, DWORD* requiredSize, SP_DEVINFO_DATA* deviceInfoData,
                     const std::basic_string<Char>& (*convert)(const std::u16string&, std::basic_string<Char>&)) {
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (deviceInterfaceData == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard lock(set->mutex);
  const ULONG_PTR member = deviceInterfaceData->Reserved;
  // Reserved is the 1-based position that SetupDiEnumDeviceInterfaces stored. The class is
  // compared too, so a structure filled from a set of another class is refused.
  if (!set->interfaceClass || member == 0 || member > set->interfaces.size() ||
      !(deviceInterfaceData->InterfaceClassGuid == *set->interfaceClass)) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  const std::u16string& wide = set->interfaces[member - 1];
  std::basic_string<Char> storage;
  const std::basic_string<Char>& path = convert(wide, storage);
  constexpr size_t kPathOffset = offsetof(Detail, DevicePath);
  // The NUL is counted: a path of 10 characters needs 4 + 11 = 15 bytes in the A form and 4 + 22 =
  // 26 in the W form.
  const size_t needed = kPathOffset + (path.size() + 1) * sizeof(Char);
  if (detail == nullptr) {
    if (detailSize != 0) return fail(ERROR_INVALID_USER_BUFFER);
  } else if (detailSize < kPathOffset + sizeof(Char) || detail->cbSize != sizeof(Detail)) {
    return fail(ERROR_INVALID_USER_BUFFER);
  }
  // Stored before the size check, so that the first call, made without a buffer, learns how much
  // to allocate.
  if (requiredSize) *requiredSize = static_cast<DWORD>(needed);
  if (detail == nullptr || detailSize < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  if (deviceInfoData != nullptr) {
    if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    // Looks for the device that owns the interface. When the interface names no device, the
    // caller's structure stays as it was and the call still succeeds.
    for (size_t i = 0; i < set->elements.size(); ++i) {
      const auto& paths = set->elements[i].interfaces;
      if (std::find(paths.begin(), paths.end(), wide) != paths.end()) describe(*set, i, *deviceInfoData);
    }
  }
  // The path runs past the declared one-element array, into the rest of the caller's allocation.
  auto* target = reinterpret_cast<uint8_t*>(detail) + kPathOffset;
  // Copied as bytes, with the NUL written separately below, because the text goes beyond the
  // bounds of the declared array.
  std::memcpy(target, path.data(), path.size() * sizeof(Char));
  std::memset(target + path.size() * sizeof(Char), 0, sizeof(Char));
  return TRUE;
}

// Returns the set's own string without a copy, so the result is valid while the set's lock is
// held.
const std::u16string& asWide(const std::u16string& wide, std::u16string&) {
  return wide;
}

// The converted text lives in the caller's `storage`, which must outlive the returned reference.
const std::string& asNarrow(const std::u16string& wide, std::string& storage) {
  storage = tethra::sysroot::utf16ToUtf8(wide);
  return storage;
}

}  // namespace

namespace win32 {

// The file is read anew on each call, so a change takes effect while the program runs. A missing
// file or a sysroot that cannot be found means that no call is to fail.
bool machineFailsCall(const char* call) {
  try {
    std::ifstream in(tethra::sysroot::root() / "machine" / "failing-calls");
    std::string line;
    while (std::getline(in, line)) {
      // Accepts files with Windows line ends; without this, the exact comparison below would not
      // match.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == call) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace win32

// Chooses the kind of set from the flags. Sockets and nodes are read here, so later changes to
// them do not alter which members the set has.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR* enumerator, HWND /*parent*/, DWORD flags) {
  if (enumerator != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  try {
    // Tested before DIGCF_ALLCLASSES, so with both flags given the result is an interface set and
    // a class GUID is required.
    if ((flags & DIGCF_DEVICEINTERFACE) != 0) {
      if (classGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      return interfaceSet(*classGuid);
    }
    if ((flags & DIGCF_ALLCLASSES) != 0) return allClassesSet();
  } catch (const std::exception&) {
    // No sysroot can be found or made.
    SetLastError(ERROR_GEN_FAILURE);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return INVALID_HANDLE_VALUE;
}

HDEVINFO SetupDiGetClassDevsA(const GUID* classGuid, const char* enumerator, HWND parent, DWORD flags) {
  // The filter is refused here because its character type differs from the W form's; passing null
  // on then loses nothing.
  if (enumerator != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return SetupDiGetClassDevsW(classGuid, nullptr, parent, flags);
}

// Makes an empty set for SetupDiCreateDeviceInfoA to fill. It has no interface class, so it never
// lists interfaces.
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND /*parent*/) {
  auto set = std::make_shared<DeviceInfoSet>();
  if (classGuid != nullptr) set->setupClass = *classGuid;
  return win32::insertObject(set);
}

// Callers count memberIndex up from 0 until ERROR_NO_MORE_ITEMS; the filled structure is what the
// property, register and remove calls expect.
BOOL SetupDiEnumDeviceInfo(HDEVINFO deviceInfoSet, DWORD memberIndex, SP_DEVINFO_DATA* deviceInfoData) {
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (deviceInfoData == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard lock(set->mutex);
  if (memberIndex >= set->elements.size()) return fail(ERROR_NO_MORE_ITEMS);
  describe(*set, memberIndex, *deviceInfoData);
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData,
                                 const GUID* interfaceClassGuid, DWORD memberIndex,
                                 SP_DEVICE_INTERFACE_DATA* deviceInterfaceData) {
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (interfaceClassGuid == nullptr || deviceInterfaceData == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (deviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
  std::lock_guard lock(set->mutex);
  // Asking for another class counts as an empty list and not as an error, so an enumerating
  // caller's loop simply ends.
  if (!set->interfaceClass || !(*interfaceClassGuid == *set->interfaceClass)) return fail(ERROR_NO_MORE_ITEMS);
  const std::u16string* path = nullptr;
  if (deviceInfoData != nullptr) {
    const Element* element = elementOf(*set, deviceInfoData);
    if (element == nullptr) return fail(ERROR_INVALID_PARAMETER);
    // With an element given, memberIndex counts that device's interfaces alone.
    if (memberIndex < element->interfaces.size()) path = &element->interfaces[memberIndex];
  } else if (memberIndex < set->interfaces.size()) {
    path = &set->interfaces[memberIndex];
  }
  if (path == nullptr) return fail(ERROR_NO_MORE_ITEMS);
  // Turns the element's own index into a position in the whole set, which the detail call needs.
  // If the set has paths P, Q, R and the element owns Q and R, index 1 gives R, position 2, and
  // Reserved becomes 3. Paths are unique within a set, so the search finds the right one.
  const auto at = std::find(set->interfaces.begin(), set->interfaces.end(), *path);
  deviceInterfaceData->InterfaceClassGuid = *set->interfaceClass;
  deviceInterfaceData->Flags = SPINT_ACTIVE;
  // Names the member for the detail call.
  deviceInterfaceData->Reserved = static_cast<ULONG_PTR>(at - set->interfaces.begin()) + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_W* deviceInterfaceDetailData,
                                      DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* deviceInfoData) {
  // The injected failure comes before any argument is looked at, so it also hides a bad handle.
  // The A form has no such point.
  if (win32::detail::shouldFail(win32::FailurePoint::SetupDiGetDeviceInterfaceDetail))
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  return interfaceDetail<SP_DEVICE_INTERFACE_DETAIL_DATA_W, char16_t>(
      deviceInfoSet, deviceInterfaceData, deviceInterfaceDetailData, deviceInterfaceDetailDataSize, requiredSize,
      deviceInfoData, asWide);
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO deviceInfoSet, SP_DEVICE_INTERFACE_DATA* deviceInterfaceData,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* deviceInterfaceDetailData,
                                      DWORD deviceInterfaceDetailDataSize, DWORD* requiredSize,
                                      SP_DEVINFO_DATA* deviceInfoData) {
  return interfaceDetail<SP_DEVICE_INTERFACE_DETAIL_DATA_A, char>(deviceInfoSet, deviceInterfaceData,
                                                                  deviceInterfaceDetailData,
                                                                  deviceInterfaceDetailDataSize, requiredSize,
                                                                  deviceInfoData, asNarrow);
}

BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData, DWORD property,
                                       DWORD* propertyRegDataType, BYTE* propertyBuffer,
                                       DWORD propertyBufferSize, DWORD* requiredSize) {
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  const char* name = propertyName(property);
  if (name == nullptr) return fail(ERROR_INVALID_REG_PROPERTY);
  std::unique_lock lock(set->mutex);
  const Element* element = elementOf(*set, deviceInfoData);
  if (element == nullptr) return fail(ERROR_INVALID_PARAMETER);
  RegistryValue value;
  // An element not yet registered has no key, so its properties come from the set, and one that
  // was never set gives the same ERROR_INVALID_DATA as a missing registry value.
  if (!element->registered) {
    const auto found = element->pending.find(name);
    if (found == element->pending.end()) return fail(ERROR_INVALID_DATA);
    value = found->second;
  } else {
    // Copied because `element` must not be used after the unlock: another thread may append to the
    // vector and move its contents.
    const std::string id = element->instanceId;
    lock.unlock();
    const auto store = tethra::sysroot::registry();
    KeyId key = 0;
    if (!store) return fail(ERROR_GEN_FAILURE);
    // The set is a snapshot, so the node may have been removed since; that is told apart from a
    // node that merely lacks the value.
    if (store->openKey(kMachine, nodePath(id), key) != RegistryResult::Ok) return fail(ERROR_NO_SUCH_DEVINST);
    if (store->getValue(key, name, value) != RegistryResult::Ok) return fail(ERROR_INVALID_DATA);
  }
  const std::vector<BYTE> bytes = narrowProperty(value);
  // Type and size are stored before the buffer is checked, so a call without a buffer serves to
  // ask for both. The size counts the 8-bit form and its NULs.
  if (propertyRegDataType != nullptr) *propertyRegDataType = value.type;
  if (requiredSize != nullptr) *requiredSize = static_cast<DWORD>(bytes.size());
  if (propertyBuffer == nullptr || propertyBufferSize < bytes.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(propertyBuffer, bytes.data(), bytes.size());
  return TRUE;
}

BOOL SetupDiSetDeviceRegistryPropertyA(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData, DWORD property,
                                       const BYTE* propertyBuffer, DWORD propertyBufferSize) {
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  const char* name = propertyName(property);
  if (name == nullptr) return fail(ERROR_INVALID_REG_PROPERTY);
  if (propertyBuffer == nullptr && propertyBufferSize != 0) return fail(ERROR_INVALID_PARAMETER);
  const RegistryValue value = wideProperty(property, propertyBuffer, propertyBufferSize);
  std::unique_lock lock(set->mutex);
  Element* element = elementOf(*set, deviceInfoData);
  if (element == nullptr) return fail(ERROR_INVALID_PARAMETER);
  if (!element->registered) {
    // Replaces an earlier value of the same property; registration writes whatever is here at that
    // time.
    element->pending[name] = value;
    return TRUE;
  }
  const std::string id = element->instanceId;
  lock.unlock();
  const auto store = tethra::sysroot::registry();
  KeyId key = 0;
  if (!store) return fail(ERROR_GEN_FAILURE);
  if (store->openKey(kMachine, nodePath(id), key) != RegistryResult::Ok) return fail(ERROR_NO_SUCH_DEVINST);
  // For a registered node the value goes straight to the registry, where other sets and processes
  // see it.
  if (store->setValue(key, name, value) != RegistryResult::Ok) return fail(ERROR_GEN_FAILURE);
  return TRUE;
}

BOOL SetupDiCreateDeviceInfoA(HDEVINFO deviceInfoSet, const char* deviceName, const GUID* classGuid,
                              const char* deviceDescription, HWND /*parent*/, DWORD creationFlags,
                              SP_DEVINFO_DATA* deviceInfoData) {
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (deviceName == nullptr || classGuid == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // Only generated ids: an enumerator name that becomes one key name.
  std::string device = deviceName;
  if (creationFlags != DICD_GENERATE_ID) return fail(ERROR_NOT_SUPPORTED);
  // The name becomes a single key name below ROOT, so a separator would add a level to the tree
  // and the node would no longer sit three levels below Enum.
  if (device.empty() || device.size() > 64 ||
      device.find_first_of("\\/ \t\r\n") != std::string::npos)
    return fail(ERROR_INVALID_PARAMETER);
  for (char& c : device) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (deviceInfoData != nullptr && deviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
    return fail(ERROR_INVALID_USER_BUFFER);
  const auto store = tethra::sysroot::registry();
  if (!store) return fail(ERROR_GEN_FAILURE);
  // Held over the search and the append, so that two threads using the same set cannot choose the
  // same number.
  std::lock_guard lock(set->mutex);
  for (unsigned n = 0; n < 10000; ++n) {
    char number[8];
    std::snprintf(number, sizeof number, "%04u", n);
    const std::string id = "ROOT\\" + device + "\\" + number;
    // Both places must be checked, since unregistered elements are not in the tree: with 0000 in
    // the registry and 0001 pending in this set, the new device gets 0002. Ids pending in other
    // sets are not seen here; registration checks the tree again.
    const bool taken = nodeExists(*store, id) ||
                       std::any_of(set->elements.begin(), set->elements.end(),
                                   [&](const Element& e) { return sameId(e.instanceId, id); });
    if (taken) continue;
    Element element{id, *classGuid, false, {}, {}};
    element.pending["ClassGUID"] = RegistryValue::string(win32::guidToString(*classGuid));
    // The class keeps the caller's spelling; just the instance id is in upper case.
    element.pending["Class"] = RegistryValue::string(deviceName);
    if (deviceDescription != nullptr) element.pending["DeviceDesc"] = RegistryValue::string(deviceDescription);
    set->elements.push_back(std::move(element));
    if (deviceInfoData != nullptr) describe(*set, set->elements.size() - 1, *deviceInfoData);
    return TRUE;
  }
  // Reached when all numbers from 0000 to 9999 are taken.
  return fail(ERROR_DEVINST_ALREADY_EXISTS);
}

BOOL SetupDiCallClassInstaller(DWORD installFunction, HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData) {
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  if (installFunction != DIF_REGISTERDEVICE) return fail(ERROR_DI_DO_DEFAULT);
  std::lock_guard lock(set->mutex);
  Element* element = elementOf(*set, deviceInfoData);
  if (element == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // Registering the same element twice is refused, as its pending values have already moved to the
  // registry.
  if (element->registered) return fail(ERROR_DEVINST_ALREADY_EXISTS);
  // Comes after the argument checks and before any write, so a simulated failure leaves the
  // element unregistered and the call can be repeated.
  if (win32::machineFailsCall("SetupDiCallClassInstaller")) return fail(ERROR_NOT_ENOUGH_MEMORY);
  const auto store = tethra::sysroot::registry();
  if (!store) return fail(ERROR_GEN_FAILURE);
  std::vector<tethra::sysroot::RegistryEntry> entries;
  entries.push_back({Hive::LocalMachine, nodePath(element->instanceId), std::nullopt, {}});
  for (const auto& [name, value] : element->pending)
    entries.push_back({Hive::LocalMachine, nodePath(element->instanceId), name, value});
  // Another set or process may have registered the same generated id since it was chosen; writing
  // now would mix two devices in one key.
  if (nodeExists(*store, element->instanceId)) return fail(ERROR_DEVINST_ALREADY_EXISTS);
  if (store->setValues(entries) != RegistryResult::Ok) return fail(ERROR_GEN_FAILURE);
  // Changed only after the write succeeded, because from here on the property calls go to the
  // registry. On failure the pending values are kept for another try.
  element->registered = true;
  element->pending.clear();
  return TRUE;
}

BOOL SetupDiRemoveDevice(HDEVINFO deviceInfoSet, SP_DEVINFO_DATA* deviceInfoData) {
  const std::shared_ptr<DeviceInfoSet> set = referenceSet(deviceInfoSet);
  if (!set) return fail(ERROR_INVALID_HANDLE);
  std::unique_lock lock(set->mutex);
  const Element* element = elementOf(*set, deviceInfoData);
  if (element == nullptr) return fail(ERROR_INVALID_PARAMETER);
  // An unregistered element has no node to delete; it disappears with its set.
  if (!element->registered) return fail(ERROR_NO_SUCH_DEVINST);
  const std::string id = element->instanceId;
  // Stopping hosts can take many seconds, and other calls on this set should not wait for it.
  lock.unlock();
  const auto store = tethra::sysroot::registry();
  if (!store) return fail(ERROR_GEN_FAILURE);
  if (!nodeExists(*store, id)) return fail(ERROR_NO_SUCH_DEVINST);
  // Gathered before anything is stopped or deleted, so that stopping and deleting work from the
  // same list.
  const auto entries = interfaceEntries(*store, id);
  // stopDrivers() has already set the error, and the node is still whole at this point.
  if (!stopDrivers(entries)) return FALSE;
  const RegistryResult result = store->deleteTree(kMachine, nodePath(id));
  // Somebody else removed the node while the hosts were being stopped.
  if (result == RegistryResult::NotFound) return fail(ERROR_NO_SUCH_DEVINST);
  if (result != RegistryResult::Ok) return fail(ERROR_GEN_FAILURE);
  KeyId classes = 0;
  if (store->openKey(kMachine, kDeviceClassesKey, classes) == RegistryResult::Ok) {
    // The node is gone by now, so the outcome of deleting these entries does not change the
    // result.
    for (const auto& [guid, instance] : entries) store->deleteTree(classes, guid + "\\" + instance);
  }
  // The element stays in the set, which keeps the other indices valid; later property calls on it
  // find no key and give ERROR_NO_SUCH_DEVINST.
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO deviceInfoSet) {
  // The check on the object's type keeps a handle of another kind from being released through this
  // call; it gives ERROR_INVALID_HANDLE instead.
  if (!win32::removeObject(deviceInfoSet, [](const win32::Object& o) {
        return dynamic_cast<const DeviceInfoSet*>(&o) != nullptr;
      })) {
    return fail(ERROR_INVALID_HANDLE);
  }
  return TRUE;
}
