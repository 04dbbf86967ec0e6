// Scan job building: the normal, roaming and refresh builders, the dwell rules, channel
// groups, fragments, the suspend time and the probe-request templates.
#include "platform/ndis/dot11.h"
#include "platform/ndis/ndis.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mspctrm.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/scan_connection/hscn_internal.h"

namespace {

// Room for the supported-channel query: the band and type go in at the front and the records come
// back in the same buffer. prvHscnGetSupportedMap also uses this length to limit how many records
// it reads.
constexpr ULONG kSupportedBufferLength = 307040;
constexpr ULONG kProbeCookieLength = 744;
constexpr ULONG kFrameKind24 = 0x00050040;
constexpr ULONG kFrameKind5 = 0x00090040;
constexpr char kNoCurrentSsid[] = "<No current ssid>";
constexpr UCHAR kIeIdTim = 5;

// Travels with the frame-create request and comes back with the finished frame. params points into
// the queued job's own parameter block, so the completion writes the template straight into the
// job; the cookie does not own that block.
struct ProbeFillCookie {
  UCHAR* params;
  // Checked against the service's probeFillFirst..probeFillNext window before params is written
  // through, so that a completion from an earlier round is dropped.
  ULONG sequence;
  UCHAR fromOid;
  UCHAR forced;
};
// The cookie is allocated with the fixed kProbeCookieLength, not with sizeof, so the struct may
// grow only up to that length.
static_assert(sizeof(ProbeFillCookie) <= kProbeCookieLength);

// HMAC_EV_MGMT_FRAME_CREATE's request; the fill completion returns it with the frame.
struct FrameRequest {
  ULONG kind;  // the completion: frame pointer and length in the first 12 bytes
  UCHAR spare[12];
  ProbeFillCookie* cookie;
  ULONG cookieLength;
  ULONG zero;
};
// The size holds with 8-byte pointers: 4 + 12 + 8 + 4 + 4 = 32. The completion reads the same
// bytes by offset (pointer at 0, length at 8, flag byte at 14), so moving a field breaks
// probeFillComplete.
static_assert(sizeof(FrameRequest) == 32);

// What one pass over a band needs besides the job.
struct BuildContext {
  HmacScanService* s;
  FlowContext* flow;
  ScanJob* job;
  // Bit 0 says that the channel is probed at all; bit k + 1 selects SSID entry k. A listening
  // channel gets the same mask with bit 0 cleared.
  ULONG probeMask;
  bool connected;
  bool forced;
  ULONG dtimTimesBeacon;  // D x B of the passive time rule
};

// Appends at the current count and raises it. There is no bound check here, so the loops that call
// it test jobCount against kMaxChannels first. The entry is zeroed because slot 0 may already hold
// a probe mask from prvHscnBuildScanJob. Dwells are cut to 16 bits.
ULONG addEntry(ScanJob* job, UCHAR channel, ULONG probeMask, ULONG activeDwell, ULONG passiveDwell) {
  const ULONG i = jobCount(job);
  UCHAR* e = jobChannel(job, i);
  NdisZeroMemory(e, ScanRequestParams::kChannelEntry);
  e[ScanChannelEntry::channel] = channel;
  jobWr32(e, ScanChannelEntry::probeMask, probeMask);
  e[ScanChannelEntry::pending] = 1;
  jobWr16(e, ScanChannelEntry::activeDwell, static_cast<USHORT>(activeDwell));
  jobWr16(e, ScanChannelEntry::passiveDwell, static_cast<USHORT>(passiveDwell));
  job->params[ScanRequestParams::channelCount] = static_cast<UCHAR>(i + 1);
  return i;
}

ULONG ssidCount(const ScanJob* job) { return job->params[ScanRequestParams::ssidCount]; }

// A 255-entry map of the band's channels of `type`.
NDIS_STATUS prvHscnGetSupportedMap(HmacScanService* s, FlowContext* flow, ULONG band, ULONG type, UCHAR* map) {
  NdisZeroMemory(map, 255);
  auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, kSupportedBufferLength));
  if (!buffer) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  jobWr32(buffer, kSupportedChannelsBand, band);
  jobWr32(buffer, kSupportedChannelsType, type);
  const NDIS_STATUS status = hscnLowerQuery(s, MMAC_CMD_SUPPORTED_CHANNELS, buffer, kSupportedBufferLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The count is a single byte, and the loop below also stops at the number of records that fit
  // the buffer. A count of zero is reported as a failure, not as an empty map.
  const ULONG count = buffer[kSupportedChannelsCount];
  const ULONG room = (kSupportedBufferLength - kSupportedChannelsData) / kMibChannelInfoSize;
  if (count == 0) return STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < count && i < room; i++) {
    const UCHAR channel = buffer[kSupportedChannelsData + i * kMibChannelInfoSize];
    // 0 is not used as a channel, and 255 would write one past the end of the 255-entry map.
    if (channel != 0 && channel != 255) map[channel] = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

// Time charged for one listening channel: DTIM period times beacon interval, the dwell, and 5
// more. With period 3, interval 100 and dwell 120 that is 300 + 120 + 5 = 425. Without an active
// BSS the first term is 0.
ULONG passiveTotal(const BuildContext& c, ULONG passiveDwell) { return c.dtimTimesBeacon + passiveDwell + 5; }

// Walks one band's list of a channel map from its head.
void prvHscnAddChannelGroup(BuildContext& c, const ChannelMap& map, UCHAR* m, bool active, ULONG passiveDwell,
                            bool stopAtZero) {
  HmacScanService* s = c.s;
  ScanJob* job = c.job;
  const ULONG band = jobBand(job);
  // Both bands share one record array: 14 records for band 0, then 166 for band 1. List indexes
  // are channel numbers relative to the band's base, so channel 36 of band 1 is records[14 + 36] =
  // records[50].
  const LONG base = band == 0 ? 0 : 14;
  const LONG size = band == 0 ? 14 : 166;
  const ULONG ad = hscnActiveDwell(band, ssidCount(job));
  LONG index = map.head[band == 0 ? 0 : 1];
  // The step limit ends the walk even if the links form a cycle, since a list cannot hold more
  // entries than the band has records.
  for (LONG steps = 0; index >= 0 && index < size && steps < size && jobCount(job) < ScanRequestParams::kMaxChannels;
       steps++) {
    const ChannelMapRecord& r = map.records[base + index];
    // Stops the whole walk rather than skipping the record. Channels behind it stay set in m, so
    // addHistory can still pick them up.
    if (stopAtZero && r.bssCount == 0) break;
    if (index < 255 && m[index] == 1) {
      // The passive dwell is kept above the active one. The active pass hands in 0 and so gets ad
      // + 1; in band 0 with one SSID that is 26 + 1 = 27.
      const ULONG pd = passiveDwell > ad + 1 ? passiveDwell : ad + 1;
      // FORCE_ACTIVE wins over FORCE_PASSIVE, and both win over what the caller asked for.
      const bool probed = (s->scanMode & kScanModeForceActive) || (!(s->scanMode & kScanModeForcePassive) && active);
      addEntry(job, static_cast<UCHAR>(index), probed ? c.probeMask | 1 : c.probeMask & ~1UL, ad, pd);
      job->totalTime += probed ? ad + 5 : passiveTotal(c, pd);
      // Clearing the mark is what prevents duplicates: the known map, the other map and the
      // history all draw from the same m, and a channel goes to the first list that reaches it.
      m[index] = 0;
    }
    if (r.next == index) {
      BREADCRUMB();
      break;
    }
    index = r.next;
  }
}

// The history list, least recently answered first, until `limit` channels were added.
NDIS_STATUS addHistory(BuildContext& c, UCHAR* m, bool active, ULONG passiveDwell, ULONG limit) {
  Mib* mib = hscnMib(c.s);
  if (!mib) return STATUS_UNSUCCESSFUL;
  auto* history = static_cast<ChannelMap*>(cfAllocate(c.flow, sizeof(ChannelMap)));
  if (!history || mibOrdVarLenTblGetLocked(mib, MIB_VAR_CHANNEL_SCAN_HISTORY, sizeof(ChannelMap), history) !=
                      NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ScanJob* job = c.job;
  const ULONG band = jobBand(job);
  const LONG base = band == 0 ? 0 : 14;
  const LONG size = band == 0 ? 14 : 166;
  const ULONG ad = hscnActiveDwell(band, ssidCount(job));
  ULONG added = 0;
  LONG index = history->head[band == 0 ? 0 : 1];
  for (LONG steps = 0; index >= 0 && index < size && steps < size; steps++) {
    if (jobCount(job) >= ScanRequestParams::kMaxChannels || added >= limit) break;
    if (m[index] == 1) {
      if (active) {
        addEntry(job, static_cast<UCHAR>(index), c.probeMask | 1, ad, ad + 1);
        job->totalTime += ad + 5;
      } else {
        const ULONG pd = passiveDwell > ad + 1 ? passiveDwell : ad + 1;
        // FORCE_PASSIVE needs no test here because an unprobed entry is already the default of
        // this branch; only FORCE_ACTIVE can turn it into a probed one.
        const bool probed = (c.s->scanMode & kScanModeForceActive) != 0;
        addEntry(job, static_cast<UCHAR>(index), probed ? c.probeMask | 1 : c.probeMask & ~1UL, ad, pd);
        job->totalTime += probed ? ad + 5 : passiveTotal(c, pd);
      }
      m[index] = 0;
      added++;
    }
    const SHORT next = history->records[base + index].next;
    if (next == index) break;
    index = next;
  }
  return NDIS_STATUS_SUCCESS;
}

// Active pass; `kept` tells whether the start channel stayed.
NDIS_STATUS prvHscnAddActiveChannels(BuildContext& c, bool* kept) {
  HmacScanService* s = c.s;
  ScanJob* job = c.job;
  if (s->scanMode & kScanModeForcePassive) return NDIS_STATUS_SUCCESS;
  UCHAR m[255];
  const NDIS_STATUS status = prvHscnGetSupportedMap(s, c.flow, jobBand(job), 1, m);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const ULONG ad = hscnActiveDwell(jobBand(job), ssidCount(job));
  // A count of one here means the prefilled start channel, whose dwells are still 0. It is
  // completed in place if the band allows active scanning on it, and its mark is cleared so that
  // the lists do not add it again.
  if (jobCount(job) == 1) {
    UCHAR* e = jobChannel(job, 0);
    if (m[e[ScanChannelEntry::channel]] == 1) {
      jobWr32(e, ScanChannelEntry::probeMask, c.probeMask | 1);
      jobWr16(e, ScanChannelEntry::activeDwell, static_cast<USHORT>(ad));
      jobWr16(e, ScanChannelEntry::passiveDwell, static_cast<USHORT>(ad + 1));
      job->totalTime += ad + 5;
      m[e[ScanChannelEntry::channel]] = 0;
      *kept = true;
    } else {
      // The start channel cannot be probed, so its slot is given back. kept stays false, which
      // later lets prvHscnBuildScanJob empty the job and the wrapper build it again without a
      // start channel.
      job->params[ScanRequestParams::channelCount] = 0;
    }
  }
  prvHscnAddChannelGroup(c, s->knownMap, m, true, 0, true);
  prvHscnAddChannelGroup(c, s->otherMap, m, true, 0, true);
  const ULONG fromMaps = jobCount(job);
  // The history is cut to lastChannelGroupLength only when connected, not forced, and the maps
  // already gave at least two channels. In the other cases it may fill the job up to kMaxChannels.
  const ULONG limit =
      fromMaps < 2 || !c.connected || c.forced ? ScanRequestParams::kMaxChannels : s->lastChannelGroupLength;
  return addHistory(c, m, true, 0, limit);
}

// The description of a marked BSS record under the table's lock; none when the mark has
// no live record.
BssDescription* markedDescription(MibBssTable* table, void* record) {
  if (!record) return nullptr;
  void* field = nullptr;
  if (mibBssTblGetFld(table, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<BssDescription*>(field);
}

// The DTIM period of a description's TIM element; 2 without one (or with period 0).
ULONG dtimPeriod(const BssDescription* d) {
  const IeListNode* node = d->ie.lists[IeKindTable[kIeIdTim]].first;
  // A TIM element is id, length, DTIM count, DTIM period, so a length below 2 means that the
  // period byte at offset 3 is not there.
  if (!node || !node->element || node->element[1] < 2) return 2;
  const ULONG period = node->element[3];
  return period ? period : 2;
}

// Works out the passive dwell p from the active BSS, then adds the listening channels and decides
// whether the dwells must be split. It runs after the active pass, whose entries are already in
// the job, and it also stores the beacon interval and the out-of-channel limit that later steps
// read from the params.
NDIS_STATUS prvHscnAddPassiveChannels(BuildContext& c, bool* kept) {
  HmacScanService* s = c.s;
  ScanJob* job = c.job;
  const ULONG band = jobBand(job);
  const LONG b0 = band == 0 ? 20 : 10;
  // Default when no active BSS has a beacon or probe response: 120 in band 0 and 110 in band 1. It
  // is signed because the DTIM 1 formula below can go negative.
  LONG p = b0 + 100;
  ULONG b = 0;
  c.dtimTimesBeacon = 0;
  Mib* mib = hscnMib(s);
  if (mib && mib->bssTable) {
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    const BssDescription* d = markedDescription(mib->bssTable, mibBssTblGetActive(mib->bssTable));
    if (d && (d->beacon.length != 0 || d->probeResponse.length != 0)) {
      // The interval is capped at 100, so a longer one does not stretch the dwell. In band 0 an
      // interval of 200 still gives p = 20 + 100 = 120.
      b = d->beaconInterval < 100 ? d->beaconInterval : 100;
      const ULONG dtim = dtimPeriod(d);
      p = b0 + static_cast<LONG>(b);
      // With a DTIM in every beacon the dwell is kept shorter than one beacon interval: 100 gives
      // 98 - 10 = 88.
      if (dtim == 1) p = static_cast<LONG>(b * 98 / 100) - 10;
      c.dtimTimesBeacon = dtim * b;
    }
    imibReleaseTblLock(mib, &lock);
  }
  jobWr32(job->params, ScanRequestParams::beaconInterval, b);
  // A fixed base replaces the computed dwell, including the DTIM 1 case, but dtimTimesBeacon keeps
  // the value taken from the BSS.
  if (s->fixPassiveDwellTimeBase != 0) p = b0 + s->fixPassiveDwellTimeBase;
  const ULONG maxOut = mib ? mibOrdTblGet(mib->ordTable, MIB_SCAN_MAX_OUT_OF_CHANNEL_TIME) : 0;
  jobWr32(job->params, ScanRequestParams::maxOutOfChTime, maxOut);
  // Too short a dwell adds no passive channels, and this is not an error. For example interval 30
  // with DTIM 1 gives 29 - 10 = 19. The interval and the limit have already been stored by then.
  if (p <= 20) return NDIS_STATUS_SUCCESS;
  const ULONG pd = static_cast<ULONG>(p);
  UCHAR m[255];
  // With FORCE_PASSIVE the active pass added nothing, so channel type 2 is asked for in place of
  // type 0.
  const NDIS_STATUS status = prvHscnGetSupportedMap(s, c.flow, band, (s->scanMode & kScanModeForcePassive) ? 2 : 0, m);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const ULONG ad = hscnActiveDwell(band, ssidCount(job));
  const ULONG count = jobCount(job);
  if (count) {
    // The last entry may be a channel that this pass would list as well, such as the start channel
    // that a FORCE_PASSIVE active pass left untouched. It is rewritten in place and unmarked
    // instead of being added twice.
    UCHAR* e = jobChannel(job, count - 1);
    if (m[e[ScanChannelEntry::channel]] == 1) {
      const bool probed = (s->scanMode & kScanModeForceActive) != 0;
      const ULONG dwell = pd > ad + 1 ? pd : ad + 1;
      jobWr32(e, ScanChannelEntry::probeMask, probed ? c.probeMask | 1 : c.probeMask & ~1UL);
      jobWr16(e, ScanChannelEntry::activeDwell, static_cast<USHORT>(ad));
      jobWr16(e, ScanChannelEntry::passiveDwell, static_cast<USHORT>(dwell));
      job->totalTime += probed ? ad + 5 : passiveTotal(c, dwell);
      m[e[ScanChannelEntry::channel]] = 0;
      *kept = true;
    }
  }
  const ULONG before = jobCount(job);
  prvHscnAddChannelGroup(c, s->knownMap, m, false, pd, true);
  prvHscnAddChannelGroup(c, s->otherMap, m, false, pd, true);
  // An entry that was already in the job counts as one towards the minimum of two channels that
  // allows the shorter history.
  const ULONG fromMaps = jobCount(job) - before + (count ? 1 : 0);
  const ULONG limit =
      fromMaps < 2 || !c.connected || c.forced ? ScanRequestParams::kMaxChannels : s->lastChannelGroupLength;
  const NDIS_STATUS history = addHistory(c, m, false, pd, limit);
  // The dwell is longer than the allowed time off the channel, so it is split. Example for band 0
  // without SSIDs: pd 120 and limit 50 give ratio 119 / 50 + 1 = 3 and a remainder of 20; that is
  // below the active dwell of 23, so the last piece becomes 24.
  if (maxOut != 0 && maxOut < pd) {
    job->params[ScanRequestParams::isFragmented] = 1;
    jobWr32(job->params, ScanRequestParams::fragRatio, (pd - 1) / maxOut + 1);
    ULONG last = pd % maxOut;
    // An exact multiple leaves no remainder, and the last piece is then a full one.
    if (last == 0) last = maxOut;
    if (last < ad) last = ad + 1;
    jobWr16(job->params, ScanRequestParams::lastFragDwellTime, static_cast<USHORT>(last));
  }
  return history;
}

bool ssidEquals(const UCHAR* a, ULONG aLength, const UCHAR* b, ULONG bLength) {
  return aLength == bLength && (aLength == 0 || NdisEqualMemory(a, b, aLength));
}

// Entry k answers with bit k + 1, because bit 0 is the general probe flag: the first entry gives
// 2, the second 4. A full table gives 0, which callers can OR into their mask without effect.
// Lengths above 32 are cut.
ULONG addSsid(ScanJob* job, const UCHAR* ssid, ULONG length) {
  const ULONG k = ssidCount(job);
  if (k >= ScanRequestParams::kMaxSsids) return 0;
  if (length > 32) length = 32;
  UCHAR* e = job->params + ScanRequestParams::ssids + k * ScanRequestParams::kSsidEntry;
  jobWr32(e, 0, length);
  if (length) NdisMoveMemory(e + 4, ssid, length);
  job->params[ScanRequestParams::ssidCount] = static_cast<UCHAR>(k + 1);
  return 1UL << (k + 1);
}

// The SSID entries of a directed job; the probe mask they give.
// The policy's SSID A (false without an ActivePolicy) and MIB_ACCUMULATED_SSID D (length 0
// when there is none).
bool prvHscnGetDesiredSsids(HmacScanService* s, HscnPolicyView* policy, DOT11_SSID* accumulated) {
  const bool havePolicy = hscnReadPolicy(s, policy);
  Mib* mib = hscnMib(s);
  if (!mib ||
      mibOrdVarLenTblGetLocked(mib, MIB_ACCUMULATED_SSID, sizeof(*accumulated), accumulated) != NDIS_STATUS_SUCCESS)
    accumulated->uSSIDLength = 0;
  // Later compares and copies use this length on the 32-byte SSID array, so it is limited once
  // here for both.
  if (accumulated->uSSIDLength > 32) accumulated->uSSIDLength = 32;
  return havePolicy;
}

// Fills the table in order: empty entries, the request's SSIDs, then for hidden networks the
// accumulated and the policy SSID. The two listed flags record what the request already named, so
// neither is added a second time.
ULONG fillSsids(HmacScanService* s, ScanJob* job, const UCHAR* os, ULONG osLength) {
  ULONG mask = 1;
  // The zero-length entries take the first three slots and bits 1 to 3, making the mask 1 + 2 + 4
  // + 8 = 15; the first named SSID then gets bit 4.
  for (int i = 0; i < 3; i++) mask |= addSsid(job, nullptr, 0);
  HscnPolicyView policy{};
  DOT11_SSID accumulated{};
  const bool havePolicy = prvHscnGetDesiredSsids(s, &policy, &accumulated);
  Mib* mib = hscnMib(s);
  bool policyListed = false, accumulatedListed = false;
  if (os) {
    const ULONG count = jobRd32(os, offsetof(DOT11_SCAN_REQUEST_V2, uNumOfdot11SSIDs));
    const ULONG offset = jobRd32(os, offsetof(DOT11_SCAN_REQUEST_V2, udot11SSIDsOffset));
    for (ULONG i = 0; i < count; i++) {
      // Count and offset come from the request, so the position is computed in 64 bits where it
      // cannot wrap, and an entry that would pass osLength ends the loop.
      const ULONGLONG at = ULONGLONG(kDot11ScanRequestV2FixedLength) + offset + ULONGLONG(i) * sizeof(DOT11_SSID);
      if (at + sizeof(DOT11_SSID) > osLength) break;
      ULONG length = jobRd32(os, static_cast<ULONG>(at));
      // Empty SSIDs in the request are skipped, since the entries added above already cover them.
      if (length == 0) continue;
      if (length > 32) length = 32;
      if (ssidCount(job) >= ScanRequestParams::kMaxSsids) {
        BREADCRUMB();
        break;
      }
      const UCHAR* ssid = os + at + 4;
      if (havePolicy && ssidEquals(ssid, length, policy.ssid, policy.ssidLength)) policyListed = true;
      if (ssidEquals(ssid, length, accumulated.ucSSID, accumulated.uSSIDLength)) accumulatedListed = true;
      mask |= addSsid(job, ssid, length);
    }
  }
  if (mib && mibOrdTblGet(mib->ordTable, MIB_HIDDEN_NETWORK_ENABLED)) {
    bool accumulatedAdded = false;
    const ULONG dl = accumulated.uSSIDLength;
    const UCHAR* d = accumulated.ucSSID;
    // Compares only the 17 characters of the placeholder, so a longer SSID that starts with them
    // is left out too.
    const bool placeholder = dl >= sizeof(kNoCurrentSsid) - 1 && NdisEqualMemory(d, kNoCurrentSsid, sizeof(kNoCurrentSsid) - 1);
    // SSIDs of one or two bytes are taken as they are. Longer ones need at least one byte of 32 or
    // above among the first three, which drops names that begin with three control bytes.
    if (!accumulatedListed && dl != 0 &&
        (dl <= 2 || ((d[0] >= 32 || d[1] >= 32 || d[2] >= 32) && !placeholder))) {
      mask |= addSsid(job, d, dl);
      accumulatedAdded = true;
    }
    const bool policyPlaceholder =
        policy.ssidLength >= sizeof(kNoCurrentSsid) - 1 && NdisEqualMemory(policy.ssid, kNoCurrentSsid, sizeof(kNoCurrentSsid) - 1);
    // The last condition covers the case where the accumulated SSID is the same name and was added
    // just above.
    if (havePolicy && !policyListed && policy.ssidLength != 0 && !policyPlaceholder &&
        !(accumulatedAdded && ssidEquals(policy.ssid, policy.ssidLength, d, dl)))
      mask |= addSsid(job, policy.ssid, policy.ssidLength);
  }
  return mask;
}

// Fills a job whose band, marks and optional start channel the wrapper has set. SSIDs come first,
// because their number sets the active dwell and their mask goes into the channel entries. The
// wrapper ignores the status and judges the build by the channel count.
NDIS_STATUS prvHscnBuildScanJob(HmacScanService* s, FlowContext* flow, ScanJob* job, ULONG flags, const UCHAR* os,
                                ULONG osLength) {
  BuildContext c{s, flow, job, 1, (flags & kBuildConnected) != 0,
                 os && (jobRd32(os, offsetof(DOT11_SCAN_REQUEST_V2, dot11ScanType)) & kScanTypeForced) != 0, 0};
  if (flags & kBuildDirected) c.probeMask = fillSsids(s, job, os, osLength);
  Mib* mib = hscnMib(s);
  jobWr32(job->params, ScanRequestParams::suspendTime, mib ? mibOrdTblGet(mib->ordTable, MIB_SCAN_SUSPEND_TIME) : 0);
  jobWr32(jobChannel(job, 0), ScanChannelEntry::probeMask, c.probeMask);
  bool kept = false;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Relies on the start channel being prefilled in slot 0 and only completes it. In band 0 without
  // SSIDs the total is 23 + 5 = 28, plus the fixed 750 below.
  if (flags & kBuildSingleChannel) {
    const ULONG ad = hscnActiveDwell(jobBand(job), ssidCount(job));
    jobWr32(jobChannel(job, 0), ScanChannelEntry::probeMask, c.probeMask | 1);
    jobWr16(jobChannel(job, 0), ScanChannelEntry::activeDwell, static_cast<USHORT>(ad));
    job->totalTime = ad + 5;
  } else {
    status = prvHscnAddActiveChannels(c, &kept);
    if (!(flags & kBuildActiveOnly)) {
      // Runs even when the active pass failed, so a job can still be made from passive channels
      // alone; the first failure is the one returned.
      const NDIS_STATUS passive = prvHscnAddPassiveChannels(c, &kept);
      if (status == NDIS_STATUS_SUCCESS) status = passive;
      job->params[ScanRequestParams::passiveAdded] = 1;
    }
  }
  job->totalTime += 750;
  // A start channel was asked for but neither pass kept it. Setting the count to 0 discards the
  // attempt and is the wrapper's signal to build again without the start flag.
  if ((flags & kBuildStartChannel) && !(flags & kBuildSingleChannel) && !kept) {
    job->params[ScanRequestParams::channelCount] = 0;
    NdisZeroMemory(jobChannel(job, 0), ScanRequestParams::kChannelEntry);
  }
  return status;
}

// The suspend time in the candidate's beacon-time format: whole beacon intervals above the
// lower MAC's shift, the rest in the low bits; milliseconds without a candidate interval.
NDIS_STATUS prvHscnCalcSuspendTime(HmacScanService* s, ScanJob* job) {
  Mib* mib = hscnMib(s);
  if (!mib || !mib->bssTable) return NDIS_STATUS_SUCCESS;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  const BssDescription* d = markedDescription(mib->bssTable, mibBssTblGetCandidate(mib->bssTable));
  const ULONG interval = d ? d->beaconInterval : 0;
  // Only the interval is carried out of the lock; the lower MAC is queried after the release.
  imibReleaseTblLock(mib, &lock);
  if (interval == 0) return NDIS_STATUS_SUCCESS;
  ULONG shift = 0, mask = 0;
  if (hscnLowerOrdinal(s, static_cast<USHORT>(MIB_BEACON_TIME_SHIFT), &shift) != NDIS_STATUS_SUCCESS ||
      hscnLowerOrdinal(s, static_cast<USHORT>(MIB_SUSPEND_TIME_MASK), &mask) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  const ULONG ms = jobRd32(job->params, ScanRequestParams::suspendTime);
  // Shifting a 32-bit value by 32 or more is undefined in C++, so such a shift gives 0 beacons.
  const ULONG beacons = shift < 32 ? (ms / interval) << shift : 0;
  jobWr32(job->params, ScanRequestParams::suspendTime, (beacons | ((ms % interval) << 10)) & mask);
  return NDIS_STATUS_SUCCESS;
}

// Takes over the job: when memory runs out it is freed, otherwise it is on the queue when this
// returns. Callers must not use or free it afterwards, whatever the status says.
NDIS_STATUS prvhScnStoreAndPostScanReq(HmacScanService* s, FlowContext* flow, ScanJob* job) {
  auto* request = static_cast<FrameRequest*>(cfAllocate(flow, sizeof(FrameRequest)));
  auto* cookie = static_cast<ProbeFillCookie*>(cfAllocate(flow, kProbeCookieLength));
  if (!request || !cookie) {
    hscnFreeJob(job);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KIRQL irql;
  KeAcquireSpinLock(&s->queueLock, &irql);
  job->next = nullptr;
  if (s->queueTail) s->queueTail->next = job;
  else s->queueHead = job;
  s->queueTail = job;
  s->queueCount++;
  KeReleaseSpinLock(&s->queueLock, irql);
  s->probeFillNext += 1;
  // Points into the queued job, which is how the completion finds where to put the template
  // without searching the queue.
  cookie->params = job->params;
  cookie->sequence = s->probeFillNext;
  cookie->fromOid = job->params[ScanRequestParams::fromOid];
  cookie->forced = job->params[ScanRequestParams::forced];
  // Raised before the event is posted, because a completion that finds the count at 0 is rejected.
  // A failed post takes it back, as no completion will follow.
  s->pendingProbeFills += 1;
  request->kind = jobBand(job) == 0 ? kFrameKind24 : kFrameKind5;
  request->cookie = cookie;
  request->cookieLength = kProbeCookieLength;
  if (cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    s->pendingProbeFills -= 1;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

// Adds one suspend time for each started stretch of maxOutOfChTime. A total of 1000 with limit 300
// makes 999 / 300 + 1 = 4 stretches, so a suspend time of 200 adds 800. Without a limit the total
// stays as it is.
void addSuspendTimes(ScanJob* job) {
  const ULONG limit = jobRd32(job->params, ScanRequestParams::maxOutOfChTime);
  if (limit)
    job->totalTime += ((job->totalTime - 1) / limit + 1) * jobRd32(job->params, ScanRequestParams::suspendTime);
}

// Cuts a job with long passive dwells into fragments that each fit the out-of-channel
// limit, and queues them. A ratio above 32 leaves no channel per fragment: the job is then
// queued whole.
NDIS_STATUS prvHscnFragmentScanJob(HmacScanService* s, FlowContext* flow, ScanJob* source) {
  const ULONG r = jobRd32(source->params, ScanRequestParams::fragRatio);
  if (r == 0 || r > ScanRequestParams::kMaxChannels) return STATUS_UNSUCCESSFUL;
  // Each passive channel needs r entries in its fragment, so only this many source channels fit.
  // With 32 entries and ratio 3 that is 10 channels, or at most 30 entries.
  ULONG perFragment = ScanRequestParams::kMaxChannels / r;
  const ULONG maxOut = jobRd32(source->params, ScanRequestParams::maxOutOfChTime);
  const USHORT lastDwell = jobRd16(source->params, ScanRequestParams::lastFragDwellTime);
  while (jobCount(source)) {
    ScanJob* f = hscnAllocJob();
    if (!f) return STATUS_INSUFFICIENT_RESOURCES;
    NdisMoveMemory(f->params, source->params, ScanRequestParams::kParamsLength);
    f->totalTime = source->totalTime;
    f->params[ScanRequestParams::channelCount] = 0;
    NdisZeroMemory(f->params + ScanRequestParams::channels,
                   ScanRequestParams::kMaxChannels * ScanRequestParams::kChannelEntry);
    const ULONG count = jobCount(source);
    const ULONG take = count < perFragment ? count : perFragment;
    // Channels are taken from the end of the source, whose count is then lowered by the same
    // number. The source job is used up this way but stays the caller's to free.
    for (ULONG i = count - take; i < count; i++) {
      const UCHAR* e = jobChannel(source, i);
      const bool probed = (jobRd32(e, ScanChannelEntry::probeMask) & 1) != 0;
      // Probed channels use the short active dwell and are copied once; only listening ones are
      // split into r pieces.
      const ULONG copies = probed ? 1 : r;
      for (ULONG k = 0; k < copies && jobCount(f) < ScanRequestParams::kMaxChannels; k++) {
        UCHAR* d = jobChannel(f, jobCount(f));
        NdisMoveMemory(d, e, ScanRequestParams::kChannelEntry);
        if (!probed)
          jobWr16(d, ScanChannelEntry::passiveDwell, k + 1 == copies ? lastDwell : static_cast<USHORT>(maxOut));
        f->params[ScanRequestParams::channelCount]++;
      }
      // The total already holds one allowance of 5 for the channel, so the other r - 1 pieces add
      // theirs: ratio 3 adds 10.
      if (!probed) f->totalTime += 5 * r - 5;
    }
    source->params[ScanRequestParams::channelCount] = static_cast<UCHAR>(count - take);
    // The limit is raised by the per-channel allowance of 5 so that a full piece of maxOut fits.
    // addSuspendTimes below already divides by the raised value.
    jobWr32(f->params, ScanRequestParams::maxOutOfChTime, maxOut + 5);
    addSuspendTimes(f);
    prvHscnCalcSuspendTime(s, f);
    const NDIS_STATUS status = prvhScnStoreAndPostScanReq(s, flow, f);
    if (status != NDIS_STATUS_SUCCESS) return status;
    perFragment = take;
  }
  return NDIS_STATUS_SUCCESS;
}

// Last step for normal, refresh and roaming jobs alike, and it gives the job up on each path.
// Fragments are made only while associated and with fragScan on; the source is then freed because
// the fragments carry its channels.
NDIS_STATUS finishJob(HmacScanService* s, FlowContext* flow, ScanJob* job) {
  const ULONG ratio = jobRd32(job->params, ScanRequestParams::fragRatio);
  if (job->params[ScanRequestParams::isFragmented] == 1 && s->fragScan == 1 && s->associated &&
      ratio <= ScanRequestParams::kMaxChannels) {
    if (prvHscnFragmentScanJob(s, flow, job) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    hscnFreeJob(job);
    return NDIS_STATUS_SUCCESS;
  }
  if (s->associated) {
    addSuspendTimes(job);
    prvHscnCalcSuspendTime(s, job);
  } else {
    // Without an association the scan has no connection to return to between channels, so both the
    // limit and the suspend time are cleared.
    jobWr32(job->params, ScanRequestParams::maxOutOfChTime, 0);
    jobWr32(job->params, ScanRequestParams::suspendTime, 0);
  }
  return prvhScnStoreAndPostScanReq(s, flow, job);
}

// Makes one band's job, building it at most twice: first as asked, then without the start channel
// if that left no channels. isLast is stored inverted, so that a request made of several jobs can
// tell when its final one is done.
NDIS_STATUS prvHscnBuildScanJobWrap(HmacScanService* s, FlowContext* flow, const LastConnInfo& start, ULONG flags,
                                    const UCHAR* os, ULONG osLength, bool isLast) {
  ScanJob* job = hscnAllocJob();
  if (!job) return STATUS_INSUFFICIENT_RESOURCES;
  const bool fromOid = os != nullptr;
  job->params[ScanRequestParams::fromOid] = fromOid;
  // Only a request from the OS can be forced, either by its scan type or because the BSS list is
  // stale.
  job->params[ScanRequestParams::forced] =
      fromOid && ((jobRd32(os, offsetof(DOT11_SCAN_REQUEST_V2, dot11ScanType)) & kScanTypeForced) || s->bssListStale);
  job->params[ScanRequestParams::notLast] = !isLast;
  jobWr32(job->params, ScanRequestParams::band, static_cast<ULONG>(start.band));
  auto prefill = [&](ULONG f) {
    // The entry is a placeholder with zero dwells; the active or passive pass fills them in once
    // it finds the channel in its map.
    if ((f & kBuildStartChannel) && start.channel != 0) addEntry(job, start.channel, 1, 0, 0);
  };
  prefill(flags);
  prvHscnBuildScanJob(s, flow, job, flags, os, osLength);
  if (jobCount(job) == 0) {
    const ULONG again = flags & ~kBuildStartChannel;
    const ULONG band = jobBand(job);
    // The second build needs clean params, since SSID entries would otherwise be appended to those
    // of the first. The three marks and the band are saved here and put back after the wipe.
    const UCHAR marks[3] = {job->params[ScanRequestParams::fromOid], job->params[ScanRequestParams::forced],
                            job->params[ScanRequestParams::notLast]};
    NdisZeroMemory(job->params, sizeof(job->params));
    job->totalTime = 0;
    job->params[ScanRequestParams::fromOid] = marks[0];
    job->params[ScanRequestParams::forced] = marks[1];
    job->params[ScanRequestParams::notLast] = marks[2];
    jobWr32(job->params, ScanRequestParams::band, band);
    prvHscnBuildScanJob(s, flow, job, again, os, osLength);
    // Neither build found a usable channel in this band, so nothing is queued and the job is freed
    // here.
    if (jobCount(job) == 0) {
      hscnFreeJob(job);
      return STATUS_NETWORK_UNREACHABLE;
    }
  }
  return finishJob(s, flow, job);
}

}  // namespace

// Each SSID entry lengthens the dwell. Band 0 gives 23 without SSIDs and 32 with three; band 1
// gives 12 and 18.
ULONG hscnActiveDwell(ULONG band, ULONG n) { return band == 0 ? 23 + 3 * n : 12 + 2 * n; }

// The job must start zeroed: the builders count up from zero SSIDs and channels, and roaming jobs
// never set the fragment fields or the out-of-channel limit.
ScanJob* hscnAllocJob() {
  auto* job = static_cast<ScanJob*>(OsAllocateMemoryWithTag(sizeof(ScanJob), kHscnTag));
  if (job) NdisZeroMemory(job, sizeof(*job));
  return job;
}

// Chooses bands and flags, then builds one or two jobs. Without a request the last connection
// decides; a request replaces the band choice and the scan type but is still held to the single
// band when one is set.
NDIS_STATUS prvHscnBuildScanReqNormal(HmacScanService* s, FlowContext* flow, const UCHAR* os, ULONG osLength) {
  LastConnInfo start{};
  ULONG singleBand = 0;
  const NDIS_STATUS startStatus = prvHscnGetLastConnInfo(s, &start, &singleBand);
  ULONG base = hscnDesiredNetwork(s) ? (kBuildPeriodic | kBuildDirected) : kBuildPeriodic;
  ULONG flags24 = base, flags5 = base;
  if (startStatus == NDIS_STATUS_SUCCESS && start.band == 0) flags24 |= kBuildStartChannel;
  if (startStatus == NDIS_STATUS_SUCCESS && start.band == 1) flags5 |= kBuildStartChannel;
  bool both = !singleBand;
  LONG oneBand = start.band;
  // The remembered channel goes only to the band it belongs to; the other band starts with channel
  // 0, which prefills nothing.
  LastConnInfo start24{0, start.band == 0 ? start.channel : UCHAR(0), 0};
  LastConnInfo start5{1, start.band == 1 ? start.channel : UCHAR(0), 0};
  if (os) {
    ULONG bands = 0;
    if (!prvHscnGetScanRequestSettings(os, osLength, &bands)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // A request does not begin at the remembered channel. The start flag set below then mainly
    // decides which band goes first.
    start24.channel = start5.channel = 0;
    if (bands == 3 && !singleBand) {
      both = true;
      flags24 |= kBuildStartChannel;
      // Bit 0 of bands stands for band 0 and bit 1 for band 1. When a single band is set, the
      // branches below accept the request only if it includes that band.
      flags5 |= kBuildStartChannel;
    } else if ((bands & 1) && start.band == 0) {
      both = false;
      oneBand = 0;
      flags24 |= kBuildStartChannel;
    } else if ((bands & 2) && start.band == 1) {
      both = false;
      oneBand = 1;
      flags5 |= kBuildStartChannel;
    } else {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    const ULONG type = jobRd32(os, offsetof(DOT11_SCAN_REQUEST_V2, dot11ScanType));
    // The type is compared as a whole, so a request with the forced bit set matches neither 1 nor
    // 2 and is built as periodic. The result replaces the two low flag bits chosen earlier.
    const ULONG typeBits = type == 1 ? kBuildActiveOnly : type == 2 ? 0 : kBuildPeriodic;
    const ULONG directed = jobRd32(os, offsetof(DOT11_SCAN_REQUEST_V2, uNumOfdot11SSIDs)) ? kBuildDirected : 0;
    flags24 = (flags24 & ~3UL) | typeBits | directed;
    flags5 = (flags5 & ~3UL) | typeBits | directed;
  }
  Mib* mib = hscnMib(s);
  if (mib && mib->bssTable) {
    MibLockRequest lock{};
    lock.bssTable = mib->bssTable;
    imibAquireTblLock(mib, &lock);
    // Only the presence of an active BSS matters here. It sets the connected flag, which lets the
    // builders shorten the history list.
    const bool active = mibBssTblGetActive(mib->bssTable) != nullptr;
    imibReleaseTblLock(mib, &lock);
    if (active) {
      flags24 |= kBuildConnected;
      flags5 |= kBuildConnected;
    }
  }
  if (both) {
    // Band 0 goes first when it has the start flag, otherwise band 1 does. The order of the calls
    // is the order in the queue, and only the second job is marked as the last.
    const bool first24 = (flags24 & kBuildStartChannel) != 0;
    const NDIS_STATUS a = first24 ? prvHscnBuildScanJobWrap(s, flow, start24, flags24, os, osLength, false)
                                  : prvHscnBuildScanJobWrap(s, flow, start5, flags5, os, osLength, false);
    const NDIS_STATUS b = first24 ? prvHscnBuildScanJobWrap(s, flow, start5, flags5, os, osLength, true)
                                  : prvHscnBuildScanJobWrap(s, flow, start24, flags24, os, osLength, true);
    // One band is enough for success; the request fails only when neither job could be made.
    if (a != NDIS_STATUS_SUCCESS && b != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // The first job's end does not end the request when the second failed to build.
    if (b != NDIS_STATUS_SUCCESS && s->queueTail) s->queueTail->params[ScanRequestParams::notLast] = 0;
    return NDIS_STATUS_SUCCESS;
  }
  const NDIS_STATUS status = oneBand == 0 ? prvHscnBuildScanJobWrap(s, flow, start24, flags24, os, osLength, true)
                                          : prvHscnBuildScanJobWrap(s, flow, start5, flags5, os, osLength, true);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Builds a one-channel probed job for the roaming candidate. Having no candidate or no table is
// not an error, and the result of the build is not passed on.
NDIS_STATUS prvHscnBuildScanReqRefresh(HmacScanService* s, FlowContext* flow) {
  Mib* mib = hscnMib(s);
  if (!mib || !mib->bssTable) return NDIS_STATUS_SUCCESS;
  MibLockRequest lock{};
  lock.bssTable = mib->bssTable;
  imibAquireTblLock(mib, &lock);
  LastConnInfo start{};
  bool have = false;
  if (void* candidate = mibBssTblGetCandidate(mib->bssTable)) {
    if (MibBssEntryHeader* h = mibBssTblGetHeader(mib->bssTable, candidate); h && h->valid) {
      start.band = h->key[0] ? 1 : 0;
      start.channel = static_cast<UCHAR>(h->channel);
      have = start.channel != 0;
    } else {
      // A candidate mark whose record is no longer valid is removed, so that later readers do not
      // follow it.
      mibBssTblUnSetCandidate(mib->bssTable);
    }
  }
  // Band and channel were copied out under the lock. It has to be released before the build, which
  // takes the same table lock again in the passive and suspend-time steps.
  imibReleaseTblLock(mib, &lock);
  if (have)
    prvHscnBuildScanJobWrap(s, flow, start, kBuildStartChannel | kBuildSingleChannel | kBuildActiveOnly, nullptr, 0,
                            false);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The band's active-scan channels that the 180-entry SSID map marks (every one with
// FORCE_ACTIVE, none with FORCE_PASSIVE), probed; a failed query adds nothing.
void prvHscnFillJob(HmacScanService* s, FlowContext* flow, ULONG band, const UCHAR* matched, ScanJob* job) {
  UCHAR m[255];
  if (prvHscnGetSupportedMap(s, flow, band, 1, m) != NDIS_STATUS_SUCCESS || (s->scanMode & kScanModeForcePassive))
    return;
  // No SSID entries are added in this kind of job, so the dwell is the one for zero SSIDs and the
  // probe mask is just bit 0.
  const ULONG ad = hscnActiveDwell(band, 0);
  for (ULONG c = 1; c < 255 && jobCount(job) < ScanRequestParams::kMaxChannels; c++) {
    if (!m[c]) continue;
    const LONG flat = hscnFlatIndex(band, c);
    // FORCE_ACTIVE is tested first, so in that mode neither the flat index nor the match map
    // matters. Otherwise a channel without a flat index is skipped, which also keeps a negative
    // index out of the array.
    if (!(s->scanMode & kScanModeForceActive) && (flat < 0 || !matched[flat])) continue;
    addEntry(job, static_cast<UCHAR>(c), 1, ad, 0);
    job->totalTime += ad + 5;
  }
}

// Returns a job that the caller owns, or null when a query failed or no channel was found. A
// record with an SSID scans the channels where that SSID was seen; one without uses the trigger's
// channel list and the accumulated SSID.
ScanJob* prvHscnBuildScanReqRoamingPerBand(HmacScanService* s, FlowContext* flow, ULONG band,
                                           const ScanTriggerRecord* record, const ScanTriggerChannel* channels,
                                           ULONG channelCount) {
  ScanJob* job = hscnAllocJob();
  if (!job) return nullptr;
  jobWr32(job->params, ScanRequestParams::band, band);
  UCHAR m[255];
  if (record->ssidLength) {
    UCHAR matched[kChannelMapRecords];
    const ULONG length = record->ssidLength > 32 ? 32 : record->ssidLength;
    if (prvHscnGetSsidMatchedChannels(s, record->ssid, length, matched) != NDIS_STATUS_SUCCESS) {
      hscnFreeJob(job);
      return nullptr;
    }
    prvHscnFillJob(s, flow, band, matched, job);
  } else {
    DOT11_SSID accumulated{};
    Mib* mib = hscnMib(s);
    if (mib && mibOrdVarLenTblGetLocked(mib, MIB_ACCUMULATED_SSID, sizeof(accumulated), &accumulated) == NDIS_STATUS_SUCCESS &&
        accumulated.uSSIDLength)
      addSsid(job, accumulated.ucSSID, accumulated.uSSIDLength);
    if (prvHscnGetSupportedMap(s, flow, band, 2, m) != NDIS_STATUS_SUCCESS) {
      hscnFreeJob(job);
      return nullptr;
    }
    const ULONG ad = hscnActiveDwell(band, ssidCount(job));
    for (ULONG i = 0; i < channelCount && jobCount(job) < ScanRequestParams::kMaxChannels; i++) {
      const UCHAR c = channels[i].channel;
      // The list may mix both bands and repeat channels. Entries of the other band are skipped,
      // and clearing the mark below drops repeats.
      if (channels[i].band != band || c == 0 || c == 255 || !m[c]) continue;
      m[c] = 0;
      // Bit 0 plus the bit of the last SSID entry: with the accumulated SSID present this is 1 | 2
      // = 3, and without it 1 | 1 = 1.
      addEntry(job, c, 1UL | (1UL << ssidCount(job)), ad, 0);
      job->totalTime += ad + 5;
    }
  }
  if (jobCount(job) == 0) {
    hscnFreeJob(job);
    return nullptr;
  }
  return job;
}

NDIS_STATUS prvHscnSendScanJob(HmacScanService* s, FlowContext* flow, ScanJob* job) {
  if (jobCount(job) == 0) return STATUS_UNSUCCESSFUL;
  // Roaming jobs do not pass through prvHscnBuildScanJob, so the fixed allowance of 750 and the
  // suspend time are set here, before finishJob uses them. An enabled PAN adds another 300.
  job->totalTime += 750;
  if (utilIsPanEnabled(s->head.fp)) job->totalTime += 300;
  Mib* mib = hscnMib(s);
  jobWr32(job->params, ScanRequestParams::suspendTime, mib ? mibOrdTblGet(mib->ordTable, MIB_SCAN_SUSPEND_TIME) : 0);
  return finishJob(s, flow, job);
}

}  // namespace

NDIS_STATUS prvHscnBuildScanReqRoaming(HmacScanService* s, FlowContext* flow, const ScanTriggerRecord* record,
                                       const ScanTriggerChannel* channels, ULONG channelCount) {
  // Band type 0 builds only band 0, 1 only band 1, and 2 both.
  const ULONG bandType = hscnReg(s, kHmacRegBandType);
  ScanJob* job24 = bandType == 0 || bandType == 2
                       ? prvHscnBuildScanReqRoamingPerBand(s, flow, 0, record, channels, channelCount)
                       : nullptr;
  ScanJob* job5 = bandType == 1 || bandType == 2
                      ? prvHscnBuildScanReqRoamingPerBand(s, flow, 1, record, channels, channelCount)
                      : nullptr;
  bool sent24 = false;
  if (job24) {
    // finishJob owns the job from here, queued or freed.
    sent24 = prvHscnSendScanJob(s, flow, job24) == NDIS_STATUS_SUCCESS;
    if (!sent24) BREADCRUMB();
  }
  NDIS_STATUS last = NDIS_STATUS_SUCCESS;
  if (job5) {
    last = prvHscnSendScanJob(s, flow, job5);
    if (last == NDIS_STATUS_SUCCESS) {
      // Set once at least one band's job was sent, here or in the band 0 case below.
      s->roamingRequestedScan = 1;
      return NDIS_STATUS_SUCCESS;
    }
    BREADCRUMB();
  }
  if (sent24) {
    s->roamingRequestedScan = 1;
    return last;
  }
  BREADCRUMB();
  return STATUS_UNSUCCESSFUL;
}

namespace {

// The template arrival; `process` in BUILD, where the last template asks for the medium.
NDIS_STATUS probeFillComplete(HmacScanService* s, FlowContext* flow, MacEvent* event, bool process) {
  if (!event->data || event->length < sizeof(FrameRequest)) return process ? STATUS_UNSUCCESSFUL : NDIS_STATUS_SUCCESS;
  const auto* record = static_cast<const FrameRequest*>(event->data);
  const auto* bytes = static_cast<const UCHAR*>(event->data);
  // This byte lies in the request's spare area, which the completion fills in. With the bit clear
  // the event is ignored and the pending count stays as it is.
  if (!(bytes[14] & 1)) return NDIS_STATUS_SUCCESS;
  if (record->cookieLength != kProbeCookieLength) BREADCRUMB();
  const ProbeFillCookie* cookie = record->cookie;
  if (!cookie || !cookie->params) return STATUS_UNSUCCESSFUL;
  const ULONG seq = cookie->sequence;
  // The second form handles a window that has wrapped past the 32-bit limit: with first 0xFFFFFFFE
  // and next 2, sequence 1 is inside and 5 is outside.
  const bool inWindow = s->probeFillNext >= s->probeFillFirst
                            ? seq >= s->probeFillFirst && seq <= s->probeFillNext
                            : seq >= s->probeFillFirst || seq <= s->probeFillNext;
  if (!inWindow) return process ? STATUS_UNSUCCESSFUL : NDIS_STATUS_SUCCESS;
  // Guards the decrement below, which would wrap the unsigned count.
  if (s->pendingProbeFills == 0) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // After the last outstanding fill the window jumps ahead and shrinks to one value, so late
  // completions fall outside it. If next was 7, both ends become 17 and the next job gets 18.
  if (--s->pendingProbeFills == 0) s->probeFillFirst = s->probeFillNext = s->probeFillNext + 10;
  const UCHAR* frame = nullptr;
  NdisMoveMemory(&frame, bytes, sizeof(frame));
  ULONG length = jobRd32(bytes, 8);
  // A missing frame is stored as an empty template and still counts as an arrival, so the scan is
  // not held up.
  if (!frame) length = 0;
  if (length > kScanTemplateMax) {
    BREADCRUMB();
    length = kScanTemplateMax;
  }
  UCHAR* params = cookie->params;
  if (length) NdisMoveMemory(params + ScanRequestParams::kTemplate, frame, length);
  // Two zero bytes follow the template but are not included in its length, so the template area
  // needs room for kScanTemplateMax + 2 bytes.
  params[ScanRequestParams::kTemplate + length] = params[ScanRequestParams::kTemplate + length + 1] = 0;
  jobWr16(params, ScanRequestParams::templateLength, static_cast<USHORT>(length));
  // The medium is requested once, when the last template is in and a job is queued. The forced
  // mark is the one from the cookie that arrived last.
  if (process && s->pendingProbeFills == 0 && s->queueHead) return prvHscnRequestMedium(s, flow, cookie->forced);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS prvHscnProbeRequestFillCompleteEventProcess(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  return probeFillComplete(s, flow, event, true);
}

// Stores the template and keeps the count and the window up to date in the same way, but never
// requests the medium.
NDIS_STATUS prvHscnProbeRequestFillCompleteEventNoProcess(HmacScanService* s, FlowContext* flow, MacEvent* event) {
  return probeFillComplete(s, flow, event, false);
}
