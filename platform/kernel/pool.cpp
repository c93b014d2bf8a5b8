#include "platform/kernel/pool.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/irql.h"

namespace {

constexpr uint32_t kLiveMagic = 0x6C6F6F50;   // "Pool"
constexpr uint32_t kFreedMagic = 0x65657246;  // "Free"

// Sits in front of every block: what a free needs to check and to account.
struct alignas(16) BlockHeader {
  uint32_t magic;
  ULONG tag;
  uint64_t size;
  uint64_t epoch;
};
static_assert(sizeof(BlockHeader) == 32);

struct PoolState {
  std::mutex lock;
  uint64_t epoch = 0;
  std::map<ULONG, kernel::PoolUsage> live;  // blocks of the current epoch only
  ULONG failNext = 0;
  std::optional<ULONG> successesLeft;  // poolFailAfter
  std::set<ULONG> failingTags;
};

// Never destroyed: threads that end while the process exits still free their blocks.
PoolState& state() {
  static PoolState& instance = *new PoolState;
  return instance;
}

bool injectFailure(PoolState& s, ULONG tag) {
  if (s.failingTags.count(tag) != 0) return true;
  if (s.failNext > 0) {
    --s.failNext;
    return true;
  }
  if (s.successesLeft) {
    if (*s.successesLeft == 0) return true;
    --*s.successesLeft;
  }
  return false;
}

BlockHeader* headerOf(PVOID block) {
  auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - sizeof(BlockHeader));
  if (header->magic != kLiveMagic) kernel::bugCheck("pool free of a block that is not a live pool block");
  return header;
}

void freeBlock(PVOID block, const ULONG* expectedTag) {
  if (block == nullptr) kernel::bugCheck("pool free of a null block");
  BlockHeader* header = headerOf(block);
  if (expectedTag != nullptr && header->tag != *expectedTag)
    kernel::bugCheck("ExFreePoolWithTag with a wrong tag");
  PoolState& s = state();
  {
    std::lock_guard lock(s.lock);
    if (header->epoch == s.epoch) {
      auto found = s.live.find(header->tag);
      found->second.bytes -= header->size;
      if (--found->second.blocks == 0) s.live.erase(found);
    }
  }
  header->magic = kFreedMagic;
  std::free(header);
}

std::string tagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    text += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return text;
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag) {
  if (poolType == PagedPool && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    kernel::bugCheck("paged pool allocated at DISPATCH_LEVEL");
  }
  if (numberOfBytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + numberOfBytes));
  if (header == nullptr) return nullptr;
  PoolState& s = state();
  {
    std::lock_guard lock(s.lock);
    if (!injectFailure(s, tag)) {
      *header = BlockHeader{kLiveMagic, tag, numberOfBytes, s.epoch};
      kernel::PoolUsage& usage = s.live[tag];
      usage.bytes += numberOfBytes;
      ++usage.blocks;
      return header + 1;
    }
  }
  std::free(header);
  return nullptr;
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  freeBlock(block, &tag);
}

void ExFreePool(PVOID block) {
  freeBlock(block, nullptr);
}

void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
  return ExAllocatePoolWithTag(poolType, size, tag);
}

void* operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
  return ExAllocatePoolWithTag(poolType, size, tag);
}

void operator delete(void* block, POOL_TYPE, ULONG tag) noexcept {
  ExFreePoolWithTag(block, tag);
}

void operator delete[](void* block, POOL_TYPE, ULONG tag) noexcept {
  ExFreePoolWithTag(block, tag);
}

namespace kernel {

void* PoolObject::operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
  return ExAllocatePoolWithTag(poolType, size, tag);
}

void* PoolObject::operator new[](size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
  return ExAllocatePoolWithTag(poolType, size, tag);
}

void PoolObject::operator delete(void* block) noexcept {
  if (block != nullptr) ExFreePool(block);
}

void PoolObject::operator delete[](void* block) noexcept {
  if (block != nullptr) ExFreePool(block);
}

void PoolObject::operator delete(void* block, POOL_TYPE, ULONG tag) noexcept {
  ExFreePoolWithTag(block, tag);
}

void PoolObject::operator delete[](void* block, POOL_TYPE, ULONG tag) noexcept {
  ExFreePoolWithTag(block, tag);
}

PoolUsage poolUsage() {
  PoolState& s = state();
  std::lock_guard lock(s.lock);
  PoolUsage total;
  for (const auto& [tag, usage] : s.live) {
    total.bytes += usage.bytes;
    total.blocks += usage.blocks;
  }
  return total;
}

PoolUsage poolUsage(ULONG tag) {
  PoolState& s = state();
  std::lock_guard lock(s.lock);
  auto found = s.live.find(tag);
  return found == s.live.end() ? PoolUsage{} : found->second;
}

std::string poolLeakReport() {
  PoolState& s = state();
  std::lock_guard lock(s.lock);
  std::string report;
  for (const auto& [tag, usage] : s.live) {
    char line[96];
    std::snprintf(line, sizeof line, "pool leak: tag '%s' %zu blocks %zu bytes\n", tagText(tag).c_str(),
                  usage.blocks, usage.bytes);
    report += line;
  }
  return report;
}

void poolResetAccounting() {
  PoolState& s = state();
  std::lock_guard lock(s.lock);
  ++s.epoch;
  s.live.clear();
}

void poolFailNext(ULONG count) {
  PoolState& s = state();
  std::lock_guard lock(s.lock);
  s.failNext = count;
}

void poolFailTag(ULONG tag) {
  PoolState& s = state();
  std::lock_guard lock(s.lock);
  s.failingTags.insert(tag);
}

void poolFailAfter(ULONG successes) {
  PoolState& s = state();
  std::lock_guard lock(s.lock);
  s.successesLeft = successes;
}

void poolClearFailures() {
  PoolState& s = state();
  std::lock_guard lock(s.lock);
  s.failNext = 0;
  s.successesLeft.reset();
  s.failingTags.clear();
}

}  // namespace kernel
