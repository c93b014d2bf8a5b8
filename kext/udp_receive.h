#pragma once
/*
 * The discovery receiver: a UDP socket on the brand's discovery port, through the socket relay. A box's
 * announcement ("QANNOU", 173 bytes) makes an unconnected bus for a new address and keeps a bus of
 * another subnet alive; its boot-up datagram ("QBOOTUP") ends the bus of its address so that the next
 * announcement makes it anew. The management application connects a bus (selector 2).
 *
 * Unlike the original design, the receiver makes its socket again when the helper goes and comes back
 * (the design's thread ended for good), and it stops and is joined when the extension is freed.
 */
#include <cstddef>
#include <cstdint>

constexpr size_t kAnnounceRecordSize = 173;

// Starts the receiver thread (the host calls it after the controller's init); false when it cannot.
bool udpReceiveStart();
// Ends and joins it (the controller's free, after the relay stopped). Harmless when never started.
void udpReceiveStop();

// One datagram from `sourceAddress` (network order as held in memory): what the receiver does with it.
void handleDiscoveryDatagram(const uint8_t* data, size_t length, uint32_t sourceAddress);
