#pragma once
/*
 * The part of COM that the programs use: each thread's apartment (CoInitializeEx, CoUninitialize) and
 * the reference-counted object base (IUnknown).
 *
 * Promises:
 * - A thread enters an apartment with CoInitializeEx: S_OK the first time, S_FALSE again for the same
 *   model (each success is balanced by one CoUninitialize), RPC_E_CHANGED_MODE when the thread already
 *   is in the other model (nothing to balance then). CoUninitialize leaves it after the last balance.
 * - comInitialized() tells whether the calling thread is in an apartment; objects can be created only
 *   there (CO_E_NOTINITIALIZED otherwise).
 * - An object lives while references to it are held: AddRef and Release count them (from any thread)
 *   and the last Release destroys it.
 * Does not: marshal between apartments, pump messages, or know class ids beyond what each stand-in's
 * CoCreateInstance declares.
 */
#include <atomic>

#include "platform/win32/hresult.h"
#include "platform/win32/win32_types.h"

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

class IUnknown {
 public:
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

namespace win32 {

bool comInitialized();

// The reference count of a stand-in's COM object; starts at one reference for its creator.
template <class Interface>
class ComObject : public Interface {
 public:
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
