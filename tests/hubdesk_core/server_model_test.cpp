/*
 * Checks the server list model by changing the global list through its functions, then reading
 * back both the list and the window messages those changes post. The fixture gives each test a
 * fresh main window and an empty list, and a test body holds g_csServerList while it calls the
 * model. Records travel as pointers in the messages, so drain() takes them off the queue, frees
 * them and returns a comparable summary. Calling drain() after a step keeps its messages apart
 * from those of the next.
 */
#include "hubdesk/core/server_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hubdesk/core/program_state.h"
#include "platform/win32/debug_output.h"
#include "platform/win32/window.h"

namespace {

struct Posted {
  UINT message;
  std::string deviceNo;
  std::string owner;

  // Lets whole vectors be compared, so a test fails on a missing, extra or reordered message as
  // well as on a wrong one.
  bool operator==(const Posted&) const = default;
};

// gtest prints a failed comparison through this, with the message as an offset from WM_USER, the
// way the expectations are written.
std::ostream& operator<<(std::ostream& out, const Posted& p) {
  return out << "WM_USER+" << (p.message - WM_USER) << " dev " << p.deviceNo << " owner '" << p.owner << "'";
}

class ServerModelTest : public testing::Test {
 protected:
  void SetUp() override {
    win32::setDebugOutputToStderr(false);
    // The window comes first because the model posts to g_hMainWnd, and drain() reads that
    // window's queue.
    g_hMainWnd = win32::createWindow();
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
  }
  void TearDown() override {
    // Queued messages still own their records, so they are emptied before the window goes.
    drain();
    DestroyWindow(g_hMainWnd);
    g_hMainWnd = nullptr;
    std::lock_guard lock(g_csServerList);
    GetServerList().clear();
    win32::setDebugOutputToStderr(true);
  }

  // The tree messages posted so far, their records freed as the main dialog frees them.
  std::vector<Posted> drain() {
    std::vector<Posted> posted;
    MSG message{};
    // PeekMessageW returns at once on an empty queue, which ends the loop; a blocking read would
    // hang a test that expects no messages.
    while (PeekMessageW(&message, g_hMainWnd, 0, 0, PM_REMOVE)) {
      // Takes over the record behind lParam, which is freed at the end of this round.
      std::unique_ptr<CTreeNodeInfo> info(reinterpret_cast<CTreeNodeInfo*>(message.lParam));
      posted.push_back({message.message, info ? info->deviceNo : "", info ? info->owner : ""});
      // A copy, since the record is about to be freed. It keeps fields that Posted lacks, such as
      // serverText and location; a drain that finds no message leaves the earlier value.
      lastInfo_ = info ? *info : CTreeNodeInfo{};
    }
    return posted;
  }

  // Class name and manufacturer are fixed, so two devices differ only in what the caller passes.
  static std::unique_ptr<CDevice> device(const std::string& no, const std::string& owner = "",
                                         const std::string& product = "Stick", int lockType = 0) {
    auto d = std::make_unique<CDevice>();
    d->deviceNo = no;
    d->className = "MASS STORAGE";
    d->manufacturer = "Kingston";
    d->product = product;
    d->owner = owner;
    d->deviceLockType = lockType;
    return d;
  }

  CTreeNodeInfo lastInfo_;
};

// A known server is refreshed; its node is told only when what it shows (name, location) changed.
TEST_F(ServerModelTest, AddServerPostsNewServersAndChangedNamesOrLocations) {
  std::lock_guard lock(g_csServerList);
  AddServer("10.0.0.5", "Office", "1", "00:1C:42:00:00:01", "3");
  EXPECT_EQ(drain(), (std::vector<Posted>{{WM_USER + 19, "", ""}}));
  EXPECT_EQ(lastInfo_.serverText, "Office - 10.0.0.5");
  EXPECT_EQ(lastInfo_.location, "1");
  // Only the MAC and the last value differ from the first call, so no message may follow.
  AddServer("10.0.0.5", "Office", "1", "00:1C:42:00:00:02", "4");
  EXPECT_TRUE(drain().empty());
  // Name and location change together but give one message, not two.
  AddServer("10.0.0.5", "Office 2", "2", "00:1C:42:00:00:02", "4");
  EXPECT_EQ(drain(), (std::vector<Posted>{{WM_USER + 19, "", ""}}));
  EXPECT_EQ(lastInfo_.serverText, "Office 2 - 10.0.0.5");
  EXPECT_EQ(lastInfo_.location, "2");
  CServer* server = FindServerByIp("10.0.0.5");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->name, "Office 2");
  EXPECT_EQ(server->location, "2");
  EXPECT_EQ(server->announceValue, 4);
  EXPECT_EQ(server->present, 1);
}

TEST_F(ServerModelTest, DataUtilityReportsAddedChangedAndRemovedDevices) {
  std::lock_guard lock(g_csServerList);
  AddServer("10.0.0.5", "Office", "1", "", "1");
  drain();
  // The list comes from a function because its unique_ptr elements cannot be copied out of a const
  // table. The lambdas capture nothing, so they convert to plain function pointers.
  struct Step {
    const char* what;
    std::vector<std::unique_ptr<CDevice>> (*list)();
    std::vector<Posted> expected;
  };
  const std::vector<Step> steps = {
      {"two new devices",
       [] {
         std::vector<std::unique_ptr<CDevice>> l;
         l.push_back(device("1"));
         l.push_back(device("2"));
         return l;
       },
       {{WM_USER + 21, "1", ""}, {WM_USER + 21, "2", ""}}},
      {"an owner came; another changed only its product text",
       [] {
         std::vector<std::unique_ptr<CDevice>> l;
         l.push_back(device("1", "HOST-7", "Stick", 2));
         // The new product text alone posts nothing, so this step expects a message for device 1
         // only.
         l.push_back(device("2", "", "Renamed"));
         return l;
       },
       {{WM_USER + 23, "1", "HOST-7"}}},
      {"a device went",
       [] {
         std::vector<std::unique_ptr<CDevice>> l;
         // Each list is the server's complete state: device 2 is missing here, which counts as its
         // removal.
         l.push_back(device("1", "HOST-7", "Stick", 2));
         return l;
       },
       {{WM_USER + 22, "2", ""}}},
      {"it came back",
       [] {
         std::vector<std::unique_ptr<CDevice>> l;
         l.push_back(device("1", "HOST-7", "Stick", 2));
         l.push_back(device("2"));
         return l;
       },
       {{WM_USER + 21, "2", ""}}},
  };
  for (const auto& step : steps) {
    // Sets both flags just before device 2 is removed, so the checks after the loop can tell a
    // fresh record from the old one.
    if (std::string(step.what) == "a device went") {
      SetDeviceConnected("10.0.0.5", "2", 1);
      SetDeviceRequestStopped("10.0.0.5", "2", 1);
    }
    auto list = std::make_unique<CDeviceList>(step.list());
    DataUtility("10.0.0.5", std::move(list));
    EXPECT_EQ(drain(), step.expected) << step.what;
  }
  const CDevice* renamed = FindDevice("10.0.0.5", "2");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->connectedHere, 0);  // a fresh record after it came back
  EXPECT_EQ(renamed->requestStopped, 0);
  EXPECT_EQ(FindServerByIp("10.0.0.5")->devices.size(), 2u);
}

TEST_F(ServerModelTest, DataUtilityLeavesServersInOtherSubnetsAndUnknownServersAlone) {
  std::lock_guard lock(g_csServerList);
  AddServer("10.9.0.1", "Far", "2", "", "1");
  drain();
  // The first address is in the list but takes no devices; the second is not in the list at all.
  for (const char* ip : {"10.9.0.1", "10.0.0.99"}) {
    auto list = std::make_unique<CDeviceList>();
    list->push_back(device("1"));
    DataUtility(ip, std::move(list));
  }
  DataUtility("10.9.0.1", nullptr);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(FindServerByIp("10.9.0.1")->devices.empty());
}

TEST_F(ServerModelTest, FindDeviceComparesTexts) {
  std::lock_guard lock(g_csServerList);
  AddServer("10.0.0.5", "Office", "1", "", "1");
  auto list = std::make_unique<CDeviceList>();
  list->push_back(device("1"));
  DataUtility("10.0.0.5", std::move(list));
  EXPECT_NE(FindDevice("10.0.0.5", "1"), nullptr);
  // Compared as numbers, 01 and 1 would match; as texts they do not.
  EXPECT_EQ(FindDevice("10.0.0.5", "01"), nullptr);
  EXPECT_EQ(FindDevice("10.0.0.6", "1"), nullptr);
  SetDeviceRequestStopped("10.0.0.6", "1", 1);  // no such device: nothing happens
}

TEST_F(ServerModelTest, TheFirstAnnouncementNamesAServerAndLaterOnesChangeNothing) {
  std::lock_guard lock(g_csServerList);
  AddServer("10.0.0.5", "Office", "1", "", "1");
  const BYTE mac[6] = {0, 0x1C, 0x42, 0xAB, 0xCD, 0xEF};
  EXPECT_TRUE(UpdateServerFromAnnouncement("10.0.0.5", "SB-4", "desk", "1.0", "", mac));
  EXPECT_FALSE(UpdateServerFromAnnouncement("10.0.0.5", "SB-9", "other", "2.0", "", mac));
  EXPECT_FALSE(UpdateServerFromAnnouncement("10.0.0.6", "SB-4", "", "", "", mac));
  const CServer* server = FindServerByIp("10.0.0.5");
  // The last three MAC bytes in upper-case hex: AB, CD and EF give ABCDEF.
  EXPECT_EQ(server->identify, "ABCDEF");
  EXPECT_EQ(server->modelName, "SB-4");
}

TEST_F(ServerModelTest, RecordsThatCannotBePostedAreFreed) {
  // g_hMainWnd keeps the destroyed window's handle, so posting fails and no receiver can free the
  // records.
  DestroyWindow(g_hMainWnd);  // the leak check sees any record left behind
  std::lock_guard lock(g_csServerList);
  AddServer("10.0.0.5", "Office", "1", "", "1");
  auto list = std::make_unique<CDeviceList>();
  list->push_back(device("1"));
  DataUtility("10.0.0.5", std::move(list));
  // AddServer sets present to 1; clearing it marks every server for removal by
  // RemoveAbsentServers.
  for (auto& server : GetServerList()) server->present = 0;
  RemoveAbsentServers(GetServerList());
  EXPECT_TRUE(GetServerList().empty());
}

}  // namespace
