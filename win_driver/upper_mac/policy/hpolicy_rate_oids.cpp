// The station's capability answers (operation modes, data rates, ExtSTA capability, the
// rate mapping table), the operational rate set, the hidden-network switch and the
// management software's adapter data rates.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_machines.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"

namespace {

// Answers the station's capability queries and reads or changes the adapter's data rates. Fixed
// answers go through constantAnswer, which lets ruled check the request before a lambda fills the
// buffer. The operational rate set is translated between rate ids and a 12-bit mask, and a set is
// handed on to hPolicyAdapterDataRatesEvent as a nested request. That handler stores the new rates
// in capabilityRates, passes them to the lower layer and, when a policy is applied, ends the
// current connection with a reason that steers what the policy does next.
constexpr ULONG kAdapterDataRatesOid = 0xFF100007;
// One USHORT flag for each of 17 rates, so 17 * 2 = 34 bytes.
constexpr ULONG kAdapterDataRatesSize = 34;
// A 4-byte count, 126 rate bytes and 2 bytes of padding: 4 + 126 + 2 = 132.
constexpr ULONG kRateSetSize = 132;
// Rates are in units of 500 kbit/s, so 2 is 1 Mbit/s, 11 is 5.5 Mbit/s and 108 is 54 Mbit/s.
constexpr UCHAR kRateMapping[17] = {2, 4, 6, 9, 11, 12, 18, 22, 24, 36, 44, 48, 54, 66, 72, 96, 108};
// The rates of the 12-bit mask of the rate set: CCK 1-11 Mbit/s, then OFDM 6-54 Mbit/s.
constexpr UCHAR kMaskRates[12] = {2, 4, 11, 22, 12, 18, 24, 36, 48, 72, 96, 108};

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// The length rule for a payload of `size`, then the kind; the request or none with *status.
const OidEventRequest* ruled(MacService* service, FlowContext* flow, MacEvent* event, ULONG id, ULONG size,
                             bool query, bool set, NDIS_STATUS* status) {
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, id, status);
  if (!r) return nullptr;
  *status = policyOidLengthRule(r, size);
  if (*status != NDIS_STATUS_SUCCESS) return nullptr;
  // The kind is tested after the length, so a request of the wrong kind with a bad length gets the
  // length status, not STATUS_UNSUCCESSFUL.
  if (!((query && isQuery(r)) || (set && isSet(r)))) {
    *status = STATUS_UNSUCCESSFUL;
    return nullptr;
  }
  return r;
}

// Copies bytes instead of storing through a ULONG pointer, so the offset needs no alignment.
void put32(UCHAR* b, size_t at, ULONG v) { std::memcpy(b + at, &v, 4); }

// A constant answer of `size` bytes.
template <typename Fill>
NDIS_STATUS constantAnswer(MacService* service, FlowContext* flow, MacEvent* event, ULONG id, ULONG size, Fill fill) {
  NDIS_STATUS status;
  const OidEventRequest* r = ruled(service, flow, event, id, size, true, false, &status);
  if (!r) return status;
  // The fill functions write at fixed offsets without a bounds check; they depend on ruled having
  // accepted the buffer for this same size.
  fill(static_cast<UCHAR*>(r->buffer));
  return policyOidFinish(r, NDIS_STATUS_SUCCESS, size);
}

// Gives null both for a null record and for a failed field read, so a caller can pass a table
// lookup straight in and test once.
BssDescription* descriptionOfRecord(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<BssDescription*>(field);
}

const UCHAR* supportedRatesElement(const BssDescription* e) {
  const IeListNode* n = e->ie.lists[kIeListSupportedRates].first;
  return n ? n->element : nullptr;
}

}  // namespace

NDIS_STATUS hPolicyDot11OperationalModeCapabilityEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  return constantAnswer(service, flow, event, HMAC_EV_OID_DOT11_OPERATION_MODE_CAPABILITY, 24, [](UCHAR* b) {
    put32(b, 4, 2);
    put32(b, 8, 0);
    put32(b, 12, 128);
    put32(b, 16, 512);
    put32(b, 20, 0x80000004);
  });
}

// The 510 bytes are two lists of 255. Each gets the same 12 rates, and the zeroed remainder marks
// the unused places.
NDIS_STATUS hPolicyDot11SupportedDataRatesValueEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  return constantAnswer(service, flow, event, HMAC_EV_OID_DOT11_SUPPORTED_DATA_RATES_VALUE, 510, [](UCHAR* b) {
    std::memset(b, 0, 510);
    std::memcpy(b, kMaskRates, sizeof(kMaskRates));
    std::memcpy(b + 255, kMaskRates, sizeof(kMaskRates));
  });
}

NDIS_STATUS hPolicyDot11ExtStaCapability(MacService* service, FlowContext* flow, MacEvent* event) {
  return constantAnswer(service, flow, event, HMAC_EV_OID_DOT11_EXTSTA_CAPABILITY, 44, [](UCHAR* b) {
    static constexpr ULONG kSizes[10] = {20, 1, 1, 16, 4, 32, 4, 13, 16, 32};
    // Bytes 2 and 3 are the answer's size in little-endian order: 44 = a 4-byte header plus ten
    // ULONGs.
    b[0] = 0x80, b[1] = 1, b[2] = 44, b[3] = 0;
    for (ULONG i = 0; i < 10; i++) put32(b, 4 + 4 * i, kSizes[i]);
  });
}

NDIS_STATUS hPolicyDot11DataRateMappingTableEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  return constantAnswer(service, flow, event, HMAC_EV_OID_DOT11_DATA_RATE_MAPPING_TABLE, 512, [](UCHAR* b) {
    std::memset(b, 0, 512);
    // The size field again, low byte first: 0x00, 0x02 is 0x0200 = 512, the whole buffer and not
    // just the entries in use.
    b[0] = 0x80, b[1] = 1, b[2] = 0x00, b[3] = 0x02;
    put32(b, 4, 17);
    // Each entry takes 4 bytes: the index, a zero byte and the rate as a USHORT. The index is the
    // rate value itself, so entry 3 at offset 20 holds 9, 0, 9. The 17 entries end at byte 76.
    for (ULONG i = 0; i < 17; i++) {
      b[8 + 4 * i] = kRateMapping[i];
      b[8 + 4 * i + 1] = 0;
      const USHORT value = kRateMapping[i];
      std::memcpy(b + 8 + 4 * i + 2, &value, 2);
    }
  });
}

NDIS_STATUS hPolicyDot11OperationalRatesSetEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r =
      ruled(service, flow, event, HMAC_EV_OID_DOT11_OPERATIONAL_RATE_SET, kRateSetSize, true, true, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  auto* b = static_cast<UCHAR*>(r->buffer);
  if (isQuery(r)) {
    ULONG mask = 0;
    status = policyLowerGet(p, kLowerSupportedRates, &mask);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return policyOidFinish(r, status, kRateSetSize);
    }
    std::memset(b + 4, 0, kRateSetSize - 4);  // the 126 rate bytes and the record's padding
    ULONG n = 0;
    // A rate without an id is skipped and n stays put, so the ids are packed with no gaps. At most
    // 12 are added, well inside the 126 rate bytes.
    auto append = [&](ULONG rate) {
      ULONG index = 0;
      if (utilGetIdByRate(rate, &index) == NDIS_STATUS_SUCCESS) b[4 + n++] = static_cast<UCHAR>(index);
    };
    // CCK rates sit in bits 24 to 27 and OFDM rates in bits 16 to 23. A mask of 0x03010000 yields
    // the ids of 1, 2 and 6 Mbit/s and a count of 3.
    for (ULONG bit = 0; bit < 4; bit++)
      if ((mask >> 24) & (1u << bit)) append(kMaskRates[bit]);
    for (ULONG bit = 0; bit < 8; bit++)
      if ((mask >> 16) & (1u << bit)) append(kMaskRates[4 + bit]);
    put32(b, 0, n);
    return policyOidFinish(r, NDIS_STATUS_SUCCESS, kRateSetSize);
  }
  ULONG length;
  std::memcpy(&length, b, 4);
  // The caller supplies the count, and the buffer has room for 126 rate bytes; a larger value
  // would make the loop read past its end.
  if (length > 126) length = 126;
  ULONG mask = 0;
  // Builds the compact mask, with bit i standing for kMaskRates[i]. The ids of 1 and 6 Mbit/s set
  // bits 0 and 4, giving 0x11. Unknown ids set nothing, and duplicates set the same bit again.
  for (ULONG i = 0; i < length; i++)
    for (ULONG bit = 0; bit < 12; bit++) {
      ULONG index = 0;
      if (utilGetIdByRate(kMaskRates[bit], &index) == NDIS_STATUS_SUCCESS && b[4 + i] == index) mask |= 1u << bit;
    }
  // The nested request has its own byte counts, so the handler's 4-byte view of the mask does not
  // disturb the outer answer, which policyOidFinish completes with 132 bytes.
  ULONG done = 0, needed = 0;
  OidEventRequest inner{};
  inner.oid = kAdapterDataRatesOid;
  inner.buffer = &mask;
  inner.bufferLength = sizeof(mask);
  inner.bytesWritten = &done;
  inner.bytesNeeded = &needed;
  inner.kind = kOidKindPrivateSet;
  MacEvent wrapped{HMAC_EV_OID_ADAPTER_DATA_RATES, 0, &inner, sizeof(inner), nullptr};
  // Called directly rather than posted: the mask and the nested request live on this stack frame
  // and must outlast their use.
  status = hPolicyAdapterDataRatesEvent(service, flow, &wrapped);
  return policyOidFinish(r, status, kRateSetSize);
}

NDIS_STATUS hPolicyDot11HiddenNetworkEnabled(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = ruled(service, flow, event, HMAC_EV_OID_DOT11_HIDDEN_NETWORK_ENABLED, 1, false, true, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  // The switch can be changed only while the policy state ordinal is 0.
  if (policyOrd(p, MIB_POLICY_STATE) != 0) return policyOidFinish(r, STATUS_INVALID_DEVICE_STATE, 1);
  policySetOrd(p, MIB_HIDDEN_NETWORK_ENABLED, *static_cast<const UCHAR*>(r->buffer));
  return policyOidFinish(r, NDIS_STATUS_SUCCESS, 1);
}

NDIS_STATUS hPolicyAdapterDataRatesEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  // Does its own length checks instead of using ruled, because a query needs 34 bytes and a set
  // needs 4.
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_ADAPTER_DATA_RATES, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  if (isQuery(r)) {
    if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
    if (r->bufferLength < kAdapterDataRatesSize) {
      if (r->bytesNeeded) *r->bytesNeeded = kAdapterDataRatesSize;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG legacy = 0, ht = 0;
    // A failed read counts as an empty mask, so the query still succeeds with that group's flags
    // clear.
    if (policyLowerGet(p, kLowerSupportedRates, &legacy) != NDIS_STATUS_SUCCESS) BREADCRUMB(), legacy = 0;
    if (policyLowerGet(p, static_cast<USHORT>(MIB_SUPPORTED_HT_RATES), &ht) != NDIS_STATUS_SUCCESS) BREADCRUMB(), ht = 0;
    // Flag slots: 1, 2, 5.5, 6, 9, 11, 12, 18, 24, 36, 48, 54, 65, 78, 104, 117, 130 Mbit/s.
    USHORT flags[17] = {};
    // These tables turn a mask bit into a flag slot. Groups overlap: legacy bit 16 and HT bit 0
    // both set slot 3 (6 Mbit/s), so a set flag does not tell which group it came from.
    static constexpr UCHAR kCckSlots[4] = {0, 1, 2, 5};
    static constexpr UCHAR kOfdmSlots[8] = {3, 4, 6, 7, 8, 9, 10, 11};
    static constexpr UCHAR kMcs1Slots[8] = {3, 6, 7, 8, 9, 10, 11, 12};
    static constexpr UCHAR kMcs2Slots[8] = {6, 8, 9, 10, 13, 14, 15, 16};
    for (ULONG bit = 0; bit < 4; bit++)
      if ((legacy >> 24) & (1u << bit)) flags[kCckSlots[bit]] = 1;
    for (ULONG bit = 0; bit < 8; bit++) {
      if ((legacy >> 16) & (1u << bit)) flags[kOfdmSlots[bit]] = 1;
      if (ht & (1u << bit)) flags[kMcs1Slots[bit]] = 1;
      if ((ht >> 8) & (1u << bit)) flags[kMcs2Slots[bit]] = 1;
    }
    std::memcpy(r->buffer, flags, sizeof(flags));
    if (r->bytesWritten) *r->bytesWritten = kAdapterDataRatesSize;
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r)) {
    BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  if (r->bufferLength < sizeof(ULONG)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  USHORT v;
  std::memcpy(&v, r->buffer, sizeof(v));
  // Bits 16 to 31 hold the legacy rates and are replaced; the other bits of capabilityRates are
  // kept.
  ULONG64 rates = p->capabilityRates & ~0xFFFF0000ull;
  // Bits 0 to 3 are CCK and bits 4 to 11 OFDM; zero selects every rate. The value 0x11 gives cck 1
  // and ofdm 1, stored as 0x01010000, while zero gives 0x0FFF0000.
  const ULONG cck = v ? (v & 0xF) : 0x0F, ofdm = v ? ((v >> 4) & 0xFF) : 0xFF;
  rates |= (static_cast<ULONG64>(cck) << 24) | (static_cast<ULONG64>(ofdm) << 16);
  {
    PolicyLocks locks(p, true, false, false);
    // An unchanged set ends here, so repeating a request neither drops the connection nor posts
    // the settings event.
    if (rates == p->capabilityRates) return NDIS_STATUS_SUCCESS;
    p->capabilityRates = rates;
  }
  ULONG lowerMask = 0;
  prvhPolicyDeriveCapabilityRates(p, &lowerMask);
  status = policyLowerSet(p, kLowerSupportedRates, lowerMask);
  ULONG maxMbps = 0;
  UtilRateBits bits{};
  // Each step runs only if the one before succeeded, since the highest rate comes from the mask
  // just set and the rate bits come from that highest rate.
  if (status == NDIS_STATUS_SUCCESS) status = utilGetMaxRate(lowerMask, &maxMbps);
  if (status == NDIS_STATUS_SUCCESS) status = utilFromIntToRate(1, maxMbps, &bits);
  if (status == NDIS_STATUS_SUCCESS) status = policyLowerSet(p, kLowerMaxLegacyRate, bits.legacy);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  if (p->state == POLICY_MANAGER_POLICY_APPLIED) {
    bool found = false;
    // Reason 11 makes hPolicyConnectionTerminatedEvent scan for roamCandidateKey, set below to the
    // present BSS. Reason 29, for a BSS whose rates no longer fit, makes it restart matching
    // without that candidate.
    ULONG reason = 11;
    MibBssKey key{};
    {
      PolicyLocks locks(p, true, true, true);
      const BssDescription* e = locks.held ? descriptionOfRecord(p, mibBssTblGetActive(p->bssTable)) : nullptr;
      if (e) {
        found = true;
        key = e->key;
        // Starts as compatible, so an entry without a supported rates element is kept as the
        // candidate.
        ULONG compatible = 1;
        if (const UCHAR* element = supportedRatesElement(e))
          utilAreRatesCompatible(lowerMask, e->key.band, e->ofdmClass, element, &compatible);
        if (!compatible)
          reason = 29;
        else
          p->m.roamCandidateKey = e->key;
      }
    }
    // The termination runs after the locks are released, on a copy of the key, as the entry must
    // not be used outside them.
    if (found) {
      policySetOrd(p, MIB_CONNECTION_STATE, 4);
      prvhPolicyTerminateConnection(p, flow, reason, &key);
    }
  }
  // Reached with or without a connection; hPolicyUpdateBssMatchingPriority handles this event by
  // ranking the BSS entries again.
  return cfCreateAndPostEvent(flow, HMAC_EV_ADAPTER_SETTINGS_UPDATED, 0, nullptr, 0);
}
