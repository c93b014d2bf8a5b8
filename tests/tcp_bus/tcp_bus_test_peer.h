#pragma once
// Builds a TcpBus that is not linked and runs no thread, so a test or fuzzer can drive its receive loop
// on its own thread over a session of its choice.
#include "driver/lock_hold.h"
#include "driver/send_node.h"
#include "driver/tcp_bus.h"
#include "driver/tdi_tcp_session.h"

struct TcpBusTestPeer {
  // As if a handshake had agreed `options` (with or without `portnum` in device records) and brought
  // the tunnel up, having sent the current `localID`. The bus owns `session`.
  static TcpBus* makeIdleBus(ULONG serverIp, TdiTCPSession* session, ULONG options, bool portnum) {
    static constexpr UCHAR kMac[TcpBus::kMacLength] = {0, 0x11, 0x22, 0x33, 0x44, 0x55};
    TcpBus* bus = new (NonPagedPool, kernel::poolTag("TBus")) TcpBus(serverIp, kMac, "peer", 4, 0);
    if (bus == nullptr) return nullptr;
    bus->session_ = session;
    bus->agreedOptions_ = options;
    bus->recordsCarryPortnum_ = portnum;
    bus->handshakeID_ = readLocalID();
    bus->tunnelUp_ = 1;
    return bus;
  }
  static void runReceiveLoop(TcpBus& bus) { bus.dispatchFunc(); }
  static void destroy(TcpBus* bus) { delete bus; }
  // One tick of the isochronous writer and of the completer (at `frame`), as their threads run them.
  static void drainIsocRings(TcpBus& bus) { bus.drainIsocRings(); }
  static void completeDueIsocRequests(TcpBus& bus, ULONG frame) { bus.completeDueIsocRequests(frame); }
  // What the IRP sender thread would write now, on the caller's thread.
  static void sendQueued(TcpBus& bus) {
    for (;;) {
      SendNode* node = nullptr;
      {
        SpinHold hold(bus.unsentLock_);
        node = bus.unsentHead_;
        if (node == nullptr) return;
        bus.unsentHead_ = node->next;
        if (bus.unsentHead_ == nullptr) bus.unsentTail_ = nullptr;
      }
      bus.processSendNode(*node);
      node->~SendNode();
      ExFreePoolWithTag(node, SendNode::kTag);
    }
  }
  // What the special-command thread would complete now.
  static void runSpecialCommands(TcpBus& bus) { bus.runSpecialCommands(false); }
};
