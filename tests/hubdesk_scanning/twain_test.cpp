/*
 * Checks CTwain's side of the TWAIN protocol against a simulated source manager that records each
 * call and tracks the protocol state. A test loads the manager with InitTwain, picks a source with
 * SelectSource and enables it with Acquire, in that order. Presses in the source's window only
 * become transfers or a close once Pump offers the window's messages to CTwain. RecordingTwain
 * notes what arrives and can script the approval of each image. The tests then compare the calls
 * made, the state reached (3 with the manager open, 5 with the source enabled) and the global
 * memory blocks still alive.
 */
#include "hubdesk/ui/twain.h"

#include <gtest/gtest.h>

#include "platform/imaging/dib.h"
#include "platform/imaging/twain_source_manager.h"

namespace {

using twain::SimulatedTwain;
using twain::SourceScript;

class RecordingTwain : public CTwain {
 public:
  // Reads the handle without keeping or freeing it. The tests still expect no live blocks
  // afterwards, so the handle must not be used once this returns.
  void CopyImage(HGLOBAL image, TW_IMAGEINFO& info) override {
    widths.push_back(info.ImageWidth);
    sizes.push_back(GlobalSize(image));
  }
  // Scripted answers are used up one per image; once they run out, the base class decides. With
  // one TWCPP_CANCELTHIS and three images, the first is skipped and the other two are copied.
  int ApproveImage(TW_IMAGEINFO& info) override {
    return approvals.empty() ? CTwain::ApproveImage(info) : next(approvals);
  }
  // Offers every queued message of the window to the source, as the dialog's pre-translation does.
  void Pump(HWND window) {
    MSG msg;
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) ProcessSourceEvent(msg);
  }
  // Takes the first entry off the list. The list must not be empty, which ApproveImage checks
  // before calling.
  static int next(std::vector<int>& list) {
    const int value = list.front();
    list.erase(list.begin());
    return value;
  }
  std::vector<TW_INT32> widths;
  std::vector<size_t> sizes;
  std::vector<int> approvals;
};

class TwainTest : public ::testing::Test {
 protected:
  // The test body's CTwain object is gone by the time the fixture is destroyed, so the window
  // outlives the object that was given it as parent.
  ~TwainTest() override { DestroyWindow(window); }
  HWND window = win32::createWindow();
};

struct Triplet {
  TW_UINT32 group;
  TW_UINT16 dat;
  TW_UINT16 msg;
  bool operator==(const Triplet&) const = default;
};

// Leaves out the status queries, so that an expected list holds just the protocol steps and stays
// the same however often the condition code is asked for.
std::vector<Triplet> TripletsOf(const std::vector<twain::Call>& calls) {
  std::vector<Triplet> out;
  for (const twain::Call& c : calls) {
    if (c.dataType != DAT_STATUS) out.push_back({c.group, c.dataType, c.message});
  }
  return out;
}

TEST_F(TwainTest, ScanRunsTheProtocolInOrderAndEndsInStateOne) {
  SourceScript script;
  script.images = {twain::ImageSpec{10, 4, 24}, twain::ImageSpec{33, 2, 1}, twain::ImageSpec{8, 8, 8}};
  SimulatedTwain source(script);
  {
    // The inner block ends this object's life before the checks that follow: its destructor closes
    // the manager, which takes the source from state 3 to state 1.
    RecordingTwain app;
    ASSERT_TRUE(app.InitTwain(window));
    EXPECT_TRUE(app.IsManagerOpen());
    EXPECT_STREQ(app.GetAppIdentity().ProductName, "Hub Desk");
    const TW_UINT32 groups = app.GetAppIdentity().SupportedGroups;  // a packed field: copied, not bound
    // DG_CONTROL (1) and DG_IMAGE (2) together.
    EXPECT_EQ(groups, 3u);
    ASSERT_TRUE(app.InitTwain(window));  // already loaded: no second load
    EXPECT_EQ(win32::libraryLoadCount("TWAIN_32.DLL"), 1u);
    ASSERT_TRUE(app.SelectSource());
    ASSERT_TRUE(app.Acquire());
    EXPECT_EQ(source.state(), 5);
    EXPECT_FALSE(app.Acquire());  // already enabled
    ASSERT_TRUE(source.pressScan());
    app.Pump(window);
    EXPECT_EQ(app.widths, (std::vector<TW_INT32>{10, 33, 8}));
    EXPECT_EQ(source.state(), 5);  // the source stays up for the next scan
    ASSERT_TRUE(source.pressClose());
    app.Pump(window);
    EXPECT_FALSE(app.IsSourceOpen());
    EXPECT_EQ(source.state(), 3);
  }
  EXPECT_EQ(source.state(), 1);
  EXPECT_EQ(imaging::liveGlobalBlocks(), 0u);
  const std::vector<Triplet> transfer = {{DG_IMAGE, DAT_IMAGEINFO, MSG_GET},
                                         {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET},
                                         {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER}};
  std::vector<Triplet> expected = {
      {DG_CONTROL, DAT_PARENT, MSG_OPENDSM},      {DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT},
      {DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT}, {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS},
      {DG_CONTROL, DAT_CAPABILITY, MSG_SET},      {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS},
      {DG_CONTROL, DAT_CAPABILITY, MSG_SET},      {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT}};
  // A single processed event carries all three images, so there is no further MSG_PROCESSEVENT
  // between them: 8 opening calls, 3 x 3 transfer calls and 4 closing calls, 21 in all. The second
  // capability call among the opening ones comes from the repeated Acquire.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), transfer.begin(), transfer.end());
  const std::vector<Triplet> closing = {{DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT},
                                        {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS},
                                        {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS},
                                        {DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM}};
  expected.insert(expected.end(), closing.begin(), closing.end());
  EXPECT_EQ(TripletsOf(source.calls()), expected);
  ASSERT_EQ(source.transferCountsSet().size(), 1u);  // the second, while enabled, is refused
  EXPECT_EQ(source.transferCountsSet()[0].itemType, TWTY_INT16);
  // 0xFFFF is -1 as a TW_INT16, which in TWAIN asks for as many images as the source has.
  EXPECT_EQ(source.transferCountsSet()[0].value, 0xFFFFu);
}

TEST_F(TwainTest, CancelledSelectionKeepsTheEarlierChoice) {
  SourceScript script;
  script.hasDefault = false;
  // One answer for each selection dialog, in order. A cancel fails only while nothing has been
  // chosen: the first returns false, the third returns true because the second dialog's pick still
  // stands.
  script.selections = {false, true, false};
  SimulatedTwain source(script);
  RecordingTwain app;
  ASSERT_TRUE(app.InitTwain(window));
  EXPECT_FALSE(app.SelectSource());  // no default, user cancels
  EXPECT_TRUE(app.SelectSource());
  EXPECT_TRUE(app.SelectSource());  // cancelled, the earlier pick stays
  EXPECT_STREQ(app.GetSourceIdentity().ProductName, "Simulated Flatbed");
  EXPECT_EQ(source.selectionDialogsShown(), 3u);
  EXPECT_TRUE(app.OpenDataSource());
}

TEST_F(TwainTest, TransferCountIsSetBackAsTheSourceWantsOrFailsTheAcquire) {
  struct Case {
    twain::TransferCountAnswer answer;
    bool acquired;
    size_t sets;
  };
  // With CheckStatus the source takes the call but not the value, so its current count of 4 is set
  // back in a second call and the acquire goes on. With Refuse there is no second attempt and the
  // acquire fails.
  for (const Case& c : {Case{twain::TransferCountAnswer::CheckStatus, true, 2},
                        Case{twain::TransferCountAnswer::Refuse, false, 1}}) {
    SourceScript script;
    script.transferCount = c.answer;
    script.currentTransferCount = 4;
    SimulatedTwain source(script);
    RecordingTwain app;
    ASSERT_TRUE(app.InitTwain(window));
    ASSERT_TRUE(app.SelectSource());
    EXPECT_EQ(app.Acquire() != FALSE, c.acquired);
    const auto sets = source.transferCountsSet();
    ASSERT_EQ(sets.size(), c.sets);
    if (c.sets == 2) {
      EXPECT_EQ(sets[1].itemType, TWTY_UINT16);
      EXPECT_EQ(sets[1].value, 4u);
    }
    // Both objects are still alive here, so the containers for the count must have been freed
    // during Acquire itself, on the refused path too.
    EXPECT_EQ(imaging::liveGlobalBlocks(), 0u);
  }
}

TEST_F(TwainTest, MissingManagerFailsEveryCallWithoutCalling) {
  // NoEntry differs from NoLibrary in that the library is there but its entry point is not. The
  // load count must be 0 in both cases, so a library without the entry may not stay loaded.
  for (auto installation : {twain::Installation::NoLibrary, twain::Installation::NoEntry}) {
    SimulatedTwain source({}, installation);
    RecordingTwain app;
    EXPECT_FALSE(app.InitTwain(window));
    EXPECT_FALSE(app.IsManagerLoaded());
    EXPECT_EQ(win32::libraryLoadCount("TWAIN_32.DLL"), 0u);
    EXPECT_FALSE(app.SelectSource());
    EXPECT_FALSE(app.Acquire());
    // The return code must read as a failure even though no call reached a source manager that
    // could have set it.
    EXPECT_EQ(app.GetReturnCode(), TWRC_FAILURE);
    EXPECT_TRUE(source.calls().empty());
  }
}

TEST_F(TwainTest, TransferFailuresEndTheLoopWithoutSpinning) {
  struct Case {
    const char* what;
    SourceScript script;
    std::vector<int> approvals;
    size_t copied;
  };
  SourceScript infoFails;
  infoFails.imageInfoFails = true;
  SourceScript nativeFails;
  // The second image's transfer fails, so the first is copied and the third is never reached.
  nativeFails.images = {twain::ImageSpec{}, twain::ImageSpec{8, 8, 24, 300, 300, TWRC_FAILURE},
                        twain::ImageSpec{}};
  SourceScript three;
  three.images = {twain::ImageSpec{}, twain::ImageSpec{}, twain::ImageSpec{}};
  const std::vector<Case> cases = {
      {"image information fails", infoFails, {}, 0},
      {"native transfer fails on the second image", nativeFails, {}, 1},
      {"the user skips one image", three, {TWCPP_CANCELTHIS}, 2},
      {"the user cancels all", three, {TWCPP_DOTRANSFER, TWCPP_CANCELALL}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedTwain source(c.script);
    RecordingTwain app;
    app.approvals = c.approvals;
    ASSERT_TRUE(app.InitTwain(window));
    ASSERT_TRUE(app.SelectSource());
    ASSERT_TRUE(app.Acquire());
    ASSERT_TRUE(source.pressScan());
    app.Pump(window);
    EXPECT_EQ(app.widths.size(), c.copied);
    // However the loop ended, the source is back in state 5 and still enabled, ready for another
    // scan, with no transfer left pending.
    EXPECT_EQ(source.state(), 5);
    EXPECT_TRUE(app.IsSourceEnabled());
    EXPECT_EQ(imaging::liveGlobalBlocks(), 0u);
  }
}

}  // namespace
