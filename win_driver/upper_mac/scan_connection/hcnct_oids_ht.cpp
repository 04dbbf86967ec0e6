// The connection manager's HT action frames: notify channel width and SM power save from
// the active BSS update the association's negotiated HT group and go down to the lower
// MAC, which applies them to the AP's station entry.
#include "platform/kernel/kernel.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hcnct_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

constexpr UCHAR kCategoryHt = 7;
constexpr UCHAR kActionNotifyChannelWidth = 0;
constexpr UCHAR kActionSmPowerSave = 1;
constexpr UCHAR kSmPsEnabled = 1, kSmPsDynamic = 2;
constexpr UCHAR kSmPsModeStatic = 0, kSmPsModeDynamic = 1, kSmPsModeDisabled = 3;

// What the parse decided while the BSS locker was held: whether the lower MAC is told,
// and with which parameter byte.
struct HtActionDecision {
  bool pass;
  UCHAR parameter;
};

// The SM power control of a 3-byte action (bit 0 enabled, bit 1 dynamic), or of the older
// 4-byte form's enabled and mode bytes combined the same way; false for another length
// or a byte of the older form that is neither 0 nor 1.
bool smPowerControl(const UCHAR* body, ULONG length, UCHAR* control) {
  if (length == 3) {
    *control = body[2];
    return true;
  }
  if (length == 4) {
    if (body[2] > 1 || body[3] > 1) return false;
    *control = static_cast<UCHAR>(body[2] | (body[3] << 1));
    return true;
  }
  return false;
}

NDIS_STATUS hcnctPrvHandleActionTxChannelWidth(BssNegotiatedHt* ht, const UCHAR* body, HtActionDecision* out) {
  if (ht->negotiated != 1 || !ht->fortyMhz) return NDIS_STATUS_SUCCESS;
  ht->channelWidth = body[2];
  *out = {true, body[2]};
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hcnctPrvHandleActionMimoPowerSaveMode(BssNegotiatedHt* ht, const UCHAR* body, ULONG length,
                                                  HtActionDecision* out) {
  UCHAR control = 0;
  if (!smPowerControl(body, length, &control)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR mode;
  if (!(control & kSmPsEnabled))
    mode = kSmPsModeDisabled;
  else
    mode = (control & kSmPsDynamic) ? kSmPsModeDynamic : kSmPsModeStatic;
  // Only a change is recorded and passed on; "not enabled" while already disabled is none.
  if (mode == ht->apSmPowerSave) return NDIS_STATUS_SUCCESS;
  ht->apSmPowerSave = mode;
  *out = {true, control};
  return NDIS_STATUS_SUCCESS;
}

// Caller holds the BSS locker; `ht` is the active entry's negotiated group.
NDIS_STATUS hcnctPrvParseActionFrame(BssNegotiatedHt* ht, const UCHAR* body, ULONG length, HtActionDecision* out) {
  if (length < 3) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (body[0] != kCategoryHt || !ht->negotiated) return NDIS_STATUS_SUCCESS;
  if (body[1] == kActionNotifyChannelWidth) return hcnctPrvHandleActionTxChannelWidth(ht, body, out);
  if (body[1] == kActionSmPowerSave) return hcnctPrvHandleActionMimoPowerSaveMode(ht, body, length, out);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS hcnctHandleEvtActionFrameRecieved(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return STATUS_UNSUCCESSFUL;
  HcnctService* s = hcnctOf(service);
  if (hcnctPrvState(s) != hcnctPair(HCNCT_AUTH_DONE, HCNCT_ASSOC_ASSOCIATED)) return NDIS_STATUS_SUCCESS;
  if (!event->data || event->length != sizeof(RxActionFrameRecord)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const auto* r = static_cast<const RxActionFrameRecord*>(event->data);
  if (!r->frame || !r->body || r->body != r->frame + sizeof(Dot11MgmtHeader)) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (!s->mib) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  HtActionDecision decision{false, 0};
  MmacHtActionRequest request{};
  {
    HcnctTableLock lock(s, true, false);
    if (!lock.held()) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    void* record = mibBssTblGetActive(s->bssTable);  // a mark on a record no longer live is cleared
    void* field = nullptr;
    if (!record || mibBssTblGetFld(s->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS || !field)
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    auto* d = static_cast<BssDescription*>(field);
    if (d->beacon.length == 0 && d->probeResponse.length == 0 && d->timestamp == 0) return NDIS_STATUS_SUCCESS;
    // Like a deauthentication, an action counts only from the active BSS itself: the
    // sender (address 2) and the BSSID (address 3) both name it.
    const auto* header = reinterpret_cast<const Dot11MgmtHeader*>(r->frame);
    if (RtlCompareMemory(header->address2, d->key.bssid, 6) != 6 ||
        RtlCompareMemory(header->address3, d->key.bssid, 6) != 6)
      return NDIS_STATUS_SUCCESS;
    const NDIS_STATUS status = hcnctPrvParseActionFrame(&d->negotiatedHt, r->body, r->bodyLength, &decision);
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (!decision.pass) return NDIS_STATUS_SUCCESS;
    RtlCopyMemory(request.peer, d->secondAddress, 6);
    request.category = r->body[0];
    request.action = r->body[1];
    request.parameter = decision.parameter;
    request.length = r->bodyLength;
  }
  return hcnctPrvCommand(s, MMAC_CMD_HT_ACTION_RECEIVED, &request, sizeof(request));
}
