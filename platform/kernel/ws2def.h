#pragma once
/*
 * IPv4 socket address types and the socket constants the WSK stand-in takes, with the platform's values.
 *
 * Promises: SOCKADDR_IN is laid out as on the platform (16 bytes, address and port in network byte order).
 * Does not: go with the C library's socket headers: AF_INET, SOCK_STREAM and IPPROTO_TCP are macros or
 * enumerators there, so a file includes one or the other (wsk.h itself includes neither).
 */
#include <cstddef>

#include "platform/kernel/nt_types.h"

using ADDRESS_FAMILY = USHORT;
constexpr ADDRESS_FAMILY AF_INET = 2;
constexpr USHORT SOCK_STREAM = 1;
constexpr ULONG IPPROTO_TCP = 6;

struct SOCKADDR {
  ADDRESS_FAMILY sa_family;
  char sa_data[14];
};

struct IN_ADDR {
  ULONG s_addr;  // network byte order
};

struct SOCKADDR_IN {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;  // network byte order
  IN_ADDR sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(SOCKADDR_IN) == 16 && sizeof(SOCKADDR) == 16);
static_assert(offsetof(SOCKADDR_IN, sin_port) == 2 && offsetof(SOCKADDR_IN, sin_addr) == 4);
