#include "kext/transfer_processing.h"

// Until the processors come, every transfer stays pending.
int processControlTransfer(uint32_t, const uint8_t*, const uint8_t*, uint32_t) {
  return -1;
}

int processBulkInterruptTransfer(uint32_t, uint32_t, const uint8_t*, uint32_t, int) {
  return -1;
}

int processIsocTransfer(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) {
  return -1;
}

int processCancelTransfer(uint32_t, uint32_t) {
  return 255;
}

TransferProcessors gTransferProcessors = {processControlTransfer, processBulkInterruptTransfer,
                                          processIsocTransfer, processCancelTransfer};
