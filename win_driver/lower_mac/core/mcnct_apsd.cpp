// The U-APSD power-save record: the default from the registry, the QoS service's
// request and the deep-sleep forms.
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mcnct_internal.h"
#include "win_driver/lower_mac/core/mmac_send.h"

namespace {

// Indexed by TID, each entry an access category: TIDs 1 and 2 are background, 6 and 7 voice. This
// map stands when the locker cannot be taken or the MIB holds no map.
constexpr ULONG kDefaultTidMap[8] = {0, 1, 1, 0, 2, 2, 3, 3};
// Priority of each access category (0 best effort, 1 background, 2 video, 3 voice).
constexpr ULONG kAcPriority[4] = {1, 0, 2, 3};

struct TriggerSet {
  ULONG tidMask;
  ULONG bestTid;
  ULONG swappedQueues;
};

// The TID map is read under the variable-length locker.
TriggerSet triggerSetOf(ConnectionService* s) {
  const ULONG queues = mcnctReg(s, kRegApsdTriggerQueues);
  ULONG map[8];
  RtlCopyMemory(map, kDefaultTidMap, sizeof(map));
  {
    McnctLock lock(s->head.mib, false);
    if (lock.Acquire()) {
      if (const void* stored = mcnctVarLen(s->head.mib, MIB_VL_TID_TO_AC_MAP, sizeof(map)))
        RtlCopyMemory(map, stored, sizeof(map));
    }
  }
  // Bits 0 and 1 trade places and the higher bits stay, so 0x1 becomes 0x2 and 0xC stays 0xC.
  TriggerSet t{0, 0, (queues & ~3u) | ((queues & 1) << 1) | ((queues >> 1) & 1)};
  ULONG mask = 0;
  ULONG bestPriority = 0;
  bool any = false;
  for (ULONG tid = 0; tid < 8; tid++) {
    // The mask keeps a stored entry above 3 from indexing past kAcPriority.
    const ULONG ac = map[tid] & 3;
    if (!(queues & (1u << ac))) continue;
    mask |= 1u << tid;
    // With >= the later TID wins a tie: for queues 0xC and the default map the choice moves from
    // TID 4 to 5, 6 and then 7. bestTid stays 0 when no TID matches.
    if (!any || kAcPriority[ac] >= bestPriority) {
      bestPriority = kAcPriority[ac];
      t.bestTid = tid;
      any = true;
    }
  }
  // A set bit marks a TID whose queue does not trigger: queues 0xC match TIDs 4 to 7, so 0xF0
  // becomes 0x0F, while no queues give 0xFF.
  t.tidMask = mask ^ 0xFF;
  return t;
}

// W3 = 255 equals the mask triggerSetOf yields when no TID triggers; the other words stay zero.
ApsdParams noApsd() {
  ApsdParams p{};
  p.W3 = 255;
  return p;
}

// The record is copied into memory from the flow's allocator, which the command then points to. A
// failure leaves a breadcrumb and does not reach the caller.
void sendApsd(ConnectionService* s, FlowContext* flow, const ApsdParams& record) {
  auto* body = static_cast<ApsdParams*>(cfAllocate(flow, sizeof(ApsdParams)));
  if (!body) {
    BREADCRUMB();
    return;
  }
  *body = record;
  HostCommand command{HOST_CMD_APSD, sizeof(ApsdParams), body, nullptr, flow};
  if (mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

// Takes the variable-length locker itself; its callers come here without holding it.
NDIS_STATUS storeApsd(ConnectionService* s, const ApsdParams& record) {
  McnctLock lock(s->head.mib, false);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = mibOrdVarLenTblSet(s->head.varLenTable, MIB_VL_APSD_PARAMS, sizeof(record), &record);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

}  // namespace

NDIS_STATUS mcnctPrvInitApsdCmdOrdinal(ConnectionService* s) {
  ApsdParams p = noApsd();
  if (mcnctReg(s, kRegTGeEnableBits) & 0x10) {
    const ULONG mode = mcnctReg(s, kRegApsdTriggerMode);
    if (mode == 3) {
      const TriggerSet t = triggerSetOf(s);
      p.W1 = t.swappedQueues;
      p.W2 = t.swappedQueues;
      p.W3 = t.tidMask;
      p.W4 = t.bestTid;
    } else {
      p.W1 = 15;
      p.W2 = 12;
      p.W3 = 15;
      p.W4 = mcnctReg(s, kRegApsdTid);
    }
    p.W6 = 3000;
    // Modes 0 and 3 give 0 and the others 2. With the enable bit clear none of this runs and the
    // plain noApsd record is stored.
    p.W0 = (mode != 0 && mode != 3) ? 2 : 0;
  }
  storeApsd(s, p);
  mcnctSetOrd(s, MIB_APSD_CMD_FLAGS, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mcnctHandleOidVokraApsd(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  if (!request->buffer) return NDIS_STATUS_INVALID_DATA;
  if (request->bufferLength != kApsdRequestLength) {
    if (request->bytesNeeded) *request->bytesNeeded = kApsdRequestLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  // A well-formed request outside an association, or with APSD off, succeeds without sending or
  // storing anything.
  if (mcnctState(s) != MCNCT_STATE_ASSOCIATED || mcnctOrd(s, MIB_APSD_ENABLED) == 0) return NDIS_STATUS_SUCCESS;
  UCHAR data[kApsdRequestLength];
  RtlCopyMemory(data, request->buffer, sizeof(data));
  const bool on = data[0] != 0;
  ApsdParams p{};
  p.W0 = on ? 3 : 1;
  p.W1 = 15;
  p.W2 = 12;
  p.W3 = 15;
  if (on) {
    // Bits 1 to 3 of the second byte: 0x0C gives 6.
    p.W4 = (data[1] >> 1) & 7;
    RtlCopyMemory(&p.W5, data + 8, sizeof(p.W5));
    p.W6 = 3000;
  }
  sendApsd(s, flow, p);
  return storeApsd(s, p);
}

NDIS_STATUS mcnctHandleOidVokraApsdDeepSleepMode(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  ConnectionService* s = mcnctOf(service);
  OidEventRequest* request = mcnctRequest(event);
  if (!request) return STATUS_UNSUCCESSFUL;
  if (!request->buffer) return NDIS_STATUS_INVALID_DATA;
  if (request->bufferLength != sizeof(ULONG)) {
    if (request->bytesNeeded) *request->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (mcnctState(s) != MCNCT_STATE_ASSOCIATED) return NDIS_STATUS_SUCCESS;
  ULONG mode = 0;
  RtlCopyMemory(&mode, request->buffer, sizeof(mode));
  const bool enabled = mcnctOrd(s, MIB_APSD_ENABLED) != 0;
  ApsdParams p = noApsd();
  if (mode == 1) {
    const TriggerSet t = triggerSetOf(s);
    // This form is sent but not stored, so the MIB still has the ordinary record for the branch
    // below to send again.
    p = ApsdParams{0x11, enabled ? t.swappedQueues : 0, 15, t.tidMask, t.bestTid, 0, 0};
  } else if (enabled) {
    // The stored record changes under the locker that guards it.
    McnctLock lock(service->mib, false);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    auto* stored = static_cast<ApsdParams*>(mcnctVarLen(service->mib, MIB_VL_APSD_PARAMS, sizeof(ApsdParams)));
    if (!stored) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // Bit 4 is cleared in the MIB's own record; the copy lets the locker go before the command is
    // sent.
    stored->W0 &= ~0x10u;
    p = *stored;
  }
  sendApsd(s, flow, p);
  return mcnctSetOrd(s, MIB_APSD_CMD_FLAGS, mode);
}
