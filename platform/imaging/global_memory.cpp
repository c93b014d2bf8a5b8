/*
 * Hands out zeroed memory blocks behind handles and counts the locks on each. GlobalAlloc puts a
 * GlobalBlock into the shared win32 handle table; the other calls look the handle up there as a
 * GlobalBlock and report ERROR_INVALID_HANDLE when that fails. Two process-wide atomics serve
 * tests: the planned failures still to come and the blocks alive.
 */
#include "platform/imaging/global_memory.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "platform/win32/handle_table.h"
#include "platform/win32/win32_error.h"

namespace {

std::atomic<unsigned> g_failures{0};
std::atomic<size_t> g_live{0};

class GlobalBlock : public win32::Object {
 public:
  // The trailing () zeroes the bytes. A failed allocation leaves the pointer null instead of
  // throwing; such a block is never counted, and the destructor makes the same test to keep g_live
  // balanced.
  explicit GlobalBlock(size_t bytes) : bytes_(new (std::nothrow) std::byte[bytes]()), size_(bytes) {
    if (bytes_) ++g_live;
  }
  ~GlobalBlock() override {
    if (bytes_) --g_live;
  }
  bool closableByCloseHandle() const override { return false; }

  bool valid() const { return bytes_ != nullptr; }
  size_t size() const { return size_; }
  // The count only feeds the answer of unlock(); it does not keep the block alive.
  void* lock() {
    std::lock_guard guard(mutex_);
    ++locks_;
    return bytes_.get();
  }
  // The locks left, or -1 when it was not locked.
  long unlock() {
    std::lock_guard guard(mutex_);
    if (locks_ == 0) return -1;
    return static_cast<long>(--locks_);
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<std::byte[]> bytes_;
  size_t size_;
  unsigned long locks_ = 0;
};

bool isGlobalBlock(const win32::Object& object) {
  return dynamic_cast<const GlobalBlock*>(&object) != nullptr;
}

// Uses up one planned failure. A failed exchange reloads `left`, so threads racing for the last
// one cannot take the counter below 0.
bool takeFailure() {
  unsigned left = g_failures.load();
  while (left > 0)
    if (g_failures.compare_exchange_weak(left, left - 1)) return true;
  return false;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT /*flags: every block is moveable and zeroed*/, size_t bytes) {
  // The size tests come first, so a call refused for its size does not use up a planned failure.
  if (bytes == 0 || bytes > kGlobalAllocLimit || takeFailure()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto block = std::make_shared<GlobalBlock>(bytes);
  if (!block->valid()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return win32::insertObject(std::move(block));
}

void* GlobalLock(HGLOBAL memory) {
  auto block = win32::referenceObject<GlobalBlock>(memory);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return block->lock();
}

BOOL GlobalUnlock(HGLOBAL memory) {
  auto block = win32::referenceObject<GlobalBlock>(memory);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // After two locks, three unlocks see 1, 0 and -1: TRUE, then FALSE with ERROR_SUCCESS, then
  // FALSE with ERROR_NOT_LOCKED. Only the last error tells the two FALSE results apart.
  long left = block->unlock();
  if (left < 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (left == 0) {
    SetLastError(ERROR_SUCCESS);
    return FALSE;
  }
  return TRUE;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  if (!win32::removeObject(memory, isGlobalBlock)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return memory;
  }
  return nullptr;
}

size_t GlobalSize(HGLOBAL memory) {
  auto block = win32::referenceObject<GlobalBlock>(memory);
  if (!block) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return block->size();
}

namespace imaging {

void failNextGlobalAlloc(unsigned count) {
  g_failures += count;
}

size_t liveGlobalBlocks() {
  return g_live.load();
}

}  // namespace imaging
