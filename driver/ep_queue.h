#pragma once
// The queue of one endpoint number and direction of a USBDevice. For now it holds what the
// configuration parsing records about the endpoint; the pending transfer requests join it later.
#include "platform/kernel/nt_types.h"

struct EpQueue {
  static constexpr UCHAR kNoInterface = 255;

  // The interface the endpoint belongs to; kNoInterface until the configuration names one.
  UCHAR interfaceNumber = kNoInterface;
  // bmAttributes & 3 of the endpoint descriptor: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
  ULONG transferType = 0;
  // An isochronous IN endpoint whose descriptor asks not to start reading on its own.
  ULONG NoAutoIsocIn = 0;
};
