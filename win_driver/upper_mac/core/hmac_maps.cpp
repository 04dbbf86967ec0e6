// The upper MAC's OID and status event maps. Rows are added with the services that handle
// their events; an OID without a row goes to the lower MAC.
#include "win_driver/upper_mac/core/hmac.h"

const OidEventMapEntry kHmacOidEventMap[] = {
    {0xFF000D01, 49, 49},  // HMAC_EV_IS_KEY_ABSENT
    {0xFF000D03, 48, 48},  // HMAC_EV_CLEAR_APPS_DATA
    {0xFF000D04, 50, 50},  // HMAC_EV_IS_SECURITY_DEFINED
    {kEventMapEnd, 0, 0},
};

const StatusEventMapEntry kHmacStatusEventMap[] = {
    {0x60030097, HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED},
    {kEventMapEnd, 0},
};
