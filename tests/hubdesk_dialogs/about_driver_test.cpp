// The about box's versions against the real driver host.
#include <gtest/gtest.h>

#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/registry_values.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/about_message_dlg.h"
#include "hubdesk/ui/about_paint.h"
#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/system_info.h"
#include "tests/hubdesk_driver/driver_host_fixture.h"

namespace {

using AboutDriverTest = DriverHostTest;

// Shows the about box modally three times: for each of two brand keys, of which only one has a
// version in the loaded registry text, and once more after the driver host has stopped. A scripted
// user acts while DoModal() runs, so what was painted is copied out then and checked after the
// dialog has closed. Each of the first two rounds compares the version members and the painted
// line, so a version that is read but not drawn also fails.
TEST_F(AboutDriverTest, TheVersionsComeFromTheRegistryAndTheDriver) {
  win32::setModuleName(u"HubDesk.exe");
  ASSERT_TRUE(InstallProgramResources());
  GetLanguageTexts().SetBaseName(kLanguageBaseName);
  GetLanguageTexts().SetLanguage("EN");
  ASSERT_EQ(tethra::sysroot::loadRegistryFixture(
                *tethra::sysroot::registry(),
                "HKLM\\Software\\Pellarin\\MFP Server Hub Desk | Product Version | REG_SZ | 5.0.2\n"),
            tethra::sysroot::RegistryResult::Ok);
  CWinThread thread;
  struct Case {
    bool mfp;
    const char* product;
  };
  // Without a version recorded by an installation package, the program's own.
  for (const Case& c : {Case{true, "5.0.2"}, Case{false, BuiltInVersion()}}) {
    SCOPED_TRACE(c.mfp);
    CAboutMessageDlg about;
    about.registryKey = BrandKeyPath("Pellarin", c.mfp);
    ScriptedUser user;
    std::vector<std::string> lines;
    user.then([&](CDialog& d) {
      // Painting is forced here, because the paint record read next is filled by a paint and the
      // dialog closes in this same step.
      d.UpdateWindow();
      for (const auto& op : d.GetPaintRecord().ops) lines.push_back(op.text);
      ScriptedUser::press(IDCANCEL)(d);
    });
    about.DoModal();
    EXPECT_EQ(about.productVersion, c.product);
    EXPECT_EQ(about.driverVersion, "2.0.16");
    // Both versions are drawn as one text with a line break inside, so the whole string must match
    // one recorded operation.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Software version : " + std::string(c.product) + "\nDriver version : 2.0.16"),
              lines.end());
  }

  // With the driver gone, the line has the label and nothing after it.
  CloseHandle(masterBusHandle);
  // The global must not keep the value of a handle that is already closed.
  masterBusHandle = INVALID_HANDLE_VALUE;
  stopDriverHost();
  CAboutMessageDlg about;
  ScriptedUser user;
  user.then(ScriptedUser::press(IDCANCEL));
  about.DoModal();
  EXPECT_EQ(about.driverVersion, "");
}

}  // namespace
