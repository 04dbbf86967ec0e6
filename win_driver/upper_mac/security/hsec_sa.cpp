// The security-association state machine: its transition lists and hSecSaSetEvt.
// Stands empty (no transitions) until the state machine is built.
#include "win_driver/upper_mac/security/hsec_internal.h"

void hSecSaInitTransitionTables(HmacSecurityContext*) {}

NDIS_STATUS hSecSaSetEvt(FlowContext*, ULONG, SaEventContext*, void*) { return NDIS_STATUS_SUCCESS; }
