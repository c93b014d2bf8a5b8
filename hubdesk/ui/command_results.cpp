#include "hubdesk/ui/command_results.h"

CmdResultPlan PlanCmdResult(int code, const CCmdResult* record) {
  CmdResultPlan plan;
  switch (code) {
    case CMD_OK:
      if (record == nullptr) break;
      if (record->ok == 1) {
        switch (record->kind) {
          case DEVICE_CONNECT:
          case DEVICE_CONNECTED:
            plan.requestResponse = 1;
            plan.hideIncomingRequest = true;
            break;
          case SCANNER_TRY_CONNECT:
            plan.runWiaScanSheet = true;
            break;
          case DEVICE_LIST_UPDATED:
            plan.updateButtonStates = true;
            break;
          default:
            break;
        }
      }
      plan.redraw = true;
      break;
    case CMD_ERR_MASTER_BUS:
      plan.messageText = "txt_Error_LoadMasterBusFail";
      break;
    case CMD_ERR_CONNECT:
      plan.messageText = "txt_Error_ConnectFail";
      plan.requestResponse = 0;
      break;
    case CMD_ERR_DISCONNECT:
      // A Disconnect that did not give the device back says so, as a failed connect does; a device
      // request's failure carries no record and keeps its silence.
      if (record != nullptr) plan.messageText = "txt_Error_DisconnectFail";
      break;
    case CMD_SCAN_FAILED:
      plan.endScanSheet = true;
      [[fallthrough]];
    case CMD_SCAN_DONE:
      plan.clearScanFlag = true;
      // A scan that ends without a record has no device to give back.
      plan.giveScannerBack = record != nullptr;
      break;
    default:
      break;
  }
  return plan;
}

const char* LoginResultText(int code) {
  switch (code) {
    case 0:
      return nullptr;
    case 1:
      return "txt_Login_Err_Incorrect";
    case 80:
      return "txt_Login_Err_AlreadyLogin";
    default:
      return "txt_Login_Err_LoginAgain";
  }
}
