#pragma once
/*
 * The process's one handle table: every HANDLE of the Win32 stand-in names a typed object in it.
 *
 * Promises: insertObject gives a new handle (a non-zero multiple of 4, never INVALID_HANDLE_VALUE, never
 * reused); the table holds one reference until the handle is removed. Lookups give their own reference,
 * so an object outlives the handle while a call is still using it (a wait on an event whose handle is
 * closed meanwhile goes on). A lookup for the wrong type finds nothing, like a closed handle.
 * CloseHandle runs the object's closed() once, on the closing thread, and then removes the handle; while
 * closed() runs, lookups still find the object (so a call racing the close sees a closing object rather
 * than a vanished one) but a second close fails. Objects that have their own closing call (device
 * information sets) refuse CloseHandle.
 * Does not: duplicate or inherit handles, count handles per object, or check access rights.
 */
#include <memory>

#include "platform/win32/win32_types.h"

namespace win32 {

class Object {
 public:
  virtual ~Object() = default;

  // CloseHandle's work beyond dropping the table's reference (a device file cancels its I/O).
  virtual void closed() {}
  // False for objects released by a call of their own instead of CloseHandle.
  virtual bool closableByCloseHandle() const { return true; }
};

HANDLE insertObject(std::shared_ptr<Object> object);

// The object named by `handle`, or null for a bad or closed handle.
std::shared_ptr<Object> referenceObject(HANDLE handle);

template <class T>
std::shared_ptr<T> referenceObject(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(referenceObject(handle));
}

// Takes the handle out of the table when it names an object that `accept` agrees to (and is not being
// closed); gives the table's reference to the caller, or null (and the handle stays) otherwise.
std::shared_ptr<Object> removeObject(HANDLE handle, bool (*accept)(const Object& object));

// CloseHandle's work: false for a bad, closing or foreign handle.
bool closeObject(HANDLE handle);

}  // namespace win32

// FALSE with ERROR_INVALID_HANDLE for a bad, closed or foreign handle.
BOOL CloseHandle(HANDLE handle);
