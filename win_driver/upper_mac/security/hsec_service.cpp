// The security service's creation, initialisation and event table.
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

// Brings the security service up in two steps. hSecurityAddService allocates and zeroes the
// context, sets its header and spin lock, and subscribes only HMAC_EV_INIT. When that event comes,
// hSecHandleEvtInit fills the transition table, takes the MIB's table pointers, reads the registry
// settings, derives the cipher choices and then subscribes the handlers of kSecurityEvents. The
// context belongs to the service from then on and is freed through hSecurityRemoveService, which
// the header carries as freeFn.
constexpr char kName[] = "HmacSecurityService";

struct EventRow {
  ULONG id;
  EventHandler handler;
};

// The service's subscriptions, in the order they are made.
constexpr EventRow kSecurityEvents[] = {
    {HMAC_EV_SUSPEND, hSecHandleEvtSuspend},
    {HMAC_EV_RESUME, hSecHandleEvtResume},
    {HMAC_EV_RESET_COMPLETE, hSecHandleEvtResetComplete},
    {HMAC_EV_HALT, hSecHandleEvtHalt},
    {HMAC_EV_PREPARE_TERMINATE_CONNECTION, hSecHandleEvtTerminateConnection},
    {HMAC_EV_CONNECTION_TERMINATED, hSecHandleEvtTerminateConnection},
    {HMAC_EV_AUTHENTICATION_MODE, hSecHandleEvtAuthenticationMode},
    {HMAC_EV_OID_802_11_CAPABILITY, hSecHandleEvtCapability},
    {HMAC_EV_OID_802_11_RELOAD_DEFAULTS, hSecHandleEvtReloadDefaults},
    {HMAC_EV_PMKID, hSecHandleEvtPmkid},
    {HMAC_EV_OID_CISCO_MIXED_CELLS_MODE, hSecHandleEvtMixedCells},
    {HMAC_EV_OID_CISCO_CCKM, hSecHandleEvtCckm},
    {HMAC_EV_OID_DOT11_DESIRED_BSS_TYPE, hSecHandleEvtDesiredBssType},
    {HMAC_EV_OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM, hSecHandleEvtEnabledAuthenticationAlgorithm},
    {HMAC_EV_OID_CISCO_LEAP_ROGUE_MODE, hSecHandleEvtInfrastructureMode},
    {HMAC_EV_CLEAR_APPS_DATA, hSecHandleClearAppsData},
    {HMAC_EV_OID_SV_BSS_TBL_FLD_SECURITY, hSecHandleEvtSvBssTbl},
    {HMAC_EV_IS_SECURITY_DEFINED, hSecHandleEvtIsSecurityDefined},
    {HMAC_EV_VORN_TEST_VIEW, hSecHandleEvtVornTestView},
    {HMAC_EV_OID_SV_KEY_TBL, hSecHandleEvtSvKeyTbl},
    {HMAC_EV_OID_CCX_MIXED_CELLS, hSecHandleEvtMixedCells},
    {HMAC_EV_OID_CCX_8021X, hSecHandleEvt8021x},
    {HMAC_EV_OID_CCX_8021X_RESULT, hSecHandleEvt8021xResult},
    {HMAC_EV_BSS_ENTRY_CHANGED, hSecHandleEvtBssEntryChanged},
    {HMAC_EV_POLICY_SCAN_COMPLETE, hSecHandleEvtScanComplete},
    {HMAC_EV_POLICY_UPDATED, hSecHandleEvtPolicyUpdated},
    {HMAC_EV_ATTEMPT_TO_CONNECT, hSecHandleEvtAttemptToConnect},
    {HMAC_EV_AUTH_REQ_FILL, hSecHandleEvtAuthReqFill},
    {HMAC_EV_RX_AUTH, hSecHandleEvtAuthRespReceived},
    {HMAC_EV_ASSOCIATION_FAILURE, hSecHandleEvtAssocFailure},
    {HMAC_EV_ASSOC_REQ_FILL, hSecHandleEvtAssocReqFill},
    {HMAC_EV_REASSOC_REQ_FILL, hSecHandleEvtAssocReqFill},
    {HMAC_EV_ACTION_ON_ASSOC, hSecHandleEvtActionOnAssoc},
    {HMAC_EV_ASSOCIATION_SUCCESS, hSecHandleEvtAssociationSuccess},
    {HMAC_EV_RX_DEAUTH, hSecHandleEvtDeauth},
    {HMAC_EV_DEAUTH_FILL, hSecHandleEvtDeauth},
    {HMAC_EV_RX_DISASSOC, hSecHandleEvtDeauth},
    {HMAC_EV_DISASSOC_FILL, hSecHandleEvtDeauth},
    {HMAC_EV_TX_MSDU, hSecHandleEvtTxMsdu},
    {HMAC_EV_BEACON_FILL, hSecHandleEvtBeaconFill},
    {HMAC_EV_PROBE_RESP_FILL, hSecHandleEvtBeaconFill},
    {HMAC_EV_OID_DOT11_PRIVACY_EXEMPTION_LIST, hSecHandleEvtOidDOT11PrivacyExemptionList},
    {HMAC_EV_OID_DOT11_EXCLUDE_UNENCRYPTED, hSecHandleEvtOidDOT11ExcludeUnencrypted},
    {HMAC_EV_RX_DATA, hSecHandleEvtRxData},
    {HMAC_EV_OID_DOT11_CIPHER_DEFAULT_KEY_ID, hSecHandleDot11CipherDefaultKeyId},
    {HMAC_EV_OID_DOT11_CIPHER_DEFAULT_KEY, hSecHandleDot11CipherDefaultKey},
    {HMAC_EV_OID_DOT11_CIPHER_KEY_MAPPING_KEY, hSecHandleDot11CipherKeyMappingKey},
    {HMAC_EV_OID_DOT11_UNICAST_USE_GROUP_ENABLED, hSecHandleDot11UnicastUseGroupEnabled},
    {HMAC_EV_REINIT_SECURITY_TABLES, hSecHandleEvtReinitializeTables},
    {HMAC_EV_OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM, hSecHandleEvtEnabledUnicastCipherAlgorithm},
    {HMAC_EV_OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM, hSecHandleEvtEnabledMulticastCipherAlgorithm},
    {HMAC_EV_IS_KEY_ABSENT, hSecHandleEvtIsKeyAbsent},
    {HMAC_EV_OID_DOT11_STATISTICS, hSecHandleDot11Statistics},
    {HMAC_EV_DOT11_STATISTICS_RESET, hSecHandleDot11StatisticsReset},
    {HMAC_EV_ACTION_DLS_FILL, hSecHandleEvtActionDlsFill},
    {HMAC_EV_STATION_TABLE_CHANGED, hSecHandleEvtDeauth},
    {HMAC_EV_FAKE_OPEN_NONE_SET_KEYS, hSecHandleEvtFakeOpenNoneSetKeys},
    {HMAC_EV_OID_DOT11_DESIRED_SSID_LIST, hSecHandleEvtDesiredSsidList},
    {HMAC_EV_OID_DOT11_SAFE_MODE_ENABLED, hSecurityDot11HandleSafeModeEnabledEvent},
};
// Adding or removing a row means changing this number too, so a row lost by accident stops the
// build.
static_assert(sizeof(kSecurityEvents) / sizeof(kSecurityEvents[0]) == 59);

}  // namespace

namespace {

// DesiredCipher's registry numbering to a DOT11 cipher algorithm.
ULONG mapDesiredCipher(ULONG desired) {
  // Two inputs can share one result, for example 4 and 5 both give 2 (TKIP). Unlisted values, such
  // as 3 or 10, give 0xFFFFFFFF, which is distinct from 0 for no cipher.
  switch (desired) {
    case 0:
    case 2: return 0x101;  // WEP
    case 1: return 0;      // none
    case 4:
    case 5: return 2;  // TKIP
    case 6:
    case 7: return 4;  // CCMP
    case 8:
    case 9: return 0x80010000;  // CKIP
    default: return 0xFFFFFFFF;
  }
}

// Replaces a registry value outside the allowed range; it is not a clamp, so 2 becomes 9 and not
// 3.
constexpr ULONG kPmkidEntriesDefault = 9;
constexpr ULONG kPmkidEntriesMin = 3;

}  // namespace

// The order matters: table pointers come before registry reads, settings before key installation,
// and the subscriptions come late, so that the handlers find the tables and cipher choices in
// place.
NDIS_STATUS hSecHandleEvtInit(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* s = secContextOf(service);
  hSecSaInitTransitionTables(s);
  std::memset(s->globalKey, 0, sizeof(s->globalKey));
  std::memset(&s->perClientKey, 0, sizeof(s->perClientKey));
  // Cleared before the registry keys are installed: their default key id is kept.
  s->ulDefaultKeyId = 0;
  Mib* mib = s->head.fp->mib;
  if (!mib || !mib->ordTable) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  s->pMib = mib;
  s->pBssTbl = mib->bssTable;
  s->pKeyTbl = mib->keyTable;
  s->pOrdVarTbl = mib->varLenTable;
  s->pFixedOrdTbl = mib->ordTable;
  s->pRegTbl = mib->regIntTable;
  s->pRegStrTbl = mib->regStrTable;
  // Without a BSS or key table, initialisation ends here with success, before any setting is read
  // or any handler of kSecurityEvents subscribed.
  if (!s->pBssTbl || !s->pKeyTbl) return BREADCRUMB(), NDIS_STATUS_SUCCESS;

  ULONG mixedCells = 0, pmkidEntries = 0, cckm = 0, desiredCipher = 0, keyLength = 0, defaultKeyId = 0;
  // The results are ORed together, so one failed read makes the sum nonzero. The mixed value is no
  // longer a meaningful code, which is why STATUS_UNSUCCESSFUL is returned instead.
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  status |= mibRegTblGet(s->pRegTbl, kSecRegMixedCellsEnabled, &mixedCells);
  status |= mibRegTblGet(s->pRegTbl, kSecRegPmkidEntries, &pmkidEntries);
  status |= mibRegTblGet(s->pRegTbl, kSecRegCcxCckm, &cckm);
  status |= mibRegTblGet(s->pRegTbl, kSecRegDesiredCipher, &desiredCipher);
  status |= mibRegTblGet(s->pRegTbl, kSecRegDesiredKeyLength, &keyLength);
  status |= mibRegTblGet(s->pRegTbl, kSecRegDesiredDefaultKeyId, &defaultKeyId);
  status |= mibRegTblGet(s->pRegTbl, kSecRegFakeOpenNoneEnabled, &s->FakeOpenNoneEnabled);
  status |= mibRegTblGet(s->pRegTbl, kSecRegFakeOpenNoneActualAuthType, &s->FakeOpenNoneActualAuthType);
  status |= mibRegTblGet(s->pRegTbl, kSecRegFakeOpenNoneActualUcastCipher, &s->FakeOpenNoneActualUcastCipher);
  status |= mibRegTblGet(s->pRegTbl, kSecRegFakeOpenNoneActualMcastCipher, &s->FakeOpenNoneActualMcastCipher);
  if (status != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  s->bMixedCellsEnabled = mixedCells != 0;
  s->bCckmEnabled = cckm != 0;
  // The range check comes before the cast, so a large value cannot be cut down to a UCHAR that
  // looks valid.
  s->pmkidCandidateLimit = static_cast<UCHAR>(
      pmkidEntries >= kPmkidEntriesMin && pmkidEntries <= kSecPmkidCacheSize ? pmkidEntries : kPmkidEntriesDefault);

  const ULONG cipher = mapDesiredCipher(desiredCipher);
  // One registry cipher seeds the unicast and multicast lists and the requested values alike, each
  // list with a single entry.
  s->eLastDot11UnicastCipherAlgo[0] = cipher;
  s->unicastCipherCount = 1;
  s->eDot11MulticastCipherAlgo[0] = cipher;
  s->multicastCipherCount = 1;
  s->requestedUnicastCipher = cipher;
  s->requestedMulticastCiphers[0] = cipher;
  s->requestedMulticastCipherCount = 1;
  s->eBssType = 1;
  // Registry keys are installed only when a cipher is chosen and a key length is set. The call
  // comes after the cipher fields and table pointers are filled in.
  if (cipher != 0 && keyLength != 0) prvhSecInstallRegistryKeys(s, flow, defaultKeyId);

  // If a countermeasure timer cannot be set up, this is only traced and initialisation goes on.
  // Because of the ||, the second timer is not tried after the first has failed.
  if (emInitializeTimerForEvent(s->head.fp->eventManager, HMAC_EV_TKIP_COUNTERMEASURE_BLOCK_TIMER) !=
          NDIS_STATUS_SUCCESS ||
      emInitializeTimerForEvent(s->head.fp->eventManager, HMAC_EV_TKIP_COUNTERMEASURE_DISASSOC_TIMER) !=
          NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  s->bBlockingActive = 0;
  s->lastFailureTime = 0;
  s->blockingStartTime = 0;

  // Unlike a timer, a handler that cannot be subscribed ends initialisation with an error, and the
  // settings after the loop are not made.
  for (const EventRow& row : kSecurityEvents) {
    if (fpRegisterHandler(&s->head, row.id, row.handler) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  hSecFlushPmkidCache(s);
  s->bFirstCandidateListPending = 1;
  s->versionMajor = 1;
  s->versionMinor = 0;
  s->bUnicastUseGroupEnabled = 1;
  s->bDot11ExcludeUnencrypted = 0;
  return NDIS_STATUS_SUCCESS;
}

// Frees the whole context, of which `service` is the header, so the pointer must not be used
// afterwards. A null service is traced and counts as success.
NDIS_STATUS hSecurityRemoveService(MacService* service) {
  if (!service) return BREADCRUMB(), NDIS_STATUS_SUCCESS;
  OsFreeMemory(secContextOf(service));
  return NDIS_STATUS_SUCCESS;
}

// On success `*out` receives the context's header, and with it the context, to be freed through
// freeFn. `*out` is cleared first, so it is null after a failed allocation or subscription.
NDIS_STATUS hSecurityAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (!fp || !out) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *out = nullptr;
  // Tried 7 times by the allocator.
  auto* s = static_cast<HmacSecurityContext*>(OsAllocateMemoryWithTag(sizeof(HmacSecurityContext), kSecPoolTag));
  if (!s) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing gives flags, lists and kept challenges a defined empty start: a zero length in
  // challengeSent, for example, means none is kept.
  std::memset(static_cast<void*>(s), 0, sizeof(*s));
  static_assert(sizeof(kName) <= sizeof(s->head.name));
  std::memcpy(s->head.name, kName, sizeof(kName));
  s->head.freeFn = hSecurityRemoveService;
  s->head.fp = fp;
  s->head.serviceId = serviceId;
  // Done before the subscription below, so a handler cannot meet an uninitialised lock.
  KeInitializeSpinLock(&s->lock.lock);
  if (fpRegisterHandler(&s->head, HMAC_EV_INIT, hSecHandleEvtInit) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // The context has not been handed out yet, so it is freed here directly.
    OsFreeMemory(s);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = &s->head;
  return NDIS_STATUS_SUCCESS;
}
