#pragma once
/*
 * Memory descriptor lists over a caller's buffer, as far as handing a buffer to the WSK provider needs.
 *
 * Promises:
 * - IoAllocateMdl describes one virtually contiguous buffer; the list comes from the pool (tag "Mdl "),
 *   so pool failure injection makes it return null. When an IRP is given the list becomes the IRP's
 *   MdlAddress, or, as a secondary buffer of an IRP that has one, is chained (Next) after its lists. A caller
 * may also chain lists itself through Next; each list is locked, mapped and freed on its own.
 * - MmInitializeMdl makes a list the caller keeps (in its own object) describe a buffer, so a path that
 *   moves many buffers one after another allocates no list; it is never given to IoFreeMdl.
 * - MmProbeAndLockPages marks the pages locked; MmGetSystemAddressForMdlSafe gives the buffer's address
 *   (this process has one address space). Mapping an unlocked list, locking twice, unlocking what is not
 *   locked, and freeing a list whose pages are still locked are bug checks.
 * Does not: check that the address is valid (AddressSanitizer does) or split pages.
 */
#include "platform/kernel/irp.h"
#include "platform/kernel/nt_types.h"

struct MDL {
  MDL* Next;
  USHORT Size;
  USHORT MdlFlags;
  PVOID StartVa;  // the page the buffer starts in
  ULONG ByteCount;
  ULONG ByteOffset;  // of the buffer in that page
  PVOID MappedSystemVa;
};
using PMDL = MDL*;

constexpr USHORT MDL_PAGES_LOCKED = 0x0002;

enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota,
                   PIRP irp);
void IoFreeMdl(PMDL mdl);
// Pages not locked, no next list.
void MmInitializeMdl(PMDL mdl, PVOID baseVa, SIZE_T length);
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);

inline ULONG MmGetMdlByteCount(const MDL* mdl) {
  return mdl->ByteCount;
}
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) {
  return static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}
