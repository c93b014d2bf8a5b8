#pragma once
/*
 * Hub Desk's discovery broadcast: every server box on the interfaces' segments is asked to identify
 * itself ("WHERE ARE YOU QV300"); the boxes' 173-byte replies reach the UDP listener.
 */
#include <array>
#include <cstdint>
#include <ctime>

#include "platform/win32/win32_types.h"

constexpr size_t kDiscoveryRequestSize = 53;

// The request for the local calendar time `when`, sent from the interface with MAC address `mac`:
// the magic, the MAC, six time fields (year from 1900, month from 0, day, hour, minute, second) as
// 16-bit values in 32-bit little-endian slots, and their uint32 sum.
std::array<uint8_t, kDiscoveryRequestSize> BuildDiscoveryRequest(const std::tm& when, const BYTE mac[6]);

// Broadcasts one request from every open discovery socket to 255.255.255.255 on the discovery port;
// nothing while the discovery sockets are not all open.
void SendSocket();
