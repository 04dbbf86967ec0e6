// NDIS stand-in: the packet descriptors of the NDIS 6 data path. A NET_BUFFER_LIST holds
// NET_BUFFERs; each NET_BUFFER describes its data by a chain of MDLs, a current MDL, the
// offset of the data in it and the data length. Pools, list and MDL allocation, the
// NET_BUFFER copy, send completion and receive indication are declared here too.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/kernel/mdl.h"
#include "platform/ndis/ndis.h"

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

#define NDIS_MDL_LINKAGE(mdl) ((mdl)->Next)

struct NET_BUFFER {
  NET_BUFFER* Next;
  MDL* CurrentMdl;
  ULONG CurrentMdlOffset;
  ULONG DataLength;
  MDL* MdlChain;
  ULONG DataOffset;
  USHORT ChecksumBias;
  USHORT Reserved;
  NDIS_HANDLE NdisPoolHandle;
  PVOID NdisReserved[2];
  PVOID ProtocolReserved[6];
  PVOID MiniportReserved[4];
  LARGE_INTEGER DataPhysicalAddress;
};
using PNET_BUFFER = NET_BUFFER*;

// The NDIS 6.0 list: the information slots are indexed by NDIS_NET_BUFFER_LIST_INFO
// (802.1Q at 4, media-specific information at 6).
struct NET_BUFFER_LIST_CONTEXT;
struct NET_BUFFER_LIST {
  NET_BUFFER_LIST* Next;
  NET_BUFFER* FirstNetBuffer;
  NET_BUFFER_LIST_CONTEXT* Context;
  NET_BUFFER_LIST* ParentNetBufferList;
  NDIS_HANDLE NdisPoolHandle;
  PVOID NdisReserved[2];
  PVOID ProtocolReserved[4];
  PVOID MiniportReserved[2];
  PVOID Scratch;
  NDIS_HANDLE SourceHandle;
  ULONG NblFlags;
  LONG ChildRefCount;
  ULONG Flags;
  NDIS_STATUS Status;
  PVOID NetBufferListInfo[MaxNetBufferListInfo];
};
using PNET_BUFFER_LIST = NET_BUFFER_LIST*;
static_assert(offsetof(NET_BUFFER_LIST, NetBufferListInfo) == 136);

#define NET_BUFFER_LIST_NEXT_NBL(nbl) ((nbl)->Next)
#define NET_BUFFER_LIST_FIRST_NB(nbl) ((nbl)->FirstNetBuffer)
#define NET_BUFFER_LIST_STATUS(nbl) ((nbl)->Status)
#define NET_BUFFER_NEXT_NB(nb) ((nb)->Next)
#define NET_BUFFER_FIRST_MDL(nb) ((nb)->MdlChain)
#define NET_BUFFER_CURRENT_MDL(nb) ((nb)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(nb) ((nb)->CurrentMdlOffset)
#define NET_BUFFER_DATA_LENGTH(nb) ((nb)->DataLength)
#define NET_BUFFER_DATA_OFFSET(nb) ((nb)->DataOffset)
#define NET_BUFFER_LIST_INFO(nbl, id) ((nbl)->NetBufferListInfo[(id)])
#define NET_BUFFER_LIST_FLAGS(nbl) ((nbl)->Flags)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(nbl) ((nbl)->MiniportReserved)

// The 802.1Q information slot's value (a pointer-sized word).
union NDIS_NET_BUFFER_LIST_8021Q_INFO {
  struct {
    ULONG UserPriority : 3;
    ULONG CanonicalFormatId : 1;
    ULONG VlanId : 12;
    ULONG Reserved : 16;
  } TagHeader;
  // The WLAN tag: the packet's WMM information (user priority 1-7; 0 none).
  struct {
    ULONG Reserved1 : 16;
    ULONG WMMInfo : 4;
    ULONG Reserved2 : 12;
  } WLanTagHeader;
  PVOID Value;
};
static_assert(sizeof(NDIS_NET_BUFFER_LIST_8021Q_INFO) == sizeof(PVOID));

// ---- Pools, lists, buffers and MDLs ---------------------------------------------------
struct NET_BUFFER_LIST_POOL_PARAMETERS {
  NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
  UCHAR ProtocolId;
  BOOLEAN fAllocateNetBuffer;
  USHORT ContextSize;
  ULONG PoolTag;
  ULONG DataSize;
};

// A pool of lists (with a NET_BUFFER each when fAllocateNetBuffer) whose memory is pool
// memory of PoolTag; freed lists are kept for reuse. Up to DISPATCH_LEVEL. Null on
// failure (bad parameters, no memory, an injected failure).
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE handle, NET_BUFFER_LIST_POOL_PARAMETERS* parameters);
// Frees the pool and the lists it kept; a list still out is a contract violation.
void NdisFreeNetBufferListPool(NDIS_HANDLE pool);
// A list and its NET_BUFFER over `mdl_chain` (may be null), the data at `data_offset`
// for `data_length` bytes. Up to DISPATCH_LEVEL.
NET_BUFFER_LIST* NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE pool, USHORT context_size,
                                                       USHORT context_backfill, MDL* mdl_chain, ULONG data_offset,
                                                       SIZE_T data_length);
// A list without NET_BUFFER.
NET_BUFFER_LIST* NdisAllocateNetBufferList(NDIS_HANDLE pool, USHORT context_size, USHORT context_backfill);
// Back to its pool; the MDLs the caller attached stay the caller's.
void NdisFreeNetBufferList(NET_BUFFER_LIST* nbl);
// An MDL over `length` bytes of non-paged memory at `va`; up to DISPATCH_LEVEL.
MDL* NdisAllocateMdl(NDIS_HANDLE handle, PVOID va, UINT length);
// Only for MDLs made by NdisAllocateMdl; up to DISPATCH_LEVEL.
void NdisFreeMdl(MDL* mdl);
// Copies up to `bytes` from the source's data at `source_offset` to the destination's
// data at `destination_offset`; reports the bytes copied (limited by both data lengths).
NDIS_STATUS NdisCopyFromNetBufferToNetBuffer(NET_BUFFER* destination, ULONG destination_offset, ULONG bytes,
                                             NET_BUFFER* source, ULONG source_offset, ULONG* bytes_copied);

// ---- Send completion and receive indication --------------------------------------------
// Completes a chain of lists the host sent; flags: NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL
// exactly when the caller is at DISPATCH_LEVEL. Up to DISPATCH_LEVEL.
void NdisMSendNetBufferListsComplete(NDIS_HANDLE adapter, NET_BUFFER_LIST* chain, ULONG flags);
// Indicates `count` received lists on `port`. NDIS_RECEIVE_FLAGS_RESOURCES: the lists are
// the miniport's again when the call returns (never returned); otherwise each comes back
// through MiniportReturnNetBufferLists. Up to DISPATCH_LEVEL.
void NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE adapter, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port,
                                        ULONG count, ULONG flags);

namespace platform::ndis {

// While set, MmGetSystemAddressForMdlSafe fails for MDLs that are not mapped yet (the
// kernel's switch, platform::FailMdlMappings).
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
