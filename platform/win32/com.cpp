#include "platform/win32/com.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct Apartment {
  unsigned entries = 0;  // balanced initialisations
  bool singleThreaded = false;
};

thread_local Apartment apartment;

std::atomic<long> liveObjects{0};
std::atomic<long> liveBlocks{0};
std::atomic<long> liveTexts{0};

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

void* CoTaskMemAlloc(size_t bytes) {
  void* block = std::malloc(bytes == 0 ? 1 : bytes);
  if (block != nullptr) ++liveBlocks;
  return block;
}

void CoTaskMemFree(void* block) {
  if (block == nullptr) return;
  --liveBlocks;
  std::free(block);
}

BSTR SysAllocString(const WCHAR* text) {
  if (text == nullptr) return nullptr;
  size_t length = 0;
  while (text[length] != 0) ++length;
  auto* copy = new (std::nothrow) WCHAR[length + 1];
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, (length + 1) * sizeof(WCHAR));
  ++liveTexts;
  return copy;
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  --liveTexts;
  delete[] text;
}

namespace win32 {

bool comInitialized() {
  return apartment.entries > 0;
}

long liveComObjects() {
  return liveObjects.load();
}

long liveTaskMemoryBlocks() {
  return liveBlocks.load();
}

long liveStrings() {
  return liveTexts.load();
}

namespace detail {
void countComObject(int change) {
  liveObjects += change;
}
}  // namespace detail

}  // namespace win32
