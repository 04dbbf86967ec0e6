// EDCA parameters of MAC types 2 and 3: the default sets derived from each RXON sent, the
// explicit sets of the QoS service, the packet-burst OID, the QoS commands 19 and 183, and
// the frame-duration OID.
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

// Maintains eight sets of EDCA parameters, entries 0 to 3 for context 0 and 4 to 7 for context 1,
// and pushes one group of four at a time to the firmware. The sets are either derived from an RXON
// or taken from an explicit request, and useDefaultQos records which source is in force. The RXON,
// explicit-set and burst handlers change the state under the scheduler lock and finish in
// mmacEDCASendQoSParams, which snapshots it, drops the lock, sends the command and stores the
// payload in the MIB table. Where schedIsCalvex is false, these handlers pass the work to the
// mmacAcSched functions instead.
constexpr UCHAR HOST_CMD_QOS_PARAMS = 19;
constexpr UCHAR HOST_CMD_PAN_QOS_PARAMS = 183;
// Tested against filterFlags, whereas kRxonShortPreamble has the same value 0x20 but is tested
// against flags. The two are not interchangeable.
constexpr ULONG kRxonAssociated = 0x20;
constexpr ULONG kRxonProtection = 0x08;
constexpr ULONG kRxonShortSlot = 0x10;
constexpr ULONG kRxonShortPreamble = 0x20;
constexpr UCHAR kRxonDeviceIbss = 4;
constexpr ULONG kQosFlagEnabled = 0x01, kQosFlagHt = 0x02, kQosFlagUapsd = 0x10;
constexpr ULONG kMaxTxop = 65535;
constexpr ULONG kRequestOrder[4] = {1, 0, 2, 3};  // request entry of access category i

// Scoped hold on the spin lock of one EDCA object. The previous IRQL is kept in the object itself,
// so it belongs to the current holder and is restored on release. Copying is deleted because a
// second destructor would release the lock again.
class ObjectLock {
 public:
  explicit ObjectLock(EdcaObject* o) : o_(o) { KeAcquireSpinLock(&o_->lock, &o_->lockIrql); }
  ~ObjectLock() { KeReleaseSpinLock(&o_->lock, o_->lockIrql); }
  ObjectLock(const ObjectLock&) = delete;
  ObjectLock& operator=(const ObjectLock&) = delete;

 private:
  EdcaObject* o_;
};

void setObject(EdcaObject* o, const EdcaAcParams& p) {
  ObjectLock lock(o);
  o->params = p;
}

// The casts truncate silently, so arguments must already fit: 65535 is the largest txop that
// survives.
EdcaAcParams acSet(ULONG cwMin, ULONG cwMax, ULONG aifsn, ULONG txop) {
  return {static_cast<USHORT>(cwMin), static_cast<USHORT>(cwMax), static_cast<UCHAR>(aifsn), 0,
          static_cast<USHORT>(txop)};
}

enum class OidKind { Query, Set, Other };

OidKind kindOf(const OidEventRequest* r) {
  if (r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery) return OidKind::Query;
  if (r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet) return OidKind::Set;
  return OidKind::Other;
}

// Checks only that the event carries a complete OidEventRequest. The buffer inside the request,
// its length and the bytesNeeded and bytesWritten pointers may still be null or short, so each
// handler has to test those it uses.
OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return nullptr;
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<OidEventRequest*>(event->data);
}

// The staged RXON of the main context, copied under the variable-length table's lock.
bool stagedRxon(MmacSchedulerContext* s, RxOnParams* out) {
  return mibOrdVarLenTblGetLocked(s->mib, MIB_VL_RXON, sizeof(*out), out) == NDIS_STATUS_SUCCESS;
}

// Caller holds the scheduler lock; the defaults are derived under the table's write lock.
void initDefaultsLocked(MmacSchedulerContext* s, const RxOnParams* rxon, ULONG context) {
  MibLockRequest request{};
  request.varLenTable = s->varLenTable;
  imibAquireTblLock(s->mib, &request, 1, __func__);
  prvmSchedulerInitQoSParams(s, rxon, context);
  imibReleaseTblLock(s->mib, &request, 1, __func__);
}

}  // namespace

// Fills the four sets of one context from the RXON and the MIB. It may set qosEnabled and
// htEnabled but does not clear them, so a caller that wants a fresh decision must zero both first,
// as the RXON handler does. The burst handler leaves them as they are.
void prvmSchedulerInitQoSParams(MmacSchedulerContext* s, const RxOnParams* rxon, ULONG context) {
  if (!s || !rxon || !schedIsCalvex(s)) return;
  // These four overrides stay 0 unless HT mode is 1 and the connection priority is 4. For entries
  // 2 and 3 a 0 selects the built-in limit; for entries 0 and 1 it is used as it stands.
  ULONG tb = 0, tk = 0, tv = 0, to = 0;
  if (mibOrdTblGet(s->ordTable, MIB_HT_MODE) == 1) {
    s->htEnabled = 1;
    if (mibRegTblGet(s->regTable, kSchedRegConnectionPriority) == 4) {
      tb = mibRegTblGet(s->regTable, kSchedRegPibssTxop);
      tk = mibRegTblGet(s->regTable, kSchedRegPibssTxop + 1);
      tv = mibRegTblGet(s->regTable, kSchedRegPibssTxop + 2);
      to = mibRegTblGet(s->regTable, kSchedRegPibssTxop + 3);
    }
  }
  ULONG cw = 15;
  bool dsss = false;
  if (rxon->deviceType == kRxonDeviceIbss) {
    const ULONG ibssQos = mibRegTblGet(s->regTable, kSchedRegIbssQosEnabled);
    // Has to come before the burst limit and the sets below, since both depend on qosEnabled.
    if ((mibRegTblGet(s->regTable, kSchedRegTGeEnableBits) & 1) && (ibssQos & 3)) s->qosEnabled = 1;
    const ULONG rates = mibOrdTblGet(s->ordTable, MIB_OPERATIONAL_RATES);
    // For this device type the slot flag is not consulted. Protection selects the larger window,
    // and so does a rate mask whose lowest and third bytes are both 0: 0x0000FF00 does, 0x00010000
    // does not.
    if ((rxon->flags & kRxonProtection) || ((rates & 0xFF) == 0 && ((rates >> 16) & 0xFF) == 0)) dsss = true;
  } else if ((rxon->flags & kRxonShortSlot) == 0) {
    dsss = true;
  }
  if (dsss) cw = 31;
  ULONG tp = 0;
  if ((rxon->filterFlags & kRxonAssociated) && mibOrdTblGet(s->ordTable, MIB_PACKET_BURST_ENABLED) != 0 &&
      !s->qosEnabled) {
    // The product is formed in 64 bits so that a large interval cannot wrap before the clamp. An
    // interval of 50 gives 50000, while 100 gives 100000 and is cut to 65535.
    const ULONG64 burst = 1000ULL * mibOrdTblGet(s->ordTable, MIB_BEACON_INTERVAL);
    tp = burst > kMaxTxop ? kMaxTxop : static_cast<ULONG>(burst);
  }
  EdcaObject* base = &s->edca[context ? 4 : 0];
  setObject(&base[0], acSet(cw, 1023, s->qosEnabled ? 3 : 2, tb));
  // Without QoS the four entries share the same window and an AIFSN of 2. Entries 1 to 3 take the
  // burst limit, entry 0 keeps tb.
  if (!s->qosEnabled) {
    for (ULONG i = 1; i < 4; i++) setObject(&base[i], acSet(cw, 1023, 2, tp));
    return;
  }
  setObject(&base[1], acSet(cw, 1023, 7, tk));
  // The windows shrink with priority. With cw 15 this entry gets 7 to 15 and the next one 3 to 7;
  // with cw 31 they get 15 to 31 and 7 to 15.
  setObject(&base[2], acSet((cw + 1) / 2 - 1, cw, 2, tv ? tv : (dsss ? 6016 : 3008)));
  setObject(&base[3], acSet((cw + 1) / 4 - 1, (cw + 1) / 2 - 1, 2, to ? to : (dsss ? 3264 : 1504)));
}

// The caller must hold the scheduler lock through held. It is released partway through, so after
// this call the caller must not rely on state guarded by that lock. On a bad argument or a failed
// allocation the function returns before the release.
NDIS_STATUS mmacEDCASendQoSParams(MmacSchedulerContext* s, FlowContext* flow, ULONG context, SchedLock* held) {
  if (!s || !flow || !held) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* payload = static_cast<MmacQosParams*>(cfAllocate(flow, sizeof(MmacQosParams)));
  if (!payload) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  for (ULONG i = 0; i < 4; i++) {
    EdcaObject* o = &s->edca[context ? i + 4 : i];
    ObjectLock lock(o);
    // AIFSN is limited to its low four bits, so a stored 18 would go out as 2.
    payload->ac[i] = {o->params.cwMin, o->params.cwMax, static_cast<UCHAR>(o->params.aifsn & 0xF), 0,
                      o->params.txopLimit};
  }
  payload->flags = s->qosEnabled ? kQosFlagEnabled : 0;
  if (!context) {
    if (s->htEnabled) payload->flags |= kQosFlagHt;
    // Bit 0x20 counts only while 0x40 is clear: a qosInfo of 0x20 sets the flag, 0x60 does not.
    if ((s->qosInfo & 0x20) && !(s->qosInfo & 0x40)) payload->flags |= kQosFlagUapsd;
  }
  // The payload is now a complete snapshot, so neither the send nor the table lock below needs the
  // scheduler lock.
  held->Release();
  // While the NIC is marked busy the command is skipped, but the payload is still stored below. A
  // failed send returns early and leaves the stored copy unchanged.
  if (mibOrdTblGet(s->ordTable, MIB_NIC_BUSY) == 0) {
    HostCommand command{context ? HOST_CMD_PAN_QOS_PARAMS : HOST_CMD_QOS_PARAMS, sizeof(MmacQosParams), payload,
                        nullptr, flow};
    const NDIS_STATUS sent = mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
    if (sent != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return sent;
    }
  }
  MibLockRequest request{};
  request.varLenTable = s->varLenTable;
  imibAquireTblLock(s->mib, &request, 1, __func__);
  const NDIS_STATUS stored = mUtilSetQoSParams(s->varLenTable, payload);
  imibReleaseTblLock(s->mib, &request, 1, __func__);
  if (stored != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return stored;
}

NDIS_STATUS mmacSchedHandleOidZwlanQosParameters(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  // The whole record or nothing: a short request would be read past its end.
  if (!r->buffer || r->bufferLength < sizeof(MmacQosParametersRequest)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(MmacQosParametersRequest);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  MmacSchedulerContext* s = schedOf(service);
  MmacQosParametersRequest q;
  RtlCopyMemory(&q, r->buffer, sizeof(q));
  if (!schedIsCalvex(s)) return mmacAcSchedQosParameters(s, flow, r);
  SchedLock lock(s);
  // From here on a new RXON or burst setting no longer overwrites these sets with derived ones,
  // until the default handler sets the flag again.
  s->useDefaultQos = 0;
  s->qosEnabled = 1;
  const ULONG context = q.context ? 1 : 0;
  // Request entries 0 and 1 are swapped on the way in. With context 1, request entry 1 lands in
  // edca[4] and entry 0 in edca[5].
  for (ULONG i = 0; i < 4; i++) setObject(&s->edca[context ? i + 4 : i], q.ac[kRequestOrder[i]]);
  s->htEnabled = q.htEnabled;
  if (!context) s->qosInfo = q.qosInfo;
  return mmacEDCASendQoSParams(s, flow, context, &lock);
}

NDIS_STATUS mmacSchedHandleOidZwlanQosDefault(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  if (!schedIsCalvex(s)) return mmacAcSchedQosDefaults(s);
  SchedLock lock(s);
  // Nothing is recomputed or sent here. The explicit sets stay in place until the next RXON or
  // burst setting derives new ones.
  s->useDefaultQos = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandleRxonSent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  // The RXON comes from the event if it is long enough, otherwise from the table of sent RXONs.
  // With neither available there is nothing to derive from, and the handler succeeds without
  // changing anything.
  RxOnParams rxon{};
  if (event->data && event->length >= sizeof(rxon)) {
    RtlCopyMemory(&rxon, event->data, sizeof(rxon));
  } else if (mibOrdVarLenTblGetLocked(s->mib, MIB_VL_RXON_SENT, sizeof(rxon), &rxon) != NDIS_STATUS_SUCCESS) {
    return NDIS_STATUS_SUCCESS;
  }
  // A refused command 19 on MAC types 0/1 is logged: the flow that sent the RXON goes on
  // (the sets reach the firmware with the next RXON).
  if (!schedIsCalvex(s)) {
    if (mmacAcSchedRxonSent(s, flow, rxon) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    mmacSchedCompleteUndropped(s, flow);
    return NDIS_STATUS_SUCCESS;
  }
  const ULONG context = (rxon.deviceType == 7 || rxon.deviceType == 8) ? 1 : 0;
  SchedLock lock(s);
  // An RXON without the associated bit resets the queues of its context, and the reset is
  // completed before new parameters are derived and sent.
  if (!(rxon.filterFlags & kRxonAssociated) && s->enabled) {
    mmacEDCAResetAll(s, flow, context);
    mmacEDCAResetCompleteAll(s, flow, context);
  }
  // Cleared first because the derivation below can only turn these flags on; otherwise a value
  // from the previous RXON would carry over.
  s->qosEnabled = 0;
  s->htEnabled = 0;
  schedSetShortPreamble(s, (rxon.flags & kRxonShortPreamble) != 0);
  if (s->useDefaultQos) initDefaultsLocked(s, &rxon, context);
  return mmacEDCASendQoSParams(s, flow, context, &lock);
}

NDIS_STATUS mmacSchedHandleVokraBurstOid(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSchedulerContext* s = schedOf(service);
  switch (kindOf(r)) {
    case OidKind::Query:
      if (r->buffer && r->bufferLength < sizeof(ULONG)) {
        if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
      }
      if (!r->buffer || !r->bytesWritten) return STATUS_UNSUCCESSFUL;
      {
        const ULONG value = mibOrdTblGet(s->ordTable, MIB_PACKET_BURST_ENABLED);
        RtlCopyMemory(r->buffer, &value, sizeof(value));
      }
      *r->bytesWritten = sizeof(ULONG);
      return NDIS_STATUS_SUCCESS;
    case OidKind::Set: {
      if (!r->buffer) {
        BREADCRUMB();
        return WDRV_STATUS_BAD_ARGUMENT;
      }
      if (r->bufferLength < sizeof(ULONG)) {
        if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
      }
      ULONG value = 0;
      RtlCopyMemory(&value, r->buffer, sizeof(value));
      if (value > 1) {
        BREADCRUMB();
        return NDIS_STATUS_INVALID_DATA;
      }
      // Stored before the sets are derived, because prvmSchedulerInitQoSParams reads the switch
      // back from this table.
      mibOrdTblSet(s->ordTable, MIB_PACKET_BURST_ENABLED, value);
      if (!schedIsCalvex(s)) return mmacAcSchedBurstSet(s, flow);
      // With explicit sets in force the new value is only stored; it takes part in the next
      // derivation.
      if (!s->useDefaultQos) return NDIS_STATUS_SUCCESS;
      // Read before the scheduler lock is taken. If it cannot be read, the request fails although
      // the new switch value stays stored.
      RxOnParams rxon{};
      if (!stagedRxon(s, &rxon)) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      SchedLock lock(s);
      initDefaultsLocked(s, &rxon, 0);
      const NDIS_STATUS status = mmacEDCASendQoSParams(s, flow, 0, &lock);
      if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
      return status;
    }
    default:
      return NDIS_STATUS_INVALID_OID;
  }
}

NDIS_STATUS mmacSchedHandleAddTsOid(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mmacSchedHandleDelTsOid(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  if (!r->buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return NDIS_STATUS_SUCCESS;
}

// The buffer serves both ways: its first ULONG is the frame length on input, and on success two
// ULONGs overwrite it. That is why at least 8 bytes are required even though only 4 are read.
NDIS_STATUS mmacSchedHandleCalcFrameDurationOid(MacService* service, FlowContext* flow, MacEvent* event) {
  OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  // The buffer is checked before the length is read from it.
  if (r->buffer && r->bufferLength < 2 * sizeof(ULONG)) {
    if (r->bytesNeeded) *r->bytesNeeded = 2 * sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (!r->buffer || !r->bytesWritten) return STATUS_UNSUCCESSFUL;
  ULONG length = 0;
  RtlCopyMemory(&length, r->buffer, sizeof(length));
  // L + 4 must not wrap, and no frame is longer than the air-time tables reach.
  if (length > 0xFFFF - 4) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // A length of 1500 is calculated as 1504 bytes, and the largest accepted length, 65531, gives
  // 65535.
  const ULONG bytes = length + 4;
  MmacSchedulerContext* s = schedOf(service);
  RxOnParams rxon{};
  if (mibOrdVarLenTblGetLocked(s->mib, MIB_VL_RXON_SENT, sizeof(rxon), &rxon) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG fixed = mibRegTblGet(s->regTable, kSchedRegFixedProtection);
  const ULONG mode = mibOrdTblGet(s->ordTable, MIB_PROTECTION_MODE);
  const ULONG rts = mibOrdTblGet(s->ordTable, MIB_RTS_THRESHOLD);
  const ULONG rate = mibOrdTblGet(s->ordTable, MIB_LINK_TX_RATE);
  const bool protectionBit = (rxon.flags & kRxonProtection) != 0;
  // The order of the tests matters: reaching the RTS threshold wins over the other settings. With
  // 1504 bytes and a threshold of 1504 the value is 2, passed on as 10 once bit 8 is added.
  ULONG protection = 0;
  if (bytes >= rts)
    protection = 2;
  else if (fixed == 1 && !protectionBit)
    protection = mode == 0 ? 2 : 4;
  else if (protectionBit && mode == 1)
    protection = 4;
  UCHAR response = 13;
  ULONG protectionRate = protectionBit ? 10 : 13;
  // A rate without bit 0x100 that has a CCK row uses 10 for both the response and the protection
  // rate, whatever the protection bit says.
  if (!(rate & 0x100) && mTxUtilCckRow(rate & 0xFF) >= 0) {
    response = 10;
    protectionRate = 10;
  }
  UCHAR preamble = 0;
  {
    // The inner scope limits the lock to reading the preamble setting, so the calculation runs
    // without it.
    SchedLock lock(s);
    preamble = schedShortPreamble(s);
  }
  ULONG frame = 0, exchange = 0, answer = 0;
  const NDIS_STATUS status = mTxUtilCalcFragDuration(bytes, rate, response, protectionRate, protection | 8, preamble,
                                                     &frame, &exchange, &answer);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // The first ULONG is returned as 0 and the second holds the sum of the three durations.
  const ULONG out[2] = {0, frame + exchange + answer};
  RtlCopyMemory(r->buffer, out, sizeof(out));
  *r->bytesWritten = sizeof(out);
  return NDIS_STATUS_SUCCESS;
}
