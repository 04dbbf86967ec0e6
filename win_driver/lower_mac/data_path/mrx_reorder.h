// Recipient block ack of the receive service: the reorder buffer of each agreement, the
// agreement's set-up and teardown by the QoS service's commands, block-ack requests, the
// inactivity timer and its DELBA indications, and the restore after a reset.
#pragma once

#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/data_path/mrx.h"

// Sequence-control values (sequence number x 16 + fragment number) modulo 65,536; a is
// before b when a - b is negative as a signed 16-bit number.
inline bool mrxSeqBefore(USHORT a, USHORT b) { return static_cast<SHORT>(static_cast<USHORT>(a - b)) < 0; }

constexpr USHORT kRxSwpbNone = 0xFFFF;

struct RxSwpbElement {
  USHORT key;   // the MPDU's raw sequence control
  USHORT next;  // kRxSwpbNone at the tail
  MpduDesc* mpdu;
};
static_assert(sizeof(RxSwpbElement) == 16);

// The held MPDUs form a list in ascending key order inside a fixed element array.
struct RxSwpb {
  RxSwpbElement* elements;  // `size` of them
  ResourceManager* freeIndexes;
  USHORT windowStart;
  USHORT head;
  USHORT tail;
  USHORT count;
  USHORT size;
  USHORT windowEnd;  // windowStart + size x 16
};
static_assert(sizeof(RxSwpb) == 32);

// Data of MMAC_CMD_ADDBA_REQUEST: the received request's fields after its dialog token,
// then the transmitter's address.
struct AddbaRequestParams {
  USHORT parameterSet;  // bit 1 immediate, bits 2-5 TID, bits 6-15 buffer size
  USHORT timeout;       // TU
  USHORT startingSequenceControl;
  UCHAR peer[6];
};
static_assert(sizeof(AddbaRequestParams) == 12);

// Data of MMAC_EV_RX_INDICATE_DELBA and of status MMAC_STATUS_DELBA; the teardown commands
// carry its first ten bytes.
struct DelbaIndication {
  USHORT parameterSet;  // TID in bits 12-15, bit 11 initiator
  USHORT reason;
  UCHAR peer[6];
  USHORT reserved;
  ULONG agreement;  // 1: the indication concerns an existing agreement
  ULONG sendDelba;
};
static_assert(sizeof(DelbaIndication) == 20);
constexpr ULONG kDelbaCommandBytes = 10;

constexpr USHORT kDelbaReasonUnwanted = 37;
constexpr USHORT kDelbaReasonNoAgreement = 38;
constexpr USHORT kDelbaReasonTimeout = 39;
constexpr ULONG kBarMinimumBytes = 20;

// ---- The reorder buffer (called under the service lock and the station-table lock) -----
// A window of `size` MPDUs from `start`; null for size 0 or when memory runs out.
RxSwpb* mRxSwpbConstructAndInit(MrxService* s, FlowContext* flow, ULONG size, USHORT start);
// Frees the buffer; its held MPDUs go on (forward, which needs the flow) or are dropped.
void mRxSwpbDestruct(MrxService* s, FlowContext* flow, RxSwpb* b, bool forward);
// Holds a non-fragmented MPDU of the agreement and forwards whatever became in order.
// 0, or STATUS_UNSUCCESSFUL when the MPDU was dropped (old, duplicate, no element).
NDIS_STATUS mRxSwpbInsert(MrxService* s, FlowContext* flow, RxSwpb* b, MpduDesc* mpdu);
// Moves the window to a block-ack request's starting sequence control.
NDIS_STATUS mRxSlideWindow(MrxService* s, FlowContext* flow, RxSwpb* b, USHORT start);

// ---- The frame road ---------------------------------------------------------------------
// The step of prvmRxProcessMpdu for a unicast MPDU: true when the agreement road took the
// MPDU (held, forwarded or dropped; *status says which), false when the ordinary
// duplicate road goes on. Under the service lock and the station-table lock.
bool mrxBaProcessMpdu(MrxService* s, FlowContext* flow, RxTidRecord* r, MpduDesc* mpdu, NDIS_STATUS* status);
// Posts MMAC_EV_RX_INDICATE_DELBA with the 20-byte record in the flow's arena.
NDIS_STATUS mrxCreateDelbaIndication(FlowContext* flow, const UCHAR* peer, ULONG tid, USHORT reason, ULONG agreement);

// ---- Service glue -----------------------------------------------------------------------
// Subscribes the block-ack handlers and gives MMAC_EV_RX_QOS_TIMER its timer (MMAC_EV_INIT).
NDIS_STATUS mrxBaRegister(MrxService* s);
// Installs every agreement held in the station records again (MMAC_EV_RESET_COMPLETE).
NDIS_STATUS mrxBaRestore(MrxService* s, FlowContext* flow);
// A receive part's destructor: every agreement goes, its held MPDUs dropped.
void mrxBaRemoveAgreements(MrxService* s, StationRxPart* part);
