// The upper security service "HmacSecurityService" (upper service 13): the per-BSS
// security association, the enabled authentication and cipher lists, the keys of the
// operating system's key OIDs and of the registry, and the matching of every BSS against
// the desired security.
#pragma once

#include <cstddef>

#include "platform/ndis/ndis.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/flow.h"

// Security-association modes and states of a BSS (BssSecurityRecord::saMode, saState).
constexpr ULONG SA_MODE_NOT_DEFINED = 0;
constexpr ULONG SA_MODE_OPEN = 1;
constexpr ULONG SA_MODE_OPEN_WEP = 2;
constexpr ULONG SA_MODE_OPEN_WEP_EAP = 3;
constexpr ULONG SA_MODE_RSNA = 4;
constexpr ULONG SA_MODE_RSNA_IBSS = 5;
constexpr ULONG SA_MODE_SHARED_KEY = 6;
constexpr ULONG kSaModeCount = 7;

constexpr ULONG SA_STATE_ENCR_NOT_DEFINED = 0;
constexpr ULONG SA_STATE_ENCR_NOT_READY = 1;
constexpr ULONG SA_STATE_ENCR_DISABLED = 2;
constexpr ULONG SA_STATE_BEFORE_AUTH = 3;
constexpr ULONG SA_STATE_BEFORE_ASSOC = 4;
constexpr ULONG SA_STATE_BEFORE_REASSOC = 5;
constexpr ULONG SA_STATE_ENCR_READY = 6;
constexpr ULONG SA_STATE_DELETE_ASSOC = 7;
constexpr ULONG SA_STATE_FIPS_ENABLED = 8;
constexpr ULONG kSaStateCount = 9;

// The driver's numbering of authentication types (policy record, registry, matching).
constexpr ULONG kVokraAuthOpen = 0;
constexpr ULONG kVokraAuthSharedKey = 1;
constexpr ULONG kVokraAuthAutoSwitch = 2;
constexpr ULONG kVokraAuthWpa = 3;
constexpr ULONG kVokraAuthWpaPsk = 4;
constexpr ULONG kVokraAuthWpaNone = 5;
constexpr ULONG kVokraAuthWpa2 = 6;
constexpr ULONG kVokraAuthWpa2Psk = 7;
constexpr ULONG kVokraAuthCckm = 8;

// Suite-mask bits of the parse bytes: ciphers, then AKMs, then the Aironet CKIP bits.
constexpr UCHAR kSecSuiteWep40 = 0x01;
constexpr UCHAR kSecSuiteWep104 = 0x02;
constexpr UCHAR kSecSuiteCkipMic = 0x04;
constexpr UCHAR kSecSuiteCkipKp = 0x08;
constexpr UCHAR kSecSuiteTkip = 0x10;
constexpr UCHAR kSecSuiteCcmp = 0x20;
constexpr UCHAR kSecAkm8021x = 0x01;
constexpr UCHAR kSecAkmPsk = 0x02;
constexpr UCHAR kSecAkmCckm = 0x04;

// The security part of a BSS record (BSS-table accessor field 2, 48 bytes, zeroed by its
// constructor). Read and written only under the BSS table's locker. The QoS, direct-link
// and manageability readers take the match's authentication type and pairwise cipher,
// the matched word and the SA mode at the offsets pinned below.
struct BssSecurityRecord {
  // Element-parse results (written by the element parser).
  UCHAR privacy;           // privacy bit of the capability information
  UCHAR wpaIeSeen;
  UCHAR rsnIeSeen;
  UCHAR wpaIeValid;
  UCHAR rsnIeValid;
  UCHAR groupSuiteCisco;   // the group suite carries the OUI 00-40-96
  UCHAR preAuthCapable;    // bit 0 of the RSN capabilities
  UCHAR wpsIeSeen;         // vendor 00-50-F2 type 4
  UCHAR pairwiseUseGroup;  // a pairwise suite is the use-group suite
  UCHAR wpaPairwiseMask;
  UCHAR wpaGroupMask;
  UCHAR wpaAkmMask;
  UCHAR rsnPairwiseMask;
  UCHAR rsnGroupMask;
  UCHAR rsnAkmMask;
  UCHAR ckipBits;          // Aironet element: 0x04 MIC, 0x08 key permutation
  UCHAR ckipBitsCopy;
  UCHAR parseSpare;
  UCHAR pad0[2];
  // The match result.
  ULONG authType;        // VokraAuthenticationType
  ULONG pairwiseCipher;  // DOT11 cipher value
  ULONG groupCipher;
  UCHAR matched;         // 1 when the matching accepted the BSS
  UCHAR useRsnIe;        // 1: the association request carries an RSN element, 0: WPA
  UCHAR pad1[2];
  ULONG saMode;   // SA_MODE_*
  ULONG saState;  // SA_STATE_*
  UCHAR assocFlags;        // bits 2/3: CKIP MIC / key permutation granted at association
  UCHAR cckmRequestNumber;
  UCHAR blockedByCountermeasures;
  UCHAR encryptionReadyPosted;  // under safe mode: the association's first key announced it
};
static_assert(sizeof(BssSecurityRecord) == kBssSecurityRecordLength);
static_assert(offsetof(BssSecurityRecord, ckipBits) == 15 && offsetof(BssSecurityRecord, authType) == 20 &&
              offsetof(BssSecurityRecord, pairwiseCipher) == 24 && offsetof(BssSecurityRecord, groupCipher) == 28 &&
              offsetof(BssSecurityRecord, matched) == 32 && offsetof(BssSecurityRecord, useRsnIe) == 33 &&
              offsetof(BssSecurityRecord, saMode) == 36 && offsetof(BssSecurityRecord, saState) == 40 &&
              offsetof(BssSecurityRecord, assocFlags) == 44 && offsetof(BssSecurityRecord, cckmRequestNumber) == 45 &&
              offsetof(BssSecurityRecord, blockedByCountermeasures) == 46);

// hSecurityAddService - creates the service's context (zeroed; up to 7 allocation
// attempts) and subscribes hSecHandleEvtInit to HMAC_EV_INIT.
// Context: PASSIVE_LEVEL (flow processor initialisation). 0; 0xE0020001 for a missing
// argument; STATUS_INSUFFICIENT_RESOURCES when the context cannot be allocated.
NDIS_STATUS hSecurityAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);

// hSecurityRemoveService - the service's free callback: frees the context.
// Context: PASSIVE_LEVEL (flow processor teardown).
NDIS_STATUS hSecurityRemoveService(MacService* service);

