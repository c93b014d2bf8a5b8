#include "platform/win32/status_mapping.h"

#include <gtest/gtest.h>

#include "platform/win32/win32_error.h"

namespace {

struct Case {
  uint32_t status;
  DWORD error;
  bool deliversData;
};

TEST(StatusMapping, EveryRuleOfTheTable) {
  const Case cases[] = {
      // Success severity, whatever the code.
      {0x00000000, ERROR_SUCCESS, true},
      {0x00000103, ERROR_SUCCESS, true},
      {0x40000000, ERROR_SUCCESS, true},
      // Listed statuses.
      {0x80000005, ERROR_MORE_DATA, true},
      {0xC0000001, ERROR_GEN_FAILURE, false},
      {0xC0000010, ERROR_INVALID_FUNCTION, false},
      {0xC0000022, ERROR_ACCESS_DENIED, false},
      {0xC000009A, ERROR_NO_SYSTEM_RESOURCES, false},
      {0xC000010A, ERROR_ACCESS_DENIED, false},  // the driver dropped this client
      {0xC0000120, ERROR_OPERATION_ABORTED, false},
      {0xC0000206, ERROR_INVALID_USER_BUFFER, false},
      // A driver's own negative result passes unchanged.
      {0xFFFFFFE0, 0xFFFFFFE0, false},
      {0xFFFFFFFF, 0xFFFFFFFF, false},
      {0xF0000000, 0xF0000000, false},
      {0x90000001, 0x90000001, true},
      // Other warnings and errors.
      {0x80000006, ERROR_GEN_FAILURE, true},
      {0xC0000999, ERROR_GEN_FAILURE, false},
      {0xE0000001, ERROR_GEN_FAILURE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    const auto status = static_cast<NTSTATUS>(c.status);
    EXPECT_EQ(RtlNtStatusToDosError(status), c.error);
    EXPECT_EQ(win32::statusDeliversData(status), c.deliversData);
    EXPECT_EQ(win32::statusSucceeds(status), c.error == ERROR_SUCCESS);
  }
  // What a program compares with.
  EXPECT_EQ(static_cast<int32_t>(RtlNtStatusToDosError(static_cast<NTSTATUS>(0xFFFFFFE0))), -32);
}

}  // namespace
