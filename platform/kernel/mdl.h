// Memory descriptor lists: a run of virtual memory described for the system, mapped into
// system space on demand. The NDIS data path chains them under NET_BUFFERs; the I/O
// manager describes a caller's direct-I/O output buffer with one.
#pragma once

#include "platform/kernel/types.h"

using CSHORT = int16_t;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_BY_NDIS 0x4000  // chosen here: made by NdisAllocateMdl

struct MDL {
  MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  PVOID MappedSystemVa;  // valid while MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL is set
  PVOID StartVa;         // the described memory begins at StartVa + ByteOffset
  ULONG ByteCount;
  ULONG ByteOffset;
};
using PMDL = MDL*;

inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return static_cast<UCHAR*>(mdl->StartVa) + mdl->ByteOffset; }

// Page priorities of MmGetSystemAddressForMdlSafe (the flag may be or-ed in).
#define LowPagePriority 0
#define NormalPagePriority 16
#define HighPagePriority 32
#define MdlMappingNoExecute 0x40000000u

// The system address of the MDL's memory; maps it when it is not mapped yet. Up to
// DISPATCH_LEVEL. Null for a null MDL, or when the mapping fails (see
// platform::FailMdlMappings); an MDL mapped before stays mapped.
PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG priority);

namespace platform {
// While set, MmGetSystemAddressForMdlSafe fails for MDLs that are not mapped yet.
void FailMdlMappings(bool on);
}  // namespace platform
