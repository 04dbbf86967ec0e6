// The wanted network as a profile application and the legacy OIDs describe it: the
// profile service's registration, the current profile, the 802.11 configuration of ad hoc
// networks, the clearing of the application's data and the desired SSID list; the current
// profile snapshot and the ad hoc channel set that they use.
#include <cstring>

#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/policy/hpolicy_oids.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"

namespace {

// Keeps the wanted network in p->desired and translates it to and from the request formats of a
// profile application and the operating system. Handlers validate the event, copy the caller's
// bytes into a local record, and change the policy under PolicyLocks. The wanted SSID is held
// twice, in p->desired and as MIB_ACCUMULATED_SSID, so code that changes the first refreshes or
// empties the second. appProfileActive decides who is in charge: profile sets need it to be 1, and
// a set of the 802.11 configuration clears the application's data while it is. Calls into the
// lower MAC are made outside the locks.
constexpr UCHAR kNoCurrentSsid[18] = {'<', 'N', 'o', ' ', 'c', 'u', 'r', 'r', 'e',
                                      'n', 't', ' ', 's', 's', 'i', 'd', '>', 0};
// In the first slot of a policy's BSSID list this value stands for any BSSID; the current profile
// is written and read by that convention.
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

bool isQuery(const OidEventRequest* r) { return r->kind == kOidKindPrivateQuery || r->kind == kOidKindPublicQuery; }
bool isSet(const OidEventRequest* r) { return r->kind == kOidKindPrivateSet || r->kind == kOidKindPublicSet; }

// The checks every handler of this file makes first; the request, or none with *status.
void setCounters(const OidEventRequest* r, ULONG done, ULONG needed) {
  if (r->bytesWritten) *r->bytesWritten = done;
  if (r->bytesNeeded) *r->bytesNeeded = needed;
}

// Clamps the length to 32 but copies the whole byte array, so a stored length of 40 becomes 32 and
// bytes beyond a shorter length come along too.
UtilSsid desiredSsid(const DesiredNetworkPolicy* d) {
  UtilSsid s{};
  s.length = d->ssidLength <= 32 ? d->ssidLength : 32;
  std::memcpy(s.bytes, d->ssid, sizeof(s.bytes));
  return s;
}

// The caller must hold the locks and have finished changing p->desired, because the SSID is taken
// from there. A failed store leaves just a breadcrumb and does not fail the request.
void storeAccumulatedSsidLocked(HmacPolicyService* p) {
  UtilSsid s = desiredSsid(&p->desired);
  if (mibOrdVarLenTblSet(p->varLen, MIB_ACCUMULATED_SSID, sizeof(s), &s) != NDIS_STATUS_SUCCESS) BREADCRUMB();
}

}  // namespace

// ---- Helpers -----------------------------------------------------------------------------------

NDIS_STATUS prvhPolicyPostWzcMasteringStatus(HmacPolicyService* p, FlowContext* flow) {
  auto* value = static_cast<UCHAR*>(cfAllocate(flow, 1));
  if (!value) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *value = p->appProfileActive ? 1 : 0;
  if (cfCreateAndPostEvent(flow, HMAC_EV_ZERO_CONFIG_MASTERING_STATUS, 0, value, 1) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  return NDIS_STATUS_SUCCESS;
}

// Tells whether the text "Any" is a placeholder rather than a real network. Four bytes are
// compared, including the terminating zero, so "Anyone" does not match. The BSS table is walked,
// so the caller should hold its lock.
bool prvIsBogusAnySsid(const UtilSsid* ssid, HmacPolicyService* p) {
  static constexpr UCHAR kAny[4] = {'A', 'n', 'y', 0};
  if (!ssid || std::memcmp(ssid->bytes, kAny, 4) != 0) return false;
  MibRecordIterator* it = nullptr;
  // If the table cannot be walked, no real network of that name can be shown to exist, and the
  // SSID counts as bogus.
  if (mibBssTblGetAllRecords(p->bssTable, nullptr, 2, &it) != NDIS_STATUS_SUCCESS || !it) return true;
  bool present = false;
  void* record = nullptr;
  // The walk stops at the first match, and it leaves through the single exit below so that the
  // iterator is freed either way.
  for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && !present;
       s = mibRecordIteratorMoveNext(it, &record))
    present = std::memcmp(static_cast<const BssDescription*>(record)->key.ssid, kAny, 4) == 0;
  mibRecordIteratorFree(it);
  return !present;
}

// Works on local copies of the SSID and flags and writes the outputs only at the end, so a
// rejected list leaves both as the caller had them.
NDIS_STATUS hUtilPolicySetAccumulatedDesiredSsidList(UtilSsid* ssid, ULONG* flags, const Dot11SsidList* list) {
  if (!ssid || !flags || !list) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (list->header.type != 0x80 || list->header.revision != 1 || list->header.size != sizeof(Dot11SsidList))
    return NDIS_STATUS_INVALID_DATA;
  // The list may hold no entry or one; a higher count is refused even if the buffer were large
  // enough.
  if (list->uNumOfEntries > 1) return NDIS_STATUS_INVALID_LENGTH;
  UtilSsid s{};
  ULONG f = *flags;
  if (list->uNumOfEntries == 1) {
    if (list->ssid.length > 32) return STATUS_UNSUCCESSFUL;
    s.length = list->ssid.length;
    std::memcpy(s.bytes, list->ssid.bytes, s.length);
    // The bogus flag is set or cleared to match the new SSID, so a flag left by an earlier SSID
    // does not survive. The other flag bits pass through.
    f = utilIsDummySsid(&s) ? (f | POLICY_FLAG_BOGUS_SSID) : (f & ~POLICY_FLAG_BOGUS_SSID);
    f &= ~POLICY_FLAG_NO_SSID;
  } else {
    // An empty list stores the placeholder text with a length of 18, terminating zero included.
    // POLICY_FLAG_NO_SSID marks it, and the query side relies on that flag to avoid returning the
    // text as a real SSID.
    s.length = sizeof(kNoCurrentSsid);
    std::memcpy(s.bytes, kNoCurrentSsid, sizeof(kNoCurrentSsid));
    f = (f | POLICY_FLAG_NO_SSID) & ~POLICY_FLAG_BOGUS_SSID;
  }
  *ssid = s;
  *flags = f;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hUtilPolicyQueryAccumulatedDesiredSsidList(const UtilSsid* ssid, ULONG flags, Dot11SsidList* list) {
  std::memset(list, 0, sizeof(*list));
  list->header = {0x80, 1, sizeof(Dot11SsidList)};
  // With the flag set the reply is a valid header with both counts 0, left so by the memset.
  if (!(flags & POLICY_FLAG_NO_SSID)) {
    list->ssid.length = ssid->length;
    std::memcpy(list->ssid.bytes, ssid->bytes, sizeof(list->ssid.bytes));
    list->uNumOfEntries = list->uTotalNumOfEntries = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

// ---- Ad hoc channels and the current profile -------------------------------------------------

NDIS_STATUS prvhPolicySetIbssChannel(HmacPolicyService* p, FlowContext*, ULONG band, ULONG channel5,
                                     ULONG channel24) {
  NDIS_STATUS status = prvhPolicySetIbssBandAccordingToEEPROM(p, band, channel5, channel24);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (band == 0 || band == 2) {
    status = policyLowerSet(p, MIB_IBSS_CHANNEL, channel24);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  if (band == 1 || band == 2) return policyLowerSet(p, MIB_IBSS_CHANNEL_52, channel5);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyGetCurrentProfile(HmacPolicyService* p, CurrentProfileRecord* out) {
  if (!out) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  // The recommended channel reads ordinals only: chosen before the lockers are taken.
  ULONG recommendedBand = 0, recommendedChannel = 0;
  prvhPolicyGetRecommendedIbssChannel(p, &recommendedBand, &recommendedChannel);
  // Held until the function returns, because bss and policy are read through pointers right up to
  // the last field.
  PolicyLocks locks(p, false, true, true);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  const ActivePolicy* active = prvhPolicyActivePolicyLocked(p);
  // The active policy is used only if none of its flags is set; otherwise the record describes the
  // desired policy.
  const DesiredNetworkPolicy* policy = active && active->flags == 0 ? active : &p->desired;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  const BssDescription* bss = nullptr;
  static constexpr MibBssKey kNone{};
  // An all-zero key means no association has been recorded, which is not an error. A recorded key
  // that is missing from the table sets a failure status, yet the record is still filled from the
  // policy.
  if (std::memcmp(&p->lastAssociatedKey, &kNone, sizeof(kNone)) != 0) {
    void* record = nullptr;
    if (mibBssTblGetByBssKey(p->bssTable, &p->lastAssociatedKey, &record) == NDIS_STATUS_SUCCESS && record)
      bss = static_cast<const BssDescription*>(record);
    else
      status = STATUS_UNSUCCESSFUL;
  }
  std::memcpy(out->profile, policy->profileData, sizeof(out->profile));
  const bool anyBssid = std::memcmp(policy->bssids[0], kBroadcast, 6) == 0;
  USHORT channel;
  if (bss) {
    std::memcpy(anyBssid ? out->anyBssid : out->fixedBssid, bss->key.bssid, 6);
    // Bit 8 marks band 1, leaving the channel number in the low byte: channel 36 on band 1 becomes
    // 0x124, while channel 6 on band 0 stays 6.
    channel = static_cast<USHORT>(bss->channel | (bss->key.band == 1 ? 0x100 : 0));
    // An SSID length above 32 in the table entry is treated as 0, whereas the policy's length in
    // the other branch is cut to 32.
    const ULONG n = bss->key.ssidLength <= 32 ? bss->key.ssidLength : 0;
    std::memcpy(out->ssid, bss->key.ssid, n);
    out->infrastructureMode = static_cast<USHORT>(bss->infrastructureType);
  } else {
    if (!anyBssid) std::memcpy(out->anyBssid, policy->bssids[0], 6);
    channel = static_cast<USHORT>((recommendedChannel & 0xFF) | (recommendedBand == 1 ? 0x100 : 0));
    const ULONG n = policy->ssidLength <= 32 ? policy->ssidLength : 32;
    std::memcpy(out->ssid, policy->ssid, n);
    out->infrastructureMode = static_cast<USHORT>(policy->infrastructureMode);
  }
  out->channel = channel;
  return status;
}

// ---- OID handlers ------------------------------------------------------------------------------

NDIS_STATUS hPolicyRegisterProfileEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_REGISTER_PROFILE_SERVICE, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  // A query stores nothing and succeeds only if bits 16 to 23 of the OID are 0x50.
  if (isQuery(r)) return ((r->oid >> 16) & 0xFF) == 0x50 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_OID;
  if (!isSet(r)) return NDIS_STATUS_INVALID_OID;
  // The value is a 16-bit number, so two bytes are needed; longer buffers are accepted and the
  // rest ignored.
  if (!r->buffer || r->bufferLength < 2) return WDRV_STATUS_BAD_ARGUMENT;
  USHORT v;
  std::memcpy(&v, r->buffer, sizeof(v));
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  if (v == 1) {
    p->settings.excludeEnable = p->settings.excludeEnable2;
  } else if (v == 0) {
    {
      PolicyLocks locks(p, true, true, false);
      // The CCX last-AP report data is not kept until its service is built. An entry
      // removed whose BSS is not in the table has no one to notify: the walk's status
      // says so, and the unregistration stands.
      if (locks.held)
        excludeTblClearFlagsBySsid(p, flow, 0xFFFFFFE1, nullptr);
      else
        result = STATUS_UNSUCCESSFUL;
    }
    // Statuses are combined with OR. Success is 0, so the result is nonzero if either step failed,
    // though it need not equal one particular status code. The lock block above has closed before
    // this call.
    result |= prvhPolicyUpdateBssTableMatchingExclude(p, flow);
    p->settings.excludeEnable = 0;
    if (result != NDIS_STATUS_SUCCESS) {
      prvhPolicyPostWzcMasteringStatus(p, flow);
      if (r->bytesWritten) *r->bytesWritten = r->bufferLength;
      return result;
    }
  } else {
    BREADCRUMB();
    // An unknown value changes no setting, but the current status is still posted to listeners.
    prvhPolicyPostWzcMasteringStatus(p, flow);
    if (r->bytesWritten) *r->bytesWritten = r->bufferLength;
    return NDIS_STATUS_INVALID_DATA;
  }
  {
    // The flag and its ordinal change under one lock. The status is posted afterwards, as the post
    // reads the flag and would otherwise announce the old value.
    PolicyLocks locks(p, true, false, false);
    p->appProfileActive = static_cast<UCHAR>(v);
    policySetOrd(p, MIB_APP_PROFILE_REGISTERED, v);
  }
  prvhPolicyPostWzcMasteringStatus(p, flow);
  if (r->bytesWritten) *r->bytesWritten = r->bufferLength;
  return result;
}

NDIS_STATUS hPolicyCurrentProfileEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_CURRENT_PROFILE, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  constexpr ULONG kSize = sizeof(CurrentProfileRecord);
  if (isQuery(r)) {
    CurrentProfileRecord record;
    // A failure is only noted, since the record is zeroed at the start and holds whatever could be
    // filled in; the query still succeeds with it.
    if (prvhPolicyGetCurrentProfile(p, &record) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    if (!r->buffer || r->bufferLength < kSize) {
      setCounters(r, 0, kSize);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    std::memcpy(r->buffer, &record, kSize);
    setCounters(r, kSize, 0);
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r)) return NDIS_STATUS_INVALID_OID;
  if (!r->buffer || r->bufferLength < kSize) return WDRV_STATUS_BAD_ARGUMENT;
  CurrentProfileRecord record;
  std::memcpy(&record, r->buffer, kSize);
  {
    // All three locks are held together because the block changes the desired policy, searches the
    // BSS table and stores the accumulated SSID.
    PolicyLocks locks(p, true, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // Tested under the lock, so the registration checked here is the one in force while the policy
    // is replaced.
    if (p->appProfileActive != 1) return NDIS_STATUS_INVALID_OID;
    DesiredNetworkPolicy& d = p->desired;
    std::memset(d.profileData, 0, sizeof(d.profileData));
    // The profile data is copied only if it contains a terminating zero; otherwise the field stays
    // cleared.
    if (std::memchr(record.profile, 0, sizeof(record.profile))) std::memcpy(d.profileData, record.profile, 256);
    const void* end = std::memchr(record.ssid, 0, sizeof(record.ssid));
    // The SSID ends at its first zero byte: "home" followed by zero gives 4. Without a zero the
    // length is 32.
    const ULONG length = end ? static_cast<ULONG>(static_cast<const UCHAR*>(end) - record.ssid) : 32;
    std::memset(d.ssid, 0, sizeof(d.ssid));
    std::memcpy(d.ssid, record.ssid, length);
    d.ssidLength = length;
    UtilSsid ssid = desiredSsid(&d);
    // A placeholder "Any" is replaced by an SSID of length 0 before anything is stored. ssid is
    // rebuilt because the dummy test below uses it.
    if (prvIsBogusAnySsid(&ssid, p)) {
      d.ssidLength = 0;
      std::memset(d.ssid, 0, sizeof(d.ssid));
      ssid = desiredSsid(&d);
    }
    if (!utilIsDummySsid(&ssid)) d.flags = 0;
    std::memset(d.bssids, 0, sizeof(d.bssids));
    static constexpr UCHAR kZero[6] = {};
    // The record marks a missing fixed BSSID with zeros, while the policy marks it with the
    // broadcast address, so one is translated into the other.
    std::memcpy(d.bssids[0], std::memcmp(record.fixedBssid, kZero, 6) == 0 ? kBroadcast : record.fixedBssid, 6);
    d.bssidCount = 1;
    // Must follow the SSID changes above, including the "Any" replacement, or the MIB would keep a
    // different SSID from the policy.
    storeAccumulatedSsidLocked(p);
    d.infrastructureMode = record.infrastructureMode;
    d.ibssBand = record.bandFlags & 1;
    d.ibssChannel = record.adhocChannel;
    // With exclusion enabled only the rogue flags are cleared; with it disabled the mask covers
    // all 32 bits.
    excludeTblClearFlagsBySsid(p, flow, p->settings.excludeEnable ? kExcludeFlagsRogue : 0xFFFFFFFF, nullptr);
    p->exclusionAdded = 0;
    // Set by bit 0 of leapRogueMode, or by authMode and unicastCipher both being nonzero. An
    // authMode of 3 with cipher 0 and that bit clear gives 0.
    d.dot1xProfile = ((d.leapRogueMode & 1) || (d.authMode != 0 && d.unicastCipher != 0)) ? 1 : 0;
  }
  if (r->bytesWritten) *r->bytesWritten = r->bufferLength;
  // Called after the lock block has closed, and its status becomes the result of the request.
  return prvhPolicySetAccumlatedSsid(p, flow);
}

NDIS_STATUS hPolicy80211ConfigurationEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_802_11_CONFIGURATION, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  constexpr ULONG kSize = sizeof(Dot11ConfigurationRecord);
  if (isQuery(r)) {
    if (!r->buffer || r->bufferLength < kSize) {
      setCounters(r, 0, kSize);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG band = 0, recommended = 0;
    prvhPolicyGetRecommendedIbssChannel(p, &band, &recommended);
    // Every field answered (the frequency-hopping part 0): nothing of the caller's buffer
    // goes back as if written.
    Dot11ConfigurationRecord c{};
    {
      PolicyLocks locks(p, true, true, false);
      if (!locks.held) return STATUS_UNSUCCESSFUL;
      const auto* active = static_cast<const BssDescription*>(mibBssTblGetActive(p->bssTable));
      ULONG channel;
      if (active) {
        channel = active->channel;
        // Read while the table is held: once released, the entry may change or go.
        const auto infrastructure = active->infrastructureType;
        c.atimWindow = 0;
        c.beaconPeriod = 0;
        c.dsConfig = 0;
        locks.release();
        // The lower MAC is asked without the locks.
        if (infrastructure == kBssInfraIndependent) {
          if (policyLowerGet(p, kLowerAtimWindow, &c.atimWindow) != NDIS_STATUS_SUCCESS) {
            BREADCRUMB();
            c.atimWindow = 0;
          }
        } else if (infrastructure != kBssInfraInfrastructure) {
          return STATUS_UNSUCCESSFUL;
        }
        if (policyLowerGet(p, kLowerBeaconInterval, &c.beaconPeriod) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          c.beaconPeriod = 0;
        }
      } else {
        c.atimWindow = 0;
        c.beaconPeriod = 0;
        // Without an active BSS the configured ad hoc channel is reported, and a value of 0 there
        // selects the recommended one.
        channel = p->desired.ibssChannel ? p->desired.ibssChannel : recommended;
      }
      c.dsConfig = utilChannelToFrequency(channel);
    }
    // A frequency of 0 is not a usable answer, so the query fails before the caller's buffer is
    // touched.
    if (c.dsConfig == 0) return NDIS_STATUS_INVALID_DATA;
    c.length = kSize;
    c.fhLength = 0;
    std::memcpy(r->buffer, &c, kSize);
    if (r->bytesWritten) *r->bytesWritten = kSize;
    return NDIS_STATUS_SUCCESS;
  }
  if (!isSet(r)) return NDIS_STATUS_INVALID_OID;
  if (p->appProfileActive == 1) {
    // This happens before the buffer is examined, so the application's data is cleared even when
    // the set is then refused for its length.
    policyIndicate(p, VOKRA_EVENT_NDIS_WLAN_OIDS_USED, nullptr, 0);
    prvhPolicyClearAppsData(p, flow);
  }
  if (!r->buffer || r->bufferLength != kSize) {
    setCounters(r, 0, kSize);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  Dot11ConfigurationRecord c;
  std::memcpy(&c, r->buffer, kSize);
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // The ad hoc settings cannot be changed while a BSS is active.
    if (mibBssTblGetActive(p->bssTable)) return NDIS_STATUS_NOT_ACCEPTED;
  }
  // The beacon period is later stored in 16 bits, so a larger value is refused rather than
  // truncated.
  if (c.atimWindow > 255 || c.beaconPeriod > 0xFFFF) return NDIS_STATUS_INVALID_DATA;
  // A frequency below channel 0 of the 2.4 GHz band, between the bands, or whose channel
  // number does not fit a byte is refused rather than wrapped or cut.
  const ULONG f = c.dsConfig;
  ULONG quotient;
  // Frequencies are in kHz. Channel 14 lies off the 5 MHz grid, where the formula below would give
  // 15. Otherwise 2437000 gives 6 and 5180000 gives 36; a value between grid points rounds down.
  if (f == 2484000)
    quotient = 14;
  else if (f < 2484000 && f >= 2407000)
    quotient = (f - 2407000) / 5000;
  else if (f > 5000000)
    quotient = (f - 5000000) / 5000;
  else
    return NDIS_STATUS_INVALID_DATA;
  // Refuses results such as 0 for 2407000 and 256 for 6280000.
  if (quotient == 0 || quotient > 255) return NDIS_STATUS_INVALID_DATA;
  // Values between the bands were refused above, so this threshold only has to tell the two
  // accepted ranges apart.
  const ULONG band = f >= 4000000 ? 1 : 0;
  // The same number is passed for both channels because the band decides which is written. The
  // policy fields below change only once this has succeeded.
  status = prvhPolicySetIbssChannel(p, flow, band, quotient, quotient);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PolicyLocks locks(p, true, false, false);
  p->desired.ibssBand = band;
  p->desired.ibssChannel = static_cast<UCHAR>(quotient);
  p->desired.atimWindow = c.atimWindow;
  p->ibssBeaconPeriod = static_cast<USHORT>(c.beaconPeriod);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyClearAppsDataEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_CLEAR_APPS_DATA, &status);
  if (!r) return status;
  // Other request kinds succeed without doing anything.
  if (!isSet(r)) return NDIS_STATUS_SUCCESS;
  HmacPolicyService* p = policyOf(service);
  FlowProcessor* fp = p->head.fp;
  if (fp && fp->adapter)
    adlIndicateStatusWithPort(fp->adapter->adapterHandle, VOKRA_EVENT_NDIS_WLAN_OIDS_USED, nullptr, 0,
                              "hPolicyClearAppsDataEvent", __LINE__, 0);
  prvhPolicyClearAppsData(p, flow);
  // Set after the clearing, so it stands whatever that call does to the flags.
  p->desired.flags |= POLICY_FLAG_UNDEFINED;
  // Empties the MIB copy of the SSID, so that it does not outlive the cleared policy.
  mibOrdVarLenTblSetLocked(p->mib, MIB_ACCUMULATED_SSID, 0, nullptr);
  return prvhPolicyInvalidatePolicy(p, flow, 1, 7, 33);
}

namespace {

// The desired SSID as a DOT11_SSID_LIST of one entry, none while POLICY_FLAG_NO_SSID is set.
void prvQueryAccumulatedDesiredSsidList(HmacPolicyService* p, const OidEventRequest* r) {
  UtilSsid ssid{};
  ULONG flags;
  {
    // The flags and the SSID are taken under one lock so that they belong together; the reply is
    // then built from the copies.
    PolicyLocks locks(p, true, false, false);
    flags = p->desired.flags;
    if (!(flags & POLICY_FLAG_NO_SSID)) ssid = desiredSsid(&p->desired);
  }
  Dot11SsidList list;
  hUtilPolicyQueryAccumulatedDesiredSsidList(&ssid, flags, &list);
  std::memcpy(r->buffer, &list, sizeof(list));
}

// Stores the SSID of a 48-byte DOT11_SSID_LIST as the desired SSID and MIB_ACCUMULATED_SSID.
NDIS_STATUS prvhPolicySetAccumulatedDesiredSsidList(HmacPolicyService* p, const OidEventRequest* r) {
  Dot11SsidList list;
  std::memcpy(&list, r->buffer, sizeof(list));
  UtilSsid ssid{};
  ULONG flags;
  {
    // The lock is dropped while the list is parsed, so these flags are only a snapshot and are
    // merged back bit by bit below.
    PolicyLocks locks(p, true, false, false);
    flags = p->desired.flags;
  }
  const NDIS_STATUS status = hUtilPolicySetAccumulatedDesiredSsidList(&ssid, &flags, &list);
  if (status == NDIS_STATUS_SUCCESS) {
    PolicyLocks locks(p, true, false, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // Clearing first removes the tail of a longer previous SSID. The parser limits ssid.length to
    // 32.
    std::memset(p->desired.ssid, 0, sizeof(p->desired.ssid));
    std::memcpy(p->desired.ssid, ssid.bytes, ssid.length);
    p->desired.ssidLength = ssid.length;
    storeAccumulatedSsidLocked(p);
    const ULONG kept = POLICY_FLAG_NO_SSID | POLICY_FLAG_BOGUS_SSID;
    // Takes just the two SSID bits from the parsed flags, so a change to other bits since the
    // snapshot is preserved.
    p->desired.flags = (p->desired.flags & ~kept) | (flags & kept);
    p->desired.leapRogueMode = 0;
  }
  return status;
}

}  // namespace

NDIS_STATUS hPolicyDot11DesiredSsIdEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  NDIS_STATUS status;
  const OidEventRequest* r = policyCheckOidRequest(service, flow, event, HMAC_EV_OID_DOT11_DESIRED_SSID_LIST, &status);
  if (!r) return status;
  HmacPolicyService* p = policyOf(service);
  constexpr ULONG kSize = sizeof(Dot11SsidList);
  status = policyOidLengthRule(r, kSize);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (isQuery(r)) {
    prvQueryAccumulatedDesiredSsidList(p, r);
    return policyOidFinish(r, NDIS_STATUS_SUCCESS, kSize);
  }
  if (!isSet(r)) return policyOidFinish(r, STATUS_UNSUCCESSFUL, kSize);
  // Queries were answered above in any policy state; a set is accepted only in state 0.
  if (policyOrd(p, MIB_POLICY_STATE) != 0) return policyOidFinish(r, STATUS_INVALID_DEVICE_STATE, kSize);
  // A set must match the list size exactly, in addition to passing the general length rule.
  if (r->bufferLength != kSize) return policyOidFinish(r, NDIS_STATUS_INVALID_LENGTH, kSize);
  return policyOidFinish(r, prvhPolicySetAccumulatedDesiredSsidList(p, r), kSize);
}
