#include "platform/kernel/object_manager.h"

#include <mutex>
#include <unordered_map>

#include "platform/kernel/bug_check.h"

namespace {

struct ObjectRecord {
  POBJECT_TYPE type;
  void (*deleteObject)(PVOID);
  size_t references;
};

struct ObjectTable {
  std::mutex lock;
  std::unordered_map<PVOID, ObjectRecord> objects;
  std::unordered_map<ULONG_PTR, PVOID> handles;
  ULONG_PTR nextHandle = 4;
};

// Never destroyed, so threads ending during process exit still find it.
ObjectTable& table() {
  static ObjectTable& instance = *new ObjectTable;
  return instance;
}

// Drops one reference under the table lock; returns the delete routine to run when it was the last.
void (*dropReference(ObjectTable& t, PVOID object))(PVOID) {
  auto found = t.objects.find(object);
  if (found == t.objects.end()) kernel::bugCheck("dereference of an object that is not live");
  if (--found->second.references != 0) return nullptr;
  auto deleteObject = found->second.deleteObject;
  t.objects.erase(found);
  return deleteObject;
}

}  // namespace

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE objectType, KPROCESSOR_MODE,
                                   PVOID* object, PVOID) {
  ObjectTable& t = table();
  std::lock_guard lock(t.lock);
  auto found = t.handles.find(reinterpret_cast<ULONG_PTR>(handle));
  if (found == t.handles.end()) return STATUS_INVALID_HANDLE;
  ObjectRecord& record = t.objects.at(found->second);
  if (objectType != nullptr && record.type != objectType) return STATUS_OBJECT_TYPE_MISMATCH;
  ++record.references;
  *object = found->second;
  return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID object) {
  ObjectTable& t = table();
  std::lock_guard lock(t.lock);
  auto found = t.objects.find(object);
  if (found == t.objects.end()) kernel::bugCheck("reference to an object that is not live");
  ++found->second.references;
}

void ObDereferenceObject(PVOID object) {
  ObjectTable& t = table();
  void (*deleteObject)(PVOID);
  {
    std::lock_guard lock(t.lock);
    deleteObject = dropReference(t, object);
  }
  if (deleteObject != nullptr) deleteObject(object);
}

NTSTATUS ZwClose(HANDLE handle) {
  ObjectTable& t = table();
  PVOID object;
  void (*deleteObject)(PVOID);
  {
    std::lock_guard lock(t.lock);
    auto found = t.handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (found == t.handles.end()) return STATUS_INVALID_HANDLE;
    object = found->second;
    t.handles.erase(found);
    deleteObject = dropReference(t, object);
  }
  if (deleteObject != nullptr) deleteObject(object);
  return STATUS_SUCCESS;
}

namespace kernel {

HANDLE insertObject(PVOID object, POBJECT_TYPE type, void (*deleteObject)(PVOID)) {
  ObjectTable& t = table();
  std::lock_guard lock(t.lock);
  if (!t.objects.emplace(object, ObjectRecord{type, deleteObject, 1}).second) {
    bugCheck("object inserted twice");
  }
  const ULONG_PTR handle = t.nextHandle;
  t.nextHandle += 4;
  t.handles.emplace(handle, object);
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace kernel
