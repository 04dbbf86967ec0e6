// The operating system's current channel and current frequency: the listening channel in
// network-monitor mode, the channel the station starts an ad hoc network on otherwise.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"

namespace {

// Answers queries and sets of the current channel and frequency through one common routine,
// currentChannelOrFrequency. It checks the request, reads the monitor mode from the lower MIB and
// picks a path: the monitor settings in network-monitor mode, the RXON record for other queries,
// and the ad hoc channel for other sets. Channel requests outside the RXON path go through
// forPhys, which may run them for two PHY types. Sets first pass radioUsable, so nothing is stored
// for a radio that is off.
constexpr ULONG kNetworkMonitor = 0x80000000;
constexpr USHORT kLowerRfKillState = 1002;
constexpr USHORT kLowerNetmonChannel = 1450, kLowerNetmonFrequency = 1451, kLowerNetmonBand = 1452;
constexpr ULONG kRxonSize = 52, kRxonChannelOffset = 40;
constexpr ULONG kPhyHrDsss = 5, kPhyErp = 6, kPhyOfdm5 = 4;

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

ULONG read32(const void* b) {
  ULONG v;
  std::memcpy(&v, b, 4);
  return v;
}

// The radio of the PHY type: 0, or why it may not change channel.
NDIS_STATUS radioUsable(HmacPolicyService* p, ULONG phyType) {
  ULONG rfKill = 0;
  const NDIS_STATUS status = policyLowerGet(p, kLowerRfKillState, &rfKill);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Any of the low 16 state bits blocks the change, and so does a clear bit for this PHY type.
  // Type 5, for example, tests bit 0x20 of softwarePhys.
  if ((rfKill & 0xFFFF) || !(p->phy.softwarePhys & (1u << phyType))) return NDIS_STATUS_DOT11_POWER_STATE_INVALID;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyDot11CurrentChannelNetMon(HmacPolicyService* p, const OidEventRequest* r, ULONG phyType) {
  // HR/DSSS has its own lower setting; other PHY types use the band setting. This lets forPhys
  // update both with two calls.
  const USHORT ordinal = phyType == kPhyHrDsss ? kLowerNetmonChannel : kLowerNetmonBand;
  if (isSet(r)) {
    NDIS_STATUS status = radioUsable(p, phyType);
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (r->bufferLength <= 3) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG channel = read32(r->buffer);
    if (channel < 1 || channel > 14) return STATUS_UNSUCCESSFUL;
    // The setting is stored before the request is passed down, and a failed store ends the set
    // without passing it on.
    status = policyLowerSet(p, ordinal, channel);
    if (status != NDIS_STATUS_SUCCESS) return status;
    return policyLowerCommand(p, r->oid, r->buffer, r->bufferLength, false);
  }
  if (r->bufferLength < 4) return NDIS_STATUS_INVALID_LENGTH;
  ULONG v = 0;
  const NDIS_STATUS status = policyLowerGet(p, ordinal, &v);
  if (status == NDIS_STATUS_SUCCESS) std::memcpy(r->buffer, &v, 4);
  return status;
}

NDIS_STATUS prvhPolicyDot11CurrentFrequencyNetMon(HmacPolicyService* p, const OidEventRequest* r) {
  if (isSet(r)) {
    const NDIS_STATUS status = radioUsable(p, kPhyOfdm5);
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (r->bufferLength <= 3) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG channel = read32(r->buffer);
    if (channel < 7 || channel > 252) return STATUS_UNSUCCESSFUL;
    policyLowerSet(p, kLowerNetmonFrequency, channel);
    return policyLowerCommand(p, r->oid, r->buffer, r->bufferLength, false);
  }
  if (r->bufferLength < 4) return NDIS_STATUS_INVALID_LENGTH;
  ULONG v = 0;
  // Unlike the channel query, an unreadable value is answered as 0 with success.
  if (policyLowerGet(p, kLowerNetmonFrequency, &v) != NDIS_STATUS_SUCCESS) v = 0;
  std::memcpy(r->buffer, &v, 4);
  return NDIS_STATUS_SUCCESS;
}

// The RXON's channel, 11 while there is no RXON record.
NDIS_STATUS rxonChannel(HmacPolicyService* p, const OidEventRequest* r) {
  FlowProcessor* fp = p->head.fp;
  FlowProcessor* lower = fp && fp->adapter ? fp->adapter->lowerFp : nullptr;
  UCHAR rxon[kRxonSize];
  USHORT length = kRxonSize;
  NDIS_STATUS status = lower ? mmacAlMpQueryOrdinal(lower, MIB_VL_RXON_SENT, 1, rxon, &length) : STATUS_UNSUCCESSFUL;
  ULONG channel = 11;
  if (status == NDIS_STATUS_SUCCESS) {
    USHORT c;
    std::memcpy(&c, rxon + kRxonChannelOffset, 2);
    channel = c;
  }
  std::memcpy(r->buffer, &channel, 4);
  if (r->bytesWritten) *r->bytesWritten = 4;
  // A record of another size is the lower MIB's failure: the caller's buffer was long
  // enough, so it does not go up as a length failure.
  return status == NDIS_STATUS_INVALID_LENGTH ? STATUS_UNSUCCESSFUL : status;
}

// The ad hoc channel of a band: 2.4 GHz (channel) or 5 GHz (frequency).
NDIS_STATUS ibssChannel(HmacPolicyService* p, const OidEventRequest* r, ULONG phyType, bool fiveGhz) {
  if (policyOrd(p, MIB_POLICY_STATE) == 1) return STATUS_INVALID_DEVICE_STATE;
  NDIS_STATUS status = radioUsable(p, phyType);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (r->bufferLength < 4) return NDIS_STATUS_INVALID_LENGTH;
  const ULONG channel = read32(r->buffer);
  if (fiveGhz ? (channel < 7 || channel > 252) : (channel < 1 || channel > 14)) return STATUS_UNSUCCESSFUL;
  // The band has to be accepted before the channel is stored, so a refusal leaves the stored
  // channel unchanged. The channel goes in a different argument for each band, with 0 in the
  // other.
  status = fiveGhz ? prvhPolicySetIbssBandAccordingToEEPROM(p, 1, channel, 0)
                   : prvhPolicySetIbssBandAccordingToEEPROM(p, 0, 0, channel);
  if (status == NDIS_STATUS_SUCCESS)
    status = policyLowerSet(p, fiveGhz ? MIB_IBSS_CHANNEL_52 : MIB_IBSS_CHANNEL, channel);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // Reached only once both steps have succeeded, so a rejected request is not indicated.
  policyIndicate(p, VOKRA_EVENT_NDIS_WLAN_OIDS_USED, nullptr, 0);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyDot11CurrentChannelIBSS(HmacPolicyService* p, const OidEventRequest* r, ULONG phyType) {
  return ibssChannel(p, r, phyType, false);
}

NDIS_STATUS prvhPolicyDot11CurrentFrequencyIBSS(HmacPolicyService* p, const OidEventRequest* r) {
  return ibssChannel(p, r, kPhyOfdm5, true);
}

// Runs `step` for HR/DSSS then ERP (the second only after the first succeeded) when any
// PHY is current, else for the current PHY's type.
template <typename Step>
NDIS_STATUS forPhys(HmacPolicyService* p, Step step) {
  // The id 0xFFFFFFFF stands for any PHY. In that case a set of channel 6 runs for type 5 and then
  // type 6; if the second fails, its status is returned but the first change remains. For a query,
  // the second answer overwrites the first in the buffer.
  if (p->phy.currentPhyId != 0xFFFFFFFF) return step(p->phy.currentPhyType);
  const NDIS_STATUS status = step(kPhyHrDsss);
  return status == NDIS_STATUS_SUCCESS ? step(kPhyErp) : status;
}

NDIS_STATUS currentChannelOrFrequency(MacService* service, FlowContext* flow, MacEvent* event, ULONG id,
                                      bool frequency) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // A null result means the request was already rejected, and status holds the reason.
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, id, &status);
  if (!r) return status;
  status = policyOidLengthRule(r, 4);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (!isQuery(r) && !isSet(r)) return policyOidFinish(r, STATUS_UNSUCCESSFUL, 4);
  HmacPolicyService* p = policyOf(service);
  ULONG mode = 0;
  status = policyLowerGet(p, kLowerNetworkMonitorMode, &mode);
  if (status != NDIS_STATUS_SUCCESS) return policyOidFinish(r, status, 4);
  if (mode == kNetworkMonitor) {
    status = frequency ? prvhPolicyDot11CurrentFrequencyNetMon(p, r)
                       : forPhys(p, [&](ULONG type) { return prvhPolicyDot11CurrentChannelNetMon(p, r, type); });
  } else if (isQuery(r)) {
    status = rxonChannel(p, r);
    // rxonChannel has already written the answer and its length, so a failure goes up directly and
    // only a success passes through policyOidFinish.
    if (status == NDIS_STATUS_SUCCESS) return policyOidFinish(r, status, 4);
    return status;
  } else {
    status = frequency ? prvhPolicyDot11CurrentFrequencyIBSS(p, r)
                       : forPhys(p, [&](ULONG type) { return prvhPolicyDot11CurrentChannelIBSS(p, r, type); });
  }
  return policyOidFinish(r, status, 4);
}

}  // namespace

NDIS_STATUS hPolicyDot11CurrentChannelEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  return currentChannelOrFrequency(service, flow, event, HMAC_EV_OID_DOT11_CURRENT_CHANNEL, false);
}

// In either mode a set takes a number from 7 to 252, so 36 is in range and 5 is refused. Outside
// monitor mode a query returns the same RXON channel as the channel request.
NDIS_STATUS hPolicyDot11CurrentFrequencyEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  return currentChannelOrFrequency(service, flow, event, HMAC_EV_OID_DOT11_CURRENT_FREQUENCY, true);
}
