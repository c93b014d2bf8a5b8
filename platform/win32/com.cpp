#include "platform/win32/com.h"

namespace {

struct Apartment {
  unsigned entries = 0;  // balanced initialisations
  bool singleThreaded = false;
};

thread_local Apartment apartment;

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD flags) {
  if (reserved != nullptr) return E_INVALIDARG;
  const bool singleThreaded = (flags & COINIT_APARTMENTTHREADED) != 0;
  if (apartment.entries > 0 && apartment.singleThreaded != singleThreaded) return RPC_E_CHANGED_MODE;
  apartment.singleThreaded = singleThreaded;
  return apartment.entries++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (apartment.entries > 0) --apartment.entries;
}

namespace win32 {

bool comInitialized() {
  return apartment.entries > 0;
}

}  // namespace win32
