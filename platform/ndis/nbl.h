// NDIS stand-in: the packet descriptors of the NDIS 6 data path. A NET_BUFFER_LIST holds
// NET_BUFFERs; each NET_BUFFER describes its data by a chain of MDLs, a current MDL, the
// offset of the data in it and the data length. Only what the driver reads is modelled.
#pragma once

#include <memory>
#include <vector>

#include "platform/ndis/ndis.h"

using CSHORT = int16_t;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004

// Scatter-gather list, as NDIS builds it for a NET_BUFFER's data.
struct SCATTER_GATHER_ELEMENT {
  LARGE_INTEGER Address;
  ULONG Length;
  ULONG_PTR Reserved;
};
struct SCATTER_GATHER_LIST {
  ULONG NumberOfElements;
  ULONG_PTR Reserved;
  SCATTER_GATHER_ELEMENT Elements[1];
};
using PSCATTER_GATHER_LIST = SCATTER_GATHER_LIST*;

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

#define NDIS_MDL_LINKAGE(mdl) ((mdl)->Next)

inline ULONG MmGetMdlByteCount(const MDL* mdl) { return mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* mdl) { return mdl->ByteOffset; }
inline PVOID MmGetMdlVirtualAddress(const MDL* mdl) { return static_cast<UCHAR*>(mdl->StartVa) + mdl->ByteOffset; }

// The system address of the MDL's memory; maps it when it is not mapped yet. Null when
// the mapping fails (see platform::ndis::FailMdlMappings).
PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG priority);

struct NET_BUFFER {
  NET_BUFFER* Next;
  MDL* CurrentMdl;
  ULONG CurrentMdlOffset;
  ULONG DataLength;
  MDL* MdlChain;
  ULONG DataOffset;
};
using PNET_BUFFER = NET_BUFFER*;

struct NET_BUFFER_LIST {
  NET_BUFFER_LIST* Next;
  NET_BUFFER* FirstNetBuffer;
  PVOID MiniportReserved[4];
  NDIS_STATUS Status;
};
using PNET_BUFFER_LIST = NET_BUFFER_LIST*;

#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)

namespace platform::ndis {

// While set, MmGetSystemAddressForMdlSafe fails for MDLs that are not mapped yet.
void FailMdlMappings(bool on);

// A NET_BUFFER_LIST with one NET_BUFFER over a chain of MDLs, one per given piece, for
// tests and the simulated host. The pieces are copied and owned by the object.
class TestNbl {
 public:
  struct Options {
    ULONG firstOffset = 0;  // current MDL offset into the first piece
    bool mapped = true;     // false: the MDLs describe memory not yet mapped
    ULONG dataLength = ~0u; // default: every byte of the pieces after the offset
  };
  explicit TestNbl(const std::vector<std::vector<uint8_t>>& pieces);
  TestNbl(const std::vector<std::vector<uint8_t>>& pieces, const Options& options);
  // The list points at its own members.
  TestNbl(const TestNbl&) = delete;
  TestNbl& operator=(const TestNbl&) = delete;
  NET_BUFFER_LIST* nbl() { return &nbl_; }
  NET_BUFFER* nb() { return &nb_; }
  MDL* mdl(size_t i) { return mdls_[i].get(); }
  // Address of byte `offset` of piece `i` (to compare the pointers the driver keeps).
  const UCHAR* byte(size_t i, size_t offset) const { return pieces_[i].data() + offset; }

 private:
  std::vector<std::vector<uint8_t>> pieces_;
  std::vector<std::unique_ptr<MDL>> mdls_;
  NET_BUFFER nb_{};
  NET_BUFFER_LIST nbl_{};
};

}  // namespace platform::ndis
