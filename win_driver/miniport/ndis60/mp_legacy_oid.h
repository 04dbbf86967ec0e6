// The legacy 802.11 OID handlers of the private road (PASSIVE_LEVEL, no lock): each turns
// the NDIS 5.x record in the request's buffer into native 802.11 OIDs on the upper MAC's
// OID road and returns the status the NDIS 5.x caller expects.
#pragma once

#include "win_driver/miniport/ndis60/mp_oid_maps.h"

constexpr ULONG kAdlLegacyScanRequestBytes = 124;

NDIS_STATUS adlOidHandler_Dot11HWPhyState(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211PowerMode(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211AddKey(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211RemoveWep(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211AddWep(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211PMKId(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211RemoveKey(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211Bssid(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211EncryptionStatus(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211AuthenticationMode(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211InfrastructureMode(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211Ssid(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211Disassociate(MiniportAdapterContext* adapter, OidEventRequest* request);
NDIS_STATUS adlOidHandler_80211BssidListScan(MiniportAdapterContext* adapter, OidEventRequest* request);
