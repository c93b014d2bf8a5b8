/*
 * Implements reference counting, property lookup, the links from a service to its provider and
 * device-tree parent, and the list through which services are found by class name. An object
 * starts with one reference, and the release that drops the count to zero runs the virtual free(),
 * which ends in deletion. The links own a reference to their target, while the registry holds
 * plain pointers that free() takes out again. One lock guards the registry; links, properties and
 * power fields have none.
 */
#include "platform/iokit/io_service.h"

#include "platform/iokit/io_power.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Registry {
  std::mutex lock;
  std::vector<IOService*> services;
};

// Allocated once and never destroyed, so a service freed during process exit still finds a usable
// lock and list.
Registry& registry() {
  static Registry& instance = *new Registry;
  return instance;
}

constexpr const char* kProviderClassKey = "IOProviderClass";

}  // namespace

void OSObject::retain() const { ++references_; }

void OSObject::release() const {
  if (--references_ == 0) const_cast<OSObject*>(this)->free();
}

void OSObject::free() { delete this; }

OSDictionary* OSDictionary::withCapacity(unsigned) { return new OSDictionary; }

const OSDictionary::Value* OSDictionary::getObject(const char* key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Entries are copied in, so the caller keeps its own reference to the dictionary. An entry whose
// key is already set replaces the old value.
bool IOService::init(OSDictionary* dictionary) {
  if (dictionary != nullptr) {
    for (const auto& [key, value] : dictionary->entries()) properties_.setObject(key.c_str(), value);
  }
  return true;
}

bool IOService::start(IOService*) { return true; }

void IOService::stop(IOService*) {}

// A service has one provider at a time: a second attach is refused, even with the same provider,
// until detach clears the link. A refused call takes no reference.
bool IOService::attach(IOService* provider) {
  if (provider == nullptr || provider_ != nullptr) return false;
  provider->retain();
  provider_ = provider;
  return true;
}

void IOService::detach(IOService* provider) {
  if (provider == nullptr || provider_ != provider) return;
  // The link is cleared before the release, because that release may be the last one and free the
  // provider.
  provider_ = nullptr;
  provider->release();
}

std::optional<OSDictionary::Value> IOService::getProperty(const char* key) const {
  const OSDictionary::Value* value = properties_.getObject(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Takes no reference, so registration does not keep a service alive. The flag is tested under the
// registry lock, which keeps a repeated call from listing the service twice.
void IOService::registerService() {
  std::lock_guard lock(registry().lock);
  if (registered_) return;
  registered_ = true;
  registry().services.push_back(this);
}

OSDictionary* IOService::serviceMatching(const char* className) {
  OSDictionary* matching = OSDictionary::withCapacity(1);
  matching->setObject(kProviderClassKey, std::string(className));
  return matching;
}

// Compares the class name text exactly, so a subclass constructed with another name is not found
// through its base. The caller owns the reference on the result; the matching dictionary is not
// released here.
IOService* IOService::copyMatchingService(OSDictionary* matching) {
  if (matching == nullptr) return nullptr;
  const OSDictionary::Value* wanted = matching->getObject(kProviderClassKey);
  if (wanted == nullptr || !std::holds_alternative<std::string>(*wanted)) return nullptr;
  std::lock_guard lock(registry().lock);
  for (IOService* service : registry().services) {
    if (std::get<std::string>(*wanted) == service->className_) {
      service->retain();
      return service;
    }
  }
  return nullptr;
}

std::vector<IOService*> IOService::copyMatchingServices(OSDictionary* matching) {
  std::vector<IOService*> found;
  if (matching == nullptr) return found;
  const OSDictionary::Value* wanted = matching->getObject(kProviderClassKey);
  if (wanted == nullptr || !std::holds_alternative<std::string>(*wanted)) return found;
  std::lock_guard lock(registry().lock);
  for (IOService* service : registry().services) {
    if (std::get<std::string>(*wanted) != service->className_) continue;
    service->retain();
    found.push_back(service);
  }
  return found;
}

bool IOService::attachToParent(IOService* parent, const char* plane) {
  if (parent == nullptr || plane == nullptr || std::string(plane) != kIODeviceTreePlane) return false;
  // Asking again for the same parent succeeds without another retain, so one detachFromParent
  // still balances it. A different parent is refused while a link exists.
  if (deviceTreeParent_ != nullptr) return deviceTreeParent_ == parent;
  parent->retain();
  deviceTreeParent_ = parent;
  return true;
}

void IOService::detachFromParent(IOService* parent, const char* plane) {
  if (parent == nullptr || plane == nullptr || deviceTreeParent_ != parent) return;
  deviceTreeParent_ = nullptr;
  parent->release();
}

// A null plane, or one other than the device tree, yields the provider. The result is not retained
// for the caller.
IOService* IOService::getParentEntry(const char* plane) const {
  if (plane == nullptr || std::string(plane) != kIODeviceTreePlane) return provider_;
  return deviceTreeParent_;
}

IOReturn IOService::callPlatformFunction(const char*, bool, void*, void*, void*, void*) {
  return kIOReturnUnsupported;
}

void IOService::PMinit() {
  pmInitialized_ = true;
}

void IOService::PMstop() {
  pmInitialized_ = false;
  powerStateCount_ = 0;
}

void IOService::joinPMtree(IOService*) {}

// Needs PMinit first. The whole table is checked before the count is stored, so versions 1, 2, 3
// fail at the third entry and leave the earlier count as it was. Only the count is kept, not the
// table pointer.
IOReturn IOService::registerPowerDriver(IOService*, IOPMPowerState* powerStates, unsigned long count) {
  if (!pmInitialized_ || powerStates == nullptr || count == 0) return kIOReturnBadArgument;
  for (unsigned long i = 0; i < count; ++i) {
    if (powerStates[i].version != 1 && powerStates[i].version != 2) return kIOReturnBadArgument;
  }
  powerStateCount_ = count;
  return kIOReturnSuccess;
}

unsigned long IOService::maxCapabilityForDomainState(IOPMPowerFlags) {
  return 0;
}
unsigned long IOService::initialPowerStateForDomainState(IOPMPowerFlags) {
  return 0;
}
unsigned long IOService::powerStateForDomainState(IOPMPowerFlags) {
  return 0;
}

IOReturn IOService::newUserClient(task_t, void*, UInt32, IOUserClient**) { return kIOReturnUnsupported; }

// The registry lock is dropped before the links are released: releasing a provider or parent may
// run its own free(), which takes the same non-recursive mutex and would deadlock. The base call
// comes last because it deletes this object.
void IOService::free() {
  {
    std::lock_guard lock(registry().lock);
    auto& services = registry().services;
    services.erase(std::remove(services.begin(), services.end(), this), services.end());
  }
  if (provider_ != nullptr) detach(provider_);
  if (deviceTreeParent_ != nullptr) detachFromParent(deviceTreeParent_, kIODeviceTreePlane);
  OSObject::free();
}
