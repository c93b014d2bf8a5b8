#include "platform/win32/firewall.h"

#include <cctype>
#include <mutex>
#include <optional>
#include <string>

#include "platform/sysroot/sysroot.h"
#include "platform/sysroot/utf16.h"
#include "platform/win32/win32_error.h"

namespace {

using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryValue;
using tethra::sysroot::utf16ToUtf8;

constexpr char kProfileKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile\\";
constexpr char kApplicationsList[] = "AuthorizedApplications\\List";
constexpr char kOpenPortsList[] = "GloballyOpenPorts\\List";
// What the profile request gives while the firewall service does not answer (no endpoint).
constexpr HRESULT kServiceUnavailable = static_cast<HRESULT>(0x800706D9);

struct Controls {
  std::mutex mutex;
  unsigned unavailable = 0;
  bool addDenied = false;
  unsigned profileRequests = 0;
  unsigned adds = 0;
};

Controls& controls() {
  static Controls instance;
  return instance;
}

// One entry as the lists keep it.
struct Entry {
  std::string name;
  bool enabled = true;
};

std::optional<std::string> readList(const char* list, const std::string& valueName) {
  auto store = tethra::sysroot::registry();
  KeyId key = 0;
  RegistryValue value;
  if (!store ||
      store->openKey(tethra::sysroot::hiveKey(Hive::LocalMachine), std::string(kProfileKey) + list, key) !=
          RegistryResult::Ok ||
      store->getValue(key, valueName, value) != RegistryResult::Ok)
    return std::nullopt;
  return value.asString();
}

HRESULT writeList(const char* list, const std::string& valueName, const std::string& data) {
  auto store = tethra::sysroot::registry();
  KeyId key = 0;
  if (!store ||
      store->createKey(tethra::sysroot::hiveKey(Hive::LocalMachine), std::string(kProfileKey) + list, key) !=
          RegistryResult::Ok ||
      store->setValue(key, valueName, RegistryValue::string(data)) != RegistryResult::Ok)
    return HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED);
  return S_OK;
}

// "<scope>:<Enabled|Disabled>:<name>" after the entry's own key part; nothing when it does not fit.
std::optional<Entry> parseTail(const std::string& data, size_t from) {
  const size_t scopeEnd = data.find(':', from);
  if (scopeEnd == std::string::npos) return std::nullopt;
  const size_t stateEnd = data.find(':', scopeEnd + 1);
  if (stateEnd == std::string::npos) return std::nullopt;
  const std::string state = data.substr(scopeEnd + 1, stateEnd - scopeEnd - 1);
  if (state != "Enabled" && state != "Disabled") return std::nullopt;
  return Entry{data.substr(stateEnd + 1), state == "Enabled"};
}

std::string state(bool enabled) {
  return enabled ? "Enabled" : "Disabled";
}

std::string portKey(LONG port, NET_FW_IP_PROTOCOL protocol) {
  return std::to_string(port) + (protocol == NET_FW_IP_PROTOCOL_UDP ? ":UDP" : ":TCP");
}

bool validPort(LONG port, NET_FW_IP_PROTOCOL protocol) {
  return port >= 1 && port <= 65535 &&
         (protocol == NET_FW_IP_PROTOCOL_UDP || protocol == NET_FW_IP_PROTOCOL_TCP);
}

std::string text(const WCHAR* wide) {
  return wide == nullptr ? std::string() : utf16ToUtf8(wide);
}

// The entry named `valueName` in a list: its data begins with that name (the image or "<port>:<protocol>",
// without regard to case) and a colon; nothing when it is missing or does not follow the layout.
std::optional<Entry> readEntry(const char* list, const std::string& valueName) {
  const std::optional<std::string> data = readList(list, valueName);
  if (!data || data->size() <= valueName.size() || (*data)[valueName.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < valueName.size(); ++i)
    if (std::toupper(static_cast<unsigned char>((*data)[i])) !=
        std::toupper(static_cast<unsigned char>(valueName[i])))
      return std::nullopt;
  return parseTail(*data, valueName.size() + 1);
}

// Writes an entry unless adding is denied; counts what was written.
HRESULT addEntry(const char* list, const std::string& valueName, const std::string& tail) {
  Controls& c = controls();
  {
    const std::lock_guard lock(c.mutex);
    if (c.addDenied) return E_ACCESSDENIED;
  }
  const HRESULT written = writeList(list, valueName, valueName + tail);
  if (SUCCEEDED(written)) {
    const std::lock_guard lock(c.mutex);
    ++c.adds;
  }
  return written;
}

// What both kinds of entry object share: a name and an enabled state (new objects are enabled).
template <class Interface>
class EntryObject : public win32::ComObject<Interface> {
 public:
  HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
    if (enabled == nullptr) return E_POINTER;
    *enabled = enabled_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Enabled(VARIANT_BOOL enabled) override {
    enabled_ = enabled != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Name(const WCHAR* name) override {
    name_ = text(name);
    return S_OK;
  }

  // The list entry's data after its key part.
  std::string tail() const { return ":*:" + state(enabled_) + ":" + name_; }
  void take(const Entry& entry) {
    name_ = entry.name;
    enabled_ = entry.enabled;
  }

  std::string name_;
  bool enabled_ = true;
};

class AuthorizedApplication final : public EntryObject<INetFwAuthorizedApplication> {
 public:
  HRESULT put_ProcessImageFileName(const WCHAR* image) override {
    image_ = text(image);
    return S_OK;
  }

  std::string image_;
};

class OpenPort final : public EntryObject<INetFwOpenPort> {
 public:
  HRESULT put_Port(LONG port) override {
    port_ = port;
    return S_OK;
  }
  HRESULT put_Protocol(NET_FW_IP_PROTOCOL protocol) override {
    protocol_ = protocol;
    return S_OK;
  }

  LONG port_ = 0;
  NET_FW_IP_PROTOCOL protocol_ = NET_FW_IP_PROTOCOL_TCP;
};

class AuthorizedApplications final : public win32::ComObject<INetFwAuthorizedApplications> {
 public:
  HRESULT Item(const WCHAR* image, INetFwAuthorizedApplication** application) override {
    if (image == nullptr || application == nullptr) return E_POINTER;
    *application = nullptr;
    const std::string path = text(image);
    const std::optional<Entry> entry = readEntry(kApplicationsList, path);
    if (!entry) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto* found = new AuthorizedApplication;
    found->image_ = path;
    found->take(*entry);
    *application = found;
    return S_OK;
  }

  HRESULT Add(INetFwAuthorizedApplication* application) override {
    auto* added = dynamic_cast<AuthorizedApplication*>(application);
    if (added == nullptr || added->name_.empty() || added->image_.empty()) return E_INVALIDARG;
    return addEntry(kApplicationsList, added->image_, added->tail());
  }
};

class OpenPorts final : public win32::ComObject<INetFwOpenPorts> {
 public:
  HRESULT Item(LONG port, NET_FW_IP_PROTOCOL protocol, INetFwOpenPort** openPort) override {
    if (openPort == nullptr) return E_POINTER;
    *openPort = nullptr;
    if (!validPort(port, protocol)) return E_INVALIDARG;
    const std::optional<Entry> entry = readEntry(kOpenPortsList, portKey(port, protocol));
    if (!entry) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto* found = new OpenPort;
    found->port_ = port;
    found->protocol_ = protocol;
    found->take(*entry);
    *openPort = found;
    return S_OK;
  }

  HRESULT Add(INetFwOpenPort* openPort) override {
    auto* added = dynamic_cast<OpenPort*>(openPort);
    if (added == nullptr || added->name_.empty() || !validPort(added->port_, added->protocol_))
      return E_INVALIDARG;
    return addEntry(kOpenPortsList, portKey(added->port_, added->protocol_), added->tail());
  }
};

class Profile final : public win32::ComObject<INetFwProfile> {
 public:
  HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** applications) override {
    if (applications == nullptr) return E_POINTER;
    *applications = new AuthorizedApplications;
    return S_OK;
  }
  HRESULT get_GloballyOpenPorts(INetFwOpenPorts** openPorts) override {
    if (openPorts == nullptr) return E_POINTER;
    *openPorts = new OpenPorts;
    return S_OK;
  }
};

class Policy final : public win32::ComObject<INetFwPolicy> {
 public:
  HRESULT get_CurrentProfile(INetFwProfile** profile) override {
    if (profile == nullptr) return E_POINTER;
    *profile = nullptr;
    {
      Controls& c = controls();
      const std::lock_guard lock(c.mutex);
      ++c.profileRequests;
      if (c.unavailable > 0) {
        --c.unavailable;
        return kServiceUnavailable;
      }
    }
    *profile = new Profile;
    return S_OK;
  }
};

class Manager final : public win32::ComObject<INetFwMgr> {
 public:
  HRESULT get_LocalPolicy(INetFwPolicy** policy) override {
    if (policy == nullptr) return E_POINTER;
    *policy = new Policy;
    return S_OK;
  }
};

template <class Interface, class Implementation>
HRESULT create(ComClassId type, ComClassId expected, IUnknown* outer, DWORD context, Interface** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!win32::comInitialized()) return CO_E_NOTINITIALIZED;
  if (outer != nullptr || (context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  if (type != expected) return E_NOINTERFACE;
  *object = new Implementation;
  return S_OK;
}

}  // namespace

HRESULT CoCreateInstance(ComClassId type, IUnknown* outer, DWORD context, INetFwMgr** object) {
  return create<INetFwMgr, Manager>(type, CLSID_NetFwMgr, outer, context, object);
}

HRESULT CoCreateInstance(ComClassId type, IUnknown* outer, DWORD context,
                         INetFwAuthorizedApplication** object) {
  return create<INetFwAuthorizedApplication, AuthorizedApplication>(type, CLSID_NetFwAuthorizedApplication,
                                                                    outer, context, object);
}

HRESULT CoCreateInstance(ComClassId type, IUnknown* outer, DWORD context, INetFwOpenPort** object) {
  return create<INetFwOpenPort, OpenPort>(type, CLSID_NetFwOpenPort, outer, context, object);
}

namespace win32 {

void setFirewallProfileUnavailable(unsigned requests) {
  Controls& c = controls();
  const std::lock_guard lock(c.mutex);
  c.unavailable = requests;
}

void setFirewallAddDenied(bool denied) {
  Controls& c = controls();
  const std::lock_guard lock(c.mutex);
  c.addDenied = denied;
}

unsigned firewallProfileRequests() {
  Controls& c = controls();
  const std::lock_guard lock(c.mutex);
  return c.profileRequests;
}

unsigned firewallAdds() {
  Controls& c = controls();
  const std::lock_guard lock(c.mutex);
  return c.adds;
}

void resetFirewall() {
  Controls& c = controls();
  const std::lock_guard lock(c.mutex);
  c.unavailable = 0;
  c.addDenied = false;
  c.profileRequests = 0;
  c.adds = 0;
}

}  // namespace win32
