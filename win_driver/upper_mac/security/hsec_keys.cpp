// Key installation and removal: the key OIDs, the WEP slots, the key table and the key
// commands to the lower MAC. Stands empty (nothing installed) until the key store is built.
#include "win_driver/upper_mac/security/hsec_internal.h"

NDIS_STATUS hSecHandleEvtReloadDefaults(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleDot11CipherDefaultKeyId(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleDot11CipherDefaultKey(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleDot11CipherKeyMappingKey(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtIsKeyAbsent(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtFakeOpenNoneSetKeys(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hSecSetGlobalKeyRemovable(FlowContext*, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS hSecSaInstallKey(HmacSecurityContext*, const UCHAR*, const BssSecurityRecord*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecSaInstallNullKey(HmacSecurityContext*, const UCHAR*, const SecMatchResult*, UCHAR) {
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS hSecSaRemoveKey(HmacSecurityContext*, const UCHAR*, BOOLEAN) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecRemoveAllKeys(HmacSecurityContext*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecRemoveWepGlobal(HmacSecurityContext*, ULONG, BOOLEAN, BOOLEAN*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecRemoveWepPerClient(HmacSecurityContext*, BOOLEAN*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecInvalidateTemporalKey(HmacSecurityContext*, TemporalKeySlot*, const UCHAR*, BOOLEAN, BOOLEAN*) {
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS prvhSecInvalidateAllTemporalKeys(HmacSecurityContext*, BOOLEAN) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS prvhSecIsKeyAbsent(HmacSecurityContext*, ULONG) { return NDIS_STATUS_SUCCESS; }
