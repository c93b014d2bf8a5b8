// What each command result and each login result leads to.
#include "hubdesk/ui/command_results.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Rows fill this struct by position, and the seven flags are all bool, so two swapped values still
// compile; keep the order in step with the tables below. A null messageText means no message is
// expected.
struct Expected {
  const char* messageText;
  int requestResponse;
  bool hideIncomingRequest, runWiaScanSheet, updateButtonStates, endScanSheet, clearScanFlag, giveScannerBack,
      redraw;
};

// Uses EXPECT rather than ASSERT throughout, so one run reports every field that differs, and the
// trace adds the row's name to each failure. EXPECT_STREQ compares the characters and takes two
// null pointers as equal, which lets rows without a message go through the same check.
void expectPlan(const CmdResultPlan& plan, const Expected& e, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_STREQ(plan.messageText, e.messageText);
  EXPECT_EQ(plan.requestResponse, e.requestResponse);
  EXPECT_EQ(plan.hideIncomingRequest, e.hideIncomingRequest);
  EXPECT_EQ(plan.runWiaScanSheet, e.runWiaScanSheet);
  EXPECT_EQ(plan.updateButtonStates, e.updateButtonStates);
  EXPECT_EQ(plan.endScanSheet, e.endScanSheet);
  EXPECT_EQ(plan.clearScanFlag, e.clearScanFlag);
  EXPECT_EQ(plan.giveScannerBack, e.giveScannerBack);
  EXPECT_EQ(plan.redraw, e.redraw);
}

// Neighbouring rows change one input at a time to show what decides the plan. CMD_SCAN_DONE with a
// record expects clearScanFlag and giveScannerBack, while without a record only clearScanFlag
// remains. DEVICE_CONNECTED with ok 1 expects response 1 and the incoming request hidden; with ok
// 0 the response is -1 and only redraw is left. In this table redraw is expected only for CMD_OK
// with a record.
TEST(CommandResults, EveryCodeAndKind) {
  struct Case {
    const char* name;
    int code;
    bool withRecord;
    int kind;
    int ok;
    Expected expected;
  } cases[] = {
      {"ok without record",
       CMD_OK,
       false,
       0,
       1,
       {nullptr, -1, false, false, false, false, false, false, false}},
      {"connect tried",
       CMD_OK,
       true,
       DEVICE_CONNECT,
       1,
       {nullptr, 1, true, false, false, false, false, false, true}},
      {"connected",
       CMD_OK,
       true,
       DEVICE_CONNECTED,
       1,
       {nullptr, 1, true, false, false, false, false, false, true}},
      {"connected, ok clear",
       CMD_OK,
       true,
       DEVICE_CONNECTED,
       0,
       {nullptr, -1, false, false, false, false, false, false, true}},
      {"scanner connecting",
       CMD_OK,
       true,
       SCANNER_TRY_CONNECT,
       1,
       {nullptr, -1, false, true, false, false, false, false, true}},
      {"list updated",
       CMD_OK,
       true,
       DEVICE_LIST_UPDATED,
       1,
       {nullptr, -1, false, false, true, false, false, false, true}},
      {"other kind", CMD_OK, true, 4, 1, {nullptr, -1, false, false, false, false, false, false, true}},
      {"driver unusable",
       CMD_ERR_MASTER_BUS,
       false,
       0,
       1,
       {"txt_Error_LoadMasterBusFail", -1, false, false, false, false, false, false, false}},
      {"connect failed",
       CMD_ERR_CONNECT,
       true,
       0,
       1,
       {"txt_Error_ConnectFail", 0, false, false, false, false, false, false, false}},
      {"scan done", CMD_SCAN_DONE, true, 0, 1, {nullptr, -1, false, false, false, false, true, true, false}},
      {"scan failed",
       CMD_SCAN_FAILED,
       true,
       0,
       1,
       {nullptr, -1, false, false, false, true, true, true, false}},
      {"scan done without record",
       CMD_SCAN_DONE,
       false,
       0,
       1,
       {nullptr, -1, false, false, false, false, true, false, false}},
      {"bus list failed",
       CMD_ERR_BUS_LIST,
       true,
       0,
       1,
       {nullptr, -1, false, false, false, false, false, false, false}},
      {"no server",
       CMD_NO_SERVER,
       false,
       0,
       1,
       {nullptr, -1, false, false, false, false, false, false, false}},
      {"disconnect failed",
       CMD_ERR_DISCONNECT,
       true,
       DEVICE_CONNECTED,
       1,
       {"txt_Error_DisconnectFail", -1, false, false, false, false, false, false, false}},
      {"device request failed",
       CMD_ERR_DISCONNECT,
       false,
       0,
       1,
       {nullptr, -1, false, false, false, false, false, false, false}},
      {"unknown code",
       99,
       true,
       DEVICE_CONNECTED,
       1,
       {nullptr, -1, false, false, false, false, false, false, false}},
  };
  // The record is built fresh for each row, but a row with withRecord false passes a null pointer,
  // so its kind and ok values have no influence on the plan.
  for (const Case& c : cases) {
    CCmdResult record;
    record.kind = c.kind;
    record.ok = c.ok;
    expectPlan(PlanCmdResult(c.code, c.withRecord ? &record : nullptr), c.expected, c.name);
  }
}

// Code 0 must give a null pointer, not an empty text. Codes 1 and 80 have texts of their own, and
// 2 and 81 sit right beside them, so a range comparison in place of an exact one would fail here;
// -1 covers negative codes.
TEST(CommandResults, LoginResultTexts) {
  EXPECT_EQ(LoginResultText(0), nullptr);
  EXPECT_STREQ(LoginResultText(1), "txt_Login_Err_Incorrect");
  EXPECT_STREQ(LoginResultText(80), "txt_Login_Err_AlreadyLogin");
  for (int code : {81, 2, -1}) EXPECT_STREQ(LoginResultText(code), "txt_Login_Err_LoginAgain") << code;
}

}  // namespace
