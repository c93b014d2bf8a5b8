#pragma once
// The configuration dialogs' workers against the simulated box on a loopback LAN, with a user-interface
// thread whose windows record what reaches them.
#include <cstring>
#include <memory>
#include <vector>

#include "hubdesk/core/program_state.h"
#include "hubdesk/ui/server_config.h"
#include "platform/mfc/wnd.h"
#include "testbed/serverbox/box_lan_service.h"
#include "tests/hubdesk_core/lan_fixture.h"

// A window that keeps the messages posted to it and frees the records they carry.
class RecordingWnd : public CWnd {
 public:
  struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  explicit RecordingWnd(std::vector<UINT> messages) {
    for (UINT m : messages) {
      OnMessage(m, [this, m](WPARAM w, LPARAM l) {
        received.push_back({m, w, l});
        return 0;
      });
    }
  }
  ~RecordingWnd() override { freeRecords(); }
  void freeRecords() {
    for (const Received& r : received) {
      if (r.message == WM_USER_SERVER_CONFIG_DATA) delete reinterpret_cast<CServerConfigData*>(r.lParam);
      if (r.message == WM_USER_GENERAL_CONFIG_DATA) {
        delete reinterpret_cast<GeneralConfigBlock*>(r.wParam);
        delete reinterpret_cast<TcpIpConfigBlock*>(r.lParam);
      }
      if (r.message == WM_USER_GENERAL_APPLY || r.message == WM_USER_GENERAL_POLL) {
        delete reinterpret_cast<CGeneralConfigInfo*>(r.lParam);
      }
    }
    received.clear();
  }
  std::vector<Received> received;
};

class ConfigBoxTest : public LanTest {
 protected:
  void SetUp() override {
    LanTest::SetUp();
    useInterfaces({loopbackAdapter("127.0.0.1", 1)});
    ASSERT_TRUE(OpenSocket(false));
  }
  void TearDown() override {
    box_.reset();
    LanTest::TearDown();
  }

  // A box named "Office" at 192.168.1.20/255.255.255.0 by DHCP, with odd values the reads normalise.
  tethra::serverbox::BoxLanService& startBox(tethra::serverbox::BoxLanConfig config = {}) {
    config.address = "127.0.0.1";
    config.port = g_discoveryPort;
    config.announcement.mac = {0x00, 0x1C, 0x42, 0x12, 0x34, 0xAB};
    std::memcpy(config.general.data() + 52, "Office", 6);
    config.general[84] = 3;   // not 1: read as 0
    config.general[88] = 12;  // beyond 9: read as 0
    const uint8_t tcpip[] = {192, 168, 1, 20, 255, 255, 255, 0};
    std::memcpy(config.tcpip.data(), tcpip, sizeof(tcpip));
    config.tcpip[24] = 1;
    config.tcpip[25] = 2;  // not 1: read as 0
    box_ = std::make_unique<tethra::serverbox::BoxLanService>(std::move(config));
    return *box_;
  }

  std::unique_ptr<tethra::serverbox::BoxLanService> box_;
};
