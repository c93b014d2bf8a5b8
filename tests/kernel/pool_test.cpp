#include "platform/kernel/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr ULONG kTagA = kernel::poolTag("TstA");
constexpr ULONG kTagB = kernel::poolTag("TstB");

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel::poolResetAccounting(); }
  void TearDown() override { kernel::poolClearFailures(); }
};

TEST_F(PoolTest, AccountsLiveBytesAndBlocksPerTagAndReportsLeaks) {
  PVOID a1 = ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
  PVOID a2 = ExAllocatePoolWithTag(NonPagedPoolNx, 20, kTagA);
  PVOID b = ExAllocatePoolWithTag(PagedPool, 5, kTagB);
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a2) % 16, 0u);

  EXPECT_EQ(kernel::poolUsage(kTagA), (kernel::PoolUsage{30, 2}));
  EXPECT_EQ(kernel::poolUsage(), (kernel::PoolUsage{35, 3}));
  const std::string report = kernel::poolLeakReport();
  EXPECT_NE(report.find("tag 'TstA' 2 blocks 30 bytes"), std::string::npos) << report;
  EXPECT_NE(report.find("tag 'TstB' 1 blocks 5 bytes"), std::string::npos) << report;

  ExFreePoolWithTag(a1, kTagA);
  ExFreePool(a2);
  ExFreePoolWithTag(b, kTagB);
  EXPECT_EQ(kernel::poolUsage(), (kernel::PoolUsage{}));
  EXPECT_EQ(kernel::poolLeakReport(), "");
}

TEST_F(PoolTest, ResetForgetsOlderBlocksWithoutMiscountingTheirFree) {
  PVOID older = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
  kernel::poolResetAccounting();
  EXPECT_EQ(kernel::poolUsage(kTagA), (kernel::PoolUsage{}));

  PVOID newer = ExAllocatePoolWithTag(NonPagedPool, 4, kTagA);
  ExFreePoolWithTag(older, kTagA);
  EXPECT_EQ(kernel::poolUsage(kTagA), (kernel::PoolUsage{4, 1}));
  ExFreePoolWithTag(newer, kTagA);
  EXPECT_EQ(kernel::poolUsage(kTagA), (kernel::PoolUsage{}));
}

struct FailureCase {
  const char* name;
  std::function<void()> arrange;
  std::vector<std::pair<ULONG, bool>> allocations;  // tag, expected to succeed
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class PoolFailureTest : public PoolTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PoolFailureTest, FailsExactlyTheAllocationsItWasToldTo) {
  GetParam().arrange();
  for (size_t i = 0; i < GetParam().allocations.size(); ++i) {
    const auto [tag, succeeds] = GetParam().allocations[i];
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, tag);
    EXPECT_EQ(block != nullptr, succeeds) << "allocation " << i;
    if (block != nullptr) ExFreePoolWithTag(block, tag);
  }
  kernel::poolClearFailures();
  PVOID block = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
  EXPECT_NE(block, nullptr);
  ExFreePool(block);
  EXPECT_EQ(kernel::poolUsage(), (kernel::PoolUsage{}));  // failed allocations leave nothing behind
}

INSTANTIATE_TEST_SUITE_P(
    Injection, PoolFailureTest,
    ::testing::Values(FailureCase{"FailNext",
                                  [] { kernel::poolFailNext(2); },
                                  {{kTagA, false}, {kTagB, false}, {kTagA, true}, {kTagB, true}}},
                      FailureCase{"FailAfter",
                                  [] { kernel::poolFailAfter(2); },
                                  {{kTagA, true}, {kTagB, true}, {kTagA, false}, {kTagB, false}}},
                      FailureCase{"FailTag",
                                  [] { kernel::poolFailTag(kTagB); },
                                  {{kTagA, true}, {kTagB, false}, {kTagA, true}, {kTagB, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Counted : kernel::PoolObject {
  explicit Counted(int* live) : live(live) { ++*live; }
  ~Counted() { --*live; }
  int* live;
};

struct Plain {
  explicit Plain(int* constructed) { ++*constructed; }
  int value = 7;
};

TEST_F(PoolTest, PoolNewYieldsNullWithoutConstructingAndDeleteGoesBackToThePool) {
  int live = 0;
  kernel::poolFailNext(1);
  Counted* failed = new (NonPagedPool, kTagA) Counted(&live);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(live, 0);

  Counted* object = new (NonPagedPool, kTagA) Counted(&live);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(kernel::poolUsage(kTagA).blocks, 1u);
  delete object;
  EXPECT_EQ(live, 0);

  int constructed = 0;
  Plain* plain = new (NonPagedPool, kTagB) Plain(&constructed);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->value, 7);
  kernel::poolDelete(plain);

  auto* bytes = new (PagedPool, kTagB) UCHAR[64];
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(kernel::poolUsage(kTagB), (kernel::PoolUsage{64, 1}));
  ExFreePoolWithTag(bytes, kTagB);
  EXPECT_EQ(kernel::poolUsage(), (kernel::PoolUsage{}));
}

}  // namespace
