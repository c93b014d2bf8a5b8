#include "platform/kernel/irql.h"

#include "platform/kernel/bug_check.h"

namespace {
thread_local KIRQL currentIrql = PASSIVE_LEVEL;
}

KIRQL KeGetCurrentIrql() {
  return currentIrql;
}

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
  if (newIrql < currentIrql) kernel::bugCheck("KeRaiseIrql to a level below the current one");
  *oldIrql = currentIrql;
  currentIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  if (newIrql > currentIrql) kernel::bugCheck("KeLowerIrql to a level above the current one");
  currentIrql = newIrql;
}
