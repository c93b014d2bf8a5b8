#pragma once
/*
 * OSObject, OSDictionary and IOService: the object life cycle and the service registry.
 *
 * Promises:
 * - OSObject is reference counted: retain/release; the last release calls free(), and free() of
 *   OSObject deletes the object. Subclasses override free() to undo their init and then call the base.
 * - IOService: init (with an optional property dictionary, whose entries become the service's
 *   properties), start and stop with a provider, attach/detach to a provider (attach retains the
 *   provider), properties as text or numbers, registerService (the service becomes findable by class
 *   name), copyMatchingService for a serviceMatching dictionary (returns the first registered service of
 *   that class, retained, or null), newUserClient (refused with kIOReturnUnsupported unless overridden).
 *   A service that is freed leaves the registry. copyMatchingServices gives every registered service of
 *   the class, each retained, in registration order.
 * - setName gives a service its registry name (getName); matching still goes by the class.
 * - attachToParent links a service under another in a named plane (the device tree); the parent is
 *   retained until detachFromParent or free.
 * - callPlatformFunction answers kIOReturnUnsupported unless overridden.
 * - Power management: PMinit, joinPMtree, registerPowerDriver (the table is checked: at least one
 *   state, version 1 or 2) and PMstop only record the state; the domain-state queries answer 0.
 * Does not: run matching, probing or power transitions, keep planes beyond the provider link and one
 * parent per plane, or lock properties against concurrent writers (the system sets them on its matching
 * thread).
 */
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/iokit/iokit_types.h"

class IOUserClient;
struct IOPMPowerState;
using IOPMPowerFlags = unsigned long;
constexpr const char* kIODeviceTreePlane = "IODeviceTree";

class OSObject {
 public:
  OSObject() = default;
  OSObject(const OSObject&) = delete;
  OSObject& operator=(const OSObject&) = delete;

  void retain() const;
  void release() const;
  int getRetainCount() const { return references_.load(); }

 protected:
  virtual ~OSObject() = default;
  virtual void free();

 private:
  mutable std::atomic<int> references_{1};
};

class OSDictionary : public OSObject {
 public:
  using Value = std::variant<std::string, uint64_t>;
  static OSDictionary* withCapacity(unsigned capacity);

  void setObject(const char* key, Value value) { entries_[key] = std::move(value); }
  void removeObject(const char* key) { entries_.erase(key); }
  const Value* getObject(const char* key) const;
  const std::map<std::string, Value>& entries() const { return entries_; }

 private:
  std::map<std::string, Value> entries_;
};

class IOService : public OSObject {
 public:
  explicit IOService(const char* className = "IOService") : className_(className) {}

  virtual bool init(OSDictionary* dictionary = nullptr);
  virtual bool start(IOService* provider);
  virtual void stop(IOService* provider);

  bool attach(IOService* provider);
  void detach(IOService* provider);
  IOService* getProvider() const { return provider_; }

  void setProperty(const char* key, OSDictionary::Value value) { properties_.setObject(key, std::move(value)); }
  std::optional<OSDictionary::Value> getProperty(const char* key) const;
  void removeProperty(const char* key) { properties_.removeObject(key); }

  void registerService();
  static OSDictionary* serviceMatching(const char* className);
  static IOService* copyMatchingService(OSDictionary* matching);
  static std::vector<IOService*> copyMatchingServices(OSDictionary* matching);

  bool attachToParent(IOService* parent, const char* plane);
  void detachFromParent(IOService* parent, const char* plane);
  IOService* getParentEntry(const char* plane) const;

  virtual IOReturn callPlatformFunction(const char* functionName, bool waitForFunction, void* param1,
                                        void* param2, void* param3, void* param4);

  void PMinit();
  void PMstop();
  void joinPMtree(IOService* driver);
  IOReturn registerPowerDriver(IOService* controllingDriver, IOPMPowerState* powerStates,
                               unsigned long count);
  virtual unsigned long maxCapabilityForDomainState(IOPMPowerFlags domainState);
  virtual unsigned long initialPowerStateForDomainState(IOPMPowerFlags domainState);
  virtual unsigned long powerStateForDomainState(IOPMPowerFlags domainState);
  bool pmInitialized() const { return pmInitialized_; }
  unsigned long powerStateCount() const { return powerStateCount_; }

  virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type, IOUserClient** handler);

  const char* getName() const { return name_.empty() ? className_ : name_.c_str(); }
  void setName(const char* name) { name_ = name; }

 protected:
  void free() override;

 private:
  const char* className_;
  IOService* provider_ = nullptr;
  OSDictionary properties_;
  bool registered_ = false;
  std::string name_;
  IOService* deviceTreeParent_ = nullptr;
  bool pmInitialized_ = false;
  unsigned long powerStateCount_ = 0;
};
