#pragma once
// Hub Desk's Windows Firewall exceptions: the program itself as an authorised application and the
// discovery port as an open UDP port, each in the current profile and added only when no enabled entry
// exists. Without administrative rights adding fails; nothing is shown to the user.
#include <cstdint>
#include <string>

#include "platform/win32/win32_types.h"

// True when the running program is authorised afterwards. An empty rule name gives false.
bool AddFirewallApplication(const std::string& ruleName);
// True when the UDP port is open afterwards. The profile is asked for up to 20 times (2 times when the
// name contains "Pellarin"), waiting 1 s after each failure; a stop (StopFirewallExceptions) ends the
// asking.
bool FirewallAddPort(const std::string& ruleName, uint16_t port);

// Runs both for the brand on a thread of their own, "<brand> Hub Desk" and then, 10 ms later,
// "<brand> Hub Desk UDP Port" for the port, and returns at once: the results are not used and the
// port can take 20 s while the firewall service does not answer. The caller owns the thread's handle
// (stop it with StopFirewallExceptions before the program ends); null when no thread could be started.
HANDLE StartFirewallExceptions(const std::string& brand, uint16_t port);
// Ends the thread's waits between profile requests (no further request is made), waits for it at most
// `timeout` ms and closes its handle; false when it had not ended by then (it is left to end alone).
bool StopFirewallExceptions(HANDLE thread, DWORD timeout);
