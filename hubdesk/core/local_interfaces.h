#pragma once
// The table of local IPv4 interfaces Hub Desk keeps one UDP socket per, the socket library's start,
// and the program's wrapper for the computer name.
//
// Built on the execute thread (at start-up, on address changes, after a long silence) while the
// configuration exchanges and the companion listener run: readers take a consistent copy of the table
// under its lock, so a request never carries half of one interface's MAC address and half of another's.
#include <array>
#include <atomic>
#include <string>

#include "platform/win32/win32_types.h"

constexpr int MAX_LOCAL_INTERFACES = 30;

struct LocalInterface {
  BYTE mac[6];
  char ip[16];    // dotted text with its terminator
  char mask[16];  // its subnet mask, the same way
};

struct LocalInterfaceTable {
  int count = 0;  // g_macNum: the interfaces found, in the order found
  std::array<LocalInterface, MAX_LOCAL_INTERFACES> entries{};
};

// A copy of the table as the last rebuild left it.
LocalInterfaceTable LocalInterfaces();
extern std::atomic<bool> g_networkReady;
extern std::atomic<bool> g_socketStarted;

// Restarts the socket library (a cleanup first when it is started) for version 2.2.
void StartSocket();
// Starts the library if needed, logs the Windows version and rebuilds the interface table from the
// adapter list: adapters of type other, token ring, FDDI, PPP, loopback or serial line, without an
// IPv4 address or with an all-zero MAC address are skipped; adapters beyond the 30th are left out.
void GetWindowsVersion();
// The computer's name, empty when it cannot be read.
std::string GetComputerName();
