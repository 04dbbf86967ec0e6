// The NDIS 6 build's answer to OID_GEN_SUPPORTED_LIST: the list the binding tells NDIS in
// the general attributes.
#include "win_driver/upper_mac/core/hsys_internal.h"
#include "win_driver/upper_mac/core/hsys_supported_oids_ndis6.h"

const NDIS_OID* prvHsysSupportedOids(ULONG* bytes) {
  *bytes = sizeof(kMpSupportedOids);
  return kMpSupportedOids;
}
