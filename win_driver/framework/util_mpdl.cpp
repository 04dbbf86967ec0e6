/*
 * Maps an MDL to a system address and byte count, clearing both outputs first, and steps along MDL
 * chains for the packet readers.
 */
#include "win_driver/framework/util_mpdl.h"

BOOLEAN mpdlQueryBuffer(MDL* mdl, PVOID* outAddress, ULONG* outLength) {
  *outAddress = nullptr;
  *outLength = 0;
  if (mdl == nullptr) return FALSE;
  PVOID va = MmGetSystemAddressForMdlSafe(mdl, NormalPoolPriority);
  if (va == nullptr) return FALSE;
  *outAddress = va;
  *outLength = MmGetMdlByteCount(mdl);
  return TRUE;
}

MDL* mpdlGetNextBuffer(MDL* buffer) { return buffer ? buffer->Next : nullptr; }
