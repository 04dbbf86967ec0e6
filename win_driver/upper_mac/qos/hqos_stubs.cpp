#include "win_driver/upper_mac/qos/hqos_internal.h"

// The BSS description keeps no current rate yet: the minimum-PHY-rate check waits for its
// next reload.
NDIS_STATUS prvHqosGetCurrentPhyRate(QosService*, ULONG*) { return STATUS_UNSUCCESSFUL; }
