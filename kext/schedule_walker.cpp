#include "kext/schedule_walker.h"

// The walks find nothing to do until the walker comes.
int ProcessQueueHead(uint32_t, int, int) {
  return 0;
}

int ProcessPeriodicList(uint32_t) {
  return 0;
}

int ProcessITD(uint32_t, int) {
  return 0;
}

int ProcessS_ITD(uint32_t, int) {
  return 0;
}

void finishTransfer(uint32_t, uint32_t, const void*, uint32_t, int32_t, int) {}

uint32_t findQueueHead(uint32_t, uint32_t, uint32_t) {
  return 0;
}

uint32_t findInterruptQueueHead(uint32_t, uint32_t, uint32_t) {
  return 0;
}
