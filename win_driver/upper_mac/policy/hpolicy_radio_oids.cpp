// The management software's and the legacy 802.11 OIDs of the channel, the ad hoc
// channels, the BSS mode, the network types, the protocol and its preference, the
// supported rates and the band preference.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"

namespace {

// Answers management and legacy 802.11 OID requests about channel, band, modulation, rates and BSS
// mode. A typical handler validates the request first, through policyCheckOidRequest or the
// stricter gate, then reads the configured values or passes a new setting to a policy routine, and
// finally reports the bytes written. Where an active network matters, its table entry is read
// under the lock and copied out before slower work starts. Private and public request kinds are
// treated alike. The last handlers store the 802.11n mode and the preferred protocol in the shared
// settings.
bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// The common gate: the kind served (else 0xC0010017), a buffer, and `size` bytes of it
// (else bytes needed = size and 0xC0010014).
const OidEventRequest* gate(MacService* service, FlowContext* flow, MacEvent* event, ULONG id, bool query,
                            ULONG size, NDIS_STATUS* status) {
  // A null result means the request was refused and the status already says why, so callers return
  // that status unchanged.
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, id, status);
  if (!r) return nullptr;
  if (query ? !isQuery(r) : !isSet(r)) {
    BREADCRUMB();
    *status = NDIS_STATUS_INVALID_OID;
    return nullptr;
  }
  // Tested before the length, so a call without a buffer gets the argument error and no size in
  // bytesNeeded.
  if (!r->buffer) {
    *status = WDRV_STATUS_BAD_ARGUMENT;
    return nullptr;
  }
  if (r->bufferLength < size) {
    if (r->bytesNeeded) *r->bytesNeeded = size;
    *status = NDIS_STATUS_INVALID_LENGTH;
    return nullptr;
  }
  return r;
}

void written(const OidEventRequest* r, ULONG n) {
  if (r->bytesWritten) *r->bytesWritten = n;
}

// A query of an OID that only the NDIS 5.1 build's WMI twins (0x50 in the third byte) ask.
NDIS_STATUS wmiTwinQuery(const OidEventRequest* r) {
  // Success here writes no data: the buffer and the byte counts stay as they were. The third byte
  // is bits 16 to 23, so 0xFF500101 passes and 0xFF100101 does not.
  return ((r->oid >> 16) & 0xFF) == 0x50 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_OID;
}

// Accepts a null record, so the result of an active-entry look-up can be passed straight in. The
// returned pointer leads into the BSS table; use it only while the table lock is held and copy out
// what must outlive it.
BssDescription* descriptionOfRecord(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<BssDescription*>(field);
}

}  // namespace

// The reply is exactly two bytes, copied with memcpy so that the caller's buffer needs no
// particular alignment.
NDIS_STATUS hPolicyChannelIDEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = gate(service, flow, event, HMAC_EV_OID_CHANNEL_ID, true, sizeof(USHORT), &status);
  if (!r) return status;
  CurrentProfileRecord profile;
  if (prvhPolicyGetCurrentProfile(policyOf(service), &profile) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  std::memcpy(r->buffer, &profile.channel, sizeof(USHORT));
  written(r, sizeof(USHORT));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyAdhocChannelsEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_ADHOC_CHANNELS, &status);
  if (!r) return status;
  // Queries leave before the gate, so they need neither a buffer nor a length.
  if (isQuery(r)) return wmiTwinQuery(r);
  r = gate(service, flow, event, HMAC_EV_OID_ADHOC_CHANNELS, false, 3, &status);
  if (!r) return status;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  // A refused value changes nothing.
  if (b[0] > 14 || b[1] > 165 || b[2] > 1) {
    BREADCRUMB();
    written(r, 0);
    return NDIS_STATUS_INVALID_DATA;
  }
  // The routine takes the bytes in reverse order: band, then the channel limited to 165, then the
  // one limited to 14. A buffer of 6, 36, 1 therefore asks for band 1 with channels 36 and 6.
  status = prvhPolicySetIbssChannel(policyOf(service), flow, b[2], b[1], b[0]);
  if (status == NDIS_STATUS_SUCCESS) written(r, 3);
  return status;
}

// Stores the new mode and ends the current connection if its network type no longer fits. Setting
// the value already held returns success without an event or a disconnect.
NDIS_STATUS hPolicyBssModeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = gate(service, flow, event, HMAC_EV_OID_BSS_MODE, false, sizeof(ULONG), &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  ULONG v;
  std::memcpy(&v, r->buffer, sizeof(v));
  LONG state;
  {
    PolicyLocks locks(p, true, false, false);
    if (policyOrd(p, MIB_CONNECTION_PRIORITY) == v) return NDIS_STATUS_SUCCESS;
    policySetOrd(p, MIB_CONNECTION_PRIORITY, v);
    // Copied under the lock, so the decision below rests on the state that held when the mode was
    // stored.
    state = p->state;
  }
  if (state == POLICY_MANAGER_POLICY_APPLIED && v <= 4) {
    bool stays = true;
    bool found = false;
    MibBssKey key{};
    {
      PolicyLocks locks(p, false, true, false);
      const BssDescription* e = locks.held ? descriptionOfRecord(p, mibBssTblGetActive(p->bssTable)) : nullptr;
      if (e) {
        found = true;
        // The key is copied because termination runs after the lock is released, when the entry
        // itself may no longer be used.
        key = e->key;
        const ULONG type = e->infrastructureType;
        // Mode 0 keeps type 0, mode 1 keeps type 1, mode 4 keeps type 2, and modes 2 and 3 keep
        // any type. Switching to mode 1 while on a type 0 network therefore disconnects. Modes
        // above 4 are stored but do not get as far as this test.
        stays = (v == 0 && type == 0) || (v == 1 && type == 1) || v == 2 || v == 3 || (v == 4 && type == 2);
      }
    }
    if (!found) {
      BREADCRUMB();
    } else if (!stays) {
      // The connection state is set before the termination starts, so code that runs because of it
      // already sees 4.
      policySetOrd(p, MIB_CONNECTION_STATE, 4);
      prvhPolicyTerminateConnection(p, flow, 29, &key);
    }
  }
  return cfCreateAndPostEvent(flow, HMAC_EV_ADAPTER_SETTINGS_UPDATED, 0, nullptr, 0);
}

NDIS_STATUS hPolicyNetworkTypesSupported(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  // The 20 bytes are the worst case: 4 for the count, 12 for three types and 4 for the trailing
  // word. They are demanded even if fewer types are returned.
  const OidEventRequest* r = gate(service, flow, event, HMAC_EV_OID_802_11_NETWORK_TYPES_SUPPORTED, true, 20, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  const ULONG band = policyOrd(p, MIB_BAND_TYPE), modulation = policyOrd(p, MIB_MODULATION_TYPE);
  ULONG types[3] = {};
  ULONG count = 0;
  // Band 2 lists three types and fills all 20 bytes. Band 0 with modulation 1 lists one type and
  // fills 12. A band of 3 matches no branch, so the count is 0 and 8 bytes are written.
  if (band == 2) {
    types[0] = 1, types[1] = 3, types[2] = 2, count = 3;
  } else if (band == 1) {
    types[0] = 2, count = 1;
  } else if (band == 0) {
    if (modulation == 0) types[0] = 1, count = 1;
    else if (modulation == 1) types[0] = 3, count = 1;
    else if (modulation == 2) types[0] = 1, types[1] = 3, count = 2;
  }
  auto* out = static_cast<UCHAR*>(r->buffer);
  std::memcpy(out, &count, 4);
  std::memcpy(out + 4, types, 4 * count);
  // The count covers the list's declared size (one type) plus every type: the word past
  // the last type is written too, as 0, so that no claimed byte is left unwritten.
  std::memset(out + 4 + 4 * count, 0, 4);
  written(r, 8 + 4 * count);
  if (r->bytesNeeded) *r->bytesNeeded = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyModulationAndBandEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_802_11_NETWORK_TYPE_IN_USE, &status);
  if (!r) return status;
  // The direction is taken from the request itself: whatever is not a query must then pass as a
  // set, so an unknown kind is refused inside the gate.
  r = gate(service, flow, event, HMAC_EV_OID_802_11_NETWORK_TYPE_IN_USE, isQuery(r), sizeof(ULONG), &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  if (isQuery(r)) {
    // The configured values are the fallback; an active network's own band and OFDM class replace
    // them, so the reply describes the connection in use.
    ULONG band = policyOrd(p, MIB_BAND_TYPE), ofdm = policyOrd(p, MIB_MODULATION_TYPE);
    {
      PolicyLocks locks(p, false, true, false);
      if (const BssDescription* e = locks.held ? descriptionOfRecord(p, mibBssTblGetActive(p->bssTable)) : nullptr) {
        band = e->key.band;
        ofdm = e->ofdmClass;
      }
    }
    // Band 0 gives 3 with OFDM and 1 without, band 1 gives 2, and any other band gives 4.
    const ULONG type = band == 0 ? (ofdm ? 3 : 1) : band == 1 ? 2 : 4;
    std::memcpy(r->buffer, &type, sizeof(type));
    written(r, sizeof(ULONG));
    return NDIS_STATUS_SUCCESS;
  }
  // An application profile does not survive a set through this OID: the event is indicated first,
  // then the profile's data is cleared.
  if (p->appProfileActive == 1) {
    policyIndicate(p, VOKRA_EVENT_NDIS_WLAN_OIDS_USED, nullptr, 0);
    prvhPolicyClearAppsData(p, flow);
  }
  ULONG type;
  std::memcpy(&type, r->buffer, sizeof(type));
  // Indexed by the network type, with entry 0 as filler that the range check below keeps out of
  // reach. Type 3 becomes band 0 with modulation 2, and type 4 becomes band 2 with modulation 2.
  static constexpr ULONG kBand[] = {0, 0, 1, 0, 2}, kModulation[] = {0, 0, 1, 2, 2};
  if (type < 1 || type > 4) return NDIS_STATUS_INVALID_DATA;
  status = prvhPolicySetModulationAndBand(p, flow, kBand[type], kModulation[type]);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  written(r, sizeof(ULONG));
  return NDIS_STATUS_SUCCESS;
}

// Reports the lower of the configured and the active value, for band and modulation separately.
// With 2 and 2 configured and an active network of band 0, class 1, the pair is 0 and 1 and the
// reply is 2. Band 1 replies 0, and band 0 without OFDM replies 1.
NDIS_STATUS hPolicyProtocolTypeEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = gate(service, flow, event, HMAC_EV_OID_PROTOCOL_TYPE, true, sizeof(ULONG), &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  ULONG band = policyOrd(p, MIB_BAND_TYPE), modulation = policyOrd(p, MIB_MODULATION_TYPE);
  if (p->state == POLICY_MANAGER_POLICY_APPLIED) {
    PolicyLocks locks(p, false, true, false);
    if (const BssDescription* e = locks.held ? descriptionOfRecord(p, mibBssTblGetActive(p->bssTable)) : nullptr) {
      if (e->key.band < band) band = e->key.band;
      if (e->ofdmClass < modulation) modulation = e->ofdmClass;
    }
  }
  const PolicyProtocol protocol = band == 0 ? (modulation ? 2 : 1) : band == 1 ? 0 : 2;
  std::memcpy(r->buffer, &protocol, sizeof(protocol));
  written(r, sizeof(ULONG));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyAllowedProtocolsEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_PROTOCOL_PREFERENCE, &status);
  if (!r) return status;
  if (isQuery(r)) return wmiTwinQuery(r);
  r = gate(service, flow, event, HMAC_EV_OID_PROTOCOL_PREFERENCE, false, 2, &status);
  if (!r) return status;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  // Each byte is range-checked on its own. The first byte is the modulation and the second the
  // band, so 2, 0 asks for band 0 with modulation 2; whether the pair fits together is left to the
  // routine called next.
  if (b[1] > 2 || b[0] > 2) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  status = prvhPolicySetModulationAndBand(policyOf(service), flow, b[1], b[0]);
  if (status == NDIS_STATUS_SUCCESS) written(r, 2);
  return status;
}

// Bit n selects entry n of the table, in units of 500 kb/s: 12 stands for 6 Mb/s and 108 for 54. A
// bitmap of 0x15 appends 12, 24 and 48. Entries go in at *count, which is not reset, so the array
// needs room for eight more.
NDIS_STATUS prvhPolicyAppendOfdmRates(ULONG bitmap, UCHAR* rates, ULONG* count) {
  static constexpr UCHAR kOfdm[8] = {12, 18, 24, 36, 48, 72, 96, 108};
  for (ULONG bit = 0; bit < 8; bit++)
    if (bitmap & (1u << bit)) rates[(*count)++] = kOfdm[bit];
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyGetSupportedRates(HmacPolicyService* p, UCHAR* rates, ULONG* count) {
  static constexpr UCHAR kCck[4] = {0x82, 0x84, 0x0B, 0x16};
  const ULONG band = policyOrd(p, MIB_BAND_TYPE);
  const auto mask = static_cast<ULONG>(p->capabilityRates);
  if (band == 0 || band == 2)
    for (ULONG bit = 0; bit < 4; bit++)
      if ((mask >> 24) & (1u << bit)) rates[(*count)++] = kCck[bit];
  if (band <= 2) prvhPolicyAppendOfdmRates((mask >> 16) & 0xFF, rates, count);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicySupportedRatesEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_802_11_SUPPORTED_RATES, &status);
  if (!r) return status;
  if (!mmacOidFirstCount(r) || !r->bytesNeeded) return WDRV_STATUS_BAD_ARGUMENT;
  *mmacOidFirstCount(r) = *r->bytesNeeded = 0;
  if (!isQuery(r)) return NDIS_STATUS_INVALID_OID;
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  // Eight bytes is the floor even when fewer rates would be returned.
  if (r->bufferLength < 8) {
    *r->bytesNeeded = 8;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  UCHAR rates[12];
  ULONG count = 0;
  prvhPolicyGetSupportedRates(policyOf(service), rates, &count);
  // A buffer of exactly 8 takes the first 8 rates of a longer list, which are the CCK ones and
  // then the lowest OFDM ones. Sizes between 8 and the count are refused: with 12 rates, a buffer
  // of 10 gets the length error and 12 in bytesNeeded.
  if (r->bufferLength >= count) {
    std::memcpy(r->buffer, rates, count);
    *r->bytesWritten = count;
  } else if (r->bufferLength == 8) {
    std::memcpy(r->buffer, rates, 8);
    *r->bytesWritten = 8;
  } else {
    *r->bytesNeeded = count;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  return NDIS_STATUS_SUCCESS;
}

// Only mode 1 recomputes the HT settings and passes the mask down; other values are just stored.
NDIS_STATUS hPolicyHandleEv11nModeUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < 1) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  HmacPolicyService* p = policyOf(service);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG mask = 0;
  bool writeDown = false;
  {
    PolicyLocks locks(p, true, false, false);
    p->settings.ieee11nMode = *static_cast<const UCHAR*>(event->data);
    if (p->settings.ieee11nMode == 1) {
      status = prvhPolicySetHT(p);
      if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
      // Copied while the lock is held, so the lower MAC can be written after it is released with
      // the mask that belongs to this change.
      mask = p->settings.htRateMask;
      writeDown = status == NDIS_STATUS_SUCCESS;
    }
  }
  if (writeDown) {
    status = policyLowerSet(p, MIB_HT_SUPPORTED, mask);
    if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  }
  return status;
}

NDIS_STATUS hPolicyPreferredProtocolEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_BAND_PREFERENCE, &status);
  if (!r) return status;
  if (isQuery(r)) return wmiTwinQuery(r);
  if (!isSet(r)) return BREADCRUMB(), NDIS_STATUS_INVALID_OID;
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  if (r->bufferLength < sizeof(LONG)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(LONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  LONG v;
  std::memcpy(&v, r->buffer, sizeof(v));
  // Checked before the lock is taken, so a refused value leaves the stored preference alone.
  if (v >= 3 || v == -1) return NDIS_STATUS_INVALID_DATA;
  HmacPolicyService* p = policyOf(service);
  PolicyLocks locks(p, true, false, false);
  // Only the setting changes here: no event is posted and no connection is touched, so the new
  // preference counts from the next time it is read.
  p->settings.preferredProtocol = static_cast<PolicyProtocol>(v);
  return NDIS_STATUS_SUCCESS;
}
