/*
 * Drives the calls that enter the program and its UDP port as exceptions in the firewall's
 * standard profile, then reads the outcome back from the emulated registry. The fixture resets the
 * emulated firewall around each test, so its counts of adds and profile requests begin at zero.
 * Where a worker thread sleeps or retries, the test installs a manual clock before starting the
 * thread, waits until the thread is parked in a timed wait and only then moves the time, which
 * makes the request counts exact. The remaining tests call the two add functions directly on their
 * own thread.
 */
#include "hubdesk/core/firewall_exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/sysroot/registry_fixture.h"
#include "platform/sysroot/sysroot.h"
#include "platform/win32/clock.h"
#include "platform/win32/com.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/firewall.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/thread.h"
#include "platform/win32/waitable_object.h"
#include "tests/hubdesk_core/hubdesk_fixture.h"

namespace {

using namespace std::chrono_literals;
using tethra::sysroot::Hive;
using tethra::sysroot::KeyId;
using tethra::sysroot::RegistryResult;
using tethra::sysroot::RegistryValue;

// Ends in a backslash because entry() appends the list's name to it directly.
constexpr char kProfile[] =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\StandardProfile\\";
constexpr char kImage[] = "C:\\Program Files\\Tethra\\HubDesk.exe";

class FirewallExceptions : public HubDeskTest {
 protected:
  void SetUp() override {
    HubDeskTest::SetUp();
    win32::resetFirewall();
  }
  void TearDown() override {
    win32::resetFirewall();
    HubDeskTest::TearDown();
  }

  // Reads one value of a firewall list. The image path or "7411:UDP" is the value's name, not a
  // subkey. A missing key and a missing value both give nullopt, so an absent entry can be told
  // from an empty one.
  static std::optional<std::string> entry(const std::string& list, const std::string& name) {
    auto store = tethra::sysroot::registry();
    KeyId key = 0;
    RegistryValue value;
    if (store->openKey(tethra::sysroot::hiveKey(Hive::LocalMachine), kProfile + list, key) !=
            RegistryResult::Ok ||
        store->getValue(key, name, value) != RegistryResult::Ok)
      return std::nullopt;
    return value.asString();
  }
  static std::optional<std::string> application() { return entry("AuthorizedApplications\\List", kImage); }
  static std::optional<std::string> port() { return entry("GloballyOpenPorts\\List", "7411:UDP"); }
};

// Both run on a thread of their own; the caller goes on while it sleeps between them.
TEST_F(FirewallExceptions, FirstStartAddsBothEntriesASecondStartNothing) {
  win32::ScopedManualClock clock;
  // The first pass makes two adds. The second finds both entries in place, so the count checked at
  // the end of each pass is 2 both times.
  for (int start = 0; start < 2; ++start) {
    const HANDLE thread = StartFirewallExceptions("Tethra", 7411);
    ASSERT_NE(thread, nullptr);
    // The time may move only once the thread is waiting. If it moved earlier, the pause would
    // begin after the advance and nothing would end it, leaving the INFINITE wait below stuck.
    ASSERT_TRUE(clock->waitForTimedWaiters(1));  // the 10 ms pause
    clock->advance(10ms);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(application(), std::string(kImage) + ":*:Enabled:Tethra Hub Desk");
    EXPECT_EQ(port(), "7411:UDP:*:Enabled:Tethra Hub Desk UDP Port");
    EXPECT_EQ(win32::firewallAdds(), 2u);
  }
}

TEST_F(FirewallExceptions, DisabledOrUnreadableEntriesAreReplaced) {
  // Each text is put behind ":*:" in both lists, so the first case stores the image path followed
  // by ":*:Disabled:Old Hub Desk".
  const char* const cases[] = {
      "Disabled:Old Hub Desk",
      "Enabled",  // no name part: not an entry the profile knows
  };
  for (const char* old : cases) {
    SCOPED_TRACE(old);
    // Starts the add count afresh for each case; carried over, it would read 4 after the second.
    win32::resetFirewall();
    ASSERT_EQ(tethra::sysroot::loadRegistryFixture(
                  *tethra::sysroot::registry(),
                  std::string("HKLM\\") + kProfile + "AuthorizedApplications\\List | " + kImage +
                      " | REG_SZ | " + kImage + ":*:" + old + "\nHKLM\\" + kProfile +
                      "GloballyOpenPorts\\List | 7411:UDP | REG_SZ | 7411:UDP:*:" + old + "\n"),
              RegistryResult::Ok);
    EXPECT_TRUE(AddFirewallApplication("Tethra Hub Desk"));
    EXPECT_TRUE(FirewallAddPort("Tethra Hub Desk UDP Port", 7411));
    EXPECT_EQ(application(), std::string(kImage) + ":*:Enabled:Tethra Hub Desk");
    EXPECT_EQ(port(), "7411:UDP:*:Enabled:Tethra Hub Desk UDP Port");
    EXPECT_EQ(win32::firewallAdds(), 2u);
  }
}

TEST_F(FirewallExceptions, WithoutRightsOrANameNothingIsAdded) {
  win32::setFirewallAddDenied(true);
  EXPECT_FALSE(AddFirewallApplication("Tethra Hub Desk"));
  EXPECT_FALSE(FirewallAddPort("Tethra Hub Desk UDP Port", 7411));
  win32::setFirewallAddDenied(false);
  // The denial is lifted before this call, so the empty name alone makes it fail.
  EXPECT_FALSE(AddFirewallApplication(""));
  EXPECT_EQ(application(), std::nullopt);
  EXPECT_EQ(port(), std::nullopt);
  EXPECT_EQ(win32::firewallAdds(), 0u);
}

// Carries the name into the thread and the result out of it. It lives on the test's stack, so it
// has to outlast the thread, and the result is read only after the thread has ended.
struct PortRun {
  std::string name;
  bool result = false;
};

DWORD runFirewallAddPort(void* parameter) {
  auto* run = static_cast<PortRun*>(parameter);
  run->result = FirewallAddPort(run->name, 7411);
  return 0;
}

// While the firewall service does not answer, the profile is asked for once a second.
TEST_F(FirewallExceptions, StoppedServiceIsAskedAgainEachSecond) {
  // A count of 1000 unavailable answers outlasts the retries, so the first two rows show where
  // each brand gives up: after 20 requests or after 2. In the third, requests 1 to 3 fail and the
  // fourth succeeds.
  const struct {
    const char* brand;
    unsigned unavailable;
    unsigned requests;
    bool result;
  } cases[] = {
      {"Tethra", 1000, 20, false},
      {"Pellarin", 1000, 2, false},
      {"Tethra", 3, 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand);
    win32::resetFirewall();
    win32::setFirewallProfileUnavailable(c.unavailable);
    win32::DebugOutputCapture log;
    win32::ScopedManualClock clock;
    PortRun run{std::string(c.brand) + " Hub Desk UDP Port"};
    const HANDLE thread = CreateThread(nullptr, 0, runFirewallAddPort, &run, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // One wait follows each failed request, even the last before giving up: min(1000, 20) = 20,
    // min(1000, 2) = 2 and min(3, 4) = 3 waits.
    const unsigned failures = std::min(c.unavailable, c.requests);
    for (unsigned failure = 0; failure < failures; ++failure) {
      ASSERT_TRUE(clock->waitForTimedWaiters(1));
      EXPECT_EQ(win32::firewallProfileRequests(), failure + 1);
      // Requests go out at 0, 1000, 2000 ms and so on, the first without any delay.
      EXPECT_EQ(clock->tickCount(), failure * 1000ull);
      clock->advance(1000ms);
    }
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(win32::firewallProfileRequests(), c.requests);
    EXPECT_EQ(port().has_value(), c.result);
    EXPECT_EQ(log.contains("[hx][FirewallAddPort] Pellarin"), std::string(c.brand) == "Pellarin");
  }
}

// At exit the thread is told to stop: while the firewall service does not answer it would otherwise
// go on asking for 20 s. The clock never moves here, so only the stop can end its wait.
TEST_F(FirewallExceptions, AStopEndsTheRetriesAtOnce) {
  win32::ScopedManualClock clock;
  win32::setFirewallProfileUnavailable(1000);
  const HANDLE thread = StartFirewallExceptions("Tethra", 7411);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));  // the 10 ms pause
  clock->advance(10ms);
  ASSERT_TRUE(clock->waitForTimedWaiters(1));       // the port's first retry second
  EXPECT_EQ(win32::firewallProfileRequests(), 2u);  // the application's request, the port's first
  EXPECT_TRUE(StopFirewallExceptions(thread, 2000));
  // Still 2, so the stop ended the wait without one more request.
  EXPECT_EQ(win32::firewallProfileRequests(), 2u);
  EXPECT_FALSE(port().has_value());
}

TEST_F(FirewallExceptions, ThreadsApartmentIsUsedAsItIsAndLeftAsItWas) {
  // Another model already set: used without initialising, and not left.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_TRUE(AddFirewallApplication("Tethra Hub Desk"));
  EXPECT_TRUE(FirewallAddPort("Tethra Hub Desk UDP Port", 7411));
  // S_FALSE shows that the apartment set up above survived both calls. This check adds a second
  // initialisation of its own, which is why two CoUninitialize calls follow.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  CoUninitialize();
  CoUninitialize();
  EXPECT_FALSE(win32::comInitialized());
  // Initialised by the call itself: left again when it ends.
  EXPECT_TRUE(AddFirewallApplication("Tethra Hub Desk"));
  EXPECT_FALSE(win32::comInitialized());
  // The last call found its entry already present, so the count stays at the two adds made above.
  EXPECT_EQ(win32::firewallAdds(), 2u);
}

}  // namespace
