#pragma once
// Hub Desk's main dialog on the road: headless, with the workers a test gives it, against the real driver
// host and simulated boxes. This computer is "ROAD-PC" (the name the driver gives the box and Hub Desk
// compares), the program's resources are installed and the model starts empty.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "hubdesk/ui/hubdesk_workers.h"
#include "hubdesk/ui/main_dialog.h"
#include "tests/hubdesk_driver/driver_host_fixture.h"

class MainDialogRoadTest : public DriverHostTest {
 protected:
  class RoadDialog : public CLumoraHubDeskDlg {
   public:
    using CLumoraHubDeskDlg::CLumoraHubDeskDlg;
    using CLumoraHubDeskDlg::OnInitDialog;
  };

  // Creates the dialog with these workers (they outlive it) after the driver host is up.
  void SetUpRoad(HubDeskWorkers& workers);
  void TearDown() override;

  // Dispatches the window's messages until `done` holds (bounded in real time).
  bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120));
  // The number of the box's device of this class in the model, or "".
  std::string deviceOfClass(const std::string& ip, const std::string& className);
  // The device's tree item, or nullptr.
  HTREEITEM node(const std::string& ip, const std::string& deviceNo);

  std::unique_ptr<CWinThread> thread_;
  std::unique_ptr<RoadDialog> dialog_;
};
