/*
 * Plays both sides of handing over a device: the window that asks another computer for it, and the
 * window that answers such a request from elsewhere. Tests start a request through the main dialog
 * or post an incoming one, then feed in answers, connect results and withdrawals and look at the
 * texts, colours and visibility. What would go to the driver is read from the workers' queue of
 * commands, which tests empty before a step whose commands they count. The device's stopped flag
 * in the shared server list ties the two halves of a request together: it ends the retries and
 * decides whether a refusal counts.
 */
#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/driver_listener.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/server_model.h"
#include "hubdesk/core/settings_file.h"
#include "hubdesk/ui/dialog_support.h"
#include "hubdesk/ui/receive_request_dlg.h"
#include "hubdesk/ui/send_request_dlg.h"
#include "platform/mfc/dc.h"
#include "platform/mfc/dialog.h"
#include "platform/win32/debug_output.h"
#include "tests/hubdesk_ui/main_dialog_fixture.h"

namespace {

constexpr char kBoxIp[] = "127.0.0.9";

// Opens the main dialog with one server and one device held by another computer, and gives the
// tests short ways to act as the user, the driver and the execute thread.
class RequestTest : public MainDialogTest {
 protected:
  void SetUp() override {
    MainDialogTest::SetUp();
    ASSERT_TRUE(open());
    {
      // The model is filled first and the tree afterwards by messages. Address and device number
      // must be the same in both, because the tree finds the selected item and the model supplies
      // its names and flags.
      std::lock_guard lock(g_csServerList);
      auto server = std::make_unique<CServer>();
      server->name = "Box";
      server->ip = kBoxIp;
      server->location = "1";
      auto device = std::make_unique<CDevice>();
      device->deviceNo = "2";
      device->className = "PRINTER";
      device->manufacturer = "Acme";
      device->product = "Jet";
      device->key1 = "PRINTER-Acme-Jet";
      device->owner = "OTHER-PC";
      // The same lock type 2 is expected in the disconnect command when a request for this device
      // is accepted.
      device->deviceLockType = 2;
      server->devices.push_back(std::move(device));
      GetServerList().push_back(std::move(server));
    }
    post(WM_USER_ADD_SERVER_NODE, serverRecord("Box", kBoxIp));
    post(WM_USER_ADD_DEVICE_NODE, deviceRecord("Box", kBoxIp, "PRINTER - Acme - Jet", "2", "OTHER-PC", 2));
    // Drops whatever opening the dialog and adding the nodes queued, so a test counts only its own
    // commands.
    workers_.queued.clear();
  }

  CSendRequestDlg& send() { return *dialog_->m_pSendRequestDlg; }
  CRecieveRequestDlg& receive() { return *dialog_->m_pReceiveRequestDlg; }

  void selectDevice() {
    // The tree lock is held across both lookups and the selection, so the items found can't go
    // away in between. A failed ASSERT leaves only this helper.
    std::lock_guard lock(dialog_->m_treeLock);
    HTREEITEM server = dialog_->FindServerItem(kBoxIp);
    ASSERT_NE(server, nullptr);
    HTREEITEM device = dialog_->FindDeviceItem(server, "PRINTER - Acme - Jet", "2");
    ASSERT_NE(device, nullptr);
    dialog_->m_tree.SelectItem(device);
  }
  void requestSelected() {
    selectDevice();
    // The command runs at once, and the pump then handles the messages it posted.
    dialog_->SendMessage(WM_COMMAND, IDC_BTN_REQUEST, 0);
    pump();
  }
  void incoming(const std::string& serverIp, const std::string& deviceNo, const std::string& remoteIp,
                const std::string& remoteName) {
    // The record is made on the heap and handed over with the message. Its fields run server,
    // requester's address, requester's name, device number, which isn't the order of this helper's
    // parameters.
    ASSERT_TRUE(dialog_->PostMessage(
        WM_USER_RECEIVE_REQUEST, 0,
        reinterpret_cast<LPARAM>(new CRemoteRequestInfo{serverIp, remoteIp, remoteName, deviceNo})));
    pump();
  }
  static std::string text(CWnd& dialog, UINT id) { return dialog.GetDlgItem(id)->GetWindowText(); }
  static bool visible(CWnd& dialog, UINT id) { return dialog.GetDlgItem(id)->IsWindowVisible(); }

  static void setStopped(const std::string& deviceNo, BYTE stopped) {
    std::lock_guard lock(g_csServerList);
    SetDeviceRequestStopped(kBoxIp, deviceNo, stopped);
  }
  static BYTE stopped(const std::string& deviceNo) {
    // The flag is read under the lock because FindDevice points into the shared list. The device
    // must exist, as the result is used without a test.
    std::lock_guard lock(g_csServerList);
    return FindDevice(kBoxIp, deviceNo)->requestStopped;
  }
  // A command result as the execute thread posts it to the main window.
  void result(UINT message, int code, int kind, const std::string& deviceNo) {
    ASSERT_TRUE(PostRecord(dialog_->GetSafeHwnd(), message, static_cast<WPARAM>(code),
                           new CCmdResult{kind, 1, kBoxIp, deviceNo}));
    pump();
  }
  // The driver's event of a withdrawn request, handled as the driver listener does.
  void withdrawal(const std::string& deviceNo, const std::array<uint8_t, 4>& requester) {
    // Type, command, device number, the server's address, the requester's, then the name fields.
    std::vector<uint8_t> event(16, 0);
    event[0] = 4;
    event[1] = 3;
    event[2] = static_cast<uint8_t>(std::stoi(deviceNo));
    event[3] = 127;
    event[6] = 9;
    for (size_t i = 0; i < requester.size(); ++i) event[7 + i] = requester[i];
    DriverListener(event);
    pump();
  }

  // The command queued at `index` as a request, or nullptr.
  CRequestDeviceCmd* requestAt(size_t index) {
    // An index past the end and a command of another type both give nullptr, so callers assert
    // before use. The queue keeps ownership: the pointer is dead once the queue is cleared.
    return index < workers_.queued.size() ? dynamic_cast<CRequestDeviceCmd*>(workers_.queued[index].get())
                                          : nullptr;
  }
  // The colour the dialog gives a static control when it is drawn.
  static mfc::ControlColours colours(CWnd& dialog, UINT id) {
    return mfc::QueryControlColours(*dialog.GetDlgItem(id), CTLCOLOR_STATIC);
  }
};

TEST_F(RequestTest, TheRequestCommandSendsTheRequestAndWaits) {
  requestSelected();

  ASSERT_TRUE(send().IsWindowVisible());
  // The window handle is also published globally, so code without the dialog object can post
  // answers to it.
  EXPECT_EQ(g_hSendRequestWnd, send().GetSafeHwnd());
  EXPECT_EQ(text(send(), IDC_REQUEST_USER), "OTHER-PC");
  EXPECT_EQ(text(send(), IDC_REQUEST_SERVER), "Box - 127.0.0.9");
  EXPECT_EQ(text(send(), IDC_REQUEST_DEVICE), "PRINTER-Acme-Jet");
  EXPECT_EQ(text(send(), IDC_REQUEST_USER_LABEL), "Remote user:");
  EXPECT_EQ(text(send(), IDC_REQUEST_DESCRIPTION), LanguageText("txt_RequestDescription"));
  EXPECT_EQ(send().GetWindowText(), LanguageText("txt_WaitForRequestResponse"));
  EXPECT_FALSE(visible(send(), IDC_REQUEST_YES));
  EXPECT_TRUE(send().m_bWaitingForResponse);

  ASSERT_EQ(workers_.queued.size(), 1u);
  CRequestDeviceCmd* request = requestAt(0);
  ASSERT_NE(request, nullptr);
  // Kind 1 asks for the device; the later tests meet 2 as a refusal and 3 as a withdrawal. Only
  // the refusal has to name a remote address, so it is empty here.
  EXPECT_EQ(request->kind, 1);
  EXPECT_EQ(request->serverIp, kBoxIp);
  EXPECT_EQ(request->deviceNo, "2");
  EXPECT_EQ(request->remoteIp, "");
  // The request's connect reports with a message of its own, which keeps it apart from a connect
  // the user started.
  EXPECT_EQ(request->resultMsg, WM_USER_REQUEST_CONNECT_RESULT);

  // The four values and texts filled in for the request are blue on a transparent ground; the
  // fixed label checked after the loop keeps its normal colour.
  for (UINT id : {IDC_REQUEST_DESCRIPTION, IDC_REQUEST_USER, IDC_REQUEST_SERVER, IDC_REQUEST_DEVICE}) {
    const mfc::ControlColours c = colours(send(), id);
    EXPECT_EQ(c.text, kRequestBlue) << id;
    EXPECT_EQ(c.bkMode, TRANSPARENT) << id;
  }
  EXPECT_NE(colours(send(), IDC_REQUEST_USER_LABEL).text, kRequestBlue);
  EXPECT_EQ(colours(send(), IDC_REQUEST_DESCRIPTION).font.face, "Arial");
}

TEST_F(RequestTest, TheAnswerShowsHandedOverOrRefused) {
  struct Case {
    WPARAM answer;
    COLORREF colour;
    const char* picture;
    const char* text;
  };
  const Case cases[] = {
      {1, kRequestGreen, "SendRequestDlgYes.png", "txt_DeviceConnected"},
      {0, kRequestRed, "SendRequestDlgNo.png", "txt_RequestRejected"},
      {2, kRequestRed, "SendRequestDlgNo.png", "txt_RequestedDeviceError"},  // the device is gone
      {3, kRequestRed, "SendRequestDlgNo.png", "txt_RequestRejected"},       // anything else is a refusal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Every round asks anew. The window was answered and closed in the round before, so this also
    // proves that it returns to the waiting state and that the old stopped flag doesn't linger.
    requestSelected();
    // A refusal comes from the retry timer, which sends it once the request is marked stopped.
    if (c.answer != 1) setStopped("2", 1);
    ASSERT_TRUE(send().PostMessage(WM_USER_REQUEST_RESULT, c.answer, 0));
    pump();
    EXPECT_EQ(send().m_strPicture, c.picture);
    EXPECT_EQ(text(send(), IDC_REQUEST_DESCRIPTION), LanguageText(c.text));
    EXPECT_EQ(colours(send(), IDC_REQUEST_DESCRIPTION).text, c.colour);
    EXPECT_EQ(text(send(), IDC_REQUEST_CANCEL), LanguageText("txt_Close"));
    EXPECT_EQ(send().GetWindowText(), LanguageText("txt_GetTheResponse"));
    EXPECT_FALSE(send().m_bWaitingForResponse);

    // The repaint draws the answer's picture into the hidden frame, stretched with halftone.
    const std::vector<mfc::PaintOp>& ops = send().GetPaintRecord().ops;
    // Only the last drawing step is checked, as the picture is painted after anything else in the
    // window.
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ops.back().kind, mfc::PaintOp::Kind::DrawImage);
    EXPECT_NE(ops.back().source.find(c.picture), std::string::npos);
    EXPECT_EQ(ops.back().stretchMode, HALFTONE);
    // The frame control isn't drawn itself; it only lends its rectangle to the picture.
    EXPECT_EQ(ops.back().rect, send().GetDlgItem(IDC_REQUEST_PICTURE)->GetWindowRect());

    // Close in the answered state sends nothing.
    workers_.queued.clear();
    send().SendMessage(WM_COMMAND, IDC_REQUEST_CANCEL, 0);
    EXPECT_TRUE(workers_.queued.empty());
    EXPECT_FALSE(send().IsWindowVisible());
  }
  // Entries are made once per control however many requests the window served.
  EXPECT_EQ(send().TextFormats().size(), 4u);
}

TEST_F(RequestTest, CancelWhileWaitingWithdrawsOnceAndStopsTheRetries) {
  requestSelected();
  workers_.queued.clear();
  // IDCANCEL is what the Escape key sends; it has to act like the Cancel button, which has its own
  // id.
  send().SendMessage(WM_COMMAND, IDCANCEL, 0);

  ASSERT_EQ(workers_.queued.size(), 1u);
  ASSERT_NE(requestAt(0), nullptr);
  EXPECT_EQ(requestAt(0)->kind, 3);
  EXPECT_FALSE(send().IsWindowVisible());
  {
    std::lock_guard lock(g_csServerList);
    // The flag is set as well as the withdrawal sent: without it the retry timer would go on
    // asking for a device nobody waits for.
    EXPECT_EQ(FindDevice(kBoxIp, "2")->requestStopped, 1);
  }

  // A late answer still updates the hidden window; the next request starts from the beginning.
  ASSERT_TRUE(send().PostMessage(WM_USER_REQUEST_RESULT, 0, 0));
  pump();
  // This refusal is accepted because the withdrawal left device 2 marked stopped.
  EXPECT_EQ(text(send(), IDC_REQUEST_DESCRIPTION), LanguageText("txt_RequestRejected"));
  EXPECT_FALSE(send().IsWindowVisible());
  workers_.queued.clear();
  requestSelected();
  // All traces of the refusal must be gone: the waiting flag, the button text and the blue
  // description are set back before the new request goes out.
  EXPECT_TRUE(send().m_bWaitingForResponse);
  EXPECT_EQ(text(send(), IDC_REQUEST_CANCEL), LanguageText("txt_Cancel"));
  EXPECT_EQ(colours(send(), IDC_REQUEST_DESCRIPTION).text, kRequestBlue);
  ASSERT_EQ(workers_.queued.size(), 1u);
  EXPECT_EQ(requestAt(0)->kind, 1);
}

TEST_F(RequestTest, OnlyTheRequestsOwnConnectAnswersIt) {
  requestSelected();
  ScriptedUser user;  // answers the failed connect's message box
  struct Case {
    const char* name;
    UINT message;
    int code;
    const char* deviceNo;
  };
  // The user's own Connect, an automatic or print-watcher connect, of this device or another: the
  // request keeps waiting and can still be withdrawn.
  const Case others[] = {
      {"ordinary connect of the device", WM_USER_CMD_RESULT, CMD_OK, "2"},
      {"ordinary connect failed", WM_USER_CMD_RESULT, CMD_ERR_CONNECT, "2"},
      {"another device's request connect", WM_USER_REQUEST_CONNECT_RESULT, CMD_OK, "5"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.name);
    // The third case has the right message and code but device 5, the first two the right device
    // but the ordinary message. Message and device number must both fit.
    result(c.message, c.code, DEVICE_CONNECTED, c.deviceNo);
    EXPECT_TRUE(send().m_bWaitingForResponse);
    EXPECT_EQ(text(send(), IDC_REQUEST_DESCRIPTION), LanguageText("txt_RequestDescription"));
  }
  // A refusal of a request for another device whose retries stopped (nothing of this one's).
  ASSERT_TRUE(send().PostMessage(WM_USER_REQUEST_RESULT, 0, 0));
  pump();
  // Device 2 isn't marked stopped, so its own retries are still running and the refusal can't be
  // meant for it.
  EXPECT_TRUE(send().m_bWaitingForResponse);

  // Differs from the last case above only in the device number, and this time it ends the waiting.
  result(WM_USER_REQUEST_CONNECT_RESULT, CMD_OK, DEVICE_CONNECTED, "2");
  EXPECT_FALSE(send().m_bWaitingForResponse);
  EXPECT_EQ(text(send(), IDC_REQUEST_DESCRIPTION), LanguageText("txt_DeviceConnected"));
}

TEST_F(RequestTest, ARequestForAnotherDeviceWithdrawsTheWaitingOneFirst) {
  {
    std::lock_guard lock(g_csServerList);
    auto device = std::make_unique<CDevice>();
    device->deviceNo = "3";
    device->owner = "THIRD-PC";
    // Starting a request has to clear this flag. If it stayed 1, the stray refusal posted further
    // down would pass as the answer for device 3.
    device->requestStopped = 1;  // an earlier request of it was refused
    FindServerByIp(kBoxIp)->devices.push_back(std::move(device));
  }
  requestSelected();
  workers_.queued.clear();
  // Called directly because device 3 was added to the model only and has no tree item to select.
  send().ShowRequest(kBoxIp, "3", "THIRD-PC", "Box - 127.0.0.9", "SCANNER-Acme-Scan");

  // The order counts: the withdrawal for device 2 goes out before the request for device 3, and
  // device 2 is marked stopped so its timer ends.
  ASSERT_EQ(workers_.queued.size(), 2u);
  ASSERT_NE(requestAt(0), nullptr);
  EXPECT_EQ(requestAt(0)->kind, 3);
  EXPECT_EQ(requestAt(0)->deviceNo, "2");
  ASSERT_NE(requestAt(1), nullptr);
  EXPECT_EQ(requestAt(1)->kind, 1);
  EXPECT_EQ(requestAt(1)->deviceNo, "3");
  EXPECT_EQ(stopped("2"), 1);
  EXPECT_TRUE(send().m_bWaitingForResponse);

  // The first request's retries end with a refusal, and its late connect result comes: neither is the
  // answer to the second.
  ASSERT_TRUE(send().PostMessage(WM_USER_REQUEST_RESULT, 0, 0));
  result(WM_USER_REQUEST_CONNECT_RESULT, CMD_OK, DEVICE_CONNECTED, "2");
  // The refusal fails on the flag, as device 3 isn't stopped, and the connect result fails on the
  // device number.
  EXPECT_TRUE(send().m_bWaitingForResponse);

  // Asked again for the device it waits for: nothing more is sent.
  workers_.queued.clear();
  send().ShowRequest(kBoxIp, "3", "THIRD-PC", "Box - 127.0.0.9", "SCANNER-Acme-Scan");
  EXPECT_TRUE(workers_.queued.empty());
  EXPECT_TRUE(send().m_bWaitingForResponse);

  // Its own refusal answers it.
  setStopped("3", 1);
  // The same message that was ignored before now counts, since device 3 has been marked stopped.
  ASSERT_TRUE(send().PostMessage(WM_USER_REQUEST_RESULT, 0, 0));
  pump();
  EXPECT_FALSE(send().m_bWaitingForResponse);
  EXPECT_EQ(text(send(), IDC_REQUEST_DESCRIPTION), LanguageText("txt_RequestRejected"));
}

TEST_F(RequestTest, AnIncompleteAddressShowsTheErrorAndSendsNothing) {
  ScriptedUser user;
  // The server address is empty, so no command can be addressed and the request ends before
  // anything is queued.
  send().ShowRequest("", "2", "OTHER-PC", "Box - 127.0.0.9", "PRINTER-Acme-Jet");

  ASSERT_EQ(user.shown().size(), 1u);
  EXPECT_EQ(user.shown()[0], LanguageText("txt_Error"));
  EXPECT_TRUE(workers_.queued.empty());
  // The window stays in the confirmation state, with Yes still offered, instead of moving on to
  // waiting.
  EXPECT_TRUE(visible(send(), IDC_REQUEST_YES));
  EXPECT_EQ(send().GetWindowText(), LanguageText("txt_Confirmation"));
  // Cancel in the confirmation state only hides.
  send().SendMessage(WM_COMMAND, IDC_REQUEST_CANCEL, 0);
  EXPECT_TRUE(workers_.queued.empty());
}

TEST_F(RequestTest, TheRequestWindowsMakeTheirFontOnce) {
  requestSelected();
  incoming(kBoxIp, "2", "127.0.0.77", "HOST-9");
  receive().SendMessage(WM_COMMAND, IDC_RECEIVE_REJECT, 0);
  // The count is taken after one full round of both windows, so objects made on first use are
  // already in it. Further rounds must add none.
  const size_t objects = mfc::liveGdiObjects();
  for (int i = 0; i < 3; ++i) {
    requestSelected();
    // The answer takes the window out of the waiting state; otherwise the next round would be a
    // repeat for the same device and would do nothing.
    send().SendMessage(WM_USER_REQUEST_RESULT, 1, 0);
    incoming(kBoxIp, "2", "127.0.0.77", "HOST-9");
    receive().SendMessage(WM_COMMAND, IDC_RECEIVE_REJECT, 0);
  }
  EXPECT_EQ(mfc::liveGdiObjects(), objects);
  EXPECT_EQ(receive().TextFormats().size(), 5u);
}

// Enter and Escape stand for the accept and reject buttons, and each queues exactly one command.
TEST_F(RequestTest, AnIncomingRequestShowsTheRequesterAndTheKeysAnswerIt) {
  struct Case {
    const char* name;
    WPARAM key;
    bool accepted;
  };
  const Case cases[] = {{"enter accepts", VK_RETURN, true}, {"escape rejects", VK_ESCAPE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workers_.queued.clear();
    incoming(kBoxIp, "2", "127.0.0.77", "HOST-9");

    ASSERT_TRUE(receive().IsWindowVisible());
    EXPECT_EQ(receive().GetWindowText(), "Reply to Request");
    // The name and address from the message are joined here; the server and device texts are
    // looked up in the model.
    EXPECT_EQ(text(receive(), IDC_REQUEST_USER), "HOST-9 (127.0.0.77)");
    EXPECT_EQ(text(receive(), IDC_REQUEST_SERVER), "Box - 127.0.0.9");
    EXPECT_EQ(text(receive(), IDC_REQUEST_DEVICE), "PRINTER-Acme-Jet");
    EXPECT_EQ(text(receive(), IDC_RECEIVE_WARNING), LanguageText("txt_AcceptWarningMessage"));
    EXPECT_EQ(colours(receive(), IDC_RECEIVE_DESCRIPTION).text, kRequestGreen);
    EXPECT_EQ(colours(receive(), IDC_REQUEST_USER).text, kRequestBlue);
    EXPECT_EQ(colours(receive(), IDC_RECEIVE_WARNING).text, kRequestRed);

    // Posted, not sent, so the key comes through the message loop as a real key press does.
    ASSERT_TRUE(receive().PostMessage(WM_KEYDOWN, c.key, 0));
    pump();
    EXPECT_FALSE(receive().IsWindowVisible());
    ASSERT_EQ(workers_.queued.size(), 1u);
    if (c.accepted) {
      // Accepting is done by giving up this computer's hold on the device; no separate answer to
      // the requester is queued.
      auto* disconnect = dynamic_cast<CDisconnectDeviceCmd*>(workers_.queued[0].get());
      ASSERT_NE(disconnect, nullptr);
      EXPECT_EQ(disconnect->serverIp, kBoxIp);
      EXPECT_EQ(disconnect->deviceNo, "2");
      EXPECT_EQ(disconnect->lockType, 2);
    } else {
      ASSERT_NE(requestAt(0), nullptr);
      EXPECT_EQ(requestAt(0)->kind, 2);
      // A refusal has to carry the requester's address, as the device number alone doesn't say who
      // is being refused.
      EXPECT_EQ(requestAt(0)->remoteIp, "127.0.0.77");
      EXPECT_EQ(requestAt(0)->deviceNo, "2");
    }
  }
}

// Tries an unknown device on a known server, then a known device number on an unknown server.
// Either miss leaves the window closed and writes a debug line with the pair that wasn't found.
TEST_F(RequestTest, ARequestForAnUnknownDeviceOpensNothing) {
  win32::DebugOutputCapture debug;
  incoming(kBoxIp, "7", "127.0.0.77", "HOST-9");
  incoming("127.0.0.99", "2", "127.0.0.77", "HOST-9");
  EXPECT_FALSE(receive().IsWindowVisible());
  EXPECT_TRUE(debug.contains("Can't find this server or device ( 127.0.0.9 , 7)!"));
  EXPECT_TRUE(debug.contains("Can't find this server or device ( 127.0.0.99 , 2)!"));
}

TEST_F(RequestTest, AWithdrawalHidesOnlyItsOwnRequestAndAnswersNothing) {
  struct Case {
    const char* name;
    const char* deviceNo;
    std::array<uint8_t, 4> requester;
    bool hides;
  };
  const Case cases[] = {
      {"another requester", "2", {127, 0, 0, 78}, false},
      {"another device", "7", {127, 0, 0, 77}, false},
      {"the request shown", "2", {127, 0, 0, 77}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // After the first two rounds the window is still open, and this repeat of the same request
    // leaves it as it was. The matching case stands last because it closes the window.
    incoming(kBoxIp, "2", "127.0.0.77", "HOST-9");
    workers_.queued.clear();
    withdrawal(c.deviceNo, c.requester);
    EXPECT_EQ(receive().IsWindowVisible(), !c.hides);
    // The requester has already given up, so hiding the window must not send a refusal after it.
    EXPECT_TRUE(workers_.queued.empty());
  }
}

// The window holds one request at a time. A newer one takes its place, and the older requester is
// refused instead of being left waiting.
TEST_F(RequestTest, ASecondRequestWhileOneIsShownAnswersTheFirst) {
  incoming(kBoxIp, "2", "127.0.0.77", "HOST-9");
  incoming(kBoxIp, "2", "127.0.0.77", "HOST-9");  // the same request again changes nothing
  EXPECT_TRUE(workers_.queued.empty());

  incoming(kBoxIp, "2", "127.0.0.78", "HOST-10");
  ASSERT_EQ(workers_.queued.size(), 1u);
  ASSERT_NE(requestAt(0), nullptr);
  EXPECT_EQ(requestAt(0)->kind, 2);
  EXPECT_EQ(requestAt(0)->remoteIp, "127.0.0.77");
  EXPECT_TRUE(receive().IsWindowVisible());
  EXPECT_EQ(text(receive(), IDC_REQUEST_USER), "HOST-10 (127.0.0.78)");
  EXPECT_EQ(receive().m_strRemoteIp, "127.0.0.78");
}

TEST_F(RequestTest, TwoLanguagesWidenTheDescription) {
  // Measured before a request has changed the layout, so this is the size that the other languages
  // must return to.
  const RECT templateRect = receive().GetDlgItem(IDC_RECEIVE_DESCRIPTION)->GetWindowRect();
  struct Case {
    const char* language;
    RECT expected;
  };
  // The order is part of the test: "de" and "EN" follow the two widened languages, so the template
  // size has to be restored and not just left alone. DE gives a width of 357 - 57 = 300, RU 417 -
  // 57 = 360.
  const Case cases[] = {
      // Two lines of the German text in the description's font.
      {"DE", RECT{57, 18, 357, 54}},
      {"RU", RECT{57, 18, 417, 68}},
      {"de", templateRect},  // the code is compared exactly
      {"EN", templateRect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    GetLanguageTexts().SetLanguage(c.language);
    incoming(kBoxIp, "2", "127.0.0.77", "HOST-9");
    EXPECT_EQ(receive().GetDlgItem(IDC_RECEIVE_DESCRIPTION)->GetWindowRect(), c.expected);
    // Closes the window so that the next round opens it afresh; a repeat of a request still shown
    // would change nothing, the layout included.
    receive().SendMessage(WM_COMMAND, IDC_RECEIVE_REJECT, 0);
  }
}

TEST_F(RequestTest, AMissingPictureIsOnlyADebugLine) {
  win32::DebugOutputCapture debug;
  incoming(kBoxIp, "2", "127.0.0.77", "HOST-9");
  send().m_strPicture = "NoSuchPicture.png";
  // The picture is loaded when the window paints, so a changed name goes unnoticed until it is
  // invalidated and pumped.
  send().Invalidate();
  pump();
  EXPECT_TRUE(debug.contains("Can't Load Scanned Image"));
  // The other window is painted in the same pump, and its own picture must still be drawn despite
  // the failed load.
  const std::vector<mfc::PaintOp>& ops = receive().GetPaintRecord().ops;
  ASSERT_FALSE(ops.empty());
  EXPECT_NE(ops.back().source.find("RecieveRequestDlg.png"), std::string::npos);
}

}  // namespace
