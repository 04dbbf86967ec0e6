// The security views: the BSS table's security dump, the key-table dump and the
// context's test view. Stand empty until the views are built.
#include "win_driver/upper_mac/security/hsec_internal.h"

NDIS_STATUS hSecHandleEvtSvBssTbl(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtVornTestView(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hSecHandleEvtSvKeyTbl(MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; }
