/*
 * Maps an MDL by recording the address of its memory and setting a flag; later calls see the flag
 * and return before the failure switch is looked at.
 */
#include "platform/kernel/mdl.h"

#include <atomic>

namespace {
std::atomic<bool> g_fail_mappings{false};
}

PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG /*priority*/) {
  if (mdl == nullptr) return nullptr;
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
  if (g_fail_mappings.load()) return nullptr;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return mdl->MappedSystemVa;
}

namespace platform {
void FailMdlMappings(bool on) { g_fail_mappings.store(on); }
}  // namespace platform
