#pragma once
// The real driver with Hub Desk's network side: a main-dialog window for the messages, a command port
// that takes what the commands post (freed at the end), the event reader running, and the sockets and
// socket library closed at the end.
#include <cstdint>

#include "hubdesk/core/commands.h"
#include "hubdesk/core/program_state.h"
#include "hubdesk/core/udp_sockets.h"
#include "platform/win32/completion_port.h"
#include "platform/win32/handle_table.h"
#include "platform/win32/window.h"
#include "tests/hubdesk_core/lan_support.h"
#include "tests/hubdesk_driver/driver_host_fixture.h"

class DriverLanTest : public DriverHostTest {
 protected:
  void startLan(uint16_t discoveryPort) {
    g_hMainWnd = win32::createWindow();
    g_hCommandPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    g_discoveryPort = discoveryPort;
    startEventReader();
  }
  void TearDown() override {
    if (g_hCommandPort != nullptr) {
      CTerminateSocketUDPListener().Execute();
      for (CCommand* command : queuedCommands()) delete command;
      CloseHandle(g_hCommandPort);
      g_hCommandPort = nullptr;
      DestroyWindow(g_hMainWnd);
      g_hMainWnd = nullptr;
    }
    DriverHostTest::TearDown();
  }
};
