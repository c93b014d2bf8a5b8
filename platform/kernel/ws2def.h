#pragma once
/*
 * IPv4 socket address types and the socket constants the WSK stand-in takes, with the platform's values.
 *
 * Promises: SOCKADDR_IN is laid out as on the platform (16 bytes, address and port in network byte order).
 * Does not: go before the C library's socket headers in one file: AF_INET, SOCK_STREAM and IPPROTO_TCP are
 * macros or enumerators there (after them is fine; wsk.h itself includes neither).
 */
#include <cstddef>

#include "platform/kernel/nt_types.h"

using ADDRESS_FAMILY = USHORT;
// When the C library's socket headers came first their names stand, with the same values.
#ifndef AF_INET
constexpr ADDRESS_FAMILY AF_INET = 2;
#endif
#ifndef SOCK_STREAM
constexpr USHORT SOCK_STREAM = 1;
#endif
#ifndef IPPROTO_TCP
constexpr ULONG IPPROTO_TCP = 6;
#endif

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
