// Transmit block-ack sessions: the TID context's block-ack state machine, the per-session
// resource contexts (two timers and a block-ack scheduler) that the scheduler service
// lends from its pool, the block-ack scheduler's bookkeeping and the records the session
// events carry.
#pragma once

#include <cstddef>

#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/packet.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/scheduler/mtid_context.h"

struct MmacSchedulerContext;
struct MmacStationInfo;

// States of a TID context.
constexpr ULONG TID_STATE_LEGACY = 0;
constexpr ULONG TID_STATE_ADDBA_WFP = 1;
constexpr ULONG TID_STATE_ADDBA_REQUESTED = 2;
constexpr ULONG TID_STATE_HT_BACK = 3;
constexpr ULONG TID_STATE_INITIATOR_DELBA_WFP = 4;
constexpr ULONG TID_STATE_RECIPIENT_DELBA_WFP = 5;
constexpr ULONG TID_INVALID_STATE = 6;
// The state's display name ("TID_INVALID_STATE" beyond the six).
const char* mmacTidStateName(ULONG state);

// Block-ack status codes (MMAC_EV_BA_STATUS).
constexpr ULONG kBaStatusNotStarted = 1;
constexpr ULONG kBaStatusEndedHere = 2;
constexpr ULONG kBaStatusEndedByPeer = 3;
constexpr ULONG kBaStatusFailed = 4;
constexpr ULONG kBaStatusEstablished = 5;

constexpr ULONG kBaPoolEdca = 10;  // MAC types 2 and 3: queues 10-19
constexpr ULONG kBaPoolAc = 7;     // MAC types 0 and 1: queues 7-13
constexpr ULONG kBaOutstandingBound = 252;
constexpr ULONG kRegAddbaFailureTimeout = 63;

struct HTBackTimer {
  ULONG eventId;
  ULONG tid;
  UCHAR peer[6];
  ULONG armed;
  USHORT timeoutMs;
};

// Statistics of a block-ack scheduler, zeroed at activation.
enum SchedAckStat : ULONG {
  kSaFailedAlone,
  kSaAcknowledged,
  kSaAggregateMembers,
  kSaReserved3,
  kSaBit01,
  kSaBit02,
  kSaBit80,
  kSaReserved7,
  kSaBit10,
  kSaBit20,
  kSaBit40,
  kSaStatCount
};

struct SchedAckScheduler {
  UCHAR hardwareQueue;
  UCHAR tid;
  UCHAR stationIndex;
  ULONG secondPort;
  ULONG active;
  UCHAR peer[6];
  PacketQueue outstanding;  // committed MPDUs in sequence order
  ULONG airtimeInFlight;
  ULONG lengthInFlight;
  MmacSchedulerContext* owner;
  USHORT nextSequenceControl;
  USHORT windowStart;  // SSN x 16
  LONG scheduleCalls;  // interlocked
  USHORT startSequenceControl;
  ULONG stats[kSaStatCount];
  KSPIN_LOCK lock;
  KIRQL lockIrql;
  Alon* alon;
  // Committed MPDUs waiting for their send, in commit order (linked through schedNext), and
  // whether a flow is sending them (under the lock): see mmacSchedAckSchedulerSendCommitted.
  MmacFragDesc* sendFirst;
  MmacFragDesc* sendLast;
  UCHAR sending;
};

struct HTBackResourceContext {
  ULONG index;
  HTBackTimer inactivity;
  HTBackTimer addbaRequest;
  SchedAckScheduler scheduler;
  ULONG releasePending;
  HTBackResourceContext* next;
};

// The parts of a resource context; none (with a breadcrumb) for a missing context.
SchedAckScheduler* mmacHTBackResourceContextGetScheduler(HTBackResourceContext* r);
HTBackTimer* mmacHTBackResourceContextGetAddbaReqTimer(HTBackResourceContext* r);
HTBackTimer* mmacHTBackResourceContextGetInactivityTimer(HTBackResourceContext* r);

// The scheduler service's pool of session resources.
struct MschedBaPool {
  ULONG size;  // 10 or 7
  ULONG inUse;
  HTBackResourceContext contexts[kBaPoolEdca];
  HTBackResourceContext* freeList;
};

// ---- Event records -------------------------------------------------------------------------
// MMAC_STATUS_HT_ADDBA_SEND data.
struct HtAddbaSendIndication {
  USHORT parameterSet;  // bit 1 immediate, bits 2-5 TID
  USHORT reserved;
  USHORT sequenceControl;
  UCHAR peer[6];
  UCHAR dialogToken;
  UCHAR reserved13;
};
static_assert(sizeof(HtAddbaSendIndication) == 14);

// The transmit side's DELBA indication (same 20-byte layout as the recipient's).
struct TxDelbaIndication {
  USHORT parameterSet;  // bit 11 initiator, TID in bits 12-15
  USHORT reason;
  UCHAR peer[6];
  USHORT reserved;
  ULONG sessionEstablished;
  ULONG sendDelba;
};
static_assert(sizeof(TxDelbaIndication) == 20);

struct BaStatusRecord {
  UCHAR peer[6];
  ULONG tid;
  ULONG code;
};

// Buffer of MMAC_CMD_ADDBA_RESPONSE, packed as the QoS service writes it.
constexpr ULONG kAddbaResponseBytes = 13;
struct AddbaResponseRecord {
  USHORT statusCode;
  USHORT parameterSet;
  USHORT timeout;  // block-ack timeout value, used as milliseconds
  UCHAR dialogToken;
  UCHAR peer[6];
};

// A DELBA command or event: parameter set, reason, peer address.
constexpr ULONG kDelbaRecordBytes = 10;

// MMAC_EV_BA_RESPONSE data of kind 1: a starting sequence number the block-ack scheduler
// learnt from a transmit response. (Kind 2 is the sequence-number upcall's MmacBaResponseRecord.)
struct SsnReport {
  ULONG kind;  // 1
  ULONG reserved4;
  USHORT ssn;
  USHORT reserved10;
  ULONG tid;
  UCHAR peer[6];
  UCHAR reserved22[2];
};
static_assert(sizeof(SsnReport) == 24 && offsetof(SsnReport, ssn) == 8 && offsetof(SsnReport, peer) == 16);

// MMAC_EV_SCHED_ACK_SSN data (also built from MMAC_EV_BA_RESPONSE reports).
struct SchedAckSsnRecord {
  SchedAckScheduler* scheduler;
  ULONG reserved;
  USHORT ssn;
  ULONG kind;  // 1: the number alone; 2: the firmware's compressed block-ack report
  UCHAR report[24];  // kind 2: the report's payload bytes 0-23
};
// MMAC_EV_SCHED_ACK_HANDLE_BA data: a received block-ack frame from its BA control on.
struct SchedAckBaRecord {
  SchedAckScheduler* scheduler;
  USHORT control;
  USHORT startingSequenceControl;
  UCHAR bitmap[8];
};

// Block-ack state of a packet (TxPacketInfo.blockAckState).
constexpr ULONG kBaStateCommitted = 0;
constexpr ULONG kBaStateInAggregate = 1;
constexpr ULONG kBaStateInAggregateRetried = 2;
constexpr ULONG kBaStateFailedAlone = 3;
constexpr ULONG kBaStateAcknowledged = 4;

// MMAC_EV_SCHED_ACK_TX_COMPLETE data: one MPDU leaves the outstanding list.
struct SchedAckTxCompleteRecord {
  MmacFragDesc* descriptor;
  PVOID result;  // the TxResultRecord kept in the descriptor
  ULONG reserved;
  UCHAR peer[6];
  ULONG blockAckState;
  USHORT nextSequenceControl;
  ULONG tid;
  UCHAR stationIndex;
  USHORT windowStart;
  MacPacket* packet;
};

// MMAC_EV_SCHED_ACK_TX_PACKET data: one extracted packet to be made an MPDU.
struct SchedAckTxPacketRecord {
  MmacFragDesc* descriptor;
  ULONG tid;
  UCHAR queueEmpty;  // 1: the TID context had no packet left after this one
};

// ---- TID context entry points (mtid_ba.cpp) ------------------------------------------------
// Each runs the current state's handler, makes the state it returns current and returns its
// status. Callers hold the scheduler lock and the station-table lock; STATUS_UNSUCCESSFUL
// for a missing argument (state unchanged).
NDIS_STATUS mmacTidContextHTAddba(TidContext* c, FlowContext* flow, MmacSchedulerContext* s);
NDIS_STATUS mmacTidContextPerformDelba(TidContext* c, FlowContext* flow, MmacSchedulerContext* s);
NDIS_STATUS mmacTidContextDelbaReceived(TidContext* c, FlowContext* flow, MmacSchedulerContext* s);
NDIS_STATUS mmacTidContextInactivityTimeout(TidContext* c, FlowContext* flow, MmacSchedulerContext* s);
NDIS_STATUS mmacTidContextAddbaRequestTimeout(TidContext* c, FlowContext* flow, MmacSchedulerContext* s);
// 0x20020001 (nothing runs) when the dialog token is not the context's.
NDIS_STATUS mmacTidContextAddbaResponse(TidContext* c, MmacSchedulerContext* s, MmacStationInfo* info, FlowContext* flow,
                                        const AddbaResponseRecord* response);
NDIS_STATUS mmacTidContextBAReceived(TidContext* c, FlowContext* flow, const SchedAckBaRecord* data);
NDIS_STATUS mmacTidContextSsnNotification(TidContext* c, FlowContext* flow, const SchedAckSsnRecord* report);
NDIS_STATUS mmacTidContextResetComplete(TidContext* c, FlowContext* flow, MmacSchedulerContext* s,
                                        MmacStationInfo* info);
// The state handlers behind mmacTidContextPacketInsert / PacketReleased (after the counts).
NDIS_STATUS mmacTidBaPacketInserted(TidContext* c, FlowContext* flow, MacPacket* packet);
NDIS_STATUS mmacTidBaPacketReleased(TidContext* c, FlowContext* flow, MacPacket* packet);
// The station record goes: timers cancelled, DELBA reason 37 up, the resource back.
NDIS_STATUS mmacTidBaFree(TidContext* c, FlowContext* flow);
// Packets of the context still out at a queue or in the hardware.
bool mmacTidContextArePacketsScheduled(const TidContext* c);

// ---- Pool and handlers of the scheduler service (msched_ba.cpp) -------------------------
// Builds the pool and the session timers and subscribes the block-ack handlers
// (MMAC_EV_INIT, PASSIVE_LEVEL).
NDIS_STATUS mmacSchedBaInit(MmacSchedulerContext* s);
// Frees every resource context and the pool (service removal, PASSIVE_LEVEL); nothing
// for a scheduler without one.
void mmacSchedAckSchedulerFree(MmacSchedulerContext* s);
HTBackResourceContext* mmacSchedGetFreeHTBackResourceContext(MmacSchedulerContext* s);
void mmacSchedReturnHTBackResourceContext(MmacSchedulerContext* s, HTBackResourceContext* r);

// ---- Block-ack scheduler (msched_ack.cpp) --------------------------------------------------
NDIS_STATUS mmacSchedAckSchedulerActivate(SchedAckScheduler* a, UCHAR stationIndex, const UCHAR* peer,
                                          USHORT sequenceControl, UCHAR tid, UCHAR bufferSize);
NDIS_STATUS mmacSchedAckSchedulerDeactivate(SchedAckScheduler* a, USHORT* sequenceControl);
NDIS_STATUS mmacSchedAckSchedulerFlushAllPackets(SchedAckScheduler* a, FlowContext* flow);
NDIS_STATUS mmacSchedAckSchedulerHandleBA(SchedAckScheduler* a, FlowContext* flow, const SchedAckBaRecord* data);
NDIS_STATUS mmacSchedAckSchedulerHandleSsn(SchedAckScheduler* a, FlowContext* flow, const SchedAckSsnRecord* report);
NDIS_STATUS mmacSchedAckSchedulerSchedule(SchedAckScheduler* a, FlowContext* flow);
// Numbers the prepared MPDU and queues it for the session's hardware queue; under the
// scheduler service's lock. A refused MPDU is dropped and its number not consumed.
NDIS_STATUS mmacSchedAckSchedulerCommitFragment(SchedAckScheduler* a, FlowContext* flow, MmacFragDesc* d);
// Sends the committed MPDUs to the session's hardware queue, in commit order, unless another
// flow is sending them (it sends these too). Called with none of the scheduler's locks held:
// a polled send runs completions, which take them, inside the call. An MPDU the hardware
// refuses leaves the outstanding list and is dropped, its number given back when no later
// commit took the next.
void mmacSchedAckSchedulerSendCommitted(SchedAckScheduler* a, FlowContext* flow);
// Completion callback of the session's hardware queue (interrupt DPC or polled send).
NDIS_STATUS mmacSchedAckSchedulerSendCompleteCb(PVOID context, const TxReply* reply, PVOID* pair);
// The HT_BACK state's extraction: the oldest queued packet and whether it was the last;
// none in any other state.
MacPacket* mmacTidContextPacketExtractToSchQ(TidContext* c, ULONG* queueEmpty);
// The FIFO of a TID's access category on the main or second port.
UCHAR mmacSchedAckFifoOfTid(ULONG tid, ULONG secondPort);
