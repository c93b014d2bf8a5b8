#pragma once
// The schedule walker's entry points that the register poller calls once per frame. The walker itself
// (queue heads, transfer descriptors, the periodic frame list) comes with the transfers; until then the
// walks find nothing to do.
#include <cstdint>

int ProcessQueueHead(uint32_t queueHead, int interruptFlag, int logFlag);
int ProcessPeriodicList(uint32_t frameList);
