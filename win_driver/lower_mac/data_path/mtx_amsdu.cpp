// A-MSDU aggregation: small MSDUs of one station and TID packed into one aggregate packet
// when the extraction allows it.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/scheduler/msched.h"

NDIS_STATUS mmacTidContextExtractPacket(TidContext* context, FlowContext* flow, TidExtractRequest* request,
                                        MacPacket** out) {
  if (!context || !flow || !request || !out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *out = mmacTidContextPacketExtract(context);
  return NDIS_STATUS_SUCCESS;
}
