// The companion program client: starts the program beside Hub Desk's own file, restarts it, stops it
// without leaving a zombie, and reports a missing program only on the debug output.
#include "hubdesk/ui/air_cradle_client.h"

#include <gtest/gtest.h>

#include "platform/sysroot/scoped_sysroot.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/debug_output.h"
#include "tests/hubdesk_commands/companion_program.h"

namespace {

class AirCradleClientTest : public testing::Test {
 protected:
  void installCompanion() {
    companion_program::installAt(tethra::sysroot::programFolder() / "RUVUzazuz.exe");
    // A decoy where a command line split at the folder's blank would look first.
    companion_program::installAt(tethra::sysroot::root() / "Program");
  }

  tethra::sysroot::ScopedSysroot sysroot_;
  win32::DebugOutputCapture debug_;
  CAirCradleClient client_;
};

TEST_F(AirCradleClientTest, StartsTheProgramBesideHubDeskRestartsAndStopsIt) {
  installCompanion();
  ASSERT_TRUE(client_.Start());
  EXPECT_TRUE(client_.IsRunning());
  ASSERT_TRUE(companion_program::waitForStarts(1));
  const pid_t first = companion_program::starts()[0];
  EXPECT_EQ(companion_program::executableOf(first), tethra::sysroot::programFolder() / "RUVUzazuz.exe");
  EXPECT_TRUE(debug_.contains("[AirCradleClient] Start Air Cradle API Client."));

  // Starting again while it runs (the Tools menu's restart) ends the first and starts a second.
  ASSERT_TRUE(client_.Start());
  EXPECT_TRUE(debug_.contains("stop and restart"));
  ASSERT_TRUE(companion_program::waitForStarts(2));
  const pid_t second = companion_program::starts()[1];
  EXPECT_NE(first, second);
  EXPECT_FALSE(companion_program::processExists(first));
  EXPECT_TRUE(companion_program::processExists(second));

  EXPECT_TRUE(client_.Stop());
  EXPECT_FALSE(companion_program::processExists(second)) << "not reaped";
  EXPECT_EQ(debug_.count("[AirCradleClient] Terminate Air Cradle API Client."), 2u);
  EXPECT_EQ(debug_.count("TerminateProcess Error"), 0u);
  EXPECT_EQ(companion_program::starts().size(), 2u);
}

TEST_F(AirCradleClientTest, MissingProgramIsOnlyLogged) {
  EXPECT_FALSE(client_.Start());
  EXPECT_FALSE(client_.IsRunning());
  EXPECT_TRUE(debug_.contains("[AirCradleClient] CreateProcess Error : 2"));
  // Stopping what never started reports the failed termination and goes on.
  EXPECT_TRUE(client_.Stop());
  EXPECT_TRUE(debug_.contains("[AirCradleClient] TerminateProcess Error : 6"));
  EXPECT_TRUE(debug_.contains("[AirCradleClient] Terminate Air Cradle API Client."));
}

}  // namespace
