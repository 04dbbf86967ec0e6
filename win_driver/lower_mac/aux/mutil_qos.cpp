// QoS parameters and the back-off table derived from them.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace {

constexpr ULONG kRxOnFlagsOffset = 32;
constexpr ULONG kRxOnShortSlot = 0x10;
constexpr ULONG kShortSlotUs = 9;
constexpr ULONG kLongSlotUs = 20;

// The value of a slot when it holds at least `bytes` bytes, else none.
const void* valueOf(MibVarLenOrdinalTable* table, ULONG slot, ULONG bytes) {
  // The length is checked before a pointer is handed out, so callers may read up to that many
  // bytes; a failed lookup, a null value and a short record all come back as nullptr.
  void* value = nullptr;
  if (mibOrdVarLenTblGet(table, slot, &value) != NDIS_STATUS_SUCCESS || !value) return nullptr;
  return mibRecordGetLength(value) >= bytes ? value : nullptr;
}

}  // namespace

NDIS_STATUS mUtilSetQoSParams(MibVarLenOrdinalTable* varLenTable, const MmacQosParams* params) {
  if (!varLenTable || !params) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The flags word ends at byte 36 of the RXON. Without such a record the slot time is unknown, so
  // nothing is stored and the call still reports success.
  const auto* rxOn = static_cast<const UCHAR*>(valueOf(varLenTable, MIB_VL_RXON_SENT, kRxOnFlagsOffset + 4));
  if (!rxOn) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  ULONG flags = 0;
  RtlCopyMemory(&flags, rxOn + kRxOnFlagsOffset, sizeof(flags));
  const ULONG slot = (flags & kRxOnShortSlot) ? kShortSlotUs : kLongSlotUs;
  NDIS_STATUS status = mibOrdVarLenTblSet(varLenTable, MIB_VL_QOS_PARAMS, sizeof(*params), params);
  if (status != NDIS_STATUS_SUCCESS) return status;

  ULONG table[kMmacBackoffRows * kMmacBackoffSteps];
  // Each entry is half the running sum of the windows times the slot. With cwMin 15, cwMax 1023
  // and 9 us slots the sums 15, 46 and 109 give 67, 207 and 490 us.
  for (ULONG a = 0; a < kMmacBackoffRows; a++) {
    ULONG cw = params->ac[a].cwMin;
    const ULONG cwMax = params->ac[a].cwMax;
    ULONG sum = 0;
    for (ULONG n = 0; n < kMmacBackoffSteps; n++) {
      sum += cw;
      table[a * kMmacBackoffSteps + n] = (sum * slot) >> 1;
      // The window grows 15, 31, 63 and stops before it would pass cwMax: with a cwMax of 20 it
      // stays at 15.
      if (2 * cw + 1 <= cwMax) cw = 2 * cw + 1;
    }
  }
  status = mibOrdVarLenTblSet(varLenTable, MIB_VL_BACKOFF_TABLE, sizeof(table), table);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS mUtilGetBackoffTime(MibVarLenOrdinalTable* varLenTable, ULONG retryCount, ULONG accessCategory,
                                ULONG* outBackoffUs, ULONG* outQueue) {
  if (!outBackoffUs || !outQueue) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  *outQueue = 4;
  *outBackoffUs = 0;
  constexpr ULONG kTableBytes = kMmacBackoffRows * kMmacBackoffSteps * sizeof(ULONG);
  const auto* table = varLenTable ? static_cast<const ULONG*>(valueOf(varLenTable, MIB_VL_BACKOFF_TABLE, kTableBytes))
                                  : nullptr;
  const auto* map = varLenTable ? static_cast<const ULONG*>(valueOf(varLenTable, MIB_VL_AC_QUEUE_MAP, 4 * sizeof(ULONG)))
                                : nullptr;
  // The early returns from here on leave queue 4 and 0 us in the outputs and report success, so a
  // caller has to look at outQueue.
  if (!table || !map) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  // The table has one row per queue 0-3; anything else would read past it.
  if (accessCategory > 3 || map[accessCategory] >= kMmacBackoffRows) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG queue = map[accessCategory];
  // Retries beyond the last column use its value.
  const ULONG step = retryCount < kMmacBackoffSteps ? retryCount : kMmacBackoffSteps - 1;
  *outQueue = queue;
  *outBackoffUs = table[queue * kMmacBackoffSteps + step];
  return NDIS_STATUS_SUCCESS;
}
