#pragma once
/*
 * What the main dialog does with a command's result and with a login's result: which message box it
 * shows, which dialogs it tells, what it queues. Kept apart from the window so that every code and
 * kind can be read, and tested, as one table.
 */
#include "hubdesk/core/commands.h"

struct CmdResultPlan {
  const char* messageText = nullptr;  // language key of the message box (caption: the window title)
  int requestResponse = -1;           // when the request's own connect: 1 accepted, 0 rejected
  bool hideIncomingRequest = false;   // hide a visible incoming-request dialog
  bool runWiaScanSheet = false;       // the scan sheet for the record's server and device
  bool updateButtonStates = false;    // for the record's server and device
  bool endScanSheet = false;          // end a shown scan sheet with the result 3
  bool clearScanFlag = false;
  bool giveScannerBack = false;  // disconnect the record's device, lock type 1
  bool redraw = false;
};

// The plan for result `code` with its record (null when the message carried none).
CmdResultPlan PlanCmdResult(int code, const CCmdResult* record);

// The language key of the message box for a failed login (code not 0); null for success.
const char* LoginResultText(int code);
