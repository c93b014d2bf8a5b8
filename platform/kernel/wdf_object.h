#pragma once
/*
 * Framework objects (KMDF): handle types, object attributes with a typed context, cleanup and destroy
 * callbacks, deletion and references.
 *
 * Promises:
 * - Every framework object (driver, device, queue, request) is reached through its handle and lives while
 *   it has references: its creation reference, given back when the object is deleted (requests: when they
 *   are completed and their sender lets go), plus one per WdfObjectReference. Handle and context stay
 *   valid until the last reference goes.
 * - A context type declared with WDF_DECLARE_CONTEXT_TYPE(_WITH_NAME) and named in the attributes
 *   (WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE) is value-initialised when the object is created (all zero
 *   for a plain struct) and destroyed after the object's EvtDestroyCallback. Its accessor gives null for an
 *   object created without that context type.
 * - Deleting an object first stops it (a queue is purged), then deletes its children (a device's queues)
 *   and runs its EvtCleanupCallback once. The EvtDestroyCallback runs when the last reference goes, on the
 *   thread that drops it.
 * - Objects and contexts come from the kernel pool (tag "WdfO"), so pool failure injection makes the
 *   WdfXxxCreate calls fail with STATUS_INSUFFICIENT_RESOURCES.
 * - Bug checks: a handle that is not a live framework object or not of the expected type, more
 *   dereferences than references, and WdfObjectDelete of what the framework deletes itself (the driver,
 *   devices, requests).
 * Does not: offer generic objects, collections, memory objects, more than one context per object,
 * execution levels or synchronisation scopes (the framework never serialises callbacks).
 */
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"

// Returned for requests sent to a queue that no longer takes them. Not yet among the shared codes.

// Handles: distinct pointer types, so a queue cannot be passed where a request is expected.
struct WDFDRIVER__;
struct WDFDEVICE__;
struct WDFQUEUE__;
struct WDFREQUEST__;
using WDFDRIVER = WDFDRIVER__*;
using WDFDEVICE = WDFDEVICE__*;
using WDFQUEUE = WDFQUEUE__*;
using WDFREQUEST = WDFREQUEST__*;
// Any of the above.
using WDFOBJECT = void*;
using WDFCONTEXT = PVOID;

using EVT_WDF_OBJECT_CONTEXT_CLEANUP = void(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_CLEANUP = EVT_WDF_OBJECT_CONTEXT_CLEANUP*;
using EVT_WDF_OBJECT_CONTEXT_DESTROY = void(WDFOBJECT object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = EVT_WDF_OBJECT_CONTEXT_DESTROY*;

// Describes one context type; made by WDF_DECLARE_CONTEXT_TYPE, one per type in the program.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
  const char* ContextName;
  size_t ContextSize;
  void (*Construct)(void* storage);
  void (*Destroy)(void* storage);
};

struct WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;

#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr
#define WDF_NO_EVENT_CALLBACK nullptr
#define WDF_NO_CONTEXT nullptr

inline void WDF_OBJECT_ATTRIBUTES_INIT(WDF_OBJECT_ATTRIBUTES* attributes) {
  *attributes = {};
  attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
}

namespace kernel::wdf {

// The one description of context type T.
template <typename T>
const WDF_OBJECT_CONTEXT_TYPE_INFO* contextTypeInfo() {
  static_assert(std::is_default_constructible_v<T>, "a context type is created without arguments");
  static_assert(alignof(T) <= 16, "the pool aligns contexts to 16 bytes");
  static const WDF_OBJECT_CONTEXT_TYPE_INFO info{typeid(T).name(), sizeof(T),
                                                 [](void* storage) { new (storage) T(); },
                                                 [](void* storage) { static_cast<T*>(storage)->~T(); }};
  return &info;
}

}  // namespace kernel::wdf

// The context of `handle` when it has one of the given type, else null.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, const WDF_OBJECT_CONTEXT_TYPE_INFO* typeInfo);

#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                                   \
  inline type* accessor(WDFOBJECT handle) {                                                                  \
    return static_cast<type*>(WdfObjectGetTypedContextWorker(handle, kernel::wdf::contextTypeInfo<type>())); \
  }
#define WDF_DECLARE_CONTEXT_TYPE(type) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, WdfObjectGet_##type)

#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type) \
  (WDF_OBJECT_ATTRIBUTES_INIT(attributes),                        \
   (attributes)->ContextTypeInfo = kernel::wdf::contextTypeInfo<type>())

#define WdfObjectGetTypedContext(handle, type) \
  static_cast<type*>(WdfObjectGetTypedContextWorker((handle), kernel::wdf::contextTypeInfo<type>()))

void WdfObjectDelete(WDFOBJECT object);
void WdfObjectReference(WDFOBJECT object);
void WdfObjectDereference(WDFOBJECT object);

namespace kernel::wdf {

enum class ObjectKind : UCHAR { kDriver, kDevice, kQueue, kRequest };

constexpr ULONG kObjectTag = poolTag("WdfO");

// The framework's side of every object: references, parent and children, callbacks and context.
class Object : public PoolObject {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ObjectKind kind() const { return kind_; }
  WDFOBJECT handle() { return &handle_; }

  void reference();
  void dereference();
  // Stops the object, deletes its children, runs its cleanup callback and drops the creation reference;
  // later calls do nothing.
  void deleteObject();
  bool deleted() const { return deleted_.load(std::memory_order_acquire); }
  PVOID context(const WDF_OBJECT_CONTEXT_TYPE_INFO* typeInfo) const;

  // The live object behind a handle; a bug check (naming `what`) for anything else or another kind.
  static Object* fromHandle(WDFOBJECT handle, const char* what);
  static Object* fromHandle(WDFOBJECT handle, ObjectKind kind, const char* what);

 protected:
  // The object starts with its creation reference; a child holds a reference on its parent.
  Object(ObjectKind kind, Object* parent);
  virtual ~Object();

  // Takes the callbacks and makes the context; the caller destroys the object (dereference) on failure.
  NTSTATUS applyAttributes(const WDF_OBJECT_ATTRIBUTES* attributes);
  // Links the object under its parent once it is fully made.
  void attachToParent();

  // Runs first when the object is deleted, before its children go.
  virtual void onDelete() {}

 private:
  void destroy();

  static constexpr ULONG kMagic = 0x4F464457;  // "WDFO"

  // What a handle points at: a plain block, so a bad handle is recognised without touching the object.
  struct HandleBlock {
    ULONG magic;
    Object* object;
  };

  HandleBlock handle_{kMagic, this};
  const ObjectKind kind_;
  std::atomic<LONG> references_{1};
  std::atomic<bool> deleted_{false};
  Object* const parent_;
  std::mutex childrenLock_;
  std::vector<Object*> children_;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
  PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
  const WDF_OBJECT_CONTEXT_TYPE_INFO* contextType_ = nullptr;
  PVOID context_ = nullptr;
};

}  // namespace kernel::wdf
