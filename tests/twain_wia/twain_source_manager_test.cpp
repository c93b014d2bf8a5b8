/*
 * Plays a TWAIN application against a simulated source manager and source, sending triplets to
 * DSM_Entry and checking the return code, the condition code and the session state they lead to.
 * The state climbs from 2 (library loaded) through 3 (manager open), 4 (source open), 5 (enabled)
 * and 6 (transfer ready) to 7 (image handed over), and closing steps lead back down. The
 * simulation must be constructed before the application helper, whose constructor loads the
 * library from it. Source events travel through the helper's window queue, so a transfer starts
 * only after the posted message has been offered back to the source.
 */
#include "platform/imaging/twain_source_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>

#include "platform/imaging/dib.h"
#include "platform/imaging/global_memory.h"
#include "platform/win32/library.h"
#include "platform/win32/win32_error.h"

namespace {

using twain::SimulatedTwain;
using twain::SourceScript;

// The application's side of one session, speaking straight to DSM_Entry.
class Application {
 public:
  // The entry point is looked up by ordinal 1, not by name. entry_ stays null when the library or
  // that ordinal is missing, and the calls below use it unchecked, so they need an installation
  // that has both.
  Application() {
    library_ = LoadLibraryA("twain_32.dll");
    if (library_ != nullptr)
      entry_ = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(library_, MAKEINTRESOURCEA(1)));
    window_ = win32::createWindow();
  }
  // Sends no closing triplets: a test that stops with a source open or enabled just drops its
  // library reference.
  ~Application() {
    if (library_ != nullptr) FreeLibrary(library_);
    DestroyWindow(window_);
  }

  // A null destination addresses the manager itself; otherwise the triplet goes to the source
  // identified by source_.
  TW_UINT16 call(bool toSource, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    return entry_(&app_, toSource ? &source_ : nullptr, group, dat, msg, data);
  }
  TW_UINT16 control(TW_UINT16 dat, TW_UINT16 msg, void* data, bool toSource = false) {
    return call(toSource, DG_CONTROL, dat, msg, data);
  }
  // Asks the manager, not the source, why the last triplet failed. Call it right after the
  // failure, before another triplet replaces the answer.
  TW_UINT16 condition() {
    TW_STATUS status{};
    entry_(&app_, nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    return status.ConditionCode;
  }
  TW_UINT16 openManager() { return control(DAT_PARENT, MSG_OPENDSM, &window_); }
  // source_ may have been filled by MSG_GETDEFAULT or MSG_USERSELECT, or still be zeroed as
  // constructed; the tests expect all of these to open.
  TW_UINT16 openSource() { return control(DAT_IDENTITY, MSG_OPENDS, &source_); }
  TW_UINT16 enable() {
    // Shows the source's own user interface, non-modal, with window_ as its parent; this is also
    // the window whose queue offerNextMessage() reads.
    TW_USERINTERFACE ui{1, 0, window_};
    return control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui, true);
  }
  // Builds a one-value container by hand: the item type in bytes 0-1, the value in bytes 2-5, with
  // no padding between. For TWTY_INT16 and 0xFFFF the value bytes are FF FF 00 00, whose low half
  // reads as -1, TWAIN's way to accept any number of images.
  TW_UINT16 setCount(TW_UINT16 type, TW_UINT32 value) {
    HGLOBAL container = GlobalAlloc(GHND, kOneValueBytes);
    auto* bytes = static_cast<uint8_t*>(GlobalLock(container));
    std::memcpy(bytes, &type, 2);
    std::memcpy(bytes + 2, &value, 4);
    GlobalUnlock(container);
    TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_ONEVALUE, container};
    const TW_UINT16 rc = control(DAT_CAPABILITY, MSG_SET, &cap, true);
    // The application owns this container, so it is freed whether the source accepted the value or
    // not.
    GlobalFree(container);
    return rc;
  }
  // Takes the next posted message and offers it to the source; the TWMessage it gave.
  std::pair<TW_UINT16, TW_UINT16> offerNextMessage() {
    MSG msg{};
    // 0xFFFF marks an empty queue. It matches none of the return codes the tests compare with, so
    // a message that was never posted fails the check.
    if (!PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) return {0xFFFF, 0};
    TW_EVENT event{&msg, 0};
    const TW_UINT16 rc = control(DAT_EVENT, MSG_PROCESSEVENT, &event, true);
    return {rc, event.TWMessage};
  }

  HMODULE library_ = nullptr;
  DSMENTRYPROC entry_ = nullptr;
  HWND window_ = nullptr;
  TW_IDENTITY app_{};
  TW_IDENTITY source_{};
};

// State 1 means the library is not loaded and 2 that it is. The second block exports DSM_Entry by
// name but not by ordinal, so loading succeeds and only the ordinal lookup fails.
TEST(TwainSourceManager, MissingLibraryOrEntryPoint) {
  {
    SimulatedTwain twain({}, twain::Installation::NoLibrary);
    EXPECT_EQ(LoadLibraryA("TWAIN_32.DLL"), nullptr);
    // Read at once, since a later API call may overwrite the thread's last error.
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  {
    SimulatedTwain twain({}, twain::Installation::NoEntry);
    HMODULE library = LoadLibraryA("TWAIN_32.DLL");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(1)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(library, "DSM_Entry"), nullptr);
    EXPECT_EQ(twain.state(), 2);
    FreeLibrary(library);
    EXPECT_EQ(twain.state(), 1);
  }
}

TEST(TwainSourceManager, TripletsOutOfOrderFailWithSequenceErrorAndChangeNothing) {
  // Declared before app so that the library can be found when app's constructor loads it; that
  // load brings the state to 2, where the first step starts.
  SimulatedTwain twain;
  Application app;
  ASSERT_NE(app.entry_, nullptr);
  TW_IDENTITY id{};
  TW_USERINTERFACE ui{1, 0, app.window_};
  TW_PENDINGXFERS pending{};
  TW_IMAGEINFO info{};
  struct Step {
    const char* what;
    std::function<TW_UINT16()> call;
    TW_UINT16 rc;
    TW_UINT16 condition;  // checked on failure
    int state;
  };
  // One continuous session: each step starts in the state the previous one left, so order matters
  // and a new step must fit its neighbours. A failing step lists the same state as the step before
  // it. The lambdas run only in the loop below.
  const std::vector<Step> steps = {
      {"open source before the manager", [&] { return app.openSource(); }, TWRC_FAILURE, TWCC_SEQERROR, 2},
      {"close the manager before opening",
       [&] { return app.control(DAT_PARENT, MSG_CLOSEDSM, &app.window_); }, TWRC_FAILURE, TWCC_SEQERROR, 2},
      {"open the manager", [&] { return app.openManager(); }, TWRC_SUCCESS, 0, 3},
      {"open it twice", [&] { return app.openManager(); }, TWRC_FAILURE, TWCC_SEQERROR, 3},
      {"enable before open", [&] { return app.control(DAT_USERINTERFACE, MSG_ENABLEDS, &ui, true); },
       TWRC_FAILURE, TWCC_SEQERROR, 3},
      {"default source", [&] { return app.control(DAT_IDENTITY, MSG_GETDEFAULT, &app.source_); },
       TWRC_SUCCESS, 0, 3},
      {"open source", [&] { return app.openSource(); }, TWRC_SUCCESS, 0, 4},
      {"user select while open", [&] { return app.control(DAT_IDENTITY, MSG_USERSELECT, &id); }, TWRC_FAILURE,
       TWCC_SEQERROR, 4},
      {"close the manager with the source open",
       [&] { return app.control(DAT_PARENT, MSG_CLOSEDSM, &app.window_); }, TWRC_FAILURE, TWCC_SEQERROR, 4},
      {"image info before a transfer is ready",
       [&] { return app.call(true, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info); }, TWRC_FAILURE, TWCC_SEQERROR,
       4},
      {"wrong destination", [&] { return app.call(false, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui); },
       TWRC_FAILURE, TWCC_BADDEST, 4},
      {"enable", [&] { return app.enable(); }, TWRC_SUCCESS, 0, 5},
      {"set a capability while enabled", [&] { return app.setCount(TWTY_INT16, 0xFFFF); }, TWRC_FAILURE,
       TWCC_SEQERROR, 5},
      {"end a transfer that never began",
       [&] { return app.control(DAT_PENDINGXFERS, MSG_ENDXFER, &pending, true); }, TWRC_FAILURE,
       TWCC_SEQERROR, 5},
      {"close the source while enabled", [&] { return app.control(DAT_IDENTITY, MSG_CLOSEDS, &app.source_); },
       TWRC_FAILURE, TWCC_SEQERROR, 5},
      {"disable", [&] { return app.control(DAT_USERINTERFACE, MSG_DISABLEDS, &ui, true); }, TWRC_SUCCESS, 0,
       4},
      {"close source", [&] { return app.control(DAT_IDENTITY, MSG_CLOSEDS, &app.source_); }, TWRC_SUCCESS, 0,
       3},
      {"close manager", [&] { return app.control(DAT_PARENT, MSG_CLOSEDSM, &app.window_); }, TWRC_SUCCESS, 0,
       2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.call(), step.rc);
    // The condition is read before the state is compared, so the state check also shows that
    // asking for the status moves nothing.
    if (step.rc == TWRC_FAILURE) {
      EXPECT_EQ(app.condition(), step.condition);
    }
    EXPECT_EQ(twain.state(), step.state);
  }
}

TEST(TwainSourceManager, UserSelectionAndMissingDefault) {
  SourceScript script;
  script.hasDefault = false;
  // One entry per dialog: the first is cancelled, the second picks a source.
  script.selections = {false, true};
  SimulatedTwain twain(script);
  Application app;
  ASSERT_EQ(app.openManager(), TWRC_SUCCESS);
  TW_IDENTITY id{};
  EXPECT_EQ(app.control(DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_FAILURE);
  EXPECT_EQ(app.condition(), TWCC_NODS);
  EXPECT_EQ(app.control(DAT_IDENTITY, MSG_USERSELECT, &id), TWRC_CANCEL);
  EXPECT_EQ(app.control(DAT_IDENTITY, MSG_USERSELECT, &app.source_), TWRC_SUCCESS);
  EXPECT_STREQ(app.source_.ProductName, "Simulated Flatbed");
  // The cancelled dialog counts too.
  EXPECT_EQ(twain.selectionDialogsShown(), 2u);
  TW_IDENTITY other{};
  std::strcpy(other.ProductName, "Another Scanner");
  // An unknown product name is refused without disturbing the manager, so the selected source can
  // still be opened afterwards.
  EXPECT_EQ(app.control(DAT_IDENTITY, MSG_OPENDS, &other), TWRC_FAILURE);
  EXPECT_EQ(app.condition(), TWCC_NODS);
  EXPECT_EQ(app.openSource(), TWRC_SUCCESS);
}

TEST(TwainSourceManager, TransferCountAnswers) {
  struct Case {
    twain::TransferCountAnswer answer;
    TW_UINT16 firstRc;
  };
  for (const Case& c : {Case{twain::TransferCountAnswer::Accept, TWRC_SUCCESS},
                        Case{twain::TransferCountAnswer::CheckStatus, TWRC_CHECKSTATUS},
                        Case{twain::TransferCountAnswer::Refuse, TWRC_FAILURE}}) {
    SourceScript script;
    script.transferCount = c.answer;
    // The source goes on reporting 3 whatever it answers to the first request, even when it
    // accepts 0xFFFF.
    script.currentTransferCount = 3;
    SimulatedTwain twain(script);
    Application app;
    ASSERT_EQ(app.openManager(), TWRC_SUCCESS);
    ASSERT_EQ(app.openSource(), TWRC_SUCCESS);
    EXPECT_EQ(app.setCount(TWTY_INT16, 0xFFFF), c.firstRc);
    // The source's own value, read back, is always taken.
    TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_DONTCARE16, nullptr};
    // The source allocates the container for MSG_GET and the application frees it, the reverse of
    // setCount().
    ASSERT_EQ(app.control(DAT_CAPABILITY, MSG_GET, &cap, true), TWRC_SUCCESS);
    ASSERT_EQ(GlobalSize(cap.hContainer), kOneValueBytes);
    TW_UINT32 value = 0;
    // Skips the 2-byte item type to reach the value.
    std::memcpy(&value, static_cast<uint8_t*>(GlobalLock(cap.hContainer)) + 2, 4);
    GlobalUnlock(cap.hContainer);
    GlobalFree(cap.hContainer);
    EXPECT_EQ(value, 3u);
    if (c.answer != twain::TransferCountAnswer::Refuse) {
      EXPECT_EQ(app.setCount(TWTY_UINT16, value), TWRC_SUCCESS);
    }
    ASSERT_FALSE(twain.transferCountsSet().empty());
    // The first request is recorded as sent, type and value, even by a source that refuses it.
    EXPECT_EQ(twain.transferCountsSet()[0].itemType, TWTY_INT16);
    EXPECT_EQ(twain.transferCountsSet()[0].value, 0xFFFFu);
  }
}

TEST(TwainSourceManager, ScanDeliversEachImageNativelyUntilNoneIsPending) {
  SourceScript script;
  // No row fills whole 32-bit words: 33 pixels of 1 bit, 10 of 24 and 7 of 8 need 33, 240 and 56
  // bits, which DIB padding rounds up to 8, 32 and 8 bytes.
  script.images = {twain::ImageSpec{33, 5, 1}, twain::ImageSpec{10, 4, 24, 150.5}, twain::ImageSpec{7, 3, 8}};
  SimulatedTwain twain(script);
  Application app;
  ASSERT_EQ(app.openManager(), TWRC_SUCCESS);
  ASSERT_EQ(app.openSource(), TWRC_SUCCESS);
  EXPECT_FALSE(twain.pressScan());  // not enabled yet
  ASSERT_EQ(app.enable(), TWRC_SUCCESS);
  EXPECT_TRUE(twain.userInterfaceShown());

  PostMessageW(app.window_, WM_USER, 0, 0);
  // A message that is not the source's comes back as TWRC_NOTDSEVENT, which tells an application
  // to dispatch it itself.
  EXPECT_EQ(app.offerNextMessage(), std::make_pair(TWRC_NOTDSEVENT, MSG_NULL));
  ASSERT_TRUE(twain.pressScan());
  EXPECT_EQ(app.offerNextMessage(), std::make_pair(TWRC_DSEVENT, MSG_XFERREADY));
  EXPECT_EQ(twain.state(), 6);

  std::vector<std::vector<uint8_t>> images;
  for (size_t i = 0; i < script.images.size(); ++i) {
    TW_IMAGEINFO info{};
    ASSERT_EQ(app.call(true, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(info.ImageWidth, script.images[i].width);
    EXPECT_EQ(info.BitsPerPixel, script.images[i].bitsPerPixel);
    TW_HANDLE handle = nullptr;
    ASSERT_EQ(app.call(true, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_XFERDONE);
    EXPECT_EQ(twain.state(), 7);
    const auto* bytes = static_cast<const uint8_t*>(GlobalLock(handle));
    const auto dib = imaging::ParsePackedDib(std::span(bytes, GlobalSize(handle)));
    ASSERT_TRUE(dib.has_value());
    EXPECT_EQ(dib->header.biWidth, script.images[i].width);
    // Copied out while the block is still locked; the handle belongs to the application, which
    // must free it.
    images.push_back(dib->bits);
    GlobalUnlock(handle);
    GlobalFree(handle);
    TW_PENDINGXFERS pending{};
    // Each image must be ended before the next can be asked for. Count runs 2, 1, 0: above zero
    // the session returns to state 6 for another round, at zero it drops to 5.
    ASSERT_EQ(app.control(DAT_PENDINGXFERS, MSG_ENDXFER, &pending, true), TWRC_SUCCESS);
    EXPECT_EQ(pending.Count, script.images.size() - i - 1);
  }
  EXPECT_EQ(twain.state(), 5);
  TW_IMAGEINFO info{};
  EXPECT_EQ(app.call(true, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);

  ASSERT_TRUE(twain.pressClose());
  EXPECT_EQ(app.offerNextMessage(), std::make_pair(TWRC_DSEVENT, MSG_CLOSEDSREQ));
}

TEST(TwainSourceManager, FailedAndCancelledTransfers) {
  SourceScript script;
  // The last value of each spec is the return code its native transfer gives.
  script.images = {twain::ImageSpec{8, 8, 24, 300, 300, TWRC_CANCEL},
                   twain::ImageSpec{8, 8, 24, 300, 300, TWRC_FAILURE}};
  SimulatedTwain twain(script);
  Application app;
  ASSERT_EQ(app.openManager(), TWRC_SUCCESS);
  ASSERT_EQ(app.openSource(), TWRC_SUCCESS);
  ASSERT_EQ(app.enable(), TWRC_SUCCESS);
  ASSERT_TRUE(twain.pressScan());
  app.offerNextMessage();
  // Starts non-null so that the check below proves the source cleared it.
  TW_HANDLE handle = reinterpret_cast<TW_HANDLE>(1);
  EXPECT_EQ(app.call(true, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_CANCEL);
  EXPECT_EQ(handle, nullptr);
  TW_PENDINGXFERS pending{};
  // A cancelled image still has to be ended; that leaves one pending.
  ASSERT_EQ(app.control(DAT_PENDINGXFERS, MSG_ENDXFER, &pending, true), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 1);
  EXPECT_EQ(app.call(true, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle), TWRC_FAILURE);
  EXPECT_EQ(app.condition(), TWCC_BUMMER);
  // A failed transfer stays in state 6 instead of reaching 7, with its image still pending.
  EXPECT_EQ(twain.state(), 6);
  // MSG_RESET discards everything pending at once, where MSG_ENDXFER gives up one image.
  ASSERT_EQ(app.control(DAT_PENDINGXFERS, MSG_RESET, &pending, true), TWRC_SUCCESS);
  EXPECT_EQ(twain.state(), 5);
  // Neither unsuccessful transfer may leave a global block behind, as the application received no
  // handle to free.
  EXPECT_EQ(imaging::liveGlobalBlocks(), 0u);
}

}  // namespace
