// The power-save (U-APSD) command sent with each RXON.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/aux/mutil_internal.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

// Builds the power-save command that accompanies an RXON, either from the stored parameter record
// or as a short form when power save does not apply. mUtilGetApsdCmdEx allocates the payload from
// the flow, checks the RXON and the MIB settings, then updates the stored record and copies it
// into the payload. The trigger period comes from a registry setting or is calculated from the
// beacon interval and keep-alive time. Several paths return success with outCommand untouched, so
// callers must not take success to mean a command is ready.
constexpr UCHAR HOST_CMD_APSD_ID = HOST_CMD_APSD;
constexpr ULONG kRegApsdTriggerMode = 70;
constexpr ULONG kRegApsdTriggerQueues = 71;
constexpr ULONG kRegApsdPeriod = 72;
constexpr ULONG kRxOnAssociated = 0x20;
constexpr ULONG kMinimumPeriodUs = 4000000;
constexpr ULONG kDefaultKeepAliveUs = 10000000;

void prepare(HostCommand* out, ULONG* payload, FlowContext* flow) {
  *out = HostCommand{HOST_CMD_APSD_ID, static_cast<USHORT>(kMmacApsdBytes), payload, nullptr, flow};
}

}  // namespace

// Works in microseconds. A beacon interval of 100 gives 102400, so the limit is 26112000: a
// keep-alive of 0 yields the default 10000000, while 30 seconds is cut to the limit.
ULONG prvmUtilCalcApsdTriggerPeriod(MibOrdinalTable* ordTable) {
  const ULONG interval = mibOrdTblGet(ordTable, MIB_BEACON_INTERVAL) * 1024;
  ULONG keepAlive = mibOrdTblGet(ordTable, MIB_KEEP_ALIVE_PERIOD) * 1000000;
  if (keepAlive == 0) keepAlive = kDefaultKeepAliveUs;
  // An interval of 0 gives a period of 0 rather than a division by zero.
  if (interval == 0 || kMinimumPeriodUs / interval > 255) BREADCRUMB();
  const ULONG wanted = keepAlive > kMinimumPeriodUs ? keepAlive : kMinimumPeriodUs;
  const ULONG limit = interval * 255;
  // The limit wins over the minimum: an interval of 15 gives 15360 * 255 = 3916800, below 4000000.
  return wanted < limit ? wanted : limit;
}

NDIS_STATUS mUtilGetApsdCmdEx(MacService* service, FlowContext* flow, const RxOnParams* rxOn, ULONG permission,
                              HostCommand* outCommand) {
  if (!service || !service->mib || !service->ordTable || !flow || !rxOn || !outCommand) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* payload = static_cast<ULONG*>(cfAllocate(flow, kMmacApsdBytes));
  if (!payload) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  MibOrdinalTable* ord = service->ordTable;
  const bool armed = rxOn->deviceType != 4 && rxOn->deviceType != 5 && (rxOn->filterFlags & kRxOnAssociated) &&
                     permission != 0 && mibOrdTblGet(ord, MIB_APSD_ENABLED) != 0;
  // A command is still prepared here, with 255 in word 3 and without reading or changing the
  // stored record.
  if (!armed) {
    payload[3] = 255;
    prepare(outCommand, payload, flow);
    return NDIS_STATUS_SUCCESS;
  }
  if (mibOrdTblGet(ord, MIB_APSD_CMD_FLAGS) == 1) return NDIS_STATUS_SUCCESS;

  void* value = nullptr;
  NDIS_STATUS status = mibOrdVarLenTblGet(service->varLenTable, MIB_VL_APSD_PARAMS, &value);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  // The record must hold all seven words; a shorter one would be read past its end.
  if (!value || mibRecordGetLength(value) < kMmacApsdBytes) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  auto* stored = static_cast<ULONG*>(value);
  ULONG period = 0;
  switch (mibRegTblGet(service->regIntTable, kRegApsdTriggerMode)) {
    case 0: period = 0; break;
    case 1: period = mibRegTblGet(service->regIntTable, kRegApsdPeriod); break;
    case 2: period = prvmUtilCalcApsdTriggerPeriod(ord); break;
    case 3: period = 0; break;
    default:
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
  }
  // The stored record itself carries the enable bit and the period of the RXON sent.
  stored[0] |= 1;
  // Mode 3 with no trigger queues is the one case that clears the bit again.
  if (mibRegTblGet(service->regIntTable, kRegApsdTriggerMode) == 3 &&
      mibRegTblGet(service->regIntTable, kRegApsdTriggerQueues) == 0)
    stored[0] &= ~1u;
  stored[5] = period;
  // Copied only after both updates, so the words sent match the stored record.
  RtlCopyMemory(payload, stored, kMmacApsdBytes);
  prepare(outCommand, payload, flow);
  return NDIS_STATUS_SUCCESS;
}
