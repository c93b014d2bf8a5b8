#pragma once
// A fresh sysroot with the program's resources, the user's settings and the English texts.
#include "hubdesk/core/program_resources.h"
#include "hubdesk/core/settings_file.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

class PrintersTest : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    ASSERT_TRUE(InstallProgramResources());
    GetSettings().Init(kSettingsName);
    GetLanguageTexts().SetBaseName(kLanguageBaseName);
    GetLanguageTexts().SetLanguage("EN");
  }
};
