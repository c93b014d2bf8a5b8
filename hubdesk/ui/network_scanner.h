#pragma once
/*
 * The Network Scanner command's entry points into scanning, and the command results' side of a scan job.
 * User-interface thread only.
 */
#include <string>

class CWnd;

// The vendors whose scanners go through TWAIN ("04E8", "0482", "04DD"); every other one through WIA.
bool IsTwainScannerVendor(const std::string& vendorId);

// Runs the TWAIN dialog modally, titled manufacturer + " " + product; its end code.
intptr_t RunTwainScanDialog(CWnd* owner, const std::string& manufacturer, const std::string& product);

// Hands a WIA scan job to the worker once the caller set its scan flag and queued the scanner's connect
// (lock type 1): the worker answers with a command result for this server address and device number.
void StartNetworkScan(const std::string& wiaDeviceId, const std::string& serverIp,
                      const std::string& deviceNo);

// Command result 0 with kind SCANNER_TRY_CONNECT: runs the scan wizard for the scanner.
void RunNetworkScanWizard(const std::string& serverIp, const std::string& deviceNo);

// Command result CMD_SCAN_FAILED: ends the scan wizard with the failure result when it is shown.
void EndNetworkScanWizardAfterFailure();
