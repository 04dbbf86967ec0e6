// Returned packets that could not be handed to the receive service at once.
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_internal.h"

namespace {

// One record per tracked flow processor (adapter), made when the adapter is initialised:
// there are as many as there are adapters.
struct KeptReturns {
  KeptReturns* next;
  FlowProcessor* fp;
  MacPacketLinks* first;
  MacPacketLinks* last;
  ULONG count;
};

KSPIN_LOCK g_lock;  // a zeroed lock is a released one
KeptReturns* g_kept;
// Packets kept on all adapters, so that the receive path skips the lock when none is.
volatile LONG g_keptTotal;

// The table is touched from several processors; one lock guards all of it.
class TableLock {
 public:
  TableLock() { KeAcquireSpinLock(&g_lock, &irql_); }
  ~TableLock() { KeReleaseSpinLock(&g_lock, irql_); }

 private:
  KIRQL irql_;
};

KeptReturns* slotOf(FlowProcessor* fp) {
  for (KeptReturns* slot = g_kept; slot; slot = slot->next)
    if (slot->fp == fp) return slot;
  return nullptr;
}

MacPacket* popFront(FlowProcessor* fp) {
  TableLock lock;
  KeptReturns* slot = slotOf(fp);
  if (!slot || !slot->first) return nullptr;
  MacPacketLinks* p = slot->first;
  slot->first = p->next;
  if (!slot->first) slot->last = nullptr;
  slot->count--;
  InterlockedDecrement(&g_keptTotal);
  p->next = nullptr;
  return reinterpret_cast<MacPacket*>(p);
}

// Links a packet into the flow processor's kept list: at the back when it is new, at the
// front when it goes back to where popFront took it from.
void keep(FlowProcessor* fp, MacPacket* packet, bool atFront) {
  TableLock lock;
  KeptReturns* slot = slotOf(fp);
  if (!slot) {
    BREADCRUMB();
    return;
  }
  auto* p = reinterpret_cast<MacPacketLinks*>(packet);
  if (atFront) {
    p->prev = nullptr;
    p->next = slot->first;
    slot->first = p;
    if (!slot->last) slot->last = p;
  } else {
    p->next = nullptr;
    p->prev = slot->last;
    if (slot->last)
      slot->last->next = p;
    else
      slot->first = p;
    slot->last = p;
  }
  slot->count++;
  InterlockedIncrement(&g_keptTotal);
}

}  // namespace

bool mmacAlDeliverReturn(FlowProcessor* fp, MacPacket* packet) {
  MmacReturnRecord record{packet};
  return fpStartFlowWithEvent(fp, MMAC_EV_RX_RETURN_PACKET, 0, &record, sizeof(record)) == NDIS_STATUS_SUCCESS;
}

void mmacAlKeepReturn(FlowProcessor* fp, MacPacket* packet) { keep(fp, packet, false); }

void mmacAlDeliverKeptReturns(FlowProcessor* fp) {
  if (ReadLongAcquire(&g_keptTotal) == 0) return;
  while (MacPacket* packet = popFront(fp)) {
    if (!mmacAlDeliverReturn(fp, packet)) {
      keep(fp, packet, true);
      return;
    }
  }
}

ULONG mmacAlKeptReturnCount(FlowProcessor* fp) {
  TableLock lock;
  KeptReturns* slot = slotOf(fp);
  return slot ? slot->count : 0;
}

bool mmacAlTrackReturns(FlowProcessor* fp) {
  if (!fp) return false;
  {
    TableLock lock;
    if (slotOf(fp)) return true;
  }
  // Made before the lock is taken; initialisation tracks an adapter once.
  auto* made = static_cast<KeptReturns*>(OsAllocateZeroedMemory(sizeof(KeptReturns)));
  if (!made) {
    BREADCRUMB();
    return false;
  }
  made->fp = fp;
  {
    TableLock lock;
    if (!slotOf(fp)) {
      made->next = g_kept;
      g_kept = made;
      made = nullptr;
    }
  }
  if (made) OsFreeMemory(made);
  return true;
}

void mmacAlForgetReturns(FlowProcessor* fp) {
  if (!fp) return;
  KeptReturns* gone = nullptr;
  {
    TableLock lock;
    for (KeptReturns** link = &g_kept; *link; link = &(*link)->next) {
      if ((*link)->fp != fp) continue;
      gone = *link;
      *link = gone->next;
      break;
    }
    if (!gone) return;
    for (ULONG i = 0; i < gone->count; i++) {
      BREADCRUMB();
      InterlockedDecrement(&g_keptTotal);
    }
  }
  OsFreeMemory(gone);
}
