// Fixed and lowest rates, power states, wake-on-WLAN, the diagnostic test station and the transmit antennas.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace {

// In MIB_SV_FIXED_RATE this value means that no diagnostic rate is in force.
constexpr ULONG kNoDiagnosticRate = 0xFFFFFFFF;
constexpr ULONG kPowerStateD0 = 1;
constexpr ULONG kPowerStateD3 = 4;
constexpr ULONG kRxOnCckOrAutoDetect = 0x6;  // flags bits 1-2
// Neither rate names an antenna; `prvmLinkQualSetLowestRate` adds one from the peer kind's valid
// antennas.
constexpr RateNFlags kRateCck1 = 10 | kRnfCck;
constexpr RateNFlags kRateOfdm6 = 13;
// Asks for the default antennas instead of naming a mask.
constexpr UCHAR kDefaultAntennasRequest = 0xFF;
constexpr ULONG kOidWordLength = 4;

ULONG ord(LinkQualityService* s, ULONG ordinal) { return mibOrdTblGet(s->head.ordTable, ordinal); }
ULONG reg(LinkQualityService* s, ULONG index) { return mibRegTblGet(s->head.regIntTable, index); }

// The manager's peer settings are read by every station's calculator under the
// station-table lock: they change under it too. Each runs `change` under the lock and
// gives its result.
template <typename Change>
NDIS_STATUS underStationLock(LinkQualityService* s, Change change) {
  // Without the lock `change` does not run at all and the caller gets STATUS_UNSUCCESSFUL.
  LqStationTableLock lock(s);
  return lock.held() ? change() : STATUS_UNSUCCESSFUL;
}

// This changes the peer settings only. Resetting the stations is left to the caller, because the
// reset takes the same lock.
NDIS_STATUS setFixedRate(LinkQualityService* s, RateNFlags rate, ULONG kind) {
  return underStationLock(s, [&] { return rsMgrSetFixedRate(&s->rsMgr, rate, static_cast<UCHAR>(kind)); });
}

NDIS_STATUS unsetFixedRate(LinkQualityService* s, ULONG kind) {
  return underStationLock(s, [&] { return rsMgrUnsetFixedRate(&s->rsMgr, static_cast<UCHAR>(kind)); });
}

// The request record of an OID event; none (breadcrumb) when the event is short.
OidEventRequest* requestOf(MacEvent* event) {
  if (!event->data || event->length < sizeof(OidEventRequest)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<OidEventRequest*>(event->data);
}

bool isSet(USHORT kind) { return kind == kOidKindPrivateSet || kind == kOidKindPublicSet; }
bool isQuery(USHORT kind) { return kind == kOidKindPrivateQuery || kind == kOidKindPublicQuery; }

// Copying the bytes means the buffer needs no alignment. The caller must already have checked that
// it is there and holds four bytes.
ULONG readWord(const OidEventRequest* r) {
  ULONG v = 0;
  RtlCopyMemory(&v, r->buffer, sizeof(v));
  return v;
}

}  // namespace

NDIS_STATUS mLinkQualInitQjdSta(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // Six bytes are enough, as this event carries only the station's address.
  if (!event->data || event->length < 6) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const ULONG diagnostic = ord(s, MIB_SV_FIXED_RATE);
  if (diagnostic == kNoDiagnosticRate) BREADCRUMB();
  // The rate goes into the peer settings before the station starts, so that its first set-up
  // already finds it there.
  setFixedRate(s, diagnostic & kLqFixedRateMask, kLqPeerKindMain);
  return prvmLinkQualStartStation(s, flow, static_cast<const UCHAR*>(event->data), 1, kLqPeerKindMain, FALSE,
                                  nullptr);
}

// Applies or lifts the diagnostic rate for the main kind, and resets its stations only if the
// setting changed, so a repeated request costs no new commands.
NDIS_STATUS mLinkQualQjdFixedRate(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  const ULONG diagnostic = ord(s, MIB_SV_FIXED_RATE);
  const NDIS_STATUS changed = diagnostic == kNoDiagnosticRate
                                  ? unsetFixedRate(s, kLqPeerKindMain)
                                  : setFixedRate(s, diagnostic & kLqFixedRateMask, kLqPeerKindMain);
  if (changed != kTlcChanged) return NDIS_STATUS_SUCCESS;
  return prvmLinkQualResetStations(s, kLqPeerKindMain, flow);
}

// Chooses the rate to return to by precedence: a diagnostic rate first, then the registry's fixed
// rate, and otherwise none, which gives the choice back to rate scaling. A diagnostic rate applies
// to the main kind alone and lifts any fixed rate of the PAN kind.
NDIS_STATUS prvmLinkQualRestoreRate(LinkQualityService* s, FlowContext* flow) {
  const ULONG diagnostic = ord(s, MIB_SV_FIXED_RATE);
  bool changed = false;
  if (diagnostic == kNoDiagnosticRate) {
    // Built as in `prvmLinkQualInitRSMgr`, with the flags above the eight-bit rate code; 0 again
    // means no fixed rate.
    const RateNFlags word = reg(s, kLqRegFixedRateFlags) << 8 | (reg(s, kLqRegFixedRate) & 0xFF);
    if (word) {
      changed = setFixedRate(s, word, kLqPeerKindMain) == kTlcChanged;
      setFixedRate(s, word, kLqPeerKindPan);
    } else {
      changed = unsetFixedRate(s, kLqPeerKindMain) == kTlcChanged;
      unsetFixedRate(s, kLqPeerKindPan);
    }
  } else {
    changed = setFixedRate(s, diagnostic & kLqFixedRateMask, kLqPeerKindMain) == kTlcChanged;
    unsetFixedRate(s, kLqPeerKindPan);
  }
  return changed ? prvmLinkQualResetStations(s, kLqPeerKindMain, flow) : NDIS_STATUS_SUCCESS;
}

// Pins a peer kind to its lowest rate by way of a fixed rate, then resets its stations if that
// changed anything. The pin stays until another fixed rate replaces it or it is unset, as
// `prvmLinkQualRestoreRate` does.
NDIS_STATUS prvmLinkQualSetLowestRate(LinkQualityService* s, ULONG peerKind, FlowContext* flow) {
  if (peerKind >= kTlcPeerKinds) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RxOnParams rxOn;
  const ULONG slot = peerKind == kLqPeerKindMain ? MIB_VL_RXON_SENT : MIB_VL_PAN_RXON_SENT;
  // Without an RXON of the kind no station of it runs: nothing to lower.
  if (mibOrdVarLenTblGetLocked(s->head.mib, slot, sizeof(rxOn), &rxOn) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_SUCCESS;
  // The valid antennas are read and the rate is set under one hold of the lock, so the antenna
  // chosen cannot go stale in between.
  NDIS_STATUS changed = underStationLock(s, [&] {
    // CCK 1 Mbit/s is used when the RXON has CCK or auto-detect set; otherwise the lowest rate is
    // OFDM 6 Mbit/s.
    RateNFlags rate = rxOn.flags & kRxOnCckOrAutoDetect ? kRateCck1 : kRateOfdm6;
    rate |= static_cast<ULONG>(tlcUtilGetFirstAntennaOn(s->rsMgr.peers[peerKind].validAntennas)) << kRnfAntennaShift;
    return rsMgrSetFixedRate(&s->rsMgr, rate, static_cast<UCHAR>(peerKind));
  });
  return changed == kTlcChanged ? prvmLinkQualResetStations(s, peerKind, flow) : NDIS_STATUS_SUCCESS;
}

// Sets the antennas of one peer kind, either replacing the mask or narrowing it, and resets that
// kind's stations only on a real change. An empty mask, or a lock that could not be had, leaves
// the settings alone and still returns success.
NDIS_STATUS prvmLinkQualUpdateAntennas(LinkQualityService* s, ULONG peerKind, UCHAR mask, BOOLEAN replace,
                                       FlowContext* flow) {
  if (peerKind >= kTlcPeerKinds) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  bool changed = false;
  underStationLock(s, [&] {
    TlcPeerSettings& peer = s->rsMgr.peers[peerKind];
    // With 0b011 valid and a mask of 0b110, narrowing leaves 0b010 while replacing gives 0b110.
    const UCHAR valid = static_cast<UCHAR>((replace ? mask : mask & peer.validAntennas) & kRateModeAntennaMask);
    // A mask that leaves no antenna would leave the rate scaling nothing to send on.
    if (!valid) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    // Compared before the store below, which would otherwise hide the change.
    changed = valid != peer.validAntennas;
    peer.validAntennas = valid;
    return NDIS_STATUS_SUCCESS;
  });
  return changed ? prvmLinkQualResetStations(s, peerKind, flow) : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mLinkQualAntenaStatus(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  // Antennas forced by the registry are not changed by the chains found connected.
  if (reg(s, kLqRegValidAntenna)) return NDIS_STATUS_SUCCESS;
  const auto mask = static_cast<UCHAR>(ord(s, MIB_CHAIN_NOISE_RX_CHAINS));
  // Narrowing is used here, so this event can take antennas away but never bring one back. Both
  // kinds are updated even if the first fails, and the first failure is the one returned.
  NDIS_STATUS status = prvmLinkQualUpdateAntennas(s, kLqPeerKindMain, mask, FALSE, flow);
  const NDIS_STATUS pan = prvmLinkQualUpdateAntennas(s, kLqPeerKindPan, mask, FALSE, flow);
  return status != NDIS_STATUS_SUCCESS ? status : pan;
}

// Answers a query with the current transmit antennas, or applies a new mask: command to the
// firmware first, then both peer kinds, then the ordinal that later queries read.
NDIS_STATUS mLinkQualEvOidSetTxAntennas(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  OidEventRequest* r = requestOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  // Both counters are written on the paths below, so they are checked before anything else.
  if (!r->bytesWritten || !r->bytesNeeded) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  if (s->macType == 0) return STATUS_NOT_SUPPORTED;
  if (!isQuery(r->kind) && !isSet(r->kind)) return NDIS_STATUS_SUCCESS;
  if (!r->buffer || r->bufferLength < kOidWordLength) {
    *r->bytesWritten = 0;
    *r->bytesNeeded = kOidWordLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  *r->bytesWritten = kOidWordLength;
  *r->bytesNeeded = 0;
  const ULONG antennas = ord(s, MIB_VALID_ANTENNAS);
  const auto current = static_cast<UCHAR>(antennas & 0xFF);
  if (isQuery(r->kind)) {
    const ULONG word = current;
    RtlCopyMemory(r->buffer, &word, sizeof(word));
    return NDIS_STATUS_SUCCESS;
  }
  ULONG requested = readWord(r) & 0xFF;
  // The default is the registry's mask if there is one, otherwise the chains found connected.
  if (requested == kDefaultAntennasRequest) {
    requested = reg(s, kLqRegValidAntenna);
    if (!requested) requested = ord(s, MIB_CHAIN_NOISE_RX_CHAINS);
  }
  // The ordinal keeps the current mask in its low byte and the permitted one in bits 16-23. With
  // 0x00070003 the current mask is 3 and the permitted one 7, so a request for 6 is accepted and
  // stored as 0x00070006.
  const auto allowed = static_cast<UCHAR>(antennas >> 16);
  const auto mask = static_cast<UCHAR>(requested & allowed);
  // A mask already in use needs neither a command nor a reset.
  if (mask == current) return NDIS_STATUS_SUCCESS;
  if (!mask) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ULONG payload = mask;
  HostCommand command{};
  command.commandId = HOST_CMD_TX_ANTENNAS;
  command.length = sizeof(payload);
  command.payload = &payload;
  command.flowContext = flow;
  if (mmacAlSendCommandEx(service->fp, &command, nullptr, nullptr, nullptr) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  // Replacing rather than narrowing lets a request bring back antennas that were dropped earlier.
  prvmLinkQualUpdateAntennas(s, kLqPeerKindMain, mask, TRUE, flow);
  prvmLinkQualUpdateAntennas(s, kLqPeerKindPan, mask, TRUE, flow);
  mibOrdTblSet(s->head.ordTable, MIB_VALID_ANTENNAS, (antennas & ~0xFFu) | mask);
  return NDIS_STATUS_SUCCESS;
}

// Lowers the rates on the way into D3 and restores them on D0; other power states and requests
// that are not sets succeed without effect.
NDIS_STATUS mLinkQualEvOidPnpSetPower(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  LinkQualityService* s = lqOf(service);
  OidEventRequest* r = requestOf(event);
  if (!r) return WDRV_STATUS_BAD_ARGUMENT;
  if (!isSet(r->kind)) return NDIS_STATUS_SUCCESS;
  // The length must match exactly, so a longer buffer is refused too.
  if (r->bufferLength != kOidWordLength || !r->buffer) {
    if (r->bytesNeeded) *r->bytesNeeded = kOidWordLength;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  switch (readWord(r)) {
    case kPowerStateD0:
      return prvmLinkQualRestoreRate(s, flow);
    case kPowerStateD3: {
      NDIS_STATUS status = prvmLinkQualSetLowestRate(s, kLqPeerKindMain, flow);
      // On MAC type 1 only the main kind is lowered. Elsewhere both kinds are tried, and a failure
      // of the main one takes precedence in the result.
      if (s->macType != 1) {
        const NDIS_STATUS pan = prvmLinkQualSetLowestRate(s, kLqPeerKindPan, flow);
        if (status == NDIS_STATUS_SUCCESS) status = pan;
      }
      return status;
    }
    default:
      return NDIS_STATUS_SUCCESS;
  }
}

NDIS_STATUS mLinkQualEvWowConfig(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // Only the main kind is lowered for wake-on-WLAN; a later D0 request restores its rate.
  return prvmLinkQualSetLowestRate(lqOf(service), kLqPeerKindMain, flow);
}
