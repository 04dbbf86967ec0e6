// The binding's OID routing tables (mp_oid_maps.cpp) and their look-ups.
#pragma once

#include "platform/ndis/driver.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"

struct AdlOidMapRow {
  ULONG oid;
  ULONG internalOid;
  const char* name;
};
struct AdlSvOidMapRow {
  ULONG oid;
  ULONG internalOid;
  const char* name;
  ULONG restricted;  // 1: answered only with diagnostics enabled
};
// A legacy handler turns an NDIS 5.x request into native 802.11 OIDs (PASSIVE_LEVEL).
using AdlOidHandler = NDIS_STATUS (*)(MiniportAdapterContext* adapter, OidEventRequest* request);
struct AdlOidHandlerRow {
  ULONG oid;
  AdlOidHandler handler;
  const char* name;
};

extern const AdlOidMapRow kAdlPublicOidMap[];
extern const AdlOidMapRow kAdlPrivateOidMap[];
extern const AdlSvOidMapRow kAdlSvOidMap[];
extern const AdlOidMapRow kAdlLegacyOidMap[];
extern const AdlOidHandlerRow kAdlLegacyHandlerTable1[];
extern const AdlOidHandlerRow kAdlLegacyHandlerTable2[];

// First row of `map` (ended by OID 0) whose OID is `oid`, or nullptr.
template <typename Row>
const Row* adlFindOidRow(const Row* map, ULONG oid) {
  for (const Row* row = map; row->oid; ++row)
    if (row->oid == oid) return row;
  return nullptr;
}
