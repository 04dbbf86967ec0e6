// A packet of the send road's tests, as the upper transmit service hands an MSDU down: the
// block with its information, a NET_BUFFER_LIST of the whole frame and a scatter-gather
// list over bus memory.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/ndis/nbl.h"
#include "win_driver/lower_mac/data_path/mtx.h"

namespace sendtest {

// Spends what is left of the flow's arena, with pool allocations refused until
// platform::PoolClearFaults: nothing more can be posted into the flow.
inline void SpendFlowArena(FlowContext* flow) {
  platform::PoolFailAllocations(UINT64_MAX);
  for (ULONG i = 0; i < 1000000 && fmaAllocate(flow->arena, 64); i++) {
  }
}

struct TestPacket {
  MacTxPacketBlock block{};
  std::unique_ptr<platform::ndis::TestNbl> nbl;
  std::vector<uint8_t> sg;
  std::vector<uint8_t> frame;
  NDIS_HANDLE adapter = nullptr;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa{};
  ULONG length = 0;
  ~TestPacket() {
    if (va) NdisMFreeSharedMemory(adapter, length, FALSE, va, pa);
  }
};

// The packet of `frame` in shared memory of `adapter`: its first `headerLength` bytes are
// the header copy, the `payloadLength` bytes after them the payload; no lifetime, arrived now.
inline std::unique_ptr<TestPacket> MakeTestPacket(NDIS_HANDLE adapter, const std::vector<uint8_t>& frame,
                                                  ULONG headerLength, ULONG payloadLength) {
  auto p = std::make_unique<TestPacket>();
  p->frame = frame;
  p->length = static_cast<ULONG>(frame.size());
  p->adapter = adapter;
  NdisMAllocateSharedMemory(p->adapter, p->length, FALSE, &p->va, &p->pa);
  std::memcpy(p->va, frame.data(), frame.size());
  p->nbl = std::make_unique<platform::ndis::TestNbl>(std::vector<std::vector<uint8_t>>{frame});
  p->sg.assign(sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT), 0);
  auto* list = reinterpret_cast<SCATTER_GATHER_LIST*>(p->sg.data());
  list->NumberOfElements = 1;
  list->Elements[0].Address.QuadPart = p->pa.QuadPart;
  list->Elements[0].Length = p->length;
  MacTxPacketBlock& b = p->block;
  b.head.kind = kMacPacketKindNdis;
  b.head.frameCarrier = p->nbl->nbl();
  b.head.info = &b.info;
  b.head.sgRecord = &b.sg;
  b.sg.list = list;
  b.sg.netBufferList = static_cast<PNET_BUFFER_LIST>(p->nbl->nbl());
  b.sg.bufferSize = kMacPacketSgBufferBytes;
  b.sg.buffer = b.sgBuffer;
  TxPacketInfo& i = b.info;
  i.size = kTxPacketInfoSize;
  i.payloadOffset = headerLength;
  i.payloadLength = payloadLength;
  i.headerCopyCapacity = kTxHeaderCopyBytes;
  i.headerCopyLength = headerLength;
  std::memcpy(i.headerCopy, frame.data(), headerLength);
  i.lifetime = 0xFFFFFFFF;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  i.arrivalTime = static_cast<ULONG64>(now.QuadPart);
  return p;
}

}  // namespace sendtest
