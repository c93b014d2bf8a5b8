#include "platform/kernel/mdl.h"

#include <cstdint>
#include <cstring>

#include "platform/kernel/bug_check.h"
#include "platform/kernel/pool.h"

namespace {
constexpr ULONG kMdlTag = kernel::poolTag("Mdl ");
constexpr uintptr_t kPageSize = 4096;
}  // namespace

PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, PIRP irp) {
  auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
  if (mdl == nullptr) return nullptr;
  MmInitializeMdl(mdl, virtualAddress, length);
  if (irp != nullptr && !secondaryBuffer) irp->MdlAddress = mdl;
  if (irp != nullptr && secondaryBuffer && irp->MdlAddress != nullptr) {
    // A secondary buffer goes at the end of the IRP's chain.
    PMDL* link = &irp->MdlAddress->Next;
    while (*link != nullptr) link = &(*link)->Next;
    *link = mdl;
  }
  return mdl;
}

void MmInitializeMdl(PMDL mdl, PVOID baseVa, SIZE_T length) {
  std::memset(static_cast<void*>(mdl), 0, sizeof(MDL));
  const auto address = reinterpret_cast<uintptr_t>(baseVa);
  mdl->Size = sizeof(MDL);
  mdl->StartVa = reinterpret_cast<PVOID>(address & ~(kPageSize - 1));
  mdl->ByteOffset = static_cast<ULONG>(address & (kPageSize - 1));
  mdl->ByteCount = static_cast<ULONG>(length);
}

void IoFreeMdl(PMDL mdl) {
  if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) kernel::bugCheck("IoFreeMdl with its pages still locked");
  ExFreePoolWithTag(mdl, kMdlTag);
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE, LOCK_OPERATION) {
  if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) kernel::bugCheck("MmProbeAndLockPages on locked pages");
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

void MmUnlockPages(PMDL mdl) {
  if ((mdl->MdlFlags & MDL_PAGES_LOCKED) == 0) kernel::bugCheck("MmUnlockPages on pages not locked");
  mdl->MdlFlags &= static_cast<USHORT>(~MDL_PAGES_LOCKED);
  mdl->MappedSystemVa = nullptr;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG) {
  if ((mdl->MdlFlags & MDL_PAGES_LOCKED) == 0) kernel::bugCheck("mapping an MDL whose pages are not locked");
  return mdl->MappedSystemVa;
}
