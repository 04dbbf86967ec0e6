// The infrastructure connection manager of the upper MAC (service 2, "Connection
// manager"): one connection attempt of the policy becomes a link with an access point
// (medium clearing, join, add-link, authentication, (re)association, post-join), and the
// link ends on termination requests, a lost link, radio off and suspension.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"

constexpr ULONG kHcnctServiceId = 2;

// Authentication states.
constexpr LONG HCNCT_AUTH_IDLE = 0;
constexpr LONG HCNCT_AUTH_CLEAR_MEDIUM = 1;
constexpr LONG HCNCT_AUTH_PHY_CONFIG = 2;
constexpr LONG HCNCT_AUTH_ADD_LINK = 3;
constexpr LONG HCNCT_AUTH_SEQ1_PENDING = 4;
constexpr LONG HCNCT_AUTH_SEQ2_WAIT = 5;
constexpr LONG HCNCT_AUTH_SEQ3_PENDING = 6;
constexpr LONG HCNCT_AUTH_SEQ4_WAIT = 7;
constexpr LONG HCNCT_AUTH_DONE = 8;
constexpr LONG HCNCT_AUTH_TERM_CLEAR_MEDIUM = 9;
constexpr LONG HCNCT_AUTH_TERMINATING = 10;
constexpr LONG HCNCT_AUTH_SUSPENDED = 11;

// Association states.
constexpr LONG HCNCT_ASSOC_IDLE = 0;
constexpr LONG HCNCT_ASSOC_REQ_PENDING = 1;
constexpr LONG HCNCT_ASSOC_RESP_WAIT = 2;
constexpr LONG HCNCT_ASSOC_POST_JOIN = 3;
constexpr LONG HCNCT_ASSOC_ASSOCIATED = 4;
constexpr LONG HCNCT_ASSOC_FAIL_DEAUTH = 5;
constexpr LONG HCNCT_ASSOC_TERM_CLEAR_MEDIUM = 6;
constexpr LONG HCNCT_ASSOC_TERMINATING = 7;
constexpr LONG HCNCT_ASSOC_SUSPENDED = 8;
constexpr LONG HCNCT_ASSOC_RESETTING = 9;
constexpr LONG HCNCT_ASSOC_RESTORING = 10;
constexpr LONG HCNCT_ASSOC_SUSPEND_DEAUTH = 11;

// Failure reasons of AssociationFailureRecord.
constexpr ULONG HCNCT_FAIL_MEDIUM_BUSY = 1;
constexpr ULONG HCNCT_FAIL_ADD_LINK_FAILED = 2;
constexpr ULONG HCNCT_FAIL_TERMINATION_TIMEOUT = 3;
constexpr ULONG HCNCT_FAIL_AUTH_REFUSED = 5;
constexpr ULONG HCNCT_FAIL_AUTH_TX_FAILED_83 = 6;
constexpr ULONG HCNCT_FAIL_AUTH_TX_FAILED = 7;
constexpr ULONG HCNCT_FAIL_AUTH_TIMEOUT = 8;
constexpr ULONG HCNCT_FAIL_ASSOC_REFUSED = 9;
constexpr ULONG HCNCT_FAIL_ASSOC_TX_FAILED = 10;
constexpr ULONG HCNCT_FAIL_ASSOC_TIMEOUT = 11;
constexpr ULONG HCNCT_FAIL_REASSOC_TX_FAILED = 12;

// Connection kinds.
constexpr ULONG kHcnctKindInfrastructure = 1;
constexpr ULONG kHcnctKindPseudoIbss = 2;
constexpr ULONG kHcnctKindNone = 5;

// Termination reasons this service gives or treats apart.
constexpr ULONG kHcnctTermNone = 12;
constexpr ULONG kHcnctTermNoPenalty = 13;
constexpr ULONG kHcnctTermBetterAp = 11;

// Lower ordinal written by both connection managers: the signal level of the new link,
// dBm (the BSS entry's averaged signal value - 95).
constexpr USHORT MIB_CURRENT_BAND_MODULATION = 1342;

// Upper ordinals of this service.
constexpr ULONG MIB_HT_ASSOCIATED = 75;  // chosen here
// Variable-length upper ordinals.
constexpr ULONG MIB_ASSOC_REQUEST_INFO = 3;
constexpr ULONG MIB_ASSOC_RESPONSE_INFO = 4;
constexpr ULONG MIB_CURRENT_BSSID = 5;
constexpr ULONG kHcnctAssocInfoRecordLength = 2316;
constexpr ULONG kHcnctAssocBodyMax = 2312;

// Data of HMAC_EV_CLEAR_MEDIUM.
struct ClearMediumRequest {
  ULONG reason;  // 0 a new connection, 2 a reassociation, 3 a termination
  ULONG band;
  ULONG channel;
  ULONG reserved;
};
static_assert(sizeof(ClearMediumRequest) == 16);

// Data of HMAC_EV_ASSOCIATION_SUCCESS.
struct AssociationSuccessRecord {
  UCHAR reassociated;
  UCHAR reserved[7];
};
// Data of HMAC_EV_ASSOCIATION_FAILURE.
struct AssociationFailureRecord {
  UCHAR wasAssociated;  // an active BSS existed: a roam failed
  UCHAR reserved[3];
  ULONG reason;         // HCNCT_FAIL_*
};
static_assert(sizeof(AssociationFailureRecord) == 8);

// Data of HMAC_EV_ACTION_ON_ASSOC.
struct ActionOnAssocRecord {
  const void* response;  // the received response's RxMgmtFrameElements
  MibBssKey key;
};

// Data of HMAC_EV_11N_MODE_UPDATED.
struct HtModeUpdatedRecord {
  ULONG mode;  // the new 802.11n mode, 0 or 1
};
static_assert(sizeof(HtModeUpdatedRecord) == 4);

// Buffer of MMAC_CMD_HT_ACTION_RECEIVED: a received HT action of the AP.
struct MmacHtActionRequest {
  UCHAR peer[6];    // the AP's address as its BSS entry records it
  UCHAR category;   // 7
  UCHAR action;     // 0 notify channel width, 1 SM power save
  UCHAR parameter;  // the width; or the SM power control (bit 0 enabled, bit 1 dynamic)
  UCHAR reserved[3];
  ULONG length;     // of the action body (category on)
};
static_assert(sizeof(MmacHtActionRequest) == 16);

// HMAC_EV_PHY_CONFIG_RESP carries the lower MAC's PhyConfigResponse (micnct.h): its status
// word is the result (0 success), its second word the origin (1: the unassociated radio).

// Creates the service (PASSIVE_LEVEL, upper MAC construction): the zero-filled record with
// the driver's tag (7 tries), the HMAC_EV_INIT and HMAC_EV_PROBE_REQ_FILL subscriptions and
// the event timers of the service (a timer that cannot be made leaves a breadcrumb). 0, or
// STATUS_UNSUCCESSFUL without a flow processor or memory.
NDIS_STATUS hcnctAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
// Frees the record (PASSIVE_LEVEL, upper MAC destruction). 0xE0020001 for none.
NDIS_STATUS hcnctRemoveService(MacService* service);

// The two state words of the service as one reading (any IRQL, no lock).
void hcnctGetState(MacService* service, LONG* auth, LONG* assoc);
