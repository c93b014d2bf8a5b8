#pragma once
// One entry of a bus's unsent list: work for the IRP sender thread. A node names its endpoint, never a
// request: "write the oldest unwritten request of this endpoint" or "send a cancel for this endpoint and
// stream". So a node can outlive the request it was made for without pointing at it.
#include "platform/kernel/nt_types.h"
#include "platform/kernel/pool.h"

struct SendNode {
  SendNode* next = nullptr;
  UCHAR devNO = 0;
  UCHAR endpointAddress = 0;  // bit 7 = IN
  UCHAR streamID = 0;         // cancel nodes
  UCHAR cancel = 0;           // 1: send a cancel for this endpoint and stream

  static constexpr ULONG kTag = kernel::poolTag("TSnd");
};
