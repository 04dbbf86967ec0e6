// The element parser (RSN and WPA elements to suite masks), the BSS-entry update, the
// matching of a BSS against the desired policy (RSNA and WEP), the policy's validity, the
// re-matching of all entries, the safe-mode filter and the own IBSS's privacy bit and RSN
// element in its description and in its beacons and probe responses.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr UCHAR kOuiWpa[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR kOuiRsn[3] = {0x00, 0x0F, 0xAC};
constexpr UCHAR kOuiCisco[3] = {0x00, 0x40, 0x96};
constexpr ULONG kSuiteLength = 4;
constexpr UCHAR kIeIdRsn = 48;
constexpr USHORT kCapabilityPrivacy = 0x10;
constexpr UCHAR kRateHtSelectorBasic = kRateHtSelector | 0x80;  // the HT PHY membership selector, marked basic
constexpr UCHAR kAironetFlagMic = 0x08, kAironetFlagKp = 0x10;
constexpr ULONG kAironetFlagsOffset = 10;  // from the element's id

// Cipher values of the policy and the match.
constexpr ULONG kCipherNone = 0, kCipherWep40 = 1, kCipherTkip = 2, kCipherCcmp = 4, kCipherWep104 = 5,
                kCipherWep = 0x101, kCipherCkip = 0x80010000, kCipherGso = 0x80020000;

// Status of a suite: recognised, under an unknown OUI, or of a type not supported.
constexpr NDIS_STATUS kSuiteUnknownOui = 0x10001;
constexpr NDIS_STATUS kSuiteNotSupported = STATUS_NOT_SUPPORTED;
constexpr NDIS_STATUS kElementRefused = NDIS_STATUS_INVALID_DATA;

// The element of an own IBSS under WPA2-PSK: CCMP group and pairwise, PSK, capabilities
// 0x003C.
constexpr UCHAR kOwnIbssRsnIe[kSecOwnIbssRsnIeLength] = {kIeIdRsn, 20,   1,    0, 0x00, 0x0F, 0xAC, 4,
                                                         1,        0,    0x00, 0x0F, 0xAC, 4,    1,    0,
                                                         0x00,     0x0F, 0xAC, 2,    0x3C, 0x00};

bool ouiIs(const UCHAR* s, const UCHAR (&oui)[3]) { return s[0] == oui[0] && s[1] == oui[1] && s[2] == oui[2]; }

USHORT u16At(const UCHAR* b) { return static_cast<USHORT>(b[0] | (b[1] << 8)); }

// The cipher mask bits of a suite selector (0 for the use-group suite).
NDIS_STATUS cipherSuiteBits(const UCHAR* s, UCHAR* bits) {
  const UCHAR type = s[3];
  if (ouiIs(s, kOuiWpa) || ouiIs(s, kOuiRsn)) {
    static constexpr UCHAR kBits[] = {0x00, kSecSuiteWep40, kSecSuiteTkip, 0xFF, kSecSuiteCcmp, kSecSuiteWep104};
    if (type >= sizeof(kBits)) return kSuiteNotSupported;
    *bits = kBits[type];
    return NDIS_STATUS_SUCCESS;
  }
  if (ouiIs(s, kOuiCisco)) {
    static constexpr UCHAR kBits[] = {kSecSuiteCkipKp, kSecSuiteCkipMic | kSecSuiteCkipKp, kSecSuiteCkipMic};
    if (type >= sizeof(kBits)) return kSuiteNotSupported;
    *bits = kBits[type];
    return NDIS_STATUS_SUCCESS;
  }
  return kSuiteUnknownOui;
}

NDIS_STATUS akmSuiteBits(const UCHAR* s, UCHAR* bits) {
  if (ouiIs(s, kOuiCisco)) {
    *bits = kSecAkmCckm;
    return NDIS_STATUS_SUCCESS;
  }
  if (!ouiIs(s, kOuiWpa) && !ouiIs(s, kOuiRsn)) return kSuiteUnknownOui;
  if (s[3] > 2) return kSuiteNotSupported;
  *bits = s[3];  // 0 none, 1 802.1X, 2 PSK: the mask bits themselves
  return NDIS_STATUS_SUCCESS;
}

// ---- Matching -----------------------------------------------------------------------------

bool inList(ULONG value, const ULONG* list, ULONG count) {
  for (ULONG i = 0; i < count; i++)
    if (list[i] == value) return true;
  return false;
}

bool isWep(ULONG cipher) { return cipher == kCipherWep40 || cipher == kCipherWep104 || cipher == kCipherWep; }

// The group cipher of a group mask: its highest bit; 0 for an empty mask or 0xFF.
ULONG groupCipherOf(UCHAR mask) {
  if (mask == 0xFF) return 0;
  if (mask & kSecSuiteCcmp) return kCipherCcmp;
  if (mask & kSecSuiteTkip) return kCipherTkip;
  if (mask & (kSecSuiteCkipMic | kSecSuiteCkipKp)) return kCipherCkip;
  if (mask & kSecSuiteWep104) return kCipherWep104;
  if (mask & kSecSuiteWep40) return kCipherWep40;
  return 0;
}

UCHAR akmBitOf(ULONG authType) {
  switch (authType) {
    case kVokraAuthWpa:
    case kVokraAuthWpa2:
      return kSecAkm8021x;
    case kVokraAuthWpaPsk:
    case kVokraAuthWpa2Psk:
      return kSecAkmPsk;
    case kVokraAuthCckm:
      return kSecAkmCckm;
    default:
      return 0;
  }
}

// Whether a pairwise mask allows the policy's unicast cipher (an empty mask allows every
// cipher an RSNA may use; CKIP never).
bool pairwiseAllows(UCHAR mask, ULONG cipher) {
  if (cipher != kCipherNone && !isWep(cipher) && cipher != kCipherTkip && cipher != kCipherCcmp) return false;
  if (mask == 0) return true;
  if (isWep(cipher)) return (mask & (kSecSuiteWep40 | kSecSuiteWep104)) != 0;
  if (cipher == kCipherTkip) return (mask & kSecSuiteTkip) != 0;
  if (cipher == kCipherCcmp) return (mask & kSecSuiteCcmp) != 0;
  return false;
}

struct SecMatch {
  ULONG authType;
  ULONG pairwise;
  ULONG group;
  UCHAR useRsn;
};

bool prvhSecVerifyRsnaMatching(const SecMatchSettings* in, const DesiredNetworkPolicy* policy,
                               const BssSecurityRecord* r, SecMatch* m) {
  const ULONG unicast = policy->unicastCipher;
  if (!r->privacy && !(in->excludeUnencrypted != 1 && in->mixedCellsEnabled && unicast == kCipherCkip)) return false;
  const ULONG type = policy->authMode;
  const bool rsnUsable = r->rsnIeSeen && r->rsnIeValid;
  bool rsn;
  if (type == kVokraAuthWpa || type == kVokraAuthWpaPsk)
    rsn = false;
  else if (m->authType == kVokraAuthCckm && !rsnUsable)
    rsn = false;
  else if (type == kVokraAuthWpa2 || type == kVokraAuthWpa2Psk)
    rsn = true;
  else
    return false;
  if (rsn ? !rsnUsable : !(r->wpaIeSeen && r->wpaIeValid)) return false;
  const UCHAR pairwise = rsn ? r->rsnPairwiseMask : r->wpaPairwiseMask;
  const UCHAR group = rsn ? r->rsnGroupMask : r->wpaGroupMask;
  const UCHAR akm = rsn ? r->rsnAkmMask : r->wpaAkmMask;
  const UCHAR akmBit = akmBitOf(m->authType == kVokraAuthCckm ? m->authType : type);
  if (akmBit == 0 || !(akm & akmBit)) return false;
  if (!pairwiseAllows(pairwise, unicast)) return false;
  const bool useGroup = r->pairwiseUseGroup != 0;
  if (useGroup && !in->unicastUseGroupEnabled) return false;
  if (unicast == kCipherTkip) {
    if (group & kSecSuiteCcmp) return false;
    if (useGroup && !(group & kSecSuiteTkip)) return false;
  } else if (unicast == kCipherCcmp && useGroup && (group & kSecSuiteCcmp)) {
    return false;
  }
  const ULONG groupCipher = groupCipherOf(group);
  const ULONG count = policy->multicastCipherCount <= kPolicyMaxMulticastCiphers ? policy->multicastCipherCount
                                                                                  : kPolicyMaxMulticastCiphers;
  if (groupCipher == 0 || !inList(groupCipher, policy->multicastCiphers, count)) return false;
  m->group = groupCipher;
  m->useRsn = rsn ? 1 : 0;
  return true;
}

bool prvhSecVerifyWepMatching(const SecMatchSettings* in, const DesiredNetworkPolicy* policy,
                              const BssSecurityRecord* r) {
  const ULONG unicast = policy->unicastCipher;
  if (unicast == kCipherNone) return !r->privacy || r->wpsIeSeen;
  if (unicast == kCipherGso) return true;
  if (unicast == kCipherCkip) {
    if (!(r->ckipBits & (kSecSuiteCkipMic | kSecSuiteCkipKp))) return false;
  } else if (!isWep(unicast)) {
    return false;
  }
  if (r->wpsIeSeen) return true;
  if (!r->privacy && (!in->mixedCellsEnabled || in->excludeUnencrypted == 1)) return false;
  // A valid RSN element (else WPA element) must offer a WEP group cipher.
  UCHAR valid;
  UCHAR group;
  if (r->rsnIeSeen) {
    valid = r->rsnIeValid;
    group = r->rsnGroupMask;
  } else if (r->wpaIeSeen) {
    valid = r->wpaIeValid;
    group = r->wpaGroupMask;
  } else {
    return true;
  }
  return !valid || (group & (kSecSuiteWep40 | kSecSuiteWep104)) != 0;
}

bool ratesHold(const BssDescription* d, UCHAR rate) {
  for (const IeListNode* n = d->ie.lists[kIeListSupportedRates].first; n; n = n->next) {
    const UCHAR* e = n->element;
    if (!e) continue;
    for (ULONG i = 0; i < e[1]; i++)
      if (e[kIeHeaderLength + i] == rate) return true;
  }
  return false;
}

bool policyInForce(const DesiredNetworkPolicy* policy) { return policy && policy->flags == 0; }

// The result of a match in the description's policy words (no match: excluded).
void storeMatch(BssDescription* d, bool matched) {
  if (!matched) {
    d->criterion[MATCHING_SECURITY] = 0;
    d->noMatch |= 1u << MATCHING_SECURITY;
    d->priority = -1;
  } else {
    d->criterion[MATCHING_SECURITY] = 1;
    d->noMatch &= ~(1u << MATCHING_SECURITY);
  }
}

// The own IBSS's RSN element in its description: written once into the element storage
// and kept there while the storage holds it; the list's first element points at it.
void putOwnIbssRsnIe(BssDescription* d) {
  IeList& list = d->ie.lists[IeKindTable[kIeIdRsn]];
  UCHAR* storage = d->beacon.body;
  const ULONG used = d->totalBeaconBodyLength;
  if (list.first && list.first->element >= storage && list.first->element + sizeof(kOwnIbssRsnIe) <= storage + used &&
      std::memcmp(list.first->element, kOwnIbssRsnIe, sizeof(kOwnIbssRsnIe)) == 0)
    return;
  if (used > kBssBodyMaxLength || kBssBodyMaxLength - used < sizeof(kOwnIbssRsnIe)) {
    BREADCRUMB();
    return;
  }
  UCHAR* element = storage + used;
  std::memcpy(element, kOwnIbssRsnIe, sizeof(kOwnIbssRsnIe));
  if (list.first) {
    list.first->element = element;
  } else if (bssIeAppend(&list, element) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return;
  }
  d->totalBeaconBodyLength = used + sizeof(kOwnIbssRsnIe);
}

bool hasWpaElement(const UCHAR* e) { return e && e[1] >= 4 && ouiIs(e + kIeHeaderLength, kOuiWpa) && e[5] == 1; }

// Steps 3-8 of an entry change: the parse bytes from the description's elements.
void parseEntry(const DesiredNetworkPolicy* policy, BssSecurityRecord* r, BssDescription* d) {
  std::memset(r, 0, kSecParseBytes);
  if (policyInForce(policy) && d->createdLocally) {
    if (policy->unicastCipher != kCipherNone)
      d->capability |= kCapabilityPrivacy;
    else
      d->capability &= static_cast<USHORT>(~kCapabilityPrivacy);
    if (policy->authMode == kVokraAuthWpa2Psk) putOwnIbssRsnIe(d);
  }
  const IeListNode* rsn = d->ie.lists[IeKindTable[kIeIdRsn]].first;
  if (rsn && rsn->element) {
    r->rsnIeValid = 1;
    const NDIS_STATUS status = prvhSecParseRsnIe(rsn->element, kIeHeaderLength + rsn->element[1], r);
    r->rsnIeSeen = 1;
    if (status != NDIS_STATUS_SUCCESS) r->rsnIeValid = 0;
  }
  for (const IeListNode* n = d->ie.lists[kIeKindWpa].first; n; n = n->next) {
    if (!hasWpaElement(n->element)) continue;
    r->wpaIeValid = 1;
    const NDIS_STATUS status = prvhSecParseRsnIe(n->element, kIeHeaderLength + n->element[1], r);
    r->wpaIeSeen = 1;
    if (status != NDIS_STATUS_SUCCESS) r->wpaIeValid = 0;
    break;
  }
  const IeListNode* aironet = d->ie.lists[kIeListAironet].first;
  if (aironet && aironet->element && r->ckipBits == 0 &&
      kIeHeaderLength + aironet->element[1] > kAironetFlagsOffset) {
    const UCHAR flags = aironet->element[kAironetFlagsOffset];
    if (flags & kAironetFlagMic) r->ckipBits = r->ckipBitsCopy = static_cast<UCHAR>(r->ckipBits | kSecSuiteCkipMic);
    if (flags & kAironetFlagKp) r->ckipBits = r->ckipBitsCopy = static_cast<UCHAR>(r->ckipBits | kSecSuiteCkipKp);
  }
  r->privacy = (d->capability & kCapabilityPrivacy) ? 1 : 0;
  r->wpsIeSeen = d->ie.lists[kIeKindWps].first ? 1 : 0;
}

bool matchEntry(const SecMatchSettings* in, const DesiredNetworkPolicy* policy, bool valid, BssSecurityRecord* r,
                BssDescription* d) {
  const bool matched = valid && prvhSecVerifyPolicyMatching(in, policy, r, d) == NDIS_STATUS_SUCCESS;
  storeMatch(d, matched);
  return matched;
}

}  // namespace

// ---- Parser -------------------------------------------------------------------------------

NDIS_STATUS prvhSecParseRsnIe(const UCHAR* element, ULONG length, BssSecurityRecord* record) {
  if (!element || !record || length < kIeHeaderLength || length < kIeHeaderLength + element[1])
    return BREADCRUMB(), kElementRefused;
  // The parse works on a copy, written back unless the element is refused.
  BssSecurityRecord p;
  std::memcpy(&p, record, kSecParseBytes);
  const UCHAR* at = element + kIeHeaderLength;
  ULONG left = element[1];
  UCHAR defaultBit = kSecSuiteCcmp;
  UCHAR* pairwise = &p.rsnPairwiseMask;
  UCHAR* group = &p.rsnGroupMask;
  UCHAR* akm = &p.rsnAkmMask;
  const bool wpa = element[0] == kIeIdVendor;
  if (wpa) {
    if (left < 4 || !ouiIs(at, kOuiWpa) || at[3] != 1) return BREADCRUMB(), kElementRefused;
    at += 4;
    left -= 4;
    defaultBit = kSecSuiteTkip;
    pairwise = &p.wpaPairwiseMask;
    group = &p.wpaGroupMask;
    akm = &p.wpaAkmMask;
  }
  // What the element leaves out takes the defaults: its own cipher, 802.1X.
  auto ends = [&](bool defaultGroup, bool defaultPairwise, NDIS_STATUS status) {
    if (defaultGroup) *group |= defaultBit;
    if (defaultPairwise) *pairwise = defaultBit;
    *akm = kSecAkm8021x;
    std::memcpy(record, &p, kSecParseBytes);
    return status;
  };

  if (left < 2) return BREADCRUMB(), kElementRefused;
  if (!wpa && u16At(at) == 0) return BREADCRUMB(), kSuiteNotSupported;
  at += 2;
  left -= 2;
  if (left == 0) return ends(true, true, NDIS_STATUS_SUCCESS);

  if (left < kSuiteLength) return BREADCRUMB(), kElementRefused;
  if (ouiIs(at, kOuiCisco)) p.groupSuiteCisco = 1;
  UCHAR bits = 0;
  NDIS_STATUS status = cipherSuiteBits(at, &bits);
  if (status != NDIS_STATUS_SUCCESS || bits == 0) return BREADCRUMB(), kElementRefused;
  *group |= bits;
  at += kSuiteLength;
  left -= kSuiteLength;
  if (left == 0) return ends(false, true, NDIS_STATUS_SUCCESS);

  if (left < 2) return BREADCRUMB(), kElementRefused;
  const ULONG pairwiseCount = u16At(at);
  at += 2;
  left -= 2;
  if (left == 0) return ends(false, true, NDIS_STATUS_SUCCESS);
  if (pairwiseCount == 0) return BREADCRUMB(), kElementRefused;
  bool recognised = false;
  for (ULONG i = 0; i < pairwiseCount; i++) {
    if (left < kSuiteLength) return BREADCRUMB(), kElementRefused;
    status = cipherSuiteBits(at, &bits);
    at += kSuiteLength;
    left -= kSuiteLength;
    if (status != NDIS_STATUS_SUCCESS) continue;
    recognised = true;
    if (bits != 0) {
      *pairwise |= bits;
    } else {
      *pairwise = *group;
      p.pairwiseUseGroup = 1;
    }
  }
  if (!recognised) return BREADCRUMB(), kElementRefused;
  if (left == 0) return ends(false, false, status);

  if (left < 2) return BREADCRUMB(), kElementRefused;
  const ULONG akmCount = u16At(at);
  at += 2;
  left -= 2;
  if (left == 0) return ends(false, false, status);
  if (akmCount == 0) return BREADCRUMB(), kElementRefused;
  // AKM suites are read only while the last suite examined was recognised.
  recognised = false;
  for (ULONG i = 0; status == NDIS_STATUS_SUCCESS && i < akmCount; i++) {
    if (left < kSuiteLength) return BREADCRUMB(), kElementRefused;
    status = akmSuiteBits(at, &bits);
    at += kSuiteLength;
    left -= kSuiteLength;
    if (status != NDIS_STATUS_SUCCESS) continue;
    recognised = true;
    *akm |= bits;
  }
  if (!recognised) return BREADCRUMB(), kElementRefused;
  if (left >= 2 && (at[0] & 0x01)) p.preAuthCapable = 1;
  std::memcpy(record, &p, kSecParseBytes);
  return status;
}

// ---- Matching -----------------------------------------------------------------------------

void prvhSecGetMatchSettings(HmacSecurityContext* context, SecMatchSettings* settings) {
  *settings = {};
  ULONG htMode = 0;
  if (hmacAlPtGetOrdinal(context->head.fp, MIB_HT_MODE, &htMode) == NDIS_STATUS_SUCCESS) settings->htMode = htMode;
  mibCheckOwnLockOrder(context->pMib);
  KIRQL irql;
  KeAcquireSpinLock(&context->lock.lock, &irql);
  settings->blockingActive = context->bBlockingActive;
  settings->cckmEnabled = context->bCckmEnabled;
  settings->mixedCellsEnabled = context->bMixedCellsEnabled;
  settings->excludeUnencrypted = context->bDot11ExcludeUnencrypted;
  settings->unicastUseGroupEnabled = context->bUnicastUseGroupEnabled;
  KeReleaseSpinLock(&context->lock.lock, irql);
}

NDIS_STATUS prvhSecVerifyPolicyMatching(const SecMatchSettings* settings, const DesiredNetworkPolicy* policy,
                                        BssSecurityRecord* r, BssDescription* d) {
  if (!settings || !policy || !r || !d) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  SecMatch m{};
  m.authType = settings->cckmEnabled == 1 && ((r->wpaAkmMask | r->rsnAkmMask) & kSecAkmCckm) ? kVokraAuthCckm
                                                                                              : policy->authMode;
  m.pairwise = m.group = policy->unicastCipher;
  const ULONG type = policy->authMode;
  const bool rsna = type == kVokraAuthWpa || type == kVokraAuthWpaPsk || type == kVokraAuthWpa2 ||
                    type == kVokraAuthWpa2Psk || m.authType == kVokraAuthCckm;
  // Automatic infrastructure mode matches as infrastructure does.
  if (rsna ? !prvhSecVerifyRsnaMatching(settings, policy, r, &m) : !prvhSecVerifyWepMatching(settings, policy, r))
    return STATUS_UNSUCCESSFUL;
  if (settings->htMode == 1 && d->htPresent && d->pairwiseCipher != kCipherNone && d->pairwiseCipher != kCipherCcmp &&
      ratesHold(d, kRateHtSelectorBasic))
    return STATUS_UNSUCCESSFUL;
  bool blocked = false;
  if (m.pairwise == kCipherTkip || m.group == kCipherTkip) {
    r->blockedByCountermeasures = settings->blockingActive == 1 ? 1 : 0;
    blocked = r->blockedByCountermeasures != 0;
  }
  r->authType = m.authType;
  r->pairwiseCipher = m.pairwise;
  r->groupCipher = m.group;
  r->matched = 1;
  r->useRsnIe = m.useRsn;
  d->pairwiseCipher = static_cast<UCHAR>(m.pairwise);
  return blocked ? STATUS_UNSUCCESSFUL : NDIS_STATUS_SUCCESS;
}

BOOLEAN prvhSecIsValidPolicy(const DesiredNetworkPolicy* policy) {
  const ULONG auth = policy->authMode;
  const ULONG c = policy->unicastCipher;
  const bool wepOrNone = c == kCipherNone || isWep(c);
  if (policy->infrastructureMode == 0)
    return (auth == kVokraAuthOpen || auth == kVokraAuthSharedKey || auth == kVokraAuthWpa2Psk) &&
           (wepOrNone || c == kCipherCcmp);
  if (policy->infrastructureMode != 1 && policy->infrastructureMode != 2) return FALSE;
  if (auth == kVokraAuthOpen) return wepOrNone || c == kCipherCkip || c == kCipherGso;
  if (auth == kVokraAuthSharedKey) return wepOrNone || c == kCipherCkip;
  if (auth == kVokraAuthWpa || auth == kVokraAuthWpaPsk || auth == kVokraAuthWpa2 || auth == kVokraAuthWpa2Psk)
    return c == kCipherTkip || c == kCipherCcmp || c == kCipherCkip;
  return FALSE;
}

// ---- Entry changes and re-matching --------------------------------------------------------

NDIS_STATUS hSecHandleEvtBssEntryChanged(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(MibBssKey)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  HmacSecurityContext* c = secContextOf(service);
  DesiredNetworkPolicy policy;
  const bool havePolicy = prvhSecGetDesiredPolicy(c, &policy) == NDIS_STATUS_SUCCESS;
  SecMatchSettings settings;
  prvhSecGetMatchSettings(c, &settings);
  MibLockRequest request{};
  BssSecurityRecord* r = nullptr;
  BssDescription* d = nullptr;
  if (hSecLockGetBSSEntry(c, static_cast<const MibBssKey*>(event->data), kSecBssActive, 1, &request, &r, &d) !=
      NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_SUCCESS;
  if (r && d) {
    parseEntry(havePolicy ? &policy : nullptr, r, d);
    if (havePolicy && policyInForce(&policy)) matchEntry(&settings, &policy, true, r, d);
  }
  imibReleaseTblLock(c->pMib, &request);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecUpdatePolicyMatchingForAll(FlowContext* flow, HmacSecurityContext* context, ULONG saEvent) {
  if (!context || !context->pMib || !context->pBssTbl) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  DesiredNetworkPolicy policy;
  if (prvhSecGetDesiredPolicy(context, &policy) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  const bool valid = prvhSecIsValidPolicy(&policy);
  SecMatchSettings settings;
  prvhSecGetMatchSettings(context, &settings);
  SaEventContext sa{};
  sa.flow = flow;
  sa.securityContext = context;
  sa.lockMode = 1;
  sa.lockRequest.bssTable = context->pBssTbl;
  if (imibAquireTblLock(context->pMib, &sa.lockRequest) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = nullptr;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (mibBssTblGetAllRecords(context->pBssTbl, ULONG{0}, kMibTypeStationPort, &it) == NDIS_STATUS_SUCCESS && it) {
    void* record = nullptr;
    for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
         s = mibRecordIteratorMoveNext(it, &record)) {
      void* d = nullptr;
      void* r = nullptr;
      if (mibBssTblGetFld(context->pBssTbl, kBssFieldDescription, record, &d) != NDIS_STATUS_SUCCESS || !d ||
          mibBssTblGetFld(context->pBssTbl, kBssFieldSecurity, record, &r) != NDIS_STATUS_SUCCESS || !r) {
        BREADCRUMB();
        break;
      }
      auto* description = static_cast<BssDescription*>(d);
      auto* security = static_cast<BssSecurityRecord*>(r);
      matchEntry(&settings, &policy, valid, security, description);
      if (saEvent == SA_EVENT_INVALID) continue;
      sa.bssDescription = description;
      sa.securityRecord = security;
      std::memcpy(sa.bssid, description->key.bssid, sizeof(sa.bssid));
      status = hSecSaSetEvt(flow, saEvent, &sa, nullptr);
      if (status != NDIS_STATUS_SUCCESS || sa.lockReleased) break;
    }
    mibRecordIteratorFree(it);
  }
  if (!sa.lockReleased) imibReleaseTblLock(context->pMib, &sa.lockRequest);
  return status;
}

NDIS_STATUS hSecHandleEvtPolicyUpdated(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return hSecUpdatePolicyMatchingForAll(flow, secContextOf(service), SA_EVENT_POLICY_UPDATED);
}

NDIS_STATUS prvhFilterBssEntriesByRsnMatch(Mib* mib, BOOLEAN filterOn) {
  if (!mib || !mib->bssTable) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  MibLockRequest request{};
  request.bssTable = mib->bssTable;
  if (imibAquireTblLock(mib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = nullptr;
  if (mibBssTblGetAllRecords(mib->bssTable, ULONG{0}, kMibTypeStationPort, &it) == NDIS_STATUS_SUCCESS && it) {
    void* record = nullptr;
    for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
         s = mibRecordIteratorMoveNext(it, &record)) {
      void* d = nullptr;
      void* r = nullptr;
      if (mibBssTblGetFld(mib->bssTable, kBssFieldDescription, record, &d) != NDIS_STATUS_SUCCESS || !d ||
          mibBssTblGetFld(mib->bssTable, kBssFieldSecurity, record, &r) != NDIS_STATUS_SUCCESS || !r)
        continue;
      auto* e = static_cast<BssDescription*>(d);
      if (filterOn && !static_cast<BssSecurityRecord*>(r)->rsnIeValid) {
        e->criterion[MATCHING_FIPS] = 0;
        e->noMatch |= 1u << MATCHING_FIPS;
        e->priority = -1;
      } else {
        e->criterion[MATCHING_FIPS] = 1;
        e->noMatch &= ~(1u << MATCHING_FIPS);
      }
    }
    mibRecordIteratorFree(it);
  }
  imibReleaseTblLock(mib, &request);
  return NDIS_STATUS_SUCCESS;
}

// ---- Own IBSS frames ------------------------------------------------------------------

NDIS_STATUS hSecHandleEvtBeaconFill(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (event->id != HMAC_EV_BEACON_FILL && event->id != HMAC_EV_PROBE_RESP_FILL) return BREADCRUMB(), kElementRefused;
  if (!event->data || event->length < sizeof(MgmtFrameDescriptor)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  auto* f = static_cast<MgmtFrameDescriptor*>(event->data);
  if (!f->fixedFields || !f->bodyEnd || f->writePosition < f->fixedFields + kBssFixedFieldsLength ||
      f->writePosition > f->bodyEnd)
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  DesiredNetworkPolicy policy;
  if (prvhSecGetDesiredPolicy(secContextOf(service), &policy) != NDIS_STATUS_SUCCESS || !policyInForce(&policy))
    return NDIS_STATUS_SUCCESS;
  USHORT capability;
  std::memcpy(&capability, f->fixedFields + 10, sizeof(capability));
  const ULONG c = policy.unicastCipher;
  if (c == kCipherWep40 || c == kCipherCcmp || c == kCipherWep104 || c == kCipherWep) {
    capability |= kCapabilityPrivacy;
    if (policy.authMode == kVokraAuthWpa2Psk &&
        utilAddIeBounded(flow, &f->writePosition, f->bodyEnd, kOwnIbssRsnIe,
                         &f->ie.lists[IeKindTable[kIeIdRsn]]) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  } else {
    capability &= static_cast<USHORT>(~kCapabilityPrivacy);
  }
  std::memcpy(f->fixedFields + 10, &capability, sizeof(capability));
  return NDIS_STATUS_SUCCESS;
}
