// The transmit scheduler ("MmacScheduler", service 7) and, on MAC types 2 and 3, its nine
// EDCA objects: they pull packets from the stations' TID contexts, hand each to the
// transmit service, commit every MPDU that comes back ready to its hardware queue and
// route the completions.
#pragma once

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mac_queue.h"

constexpr ULONG kMschedServiceId = 7;
constexpr ULONG kEdcaObjects = 9;
constexpr ULONG kEdcaInFlightLimit = 254;
constexpr ULONG kEdcaInFlightReserve = 16;
constexpr ULONG kEdcaPacketsPerTidPass = 2;
constexpr ULONG kMschedDefaultTtlUs = 2000000;
constexpr ULONG64 kMschedNoTimeBase = ~0ULL;

constexpr ULONG EDCA_IDLE_STATE = 0;
constexpr ULONG EDCA_SCHED_STATE = 1;
constexpr ULONG EDCA_FLUSH_STATE = 2;
constexpr ULONG EDCA_RESET_STATE = 3;
constexpr ULONG EDCA_INVALID_STATE = 4;


// Firmware transmit status bytes.
constexpr UCHAR kTxFwDelivered = 1;
constexpr UCHAR kTxFwRetriesShort = 130;
constexpr UCHAR kTxFwRetriesLong = 131;
constexpr UCHAR kTxFwLifetime = 135;
constexpr UCHAR kTxFwReceiverDozes = 142;
bool mschedIsSuccessStatus(UCHAR status);

struct EdcaAcParams {
  USHORT cwMin;
  USHORT cwMax;
  UCHAR aifsn;
  UCHAR reserved;
  USHORT txopLimit;
};

struct MmacSchedulerContext;

struct EdcaObject {
  MmacSchedulerContext* owner;
  UCHAR index;
  ULONG accessCategory;
  EdcaAcParams params;
  UCHAR secondContext;
  UCHAR hardwareQueue;
  ULONG airTimeInFlight;
  ULONG bytesInFlight;
  ULONG framesInFlight;
  ULONG tidMask;
  ULONG tidResume;
  // The station walk of a suspended fetch: made once with the object and reused.
  MibRecordIterator* walk;
  void* walkRecord;  // current station, none when no walk is in progress
  ULONG reserve;
  ULONG pending;  // handed to the transmit service, not yet committed or dropped
  ULONG state;    // EDCA_*_STATE; EDCA_INVALID_STATE before creation
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  // The RXON last sent as the commit's check reads it, copied again only when it changed
  // (under the object's lock).
  RxOnParams sentRxon;
  MibVarLenCopy sentRxonCopy;
  // Air times of the fragmentation threshold [0] and of the commit [1] (under the
  // object's lock).
  MtxDurationMemo durations[2];
  // Committed fragments waiting for their send, in commit order (linked through schedNext),
  // and whether a flow is sending them: the sends go after the locks are released, and one
  // flow at a time sends, so that the queue gets them in commit order (under the object's
  // lock).
  MmacFragDesc* sendFirst;
  MmacFragDesc* sendLast;
  UCHAR sending;
  // How many fragments at the head of the send list were committed before the object's
  // last reset: they are dropped, not sent (under the object's lock).
  ULONG sendStale;
};

struct MmacSchedulerContext {
  MacService head;
  ULONG macType;
  ULONG enabled;
  ULONG savedEnabled;
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  Mib* mib;
  MibRegIntTable* regTable;
  MibStationTable* staTable;
  MibOrdinalTable* ordTable;
  MibVarLenOrdinalTable* varLenTable;
  EdcaObject edca[kEdcaObjects];
  UCHAR qosInfo;
  LONG tidToAc[kTidQueueCount];
  UCHAR shortPreamble;  // written under the lock by the RXON handlers; read through schedShortPreamble
  UCHAR useDefaultQos;
  UCHAR qosEnabled;
  UCHAR htEnabled;
  UCHAR flushPending;
  // Reset begins and radio offs so far: a MAC type 0/1 flush that saw one while it let go
  // of the lock leaves scheduling off.
  ULONG stops;
  ULONG flushKind;
  ULONG flushSequence;  // numbers the flush commands: a wait for a reply names its flush
  ULONG acQueueMap[4];
  ULONG64 firmwareTimeBase;  // system time at the firmware clock's zero; none until a notification
  ULONG defaultTtl;          // µs
  ULONG amsduEnabled;
  NDIS_HANDLE nblPool;
  struct MschedBaPool* ba;  // transmit block-ack sessions (msched_ba.cpp)
  // MAC types 0/1: the hardware queue of each access-category queue, the queues and the
  // extraction cursors (mac_queue.h).
  USHORT acHwQueue[kAcQueues];
  AcQueue acQueues[kAcQueues];
  TidExtractCursor cursors[kAcQueues];
  NDIS_HANDLE adapterHandle;
  ULONG lifetimeCap;  // 100 ns; bounds every committed fragment's lifetime, 0 = none
  // Drops that could not be posted (the flow's arena spent): packets, and descriptors with
  // their packets (linked through schedNext, oldest first), kept under their own lock
  // until the handler has released the scheduler's and the objects' locks, then dropped as
  // the drop's handlers would (mmacSchedCompleteUndropped).
  KSPIN_LOCK undroppedLock;
  PacketQueue undropped;
  MmacFragDesc* undroppedFirst;
  MmacFragDesc* undroppedLast;
  // Entries of both lists: written under undroppedLock, read without it, so that a
  // handler with nothing kept takes no lock.
  LONG undroppedCount;
  // A fetch changed MIB_PAN_PS_BUFFERED_MASK: MMAC_STATUS_PAN_STA_PM_CHANGED goes up from
  // mmacSchedCompleteUndropped, with no lock held (interlocked; read first, exchanged only
  // when set).
  LONG panPmChanged;
};

// The sent RXON's preamble bit. The send road reads it under locks of its own while an
// RXON handler may set it under the scheduler's: a word with no ordering of its own.
inline UCHAR schedShortPreamble(const MmacSchedulerContext* s) { return __atomic_load_n(&s->shortPreamble, __ATOMIC_RELAXED); }
inline void schedSetShortPreamble(MmacSchedulerContext* s, bool on) {
  __atomic_store_n(&s->shortPreamble, static_cast<UCHAR>(on ? 1 : 0), __ATOMIC_RELAXED);
}

// Data of MMAC_EV_TX_PACKET.
struct TidTxPacketRecord {
  MmacFragDesc* descriptor;
  ULONG queueId;
  UCHAR endOfBatch;
};

// Data of MMAC_EV_TX_COMPLETE (and MMAC_EV_ATIM_TX_COMPLETE).
struct MmacTxCompleteRecord {
  MmacFragDesc* descriptor;
  TxResSpecifics* result;  // none for a flushed fragment
  NDIS_STATUS status;  // NDIS_STATUS_REQUEST_ABORTED when no transmit response came
  ULONG receiverLow;
  USHORT receiverHigh;
  UCHAR tid;  // the descriptor's queue id: TID 0-15, 16 management, 17 PAN group
};

// Data of MMAC_EV_TRIGGER_TID_SCHEDULING and MMAC_EV_EDCA_TRIGGER.
struct MschedTriggerRecord {
  ULONG value;  // TID, or access category
  ULONG secondContext;
};

// Data of MMAC_EV_PACKET_RELEASE.
struct MmacPacketReleaseRecord {
  MacPacket* packet;
};

// The service row (PASSIVE_LEVEL, while the lower MAC is built). 0,
// STATUS_INSUFFICIENT_RESOURCES or 0xE0020001.
NDIS_STATUS mscdAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// ---- EDCA engine (MAC types 2/3) ------------------------------------------------------
// All run inside lower-MAC flows up to DISPATCH_LEVEL; each takes the object's lock
// around the state cell it runs.
NDIS_STATUS mmacEDCACreateAll(MmacSchedulerContext* scheduler);
NDIS_STATUS mmacEDCAReleaseAll(MmacSchedulerContext* scheduler);
NDIS_STATUS mmacEDCATriggerScheduling(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG accessCategory,
                                      ULONG secondContext);
NDIS_STATUS mmacEDCAPacketReady(EdcaObject* object, FlowContext* flow, MmacFragDesc* descriptor);
NDIS_STATUS mmacEDCAAddRawFrame(EdcaObject* object, MmacFragDesc* descriptor, FlowContext* flow);
// Sends the object's committed fragments (mmacEDCAPacketReady, mmacEDCAAddRawFrame), in
// commit order, unless another flow is sending them (it sends these too). Called after the
// scheduler's and the object's locks are released: a polled send runs completions, which
// take them, inside the call. A fragment the hardware refuses, or one committed before a
// later reset of the object (a flush, reset or radio off), is dropped as an uncommitted one
// would be.
void mmacEDCASendCommitted(EdcaObject* object, FlowContext* flow);
NDIS_STATUS mmacEDCATxComplete(EdcaObject* object, FlowContext* flow, ULONG airTime, ULONG nominalLength);
// mmacEDCATxComplete, then mmacEDCATriggerScheduling for (accessCategory, secondContext):
// when the trigger's object is the completed one, both cells run in one hold of its lock.
// Under the scheduler's lock. The trigger's status.
NDIS_STATUS mmacEDCATxCompleteAndTrigger(MmacSchedulerContext* scheduler, EdcaObject* object, FlowContext* flow,
                                         ULONG airTime, ULONG nominalLength, ULONG accessCategory,
                                         ULONG secondContext);
// kind 0 main context, 1 second, 2 all nine.
NDIS_STATUS mmacEDCAResetAll(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG kind);
NDIS_STATUS mmacEDCAResetCompleteAll(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG kind);
// A dropped MPDU of the object: the pending count falls; an object left with nothing
// pending leaves Scheduling. True when it left (no completion will start its next pass).
bool mmacEDCAPendingDropped(EdcaObject* object);
// The hardware layer's completion callback of every fragment committed by an object.
NDIS_STATUS mmacSchedEDCASendCompleteCb(PVOID context, const TxReply* reply, PVOID* pair);
// Reports a status code up to the upper MAC (no data).
void mmacSchedIndicateStatus(MmacSchedulerContext* scheduler, ULONG code);
// The drop road of the services between the scheduler's fetch and its commit (the transmit
// and security services): posts MMAC_EV_DROP_PACKET {packet, descriptor (or none),
// STATUS_UNSUCCESSFUL} into `flow`; when it cannot be posted (the flow's arena spent) the
// scheduler keeps the drop and ends it as the drop's handlers would
// (mmacSchedCompleteUndropped), so that the MSDU still completes once and the descriptor
// goes back: at once when `lockHeld` is false (the end takes the station table's and the
// scheduler's locks and may complete the MSDU to the upper MAC), else in the scheduler's
// next handler. Inside a lower-MAC flow. The post's status.
NDIS_STATUS mmacSchedPostDropPacket(FlowContext* flow, MmacFragDesc* descriptor, MacPacket* packet, bool lockHeld);
// Object of a queue id in the main (0) or second (1) context.
ULONG mmacEDCAObjectOf(ULONG queueId, ULONG secondContext);

// ---- The scheduler's road on MAC types 0/1 (mac_queue_sched.cpp) ---------------------
// Called by the scheduler's handlers inside lower-MAC flows. Those named "under the
// scheduler lock" expect it held; the others take it themselves.
struct OidEventRequest;
struct RxOnParams;
struct FragmentList;
void mmacAcSchedInit(MmacSchedulerContext* scheduler);
void mmacAcSchedStop(MmacSchedulerContext* scheduler, FlowContext* flow);         // under the scheduler lock
void mmacAcSchedRestart(MmacSchedulerContext* scheduler, FlowContext* flow);      // under the scheduler lock
void mmacAcSchedTriggerTid(MmacSchedulerContext* scheduler, FlowContext* flow, ULONG tid);  // under the lock
void mmacAcSchedMpduReady(MmacSchedulerContext* scheduler, FlowContext* flow, FragmentList* list);  // under the lock
void mmacAcSchedRawFrame(MmacSchedulerContext* scheduler, FlowContext* flow, MmacFragDesc* descriptor);  // under the lock
void mmacAcSchedTxComplete(MmacSchedulerContext* scheduler, FlowContext* flow, MmacFragDesc* descriptor);
void mmacAcSchedDropped(MmacSchedulerContext* scheduler, FlowContext* flow, MmacFragDesc* descriptor);
void mmacAcSchedFlushComplete(MmacSchedulerContext* scheduler);  // under the scheduler lock
// Resets the queues when not associated, derives the default sets and sends command 19.
NDIS_STATUS mmacAcSchedRxonSent(MmacSchedulerContext* scheduler, FlowContext* flow, const RxOnParams& rxon);
// MMAC_CMD_QOS_PARAMETERS (a 38-byte request; shorter: 0xC0010014, 38 needed),
// MMAC_CMD_QOS_DEFAULTS and OID_SV_AC_QUEUE.
NDIS_STATUS mmacAcSchedQosParameters(MmacSchedulerContext* scheduler, FlowContext* flow, const OidEventRequest* r);
NDIS_STATUS mmacAcSchedQosDefaults(MmacSchedulerContext* scheduler);
// After a packet-burst set: with the default sets in use, derives them again from the
// staged RXON and sends command 19.
NDIS_STATUS mmacAcSchedBurstSet(MmacSchedulerContext* scheduler, FlowContext* flow);
NDIS_STATUS mmacAcSchedSvAcQueue(MmacSchedulerContext* scheduler, const OidEventRequest* r);

// ---- A-MSDU on every MAC type (mac_queue_sched.cpp) -----------------------------------
// A packet of the context for an EDCA fetch (under the station table's locker): an
// aggregate when "AMSDUEnabled" is set and the peer is an HT station; none when empty.
MacPacket* mmacEdcaExtractPacket(MmacSchedulerContext* scheduler, FlowContext* flow, TidContext* context);
// The lookaside lists of the aggregate's blocks (PASSIVE_LEVEL, at creation).
void mmacSchedInitAmsduLists();
