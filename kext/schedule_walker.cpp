#include "kext/schedule_walker.h"

int ProcessQueueHead(uint32_t, int, int) {
  return 0;
}

int ProcessPeriodicList(uint32_t) {
  return 0;
}
