// The main window's commands, button states, context menus, command results and shut-down.
#include "hubdesk/ui/main_dialog.h"

void CLumoraHubDeskDlg::MapCommands() {}

void CLumoraHubDeskDlg::OnConfigure() {}
