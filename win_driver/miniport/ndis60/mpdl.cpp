// Send completion and receive indication over NDIS 6 lists.

#include "platform/kernel/kernel.h"
#include "platform/ndis/dot11.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"

namespace {

volatile LONG* counterOf(FlowProcessor* fp, ULONG ordinal) {
  if (!fp || !fp->mib || !fp->mib->ordTable || !fp->mib->ordTable->values ||
      ordinal > fp->mib->ordTable->highestOrdinal)
    return nullptr;
  return &fp->mib->ordTable->values[ordinal];
}

// The counters' table, with values, or null.
MibOrdinalTable* counterTable(FlowProcessor* fp) {
  MibOrdinalTable* table = fp && fp->mib ? fp->mib->ordTable : nullptr;
  return table && table->values ? table : nullptr;
}

// mpCounterAdd on a table counterTable gave (the receive indication's gauge).
inline void addCounter(MibOrdinalTable* table, ULONG ordinal, LONG addend) {
  if (table && ordinal <= table->highestOrdinal) InterlockedExchangeAdd(&table->values[ordinal], addend);
}

constexpr UCHAR kRxContextType = 0x80;
constexpr UCHAR kRxContextRevision = 1;
constexpr USHORT kRxContextSize = 48;
constexpr LONG kRssiOffset = 95;  // the lower MAC stores dBm + 95

}  // namespace

ULONG mpCounterTakeOne(FlowProcessor* fp, ULONG ordinal) {
  volatile LONG* p = counterOf(fp, ordinal);
  if (!p) return 0;
  // An atomic read (other processors change it meanwhile), then a compare-and-swap that
  // returns the value it found, so a lost race needs no second read.
  LONG old = ReadLongAcquire(p);
  while (old != 0) {
    const LONG seen = InterlockedCompareExchange(p, old - 1, old);
    if (seen == old) return static_cast<ULONG>(old);
    old = seen;
  }
  return 0;
}

void mpCounterAdd(FlowProcessor* fp, ULONG ordinal, LONG addend) {
  if (volatile LONG* p = counterOf(fp, ordinal)) InterlockedExchangeAdd(p, addend);
}

ULONG mpCounterGet(FlowProcessor* fp, ULONG ordinal) {
  MibOrdinalTable* table = counterTable(fp);
  return table && ordinal <= table->highestOrdinal ? mibOrdTblValueOf(table, ordinal) : 0;
}

void mpdlFreePacket(NET_BUFFER_LIST* nbl) {
  if (!nbl) return;
  if (NET_BUFFER* nb = NET_BUFFER_LIST_FIRST_NB(nbl))
    if (MDL* mdl = NET_BUFFER_FIRST_MDL(nb)) NdisFreeMdl(mdl);
  NdisFreeNetBufferList(nbl);
}

void mpdlMpPacketSendComplete(FlowProcessor* fp, NET_BUFFER_LIST* nbl, LONG status, UCHAR flags) {
  MiniportAdapterContext* adapter = fp ? fp->adapter : nullptr;
  if (!adapter || !nbl) {
    BREADCRUMB();
    return;
  }
  NET_BUFFER_LIST_STATUS(nbl) = status;
  NdisMSendNetBufferListsComplete(adapter->adapterHandle, nbl, flags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
  mpCounterTakeOne(fp, MIB_SENDS_IN_PROGRESS);
  // Statistics, kept per processor.
  if (MibOrdinalTable* table = counterTable(fp))
    mibOrdTblCounterAdd(table, status == NDIS_STATUS_SUCCESS ? MIB_TX_NBLS_SENT : MIB_TX_NBLS_FAILED, 1);
}

void mpdlMpListSendComplete(FlowProcessor* fp, SendNblList* lists) {
  if (!fp || !lists) {
    BREADCRUMB();
    BREADCRUMB();
    return;
  }
  lists->completedCount = 0;
  NET_BUFFER_LIST* nbl = lists->first;
  lists->first = nullptr;
  while (nbl) {
    NET_BUFFER_LIST* next = NET_BUFFER_LIST_NEXT_NBL(nbl);
    NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
    lists->completedCount++;
    mpdlMpPacketSendComplete(fp, nbl, lists->completionStatus, lists->sendCompleteFlags);
    nbl = next;
  }
}

NDIS_STATUS mpdlMpIndicateReceivePacket(FlowProcessor* fp, NET_BUFFER_LIST* nbl, MacPacket* packet,
                                        UCHAR resources) {
  MiniportAdapterContext* adapter = fp ? fp->adapter : nullptr;
  if (!adapter || !nbl) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  nbl->SourceHandle = adapter->adapterHandle;
  if (packet && packet->info) {
    auto* info = static_cast<RxPacketInfo*>(packet->info);
    auto* context = reinterpret_cast<DOT11_EXTSTA_RECV_CONTEXT*>(info->nativeContext);
    static_assert(sizeof(DOT11_EXTSTA_RECV_CONTEXT) == kRxNativeContextBytes);
    context->Header = {kRxContextType, kRxContextRevision, kRxContextSize};
    // The stored value is dBm + 95 until the first indication of the packet converts it;
    // later subframes of the same packet find it converted already.
    if (!info->rssiConverted) {
      context->lRSSI -= kRssiOffset;
      info->rssiConverted = 1;
    }
    context->pvMediaSpecificInfo = nullptr;
    context->uSizeMediaSpecificInfo = 0;
    context->ullTimestamp = 0;
    NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = context;
  }
  KIRQL irql;
  KeAcquireSpinLock(&adapter->lock, &irql);
  const bool running = adapter->state == MINIPORT_STATE_RUNNING;
  MibOrdinalTable* counters = counterTable(fp);
  if (running && !resources) addCounter(counters, MIB_RX_INDICATIONS_OUTSTANDING, 1);
  KeReleaseSpinLock(&adapter->lock, irql);
  if (!running) return STATUS_UNSUCCESSFUL;
  // Indications come from the receive DPC; the flag tells the truth for any other caller.
  ULONG flags = KeGetCurrentIrql() == DISPATCH_LEVEL ? NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL : 0;
  if (resources) flags |= NDIS_RECEIVE_FLAGS_RESOURCES;
  NdisMIndicateReceiveNetBufferLists(adapter->adapterHandle, nbl, NDIS_DEFAULT_PORT_NUMBER, 1, flags);
  if (counters) mibOrdTblCounterAdd(counters, MIB_RX_FRAMES_INDICATED, 1);
  return NDIS_STATUS_SUCCESS;
}
