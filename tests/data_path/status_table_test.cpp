// The server-status table: URB and request status for every listed server status, and the fallback.
#include <gtest/gtest.h>

#include "driver/transfer_completion.h"
#include "platform/kernel/debug_print.h"

namespace {

struct Row {
  int16_t server;
  uint32_t urb;
  NTSTATUS request;
};

TEST(StatusTable, MapsEveryServerStatus) {
  const Row rows[] = {
      {0, 0x00000000, STATUS_SUCCESS},         {-2, 0xC0010000, STATUS_CANCELLED},
      {-354, 0xC0010000, STATUS_CANCELLED},    {-360, 0xC0006000, STATUS_IO_TIMEOUT},
      {-300, 0x80000600, STATUS_UNSUCCESSFUL}, {-263, 0xC0000004, STATUS_UNSUCCESSFUL},
      {-304, 0xC0000004, STATUS_UNSUCCESSFUL}, {-262, 0xC000000D, STATUS_UNSUCCESSFUL},
      {-261, 0xC000000C, STATUS_UNSUCCESSFUL}, {-260, 0xC0000009, STATUS_UNSUCCESSFUL},
      {-259, 0x80000800, STATUS_UNSUCCESSFUL}, {-258, 0xC0000001, STATUS_UNSUCCESSFUL},
      {-38, 0xC0000E00, STATUS_UNSUCCESSFUL},  {-22, 0x80000300, STATUS_UNSUCCESSFUL},
      {-19, 0xC0007000, STATUS_UNSUCCESSFUL},  {-1, 0xC0008000, STATUS_UNSUCCESSFUL},
      {1, 0xC0008000, STATUS_UNSUCCESSFUL},    {32767, 0xC0008000, STATUS_UNSUCCESSFUL},
  };
  for (const Row& row : rows) {
    URB urb{};
    EXPECT_EQ(mapServerStatusToOsStatus(row.server, &urb), row.request) << row.server;
    EXPECT_EQ(static_cast<uint32_t>(urb.UrbHeader.Status), row.urb) << row.server;
  }
}

TEST(StatusTable, LogsOverrunAndUnmapped) {
  kernel::DebugPrintCapture log;
  URB urb{};
  mapServerStatusToOsStatus(-263, &urb);
  mapServerStatusToOsStatus(-1, &urb);
  EXPECT_TRUE(log.contains("!Convert overrun to stall!"));
  EXPECT_TRUE(log.contains("USBSoftwareBus: status:-1 NOT mapped"));
}

}  // namespace
