// The policy's two state machines (connection indications, roaming) and the records the
// result reactions read: their events, states, context fields and the operations the
// policy's files share.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/upper_mac/scan_connection/hcnct.h"

struct HmacPolicyService;
struct BssDescription;

// ---- Indication machine ------------------------------------------------------------------
// The machines' events and states are scoped by machine: their names (CONNECTED, RESET, IDLE)
// recur from one machine to the next.
namespace CradEvent {
enum : ULONG {
  ATTEMPT_TO_CONNECT = 0,
  ASSOCIATION_SUCCESS = 1,
  ASSOCIATION_FAIL = 2,
  CANDIDATE_LIST_EXHAUSTED = 3,
  CONNECTION_TERMINATED = 4,
  CONNECTION_TERMINATED_ASSC_FAIL = 5,
  CONNECTION_TERMINATED_IMPLICIT = 6,
  STATION_TABLE_CHANGED_ADD = 7,
  STATION_TABLE_CHANGED_REMOVE = 8,
  CLEAR_INDICATIONS = 9,
  SET_IBSS_STATE = 10,
  SET_BSS_STATE = 11,
  SUSPEND = 12,
  CONNECTION_TERMINATED_OMX = 13,
  IND_CONN_START_COMPLETE = 14,
};
}
constexpr ULONG CRAD_EVENT_MAX = 15;

namespace CradState {
enum : ULONG {
  DISCONNECTED = 0,
  CONN_ROAM_BLOCK = 1,
  ASSOC_BLOCK = 2,
  CONNECTED = 3,
  SUSPENDED = 4,
  IBSS_DISCONNECTED = 5,
  IBSS_CONNECTED = 6,
  IBSS_SUSPENDED = 7,
};
}
constexpr ULONG CRAD_STATE_MAX = 8;

// ---- Roaming machine ---------------------------------------------------------------------
namespace RoamEvent {
enum : ULONG {
  FIRST_AP_SELECTION = 0,
  DIRECT_ROAM_TRIGGER = 1,
  SCAN_COMPLETE = 2,
  SCAN_TIMER = 3,
  CANDIDATE_FOUND = 4,
  CANDIDATE_NOT_FOUND = 5,
  CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER = 6,
  NO_NEIGHBOR_LIST = 7,
  REMOVE_ROAM_TRIGGER = 8,
  ROAM_TRIGGER = 9,
  ENTRY_CHANGED = 10,
  INVALIDATE_ACTIVE_ENTRY = 11,
  RESET = 12,
  CREATE_IBSS = 13,
  IBSS_CREATION_FAILED = 14,
};
}
constexpr ULONG ROAM_EVENT_MAX = 15;

namespace RoamState {
enum : ULONG {
  IDLE = 0,
  WAIT_DIRECT_ROAM_LIST_REFRESHED = 1,
  WAIT_NEIGHBOR_LIST_REFRESHED = 2,
  WAIT_URGENT_CANDIDATE_REFRESHED = 3,
  WAIT_BSS_TABLE_REFRESHED = 4,
  EXAMINE_DIRECT_ROAM_CANDIDATE = 5,
  EXAMINE_NEIGHBOR_LIST_CANDIDATE = 6,
  EXAMINE_BSS_TABLE_CANDIDATE = 7,
  EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC = 8,
  EXAMINE_URGENT_CANDIDATE = 9,
  WAIT_PERIODIC_SCAN = 10,
  SCAN_ROAM_CANDIDATE = 11,
  WAIT_IBSS_CREATION = 12,
};
}
constexpr ULONG ROAM_STATE_MAX = 13;

// ---- Ordinals ------------------------------------------------------------------------------
constexpr ULONG MIB_ROAM_COUNT = 5;
constexpr ULONG MIB_ROAM_MISSED_BEACONS_COUNT = 8;
constexpr ULONG MIB_ROAM_AFTER_TERMINATION_COUNT = 9;
constexpr ULONG MIB_ROAM_RSSI_COUNT = 10;
constexpr ULONG MIB_ROAM_TX_RATE_COUNT = 11;
constexpr ULONG MIB_ROAM_CHANNEL_LOAD_COUNT = 12;

// ---- Records ---------------------------------------------------------------------------------
// HMAC_EV_ASSOCIATION_SUCCESS / _FAILURE records and the failure reasons are the
// connection manager's (hcnct.h).

// The lower MAC's ad hoc station-change record (status 0x20030014).
struct StationChangeRecord {
  ULONG stationCount;
  UCHAR mac[6];
  UCHAR reserved[2];
  ULONG removed;
  UCHAR body[2312];
  ULONG bodyLength;
};
static_assert(sizeof(StationChangeRecord) == 2332 && offsetof(StationChangeRecord, body) == 16);

// HMAC_EV_CLEAR_MEDIUM's ClearMediumRequest is the connection manager's too.

// The termination data of a disassociation: the peer's address and the reason.
struct CradTerminationData {
  UCHAR mac[6];
  UCHAR reserved[2];
  ULONG reason;
};

// One neighbour of the CCX lists, and a list.
struct NeighborEntry {
  MibBssKey key;
  UCHAR channel;
  ULONG phyType;
  UCHAR rfPresent;
  CHAR rf[6];
  UCHAR subElement3;
};
static_assert(sizeof(NeighborEntry) == 64);
constexpr ULONG kNeighborListEntries = 15;
struct NeighborList {
  UCHAR resetPending;
  NeighborEntry* active;
  ULONG count;
  NeighborEntry entries[kNeighborListEntries];
};
static_assert(sizeof(NeighborList) == 984);

// The context fields of the two machines and the result reactions.
struct PolicyMachines {
  // Indication machine.
  ULONG cradState;
  UCHAR roamingIndications;
  UCHAR implicitDisassociation;
  CradTerminationData saved;
  UCHAR associationMac[6];  // the peer the last association start named
  // Roaming machine.
  ULONG roamState;
  ULONG connectionReason;
  ULONG triggerSnapshot;
  ULONG64 fadeTime;  // 100 ns
  LONG referenceRssi;
  LONG peakRssi;
  UCHAR firstCheck;
  UCHAR fullScanRequested;
  UCHAR fullScanPending;
  MibBssKey roamCandidateKey;
  // Result reactions.
  UCHAR terminatedOnFailure;
  UCHAR roamCountPending;
  UCHAR roamScanPending;
  UCHAR perFirstTick;
  USHORT beaconUnits;
  ULONG64 linkReadyTime;  // 100 ns
  MibBssKey lastAssociatedKey;
};

// ---- Operations ----------------------------------------------------------------------------
// Feeds one event to the indication machine. lockHeld 1: the caller holds the policy lock
// with the BSS and variable-length tables, and the actions run under it. Any context up to
// DISPATCH_LEVEL. 0 (also for an ignored event), 0xC0000001 for an event of 15 or more, or
// the failing action's status.
NDIS_STATUS hPolicySetCradIndicationEventEx(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data,
                                            UCHAR lockHeld);
// Feeds one event to the roaming machine; the caller holds no policy lock. 0 (also for an
// ignored event), 0xC0000001 for a missing argument or an event of 15 or more, or the
// failing action's status (the machine is then idle).
NDIS_STATUS hPolicySetRoamEvent(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data);

// The best candidate of the BSS table (current entry or none): a snapshot walk into the
// policy's own iterator; the caller holds the policy lock and the BSS table. Its key and
// priority (0 and false when no entry's priority is above 0).
bool hPolicyGetBestCandidateFromBssTable(HmacPolicyService* p, const BssDescription* current, MibBssKey* best,
                                         LONG* bestPriority);
// The best candidate of a neighbour list, same contract.
bool hPolicyGetBestCandidateFromS51NeighborList(HmacPolicyService* p, const NeighborList* list,
                                                const BssDescription* current, MibBssKey* best, LONG* bestPriority);
NeighborList* policyNeighborList(HmacPolicyService* p);
NeighborList* policyDirectedRoamList(HmacPolicyService* p);

