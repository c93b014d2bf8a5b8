#pragma once
/*
 * Handles of the USB host controller extension (UCX) objects and the framework object they all are.
 *
 * Promises:
 * - UCX controllers, root hubs, USB devices, endpoints and static-streams objects are framework objects
 *   (wdf_object.h): they carry a typed context named in their attributes, take WdfObjectReference and
 *   WdfObjectDereference, and run their cleanup and destroy callbacks like any other. Each handle type is
 *   distinct, and passing the wrong kind of object is a bug check.
 * - Parents: the controller is a child of its framework device, the root hub and the USB devices are
 *   children of the controller, endpoints of their USB device, static-streams objects of their endpoint;
 *   deleting a parent deletes its children first.
 * Does not: let drivers delete UCX objects (WdfObjectDelete on one is a bug check): the USB stack side
 * deletes USB devices and endpoints, the framework the rest.
 */
#include <utility>

#include "platform/kernel/nt_types.h"
#include "platform/kernel/wdf_object.h"

struct UCXCONTROLLER__;
struct UCXROOTHUB__;
struct UCXUSBDEVICE__;
struct UCXENDPOINT__;
struct UCXSSTREAMS__;
using UCXCONTROLLER = UCXCONTROLLER__*;
using UCXROOTHUB = UCXROOTHUB__*;
using UCXUSBDEVICE = UCXUSBDEVICE__*;
using UCXENDPOINT = UCXENDPOINT__*;
using UCXSSTREAMS = UCXSSTREAMS__*;

// What the platform passes to the creating callbacks; consumed by the matching UcxXxxCreate.
struct UCXUSBDEVICE_INIT;
struct UCXENDPOINT_INIT;
struct UCXSSTREAMS_INIT;
using PUCXUSBDEVICE_INIT = UCXUSBDEVICE_INIT*;
using PUCXENDPOINT_INIT = UCXENDPOINT_INIT*;
using PUCXSSTREAMS_INIT = UCXSSTREAMS_INIT*;

namespace kernel::ucx {

// Object kinds beyond the framework's own, so that a UCX handle is never taken for a queue or a request.
enum class UcxKind : UCHAR {
  kController = 0x40,
  kRootHub = 0x41,
  kUsbDevice = 0x42,
  kEndpoint = 0x43,
  kStaticStreams = 0x44,
};

constexpr wdf::ObjectKind objectKind(UcxKind kind) {
  return static_cast<wdf::ObjectKind>(kind);
}

// The stand-in's own internal device control code for requests that carry a record (or nothing) rather
// than a URB: device management, root-hub information, endpoint reset. Drivers need not look at it.
constexpr ULONG kRecordIoControlCode = 0x223FFF;

class UcxObject : public wdf::Object {
 protected:
  UcxObject(UcxKind kind, wdf::Object* parent) : Object(objectKind(kind), parent) {}

  // Takes the attributes and links the object under its parent; on failure the caller dereferences it.
  NTSTATUS finishCreate(const WDF_OBJECT_ATTRIBUTES* attributes) {
    const NTSTATUS status = applyAttributes(attributes);
    if (NT_SUCCESS(status)) attachToParent();
    return status;
  }
};

// A counted reference to a framework object, for the platform's own code.
template <typename T>
class ObjectRef {
 public:
  ObjectRef() = default;
  // Takes a new reference, or adopts one the caller already holds.
  explicit ObjectRef(T* object, bool adopt = false) : object_(object) {
    if (object_ && !adopt) object_->reference();
  }
  ObjectRef(const ObjectRef& other) : ObjectRef(other.object_) {}
  ObjectRef(ObjectRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ObjectRef& operator=(ObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ObjectRef() {
    if (object_) object_->dereference();
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace kernel::ucx
