// The link-quality client: the LinkQualityCommand (host command 78) of a station, built into the service's slot.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

// Interim: every function below answers without effect until its file is built.

NDIS_STATUS tlcClientSendLQCmd(LinkQualityService*, TlcStationContext*, BOOLEAN) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS tlcClientBuildLQCmd(LinkQualityService*, const LqTable*, UCHAR, USHORT, UCHAR, BOOLEAN, LqCommandPayload* out) {
  if (out) RtlZeroMemory(out, sizeof(*out));
  return NDIS_STATUS_SUCCESS;
}
