/*
 * Checks the resource files that InstallProgramResources puts in place by installing them and
 * reading them back through CLanguageFile and CSettingsFile. Each test installs first and stops
 * there if that fails, since the later lookups would then say nothing about the files' content.
 * One test walks kTextKeys through six languages, one reads the settings copy, and one overwrites
 * an installed file and installs again. The key table is kept by hand: a text key that is not
 * listed there is not checked in the language files.
 */
#include "hubdesk/core/program_resources.h"

#include <gtest/gtest.h>

#include <string>

#include "hubdesk/core/settings_file.h"
#include "hubdesk/core/settings_values.h"
#include "platform/win32/guid.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

// Every text key the program asks for.
const char* const kTextKeys[] = {
    "txt_About",
    "txt_AboutHubDesk",
    "txt_Accept",
    "txt_AcceptWarningMessage",
    "txt_AddPrinterList",
    "txt_Apply",
    "txt_AppTitle",
    "txt_AutoExecute",
    "txt_Basic",
    "txt_BMPImage",
    "txt_Browse",
    "txt_Cancel",
    "txt_Close",
    "txt_Confirmation",
    "txt_CopyRight1",
    "txt_CopyRight2",
    "txt_Device",
    "txt_DeviceConnected",
    "txt_DriverVersion",
    "txt_Email",
    "txt_Error",
    "txt_Error_ConnectFail",
    "txt_Error_DisconnectFail",
    "txt_Error_LoadMasterBusFail",
    "txt_Error_NetworkNotReady",
    "txt_Error_PrinterDriver",
    "txt_Error_ScannerDriver",
    "txt_Exit",
    "txt_General_15letters",
    "txt_General_ServerName",
    "txt_General_Tab",
    "txt_General_Text",
    "txt_GetTheResponse",
    "txt_Image",
    "txt_ImageNamePath",
    "txt_InstalledPrinterList",
    "txt_JPGImage",
    "txt_Language",
    "txt_Login_Admin",
    "txt_Login_Err_AlreadyLogin",
    "txt_Login_Err_Incorrect",
    "txt_Login_Err_LoginAgain",
    "txt_Login_Err_NameEmpty",
    "txt_Login_Pwd",
    "txt_Login_Title",
    "txt_Login_Wait",
    "txt_Main_AddAuto",
    "txt_Main_Auto",
    "txt_Main_Configure",
    "txt_Main_Connect",
    "txt_Main_DelAuto",
    "txt_Main_Disconnect",
    "txt_Main_NetworkScan",
    "txt_Main_Request",
    "txt_Main_ZBConnectInstall",
    "txt_Main_ZBConnectScan",
    "txt_MsgBox_File",
    "txt_MsgBox_Info",
    "txt_MsgBox_Printer",
    "txt_MsgBox_Server",
    "txt_MsgBox_Type_PrinterErr",
    "txt_MsgBox_Type_PrinterErrNote",
    "txt_MsgBox_Type_Printing",
    "txt_MsgBox_Type_ServerErr",
    "txt_MsgBox_Type_ServerErrNote",
    "txt_MsgBox_Type_UseByOthers",
    "txt_OK",
    "txt_OpenHD",
    "txt_Path",
    "txt_Picture",
    "txt_PrinterList_Col1",
    "txt_PrinterList_Col2",
    "txt_Reject",
    "txt_RemoteUser",
    "txt_RemoteUserRequest",
    "txt_Remove",
    "txt_ReplyRequest",
    "txt_RequestDescription",
    "txt_RequestDescriptionConfirm",
    "txt_RequestedDeviceError",
    "txt_RequestRejected",
    "txt_Restart_PleaseWait",
    "txt_Restart_RestartNow",
    "txt_Restart_Success",
    "txt_Restore",
    "txt_SavingFileProgress",
    "txt_Scan",
    "txt_ScanningImage",
    "txt_ScanningProgress",
    "txt_SelectFileSavedPath",
    "txt_Server",
    "txt_ServerInfo_Panel",
    "txt_SetFileName",
    "txt_SetFilePath",
    "txt_SetImageType",
    "txt_SetNamePath",
    "txt_SoftwareVersion",
    "txt_Status_AutoConnectBy",
    "txt_Status_AutoConnectPrinter",
    "txt_Status_ManualConnectBy",
    "txt_Status_ServerDiffSubnet1",
    "txt_Status_ServerDiffSubnet2",
    "txt_System",
    "txt_TCPIP_CurIP",
    "txt_TCPIP_IPAddr",
    "txt_TCPIP_Panel",
    "txt_TCPIP_Radio_DHCP",
    "txt_TCPIP_Radio_StaticIP",
    "txt_TCPIP_Submask",
    "txt_TerminateMessage",
    "txt_TerminateTitle",
    "txt_Tools",
    "txt_Tools_Configure",
    "txt_Tools_DockScan",
    "txt_Tools_PrinterList",
    "txt_Tools_ZBConnectInstall",
    "txt_Tools_ZBConnectScan",
    "txt_Tooltip_AutoConnectP",
    "txt_Tooltip_Description",
    "txt_Tooltip_FwVerion",
    "txt_Tooltip_MacAddr",
    "txt_Tooltip_Manufacturer",
    "txt_Tooltip_ModelName",
    "txt_Tooltip_Owner",
    "txt_Tooltip_Product",
    "txt_Tooltip_ServerIP",
    "txt_Tooltip_ServerName",
    "txt_Tooltip_Type",
    "txt_TwainBit",
    "txt_TwainBrowse",
    "txt_TwainDim",
    "txt_TwainFileSize",
    "txt_TwainH",
    "txt_TwainLoc",
    "txt_TwainPic",
    "txt_TwainResolution",
    "txt_TwainStep1",
    "txt_TwainStep2",
    "txt_TwainStep3",
    "txt_TwainTitle1",
    "txt_TwainTitle2",
    "txt_TwainW",
    "txt_WaitForRequestResponse",
    "txt_WaitForScanning",
    "txt_WebScanner",
    "txt_Website",
};

using ProgramResources = HubDeskTest;

TEST_F(ProgramResources, EveryLanguageHasATextForEveryKey) {
  ASSERT_TRUE(InstallProgramResources());
  CLanguageFile texts;
  // The base name and the language code together pick the file, such as HubDesk_EN.ini for EN, so
  // one reader can be moved from language to language.
  texts.SetBaseName(kLanguageBaseName);
  for (const char* code : {"EN", "DE", "RU", "JA", "SC", "TC"}) {
    // Puts the language into a failure message, which would otherwise name just the key.
    SCOPED_TRACE(code);
    texts.SetLanguage(code);
    for (const char* key : kTextKeys) {
      const std::string text = texts.GetString(key, "VALUE");
      // Emptiness is all that is rejected here; a text left in the wrong language would pass.
      EXPECT_FALSE(text.empty()) << key;
    }
    // This text has to carry the literal XXXX in each language. A translation that dropped it
    // would still pass the check for emptiness above.
    EXPECT_NE(texts.GetString("txt_MsgBox_Type_UseByOthers", "VALUE").find("XXXX"), std::string::npos);
  }
  // Labels followed directly by a value keep their closing blank.
  texts.SetLanguage("EN");
  // Comparing the whole string pins the blank: a reader that trimmed its values would return
  // "Type:" and fail. The next line does the same for a leading blank.
  EXPECT_EQ(texts.GetString("txt_Tooltip_Type", "VALUE"), "Type: ");
  EXPECT_EQ(texts.GetString("txt_Status_ServerDiffSubnet1", "VALUE"), " (in another subnet)");
  texts.SetLanguage("RU");
  // Texts outside ASCII are compared byte for byte with the literals here, so a reader returning
  // another encoding than theirs fails.
  EXPECT_EQ(texts.GetString("txt_Exit", "VALUE"), "Выход");
  // The code is in lower case here and in upper case in the loop above; both must reach the
  // Japanese texts.
  texts.SetLanguage("ja");
  EXPECT_EQ(texts.GetString("txt_Exit", "VALUE"), "終了");
}

TEST_F(ProgramResources, TheProgramCopyNamesTheDriversInterfaceAndThePort) {
  ASSERT_TRUE(InstallProgramResources());
  CSettingsFile settings;
  settings.Init(kSettingsName);
  EXPECT_EQ(settings.GetString("company", "HUBDESKSETTING", true), "Tethra");
  EXPECT_EQ(GetDiscoveryPort(settings), 7411);
  const auto guid = ParseMasterBusGuid(settings.GetString("masterBus", "HUBDESKSETTING", true));
  // Guards the dereference below, which would be undefined for a GUID that could not be parsed.
  ASSERT_TRUE(guid);
  EXPECT_EQ(win32::guidToString(*guid), "{C18CFD1D-1B44-4368-87A6-4861363DD98C}");
  // The section is a small two-step table: key 0 holds the number of languages, keys 1 to 6 hold
  // their codes, and each code is in turn a key with a text of its own. A new language therefore
  // needs an entry at both steps and a higher count.
  EXPECT_EQ(settings.GetString("0", "LANGUAGE"), "6");
  for (int i = 1; i <= 6; ++i) {
    const std::string code = settings.GetString(std::to_string(i), "LANGUAGE", true);
    EXPECT_FALSE(settings.GetString(code, "LANGUAGE", true).empty()) << code;
  }
}

TEST_F(ProgramResources, InstallingAgainReplacesChangedFiles) {
  ASSERT_TRUE(InstallProgramResources());
  // The replacement holds a single changed key, so the installed file differs both in that text
  // and in all it has lost.
  writeFile(resFolder() / "HubDesk_EN.ini", "[VALUE]\r\ntxt_Exit=changed\r\n");
  ASSERT_TRUE(InstallProgramResources());
  // The reader is made after the second install, so its answer cannot come from something it
  // loaded earlier.
  CLanguageFile texts;
  texts.SetBaseName(kLanguageBaseName);
  texts.SetLanguage("EN");
  EXPECT_EQ(texts.GetString("txt_Exit", "VALUE"), "Exit");
}

}  // namespace
