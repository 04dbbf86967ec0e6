// Internals of the transmit scheduler shared by its files.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/scheduler/msched.h"

class SchedLock {
 public:
  explicit SchedLock(MmacSchedulerContext* s) : s_(s) { KeAcquireSpinLock(&s_->lock, &s_->lockIrql); }
  ~SchedLock() { Release(); }
  // Released early, before a call down; the destructor then does nothing.
  void Release() {
    if (!s_) return;
    MmacSchedulerContext* s = s_;
    s_ = nullptr;
    KeReleaseSpinLock(&s->lock, s->lockIrql);
  }
  SchedLock(const SchedLock&) = delete;
  SchedLock& operator=(const SchedLock&) = delete;

 private:
  MmacSchedulerContext* s_;
};

inline MmacSchedulerContext* schedOf(MacService* service) { return reinterpret_cast<MmacSchedulerContext*>(service); }
inline bool schedIsCalvex(const MmacSchedulerContext* s) { return s->macType == 2 || s->macType == 3; }

// Registry indices the scheduler reads.
constexpr ULONG kSchedRegConnectionPriority = 0;
constexpr ULONG kSchedRegFixedProtection = 33;
constexpr ULONG kSchedRegIbssQosEnabled = 60;
constexpr ULONG kSchedRegTGeEnableBits = 61;
constexpr ULONG kSchedRegDefaultTtl = 64;
constexpr ULONG kSchedRegPacketBurst = 77;
constexpr ULONG kSchedRegAmsduEnabled = 79;
constexpr ULONG kSchedRegPibssTxop = 151;  // best effort, background, video, voice: 151-154

// Data of MMAC_CMD_QOS_PARAMETERS.
#pragma pack(push, 1)
struct MmacQosParametersRequest {
  ULONG context;          // 0 main, any other value the second context
  EdcaAcParams ac[4];     // background, best effort, video, voice
  UCHAR qosInfo;
  UCHAR htEnabled;
};
#pragma pack(pop)
static_assert(sizeof(MmacQosParametersRequest) == 38);

// The default parameter sets of one context (0 main, 1 second) from an RXON; each object
// written under its lock. Caller holds the scheduler lock.
void prvmSchedulerInitQoSParams(MmacSchedulerContext* s, const RxOnParams* rxon, ULONG context);
// Sends the context's sets as command 19 (main) or 183 (second), unless the NIC is busy,
// and stores them in MIB_VL_QOS_PARAMS. Caller holds the scheduler lock in `held`: the
// payload is taken under it, then it is released before the command goes (the command's
// polled completion may deliver replies whose callbacks take it). 0, or the command's or
// the store's failure.
NDIS_STATUS mmacEDCASendQoSParams(MmacSchedulerContext* s, FlowContext* flow, ULONG context, SchedLock* held);

// Handlers of the QoS parameter events and the frame-duration OID.
NDIS_STATUS mmacSchedHandleOidZwlanQosParameters(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleOidZwlanQosDefault(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleRxonSent(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleVokraBurstOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleAddTsOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleDelTsOid(MacService* service, FlowContext* flow, MacEvent* event);
NDIS_STATUS mmacSchedHandleCalcFrameDurationOid(MacService* service, FlowContext* flow, MacEvent* event);

// The receiver of a transmit completion's record, from the 802.11 header that follows the
// descriptor's command, and its TID. Inline: it runs per transmitted MPDU.
inline void mschedSetTxCompleteReceiver(MmacTxCompleteRecord* record, const MmacFragDesc* d) {
  const UCHAR* header = d->command + d->txCommandLength;
  RtlCopyMemory(&record->receiverLow, header + 4, 4);
  RtlCopyMemory(&record->receiverHigh, header + 8, 2);
  record->tid = static_cast<UCHAR>(d->queueId);
}

// The tail of the send-completion callbacks: the record's receiver filled in, then
// MMAC_EV_TX_COMPLETE posted with a copy of the record in the flow that committed the
// descriptor; when there is none, or its arena is spent, the completion still runs, in a
// flow of its own. Returns NDIS_STATUS_SUCCESS. Inline: it runs per transmitted MPDU.
inline NDIS_STATUS mschedTxCompletionTail(MmacSchedulerContext* s, MmacFragDesc* d, MmacTxCompleteRecord* record) {
  mschedSetTxCompleteReceiver(record, d);
  auto* flow = static_cast<FlowContext*>(d->flow);
  if (flow) {
    auto* copy = static_cast<MmacTxCompleteRecord*>(cfAllocate(flow, sizeof(*record)));
    if (copy) {
      *copy = *record;
      if (cfCreateAndPostEvent(flow, MMAC_EV_TX_COMPLETE, 0, copy, sizeof(*record)) == NDIS_STATUS_SUCCESS)
        return NDIS_STATUS_SUCCESS;
    }
    // The committing flow's arena is spent: the completion still runs, in a flow of its own.
    BREADCRUMB();
  }
  if (fpStartFlowWithEvent(s->head.fp, MMAC_EV_TX_COMPLETE, 0, record, sizeof(*record)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// The scheduler's lists of descriptors (linked through schedNext): appended at the back,
// taken from the front (none when empty). Under the lock that guards the list.
inline void mschedDescListPushBack(MmacFragDesc** first, MmacFragDesc** last, MmacFragDesc* d) {
  d->schedNext = nullptr;
  if (*last)
    (*last)->schedNext = d;
  else
    *first = d;
  *last = d;
}
inline MmacFragDesc* mschedDescListPopFront(MmacFragDesc** first, MmacFragDesc** last) {
  MmacFragDesc* d = *first;
  if (!d) return nullptr;
  *first = d->schedNext;
  if (!*first) *last = nullptr;
  d->schedNext = nullptr;
  return d;
}

// Sends a list of committed fragments in commit order, unless another flow is sending it
// (that flow sends these too, so that the hardware queue gets them in commit order). `Lock`
// (constructed from `owner`) guards the list and its sending mark; each send goes with it
// released, since a polled send runs completions, which take the scheduler's locks, inside
// the call. A fragment `send` refuses goes to `refused`, with no lock held; so do the first
// `*stale` fragments of the list (when given: those committed before a reset of their owner,
// which must not reach the hardware after it).
template <class Lock, class Owner, class Send, class Refused>
void mschedSendCommitted(Owner* owner, MmacFragDesc** first, MmacFragDesc** last, UCHAR* sending, ULONG* stale,
                         Send send, Refused refused) {
  bool claimed = false;
  for (;;) {
    MmacFragDesc* d = nullptr;
    bool dropped = false;
    {
      // The claim and the first fragment's removal in one hold.
      Lock lock(owner);
      if (!claimed) {
        if (*sending) return;
        *sending = 1;
        claimed = true;
      }
      d = mschedDescListPopFront(first, last);
      if (!d) {
        *sending = 0;
        return;
      }
      if (stale && *stale) {
        (*stale)--;
        dropped = true;
      }
    }
    if (!dropped && send(d) == NDIS_STATUS_SUCCESS) continue;
    BREADCRUMB();
    refused(d);
  }
}

// Internals behind msched.h.
// A fetched packet whose drop cannot be posted and whose object's pending count is already
// lowered: its descriptor goes back and the packet is kept for mmacSchedCompleteUndropped.
// Under the scheduler's and an object's lock.
void mschedKeepUndropped(MmacSchedulerContext* scheduler, MmacFragDesc* descriptor, MacPacket* packet);
// Posts MMAC_EV_DROP_PACKET for a descriptor (with its packet) or a packet alone; when it
// cannot be posted the drop is kept whole for mmacSchedCompleteUndropped, which does what
// the drop's handlers would (the MSDU's part, its completion, the descriptor's free and its
// object's pending count). Any of the scheduler's locks may be held. The post's status.
NDIS_STATUS mschedPostDrop(MmacSchedulerContext* scheduler, FlowContext* flow, MmacFragDesc* descriptor,
                           MacPacket* packet);
// Ends the kept drops with STATUS_UNSUCCESSFUL as their handlers would have: each MSDU's
// last part releases it from its TID context's counts and hands it up, each descriptor
// lowers its object's pending count and goes back; first the PAN power-save status a fetch
// left (panPmChanged) goes up. Called by the handlers that can drop, with none of the
// scheduler's locks held.
void mmacSchedCompleteUndropped(MmacSchedulerContext* scheduler, FlowContext* flow);
// A second-context receiver dozes (status 142): its awake bit clears; an address the
// station table does not hold changes nothing.
void prvEdcaClearPanStaAwake(MmacSchedulerContext* scheduler, const MmacFragDesc* descriptor);
