#include "platform/kernel/wdf_object.h"

#include <algorithm>

#include "platform/kernel/bug_check.h"

namespace kernel::wdf {

Object::Object(ObjectKind kind, Object* parent) : kind_(kind), parent_(parent) {
  if (parent_) parent_->reference();
}

Object::~Object() {
  handle_.magic = 0;
}

void Object::reference() {
  references_.fetch_add(1, std::memory_order_relaxed);
}

void Object::dereference() {
  const LONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 0) bugCheck("WdfObjectDereference of an object without references");
  if (left == 0) destroy();
}

void Object::destroy() {
  if (destroy_) destroy_(handle());
  if (context_) {
    contextType_->Destroy(context_);
    ExFreePoolWithTag(context_, kObjectTag);
  }
  Object* parent = parent_;
  delete this;
  if (parent) parent->dereference();
}

void Object::deleteObject() {
  if (deleted_.exchange(true, std::memory_order_acq_rel)) return;
  onDelete();
  // Children go first, newest first, as on the platform.
  for (;;) {
    Object* child = nullptr;
    {
      std::lock_guard lock(childrenLock_);
      if (children_.empty()) break;
      child = children_.back();
      children_.pop_back();
    }
    child->deleteObject();
  }
  if (cleanup_) cleanup_(handle());
  if (parent_) {
    std::lock_guard lock(parent_->childrenLock_);
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
  dereference();
}

PVOID Object::context(const WDF_OBJECT_CONTEXT_TYPE_INFO* typeInfo) const {
  return typeInfo != nullptr && typeInfo == contextType_ ? context_ : nullptr;
}

NTSTATUS Object::applyAttributes(const WDF_OBJECT_ATTRIBUTES* attributes) {
  if (attributes == nullptr) return STATUS_SUCCESS;
  if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
  cleanup_ = attributes->EvtCleanupCallback;
  destroy_ = attributes->EvtDestroyCallback;
  if (const WDF_OBJECT_CONTEXT_TYPE_INFO* type = attributes->ContextTypeInfo) {
    PVOID storage = ExAllocatePoolWithTag(NonPagedPool, type->ContextSize, kObjectTag);
    if (storage == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    type->Construct(storage);
    context_ = storage;
    contextType_ = type;
  }
  return STATUS_SUCCESS;
}

void Object::attachToParent() {
  if (!parent_) return;
  std::lock_guard lock(parent_->childrenLock_);
  parent_->children_.push_back(this);
}

Object* Object::fromHandle(WDFOBJECT handle, const char* what) {
  const auto* block = static_cast<const HandleBlock*>(handle);
  if (block == nullptr || block->magic != kMagic) bugCheck(what);
  return block->object;
}

Object* Object::fromHandle(WDFOBJECT handle, ObjectKind kind, const char* what) {
  Object* object = fromHandle(handle, what);
  if (object->kind_ != kind) bugCheck(what);
  return object;
}

}  // namespace kernel::wdf

using kernel::wdf::Object;
using kernel::wdf::ObjectKind;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, const WDF_OBJECT_CONTEXT_TYPE_INFO* typeInfo) {
  return Object::fromHandle(handle, "WdfObjectGetTypedContext: not a framework object")->context(typeInfo);
}

void WdfObjectDelete(WDFOBJECT handle) {
  Object* object = Object::fromHandle(handle, "WdfObjectDelete: not a framework object");
  if (object->kind() != ObjectKind::kQueue) {
    kernel::bugCheck("WdfObjectDelete: the framework deletes drivers, devices and requests itself");
  }
  object->deleteObject();
}

void WdfObjectReference(WDFOBJECT handle) {
  Object::fromHandle(handle, "WdfObjectReference: not a framework object")->reference();
}

void WdfObjectDereference(WDFOBJECT handle) {
  Object::fromHandle(handle, "WdfObjectDereference: not a framework object")->dereference();
}
