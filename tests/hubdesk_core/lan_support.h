#pragma once
// Small helpers of the tests that put Hub Desk on a loopback or namespace LAN.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "hubdesk/core/command_queue.h"
#include "platform/win32/completion_port.h"

// A port no socket holds right now.
inline uint16_t freePort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(s);
  return ntohs(a.sin_port);
}

// The commands waiting in g_hCommandPort, taken off it.
inline std::vector<CCommand*> queuedCommands() {
  std::vector<CCommand*> commands;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  while (GetQueuedCompletionStatus(g_hCommandPort, &bytes, &key, &overlapped, 0)) {
    commands.push_back(reinterpret_cast<CCommand*>(key));
  }
  return commands;
}
