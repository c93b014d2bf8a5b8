#pragma once
/*
 * The part of COM that the programs use: each thread's apartment (CoInitializeEx, CoUninitialize), the
 * reference-counted object base (IUnknown with QueryInterface), the task allocator (CoTaskMemAlloc,
 * CoTaskMemFree) and counted strings (BSTR: SysAllocString, SysFreeString).
 *
 * Promises:
 * - A thread enters an apartment with CoInitializeEx: S_OK the first time, S_FALSE again for the same
 *   model (each success is balanced by one CoUninitialize), RPC_E_CHANGED_MODE when the thread already
 *   is in the other model (nothing to balance then). CoUninitialize leaves it after the last balance.
 * - comInitialized() tells whether the calling thread is in an apartment; objects can be created only
 *   there (CO_E_NOTINITIALIZED otherwise).
 * - An object lives while references to it are held: AddRef and Release count them (from any thread)
 *   and the last Release destroys it.
 * - QueryInterface answers E_POINTER for a null out-pointer and E_NOINTERFACE (out-pointer cleared) for an
 *   interface the object does not name; objects override it for the interfaces they have.
 * - Live objects, task-allocator blocks and strings are counted process-wide, so a test sees a leak.
 * Does not: marshal between apartments, pump messages, or know class ids beyond what each stand-in's
 * CoCreateInstance declares.
 */
#include <atomic>

#include "platform/sysroot/guid.h"
#include "platform/win32/hresult.h"
#include "platform/win32/win32_types.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

using IID = GUID;
using CLSID = GUID;
using BSTR = WCHAR*;

// The base interface's id; every object answers it.
constexpr IID IID_IUnknown{0x7E7A0000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x00}};

HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* block);

// A copy of the NUL-terminated text; null for null text or when memory runs out.
BSTR SysAllocString(const WCHAR* text);
void SysFreeString(BSTR text);

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** object) {
    (void)iid;
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return E_NOINTERFACE;
  }
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

namespace win32 {

bool comInitialized();

// Objects made through ComObject and not yet destroyed; task-allocator blocks and strings not yet freed.
long liveComObjects();
long liveTaskMemoryBlocks();
long liveStrings();

namespace detail {
void countComObject(int change);
}

// The reference count of a stand-in's COM object; starts at one reference for its creator.
template <class Interface>
class ComObject : public Interface {
 public:
  ComObject() { detail::countComObject(+1); }
  ~ComObject() override { detail::countComObject(-1); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> references_{1};
};

}  // namespace win32
