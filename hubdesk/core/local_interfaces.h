#pragma once
// The table of local IPv4 interfaces Hub Desk keeps one UDP socket per, the socket library's start,
// and the program's wrapper for the computer name.
//
// Built on the execute thread; the listeners read it only while no rebuild runs (they are paused).
#include <atomic>
#include <string>

#include "platform/win32/win32_types.h"

constexpr int MAX_LOCAL_INTERFACES = 30;

struct LocalInterface {
  BYTE mac[6];
  char ip[16];    // dotted text with its terminator
  char mask[16];  // its subnet mask, the same way
};

extern int g_macNum;
extern LocalInterface g_localInterfaces[MAX_LOCAL_INTERFACES];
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
