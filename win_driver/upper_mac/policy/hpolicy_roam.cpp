// The roaming machine: candidate refreshes by targeted scans, the best candidate of a
// list or of the BSS table, selection and the roam decision, the connection reason, no
// candidate, urgent teardown, periodic search, ad hoc creation, RSSI fading and reset.
#include <cstring>

#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mspctrm.h"
#include "win_driver/upper_mac/policy/hpolicy_ccx.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"
#include "win_driver/upper_mac/scan_connection/hscn.h"

namespace {

// Used both as the allocation size and as the length told to the lower MAC, and it bounds the
// search in ChannelTables::listed, so the three stay in step.
constexpr ULONG kChannelTableLength = 307040;
constexpr ULONG kPoolTries = 7;
// Passed by address as event data. A byte of 1 tells prvhPolicyNoCandidatePeriodic that it may
// announce the exhausted candidate list.
constexpr UCHAR kReport = 1;
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

using RoamAction = NDIS_STATUS (*)(HmacPolicyService*, FlowContext*, ULONG, const void*);

// Accepts a null record, so the result of mibBssTblGetActive can be passed straight in. The
// pointer leads into the table and is used while the caller holds the table's lock.
BssDescription* descriptionOf(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<BssDescription*>(field);
}
// Null means that the key has no record or that the record has no description; callers treat both
// as no such candidate.
BssDescription* recordOfKey(HmacPolicyService* p, const MibBssKey* key) {
  void* record = nullptr;
  if (mibBssTblFindRecord(p->bssTable, key, &record) != NDIS_STATUS_SUCCESS) return nullptr;
  return descriptionOf(p, record);
}
const UCHAR* ccxOf(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldCcx, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<const UCHAR*>(field);
}
// Compares the raw bytes, including whatever lies behind a short SSID, so keys should be zeroed
// before they are filled.
bool sameKey(const MibBssKey& a, const MibBssKey& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }
// System time in units of 100 nanoseconds; 10,000,000 of them make one second, which is the factor
// used by the callers.
ULONG64 now100ns() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}
// Writes only while the state is still 0, so the reason recorded first is not overwritten by a
// later one.
void noteExhaustedState(HmacPolicyService* p, ULONG value) {
  if (policyOrd(p, MIB_CONNECTION_STATE) == 0) policySetOrd(p, MIB_CONNECTION_STATE, value);
}

// A zeroed scan request of `channels` entries in the flow arena.
ScanTriggerRecord* newScanRequest(FlowContext* flow, ULONG channels) {
  // The channel entries follow the header directly in one block. With 0 channels only the header
  // is allocated, which is how a full scan is asked for.
  return static_cast<ScanTriggerRecord*>(cfAllocate(flow, sizeof(ScanTriggerRecord) + channels * sizeof(ScanTriggerChannel)));
}
// Appends {band, channel} unless the channel is already in the request.
void addChannel(ScanTriggerRecord* r, ULONG* bitmap, ULONG band, UCHAR channel) {
  // Eight 32-bit words cover every possible channel byte. Channel 36 is word 1, bit 4. The caller
  // must have allocated one entry per candidate, as there is no bound check here.
  if (bitmap[channel >> 5] & (1u << (channel & 31))) return;
  bitmap[channel >> 5] |= 1u << (channel & 31);
  auto* entries = reinterpret_cast<ScanTriggerChannel*>(r + 1);
  ScanTriggerChannel& e = entries[r->channelCount];
  e.band = band;
  e.channel = channel;
  r->channelCount++;
}

NeighborList* listOf(UCHAR* raw) { return reinterpret_cast<NeighborList*>(raw); }

bool prvhPolicyIsBssTableRefreshCandidate(HmacPolicyService* p, const ActivePolicy* policy, void* record,
                                          const BssDescription* e) {
  // The active AP is left out, since a refresh looks for alternatives to it.
  if (record == mibBssTblGetActive(p->bssTable)) return false;
  const ULONG l = e->key.ssidLength;
  // An empty SSID, a leading zero byte or a single space counts as hidden. Such an entry may still
  // belong to the wanted network, so its channel is scanned as well.
  const bool hidden = l == 0 || e->key.ssid[0] == 0 || (l == 1 && e->key.ssid[0] == ' ');
  if (hidden) return true;
  const ULONG want = policy->ssidLength <= 32 ? policy->ssidLength : 32;
  return l <= 32 && std::memcmp(e->key.ssid, policy->ssid, want) == 0;
}

// The event is handled before this returns, and the handling takes the policy lock. That is why
// callers let go of their locks first, with locks.release() or by leaving the scope.
NDIS_STATUS feed(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data = nullptr) {
  return hPolicySetRoamEvent(p, flow, event, data);
}
// The roam-trigger flags, read under the policy lock; the caller holds no lock.
ULONG roamTriggerFlagsOf(HmacPolicyService* p) {
  PolicyLocks locks(p, true, false, false);
  return locks.held ? p->roamTriggerFlags : 0;
}
NDIS_STATUS feedNotFound(HmacPolicyService* p, FlowContext* flow, const void* data = nullptr) {
  // Pending triggers choose the event that keeps the search for a roam target going. The data is
  // dropped in that case, so a report request travels only with the plain not-found event.
  const ULONG flags = roamTriggerFlagsOf(p);
  return feed(p, flow, flags ? RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER : RoamEvent::CANDIDATE_NOT_FOUND,
              flags ? nullptr : data);
}

// ---- Refreshes ---------------------------------------------------------------------------------
struct ChannelTables {
  // Owns both channel tables, and the destructor frees them on every way out of
  // prvhPolicyRefreshNeighborCandidates, also when only one could be allocated.
  UCHAR* band[2] = {nullptr, nullptr};
  ~ChannelTables() {
    for (UCHAR* b : band)
      if (b) OsFreeMemory(b);
  }
  bool listed(ULONG which, UCHAR channel) const {
    const UCHAR* t = band[which];
    if (!t) return false;
    // The count comes from the filled-in buffer, so the loop is also limited by the number of
    // entries that fit in the allocation.
    const ULONG count = t[kSupportedChannelsCount];
    const ULONG room = (kChannelTableLength - kSupportedChannelsData) / kMibChannelInfoSize;
    for (ULONG i = 0; i < count && i < room; i++)
      if (t[kSupportedChannelsData + i * kMibChannelInfoSize] == channel) return true;
    return false;
  }
};

UCHAR* poolBuffer() {
  // Retries at once, without a delay, and gives null after the seventh failure.
  for (ULONG i = 0; i < kPoolTries; i++)
    if (void* b = OsAllocateMemoryWithTag(kChannelTableLength, kPolicyPoolTag)) return static_cast<UCHAR*>(b);
  return nullptr;
}

NDIS_STATUS prvhPolicyRefreshNeighborCandidates(HmacPolicyService* p, FlowContext* flow, ULONG, const void*) {
  // hPolicySetRoamEvent stores the next state before it runs the actions, so the state seen here
  // is the one being entered, and it tells which of the two lists to use.
  const bool directed = p->m.roamState == RoamState::WAIT_DIRECT_ROAM_LIST_REFRESHED;
  struct Wanted {
    ULONG band;
    UCHAR channel;
  } wanted[kNeighborListEntries];
  ULONG n = 0;
  {
    // Bands and channels are copied to the stack under the locks, so that the list and the table
    // need not stay locked during the slow queries below.
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    const NeighborList* list = listOf(directed ? p->ccxDirectedRoamList : p->ccxNeighborList);
    n = list->count < kNeighborListEntries ? list->count : kNeighborListEntries;
    MibBssKey active{};
    const bool haveActive = mibBssTblGetActiveKey(p->bssTable, &active) == NDIS_STATUS_SUCCESS &&
                            mibBssTblGetActive(p->bssTable) != nullptr;
    // A list that names nothing but the active AP offers no place to roam to and is treated as
    // empty.
    if (n == 0 || (n == 1 && haveActive && sameKey(list->entries[0].key, active))) n = 0;
    for (ULONG i = 0; i < n; i++) wanted[i] = {list->entries[i].key.band, list->entries[i].channel};
  }
  // The event moves the search to its next source: from the directed list to the neighbour list,
  // and from there to the BSS table.
  if (n == 0) return feed(p, flow, RoamEvent::NO_NEIGHBOR_LIST);
  auto* request = newScanRequest(flow, n);
  if (!request) return STATUS_UNSUCCESSFUL;
  // The lower MAC's channel lists are fetched with no policy lock held.
  ChannelTables tables;
  tables.band[0] = poolBuffer();
  tables.band[1] = poolBuffer();
  if (!tables.band[0] || !tables.band[1]) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  for (ULONG b = 0; b < 2; b++) {
    // Only the fixed part is cleared, not the whole large buffer. The four words then form the
    // head of the query, with the band number first and the buffer length last.
    std::memset(tables.band[b], 0, kSupportedChannelsOverhead);
    const ULONG words[4] = {b, 2, 0, kChannelTableLength};
    std::memcpy(tables.band[b], words, sizeof(words));
    if (policyLowerCommand(p, MMAC_CMD_SUPPORTED_CHANNELS, tables.band[b], kChannelTableLength, true) !=
        NDIS_STATUS_SUCCESS)
      tables.band[b][kSupportedChannelsCount] = 0;
  }
  ULONG bitmap[8] = {};
  for (ULONG i = 0; i < n; i++) {
    // Band 0 is looked up in the first table and every other band value in the second. Neighbours
    // on channels the lower MAC does not list are dropped.
    const ULONG which = wanted[i].band == 0 ? 0 : 1;
    if (tables.listed(which, wanted[i].channel)) addChannel(request, bitmap, wanted[i].band, wanted[i].channel);
  }
  // An empty request would read as a full scan, so the search moves on to the next source instead.
  if (request->channelCount == 0) return feed(p, flow, RoamEvent::NO_NEIGHBOR_LIST);
  // The size is that of the n entries allocated; channelCount tells how many of them were filled
  // after duplicates and unlisted channels fell out.
  return prvhPolicyPostScanTrigger(p, flow, request, sizeof(ScanTriggerRecord) + n * sizeof(ScanTriggerChannel));
}

NDIS_STATUS prvhPolicyRefreshBssTableCandidates(HmacPolicyService* p, FlowContext* flow, ULONG, const void*) {
  ScanTriggerRecord* request = nullptr;
  ULONG count = 0;
  {
    // The third lock is needed for the active policy. All three are held over both passes, so the
    // second pass cannot meet more candidates than the first one counted.
    PolicyLocks locks(p, true, true, true);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    const ActivePolicy* policy = prvhPolicyActivePolicyLocked(p);
    if (!policy) return STATUS_UNSUCCESSFUL;
    // The iterator is shared through the policy object, so it may be used only under the policy
    // lock, and no second walk may start inside this one.
    MibRecordIterator* it = &p->iterator;
    if (mibBssTblGetAllRecordsInto(p->bssTable, kMibTypeStationPort, it) == NDIS_STATUS_SUCCESS) {
      void* record = nullptr;
      for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
           s = mibRecordIteratorMoveNext(it, &record))
        if (const BssDescription* e = descriptionOf(p, record);
            e && prvhPolicyIsBssTableRefreshCandidate(p, policy, record, e))
          count++;
      // With nothing to refresh no request is made, and the code after the locks reports that no
      // candidate was found.
      if (count) {
        request = newScanRequest(flow, count);
        if (!request) return STATUS_UNSUCCESSFUL;
        ULONG bitmap[8] = {};
        for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
             s = mibRecordIteratorMoveNext(it, &record))
          if (const BssDescription* e = descriptionOf(p, record);
              e && prvhPolicyIsBssTableRefreshCandidate(p, policy, record, e))
            addChannel(request, bitmap, e->key.band, e->channel);
      }
    }
  }
  // Posting and feeding both happen after the locks are gone.
  if (request) return prvhPolicyPostScanTrigger(p, flow, request, sizeof(ScanTriggerRecord) + count * sizeof(ScanTriggerChannel));
  feedNotFound(p, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyRefreshUrgentCandidate(HmacPolicyService* p, FlowContext* flow, ULONG, const void* data) {
  ULONG band = 0;
  UCHAR channel = 0;
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    MibBssKey best{};
    LONG priority = 0;
    // No current entry is passed, because the active one is being given up and is no yardstick any
    // more.
    if (!hPolicyGetBestCandidateFromBssTable(p, nullptr, &best, &priority)) {
      locks.release();
      // In the urgent wait state this event starts a full scan, and its completion leads to the
      // selection.
      return feed(p, flow, RoamEvent::CANDIDATE_NOT_FOUND, data);
    }
    const BssDescription* e = recordOfKey(p, &best);
    band = best.band;
    channel = e ? e->channel : 0;
  }
  // One channel is enough here: only the best known candidate is checked again before the switch.
  auto* request = newScanRequest(flow, 1);
  if (!request) return STATUS_UNSUCCESSFUL;
  ULONG bitmap[8] = {};
  addChannel(request, bitmap, band, channel);
  return prvhPolicyPostScanTrigger(p, flow, request, sizeof(ScanTriggerRecord) + sizeof(ScanTriggerChannel));
}

void prvhPolicyTriggerFullScan(HmacPolicyService* p, FlowContext* flow) {
  auto* request = newScanRequest(flow, 0);
  // If the request cannot be made or posted, the pending mark is taken back; otherwise
  // prvhPolicyRequestFullScan would keep turning down later requests.
  if (!request || prvhPolicyPostScanTrigger(p, flow, request, sizeof(ScanTriggerRecord)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    p->m.fullScanPending = 0;
  }
}

NDIS_STATUS prvhPolicyMarkFullScanRequested(HmacPolicyService* p, FlowContext*, ULONG, const void*) {
  // Works as a one-time permit that prvhPolicyRequestPendingFullScan uses up. It is set when a
  // table refresh completes, so a selection set off by a mere entry change does not bring its own
  // full scan.
  p->m.fullScanRequested = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyRequestFullScan(HmacPolicyService* p, FlowContext* flow, ULONG, const void*) {
  // At most one full scan is outstanding. Both a skipped and a failed request count as success,
  // because an error would throw the roaming machine back to idle.
  if (p->m.fullScanPending) return NDIS_STATUS_SUCCESS;
  p->m.fullScanPending = 1;
  prvhPolicyTriggerFullScan(p, flow);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyRequestPendingFullScan(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data) {
  if (!p->m.fullScanRequested) return NDIS_STATUS_SUCCESS;
  // Cleared before the request, so one completed table refresh leads to at most one full scan.
  p->m.fullScanRequested = 0;
  return prvhPolicyRequestFullScan(p, flow, event, data);
}

// ---- Selection ----------------------------------------------------------------------------------
void prvhPolicySetConnectionReason(HmacPolicyService* p, ULONG noMatch) {
  // Works out why the connection is being made. The branches are in order of precedence and the
  // first match wins, so a failure outranks a directed roam, which outranks weak signal, channel
  // load and QoS. If none fits, the earlier reason stays.
  PolicyLocks locks(p, true, false, true);
  if (!locks.held) return;
  const ULONG t = p->roamTriggerFlags;
  p->m.triggerSnapshot = t;
  const ActivePolicy* policy = prvhPolicyActivePolicyLocked(p);
  if (!policy || policy->infrastructureMode == 0) return;
  // A first connection is not a roam, so it leaves before the roam counter is raised.
  if (p->firstConnection) {
    p->m.connectionReason = 5;
    p->m.triggerSnapshot = 0;
    return;
  }
  auto bump = [p](ULONG ordinal) {
    if (p->ord) mibOrdTblInterlockedIncrement(p->ord, ordinal, 1);
  };
  bump(MIB_ROAM_COUNT);
  if (p->m.terminatedOnFailure) {
    p->m.connectionReason = 9;
    p->m.triggerSnapshot = 2;
    bump(MIB_ROAM_AFTER_TERMINATION_COUNT);
  } else if (noMatch & (1u << MATCHING_MISSED_BEACONS)) {
    p->m.connectionReason = 1;
    p->m.triggerSnapshot = 0x200;
  } else if (t & (1u << MATCHING_DIRECT_ROAM)) {
    p->m.connectionReason = 4;
  } else if (t & 0x2620) {
    p->m.connectionReason = 1;
    if (t & (1u << MATCHING_MISSED_BEACONS))
      bump(MIB_ROAM_MISSED_BEACONS_COUNT);
    else if (t & ((1u << MATCHING_ESTIMATED_TX_RATE) | (1u << MATCHING_PACKET_ERROR_RATE)))
      bump(MIB_ROAM_TX_RATE_COUNT);
    else
      bump(MIB_ROAM_RSSI_COUNT);
  } else if (t & (1u << MATCHING_CHANNEL_LOAD)) {
    p->m.connectionReason = 2;
    bump(MIB_ROAM_CHANNEL_LOAD_COUNT);
  } else if (t & (1u << MATCHING_QOS)) {
    p->m.connectionReason = 3;
  }
}

NDIS_STATUS prvhPolicyHandleFirstFoundCandidate(HmacPolicyService* p, FlowContext* flow, const MibBssKey* key) {
  {
    PolicyLocks locks(p, true, false, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // A search that began from waiting for a scan, from re-matching or from no match continues as
    // re-matching; other states count as a first match. prvhPolicyNoCandidate later relies on this
    // difference.
    const LONG s = p->state;
    p->state = (s == POLICY_MANAGER_IDLE_WAIT_SCAN || s == POLICY_MANAGER_RE_MATCHING_POLICY ||
                s == POLICY_MANAGER_NO_MATCH)
                   ? POLICY_MANAGER_RE_MATCHING_POLICY
                   : POLICY_MANAGER_MATCHING_POLICY;
    p->subState = POLICY_MANAGER_MATCHING_AP_SELECTION;
  }
  // The radio is requested after the lock scope has ended.
  return prvhPolicyCoexRequestRF(p, flow, key);
}

// The tail common to every candidate found: the radar wait of an ad hoc start is given up
// and the connection reason set.
void selectionTail(HmacPolicyService* p, ULONG activeNoMatch) {
  if (p->state == POLICY_MANAGER_IDLE_WAIT_RADAR) {
    // The timer is cancelled before the wait is cleared, and the ad hoc band and channel go back
    // to their unset values so that a later start chooses anew.
    policyCancelTimer(p, HMAC_EV_RADAR_DETECTION_COMPLETE);
    PolicyLocks locks(p, true, false, false);
    p->radarWait = 0;
    p->adhocBand = 3;
    p->adhocChannel = 0;
  }
  prvhPolicySetConnectionReason(p, activeNoMatch);
}

// The best of the list the examine state names, or of the table; the caller holds the
// policy lock and the BSS table.
bool bestForState(HmacPolicyService* p, const BssDescription* current, MibBssKey* best, LONG* priority,
                  bool directedToo) {
  // Callers without a usable active entry pass false for directedToo; the directed-roam state then
  // searches the whole table and not just the directed list.
  const ULONG s = p->m.roamState;
  if (directedToo && s == RoamState::EXAMINE_DIRECT_ROAM_CANDIDATE)
    return hPolicyGetBestCandidateFromS51NeighborList(p, listOf(p->ccxDirectedRoamList), current, best, priority);
  if (s == RoamState::EXAMINE_NEIGHBOR_LIST_CANDIDATE)
    return hPolicyGetBestCandidateFromS51NeighborList(p, listOf(p->ccxNeighborList), current, best, priority);
  return hPolicyGetBestCandidateFromBssTable(p, current, best, priority);
}

// A roam candidate better than the active entry from the list or table of the examine
// state; the urgent and directed-roam states take their best even when it is not better.
// The caller holds the policy lock and the BSS table.
bool prvhPolicyExamineCandidates(HmacPolicyService* p, const BssDescription* active, LONG activePriority,
                                 MibBssKey* candidate) {
  LONG priority = 0;
  const bool found = bestForState(p, active, candidate, &priority, true);
  // Elsewhere the candidate must beat the active entry strictly: at 50 against 50 the connection
  // stays. The key check keeps the active AP from being chosen as its own successor.
  const ULONG s = p->m.roamState;
  if (found && s != RoamState::EXAMINE_DIRECT_ROAM_CANDIDATE && s != RoamState::EXAMINE_URGENT_CANDIDATE &&
      (priority <= activePriority || sameKey(*candidate, active->key)))
    return false;
  return found;
}

// Whether a roam away from a usable infrastructure AP may be made now: not while roaming is
// prevented, else after the idle time of a ready link or when a CCX version 4 AP asked for
// a directed roam. The caller holds no lock.
bool prvhPolicyExamineRoamCandidate(HmacPolicyService* p, UCHAR ccxVersion) {
  // The prevent count comes first and blocks even a directed roam.
  if (p->roamingPreventCount != 0) return false;
  // Whole seconds since the link became ready. With an idle timeout of 10 and a link 5 seconds
  // old, only a directed roam gets through.
  const ULONG64 since = (now100ns() - p->m.linkReadyTime) / 10000000ull;
  // The unknown marker is tested apart from the version number, so an AP without a known version
  // cannot count as version 4 or later.
  const bool directed = ccxVersion >= 4 && ccxVersion != kBssCcxUnknown &&
                        (roamTriggerFlagsOf(p) & (1u << MATCHING_DIRECT_ROAM));
  return since >= p->settings.idleTimeout || directed;
}

// Picks the next AP and starts the move to it. With no active entry it connects at once; otherwise
// it stores the candidate and ends the present connection. Each failure path feeds a not-found
// event, and the table of the current examine state decides what follows.
NDIS_STATUS prvhPolicySelectCandidate(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data) {
  const bool entryChanged = event == RoamEvent::ENTRY_CHANGED;
  if (entryChanged && !data) return NDIS_STATUS_SUCCESS;
  MibBssKey changed{};
  // The key is copied first, since the event data belongs to the caller.
  if (entryChanged) std::memcpy(&changed, data, sizeof(changed));
  MibBssKey activeKey{}, candidate{};
  bool haveActive = false, found = false;
  // A priority of -1 marks an entry that cannot be used, so this start value also fits the case of
  // no active entry.
  LONG activePriority = -1;
  ULONG activeNoMatch = 0, activeMode = 0;
  UCHAR ccxVersion = kBssCcxUnknown;
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    void* activeRecord = mibBssTblGetActive(p->bssTable);
    BssDescription* active = descriptionOf(p, activeRecord);
    if (active) {
      haveActive = true;
      activeKey = active->key;
      activeNoMatch = active->noMatch;
      activeMode = active->infrastructureType;
      if (const UCHAR* ccx = ccxOf(p, activeRecord)) ccxVersion = ccx[0];
      activePriority = prvhPolicyCalcBssEntryPriority(p, active, nullptr);
      LONG priority = 0;
      // The active AP no longer fits, so any usable candidate will do and no comparison is made.
      // The triggers are cleared because the move is now forced.
      if (activePriority == -1) {
        p->roamTriggerFlags = 0;
        found = bestForState(p, nullptr, &candidate, &priority, false);
        if (!found) {
          // Both the termination and the event run without the locks held here, and activeKey is a
          // copy, so it stays valid.
          locks.release();
          noteExhaustedState(p, 6);
          InterlockedExchange(&p->releaseRadioAtTermination, 1);
          prvhPolicyTerminateConnection(p, flow, 10, &activeKey);
          return feed(p, flow, RoamEvent::CANDIDATE_NOT_FOUND);
        }
      } else if (entryChanged) {
        // A change of the active entry itself offers no new target. Another changed entry is taken
        // only if it is usable and has a strictly higher priority.
        if (!sameKey(changed, activeKey)) {
          if (BssDescription* e = recordOfKey(p, &changed)) {
            priority = prvhPolicyCalcBssEntryPriority(p, e, active);
            found = priority != -1 && priority > activePriority;
            if (found) candidate = changed;
          }
        }
      } else {
        found = prvhPolicyExamineCandidates(p, active, activePriority, &candidate);
      }
      if (!found) {
        // A directed roam that yields no target is finished. If its bit were kept, feedNotFound
        // would go on reporting a pending trigger.
        p->roamTriggerFlags &= ~(1u << MATCHING_DIRECT_ROAM);
        locks.release();
        return feedNotFound(p, flow);
      }
    } else {
      LONG priority = 0;
      if (entryChanged) {
        // Without an active entry a changed entry only has to be usable, as there is nothing to
        // compare it with.
        if (BssDescription* e = recordOfKey(p, &changed)) {
          found = prvhPolicyCalcBssEntryPriority(p, e, nullptr) != -1;
          candidate = changed;
        }
      } else {
        found = bestForState(p, nullptr, &candidate, &priority, false);
      }
      if (!found) {
        locks.release();
        InterlockedExchange(&p->releaseRadioAtTermination, 0);
        // The report byte lets the periodic state tell the user side that the candidates are
        // exhausted.
        return feed(p, flow, RoamEvent::CANDIDATE_NOT_FOUND, &kReport);
      }
    }
  }
  // Nothing has to be torn down, so the connection starts directly, and 0 is passed because there
  // is no active entry with no-match bits.
  if (!haveActive) {
    const NDIS_STATUS status = prvhPolicyHandleFirstFoundCandidate(p, flow, &candidate);
    selectionTail(p, 0);
    return status;
  }
  // A refused roam is no roam: the reason and the roam counters are left to the one made.
  if (activePriority != -1 && activeMode != 0 && !prvhPolicyExamineRoamCandidate(p, ccxVersion))
    return feedNotFound(p, flow, &kReport);
  selectionTail(p, activeNoMatch);
  // Takes the machine out of its examine state before the teardown, so events raised by the
  // teardown meet the idle rows.
  feed(p, flow, RoamEvent::CANDIDATE_FOUND);
  // The choice has to outlive this call, because the old connection is ended first. The key is
  // stored before the termination starts.
  p->m.roamCandidateKey = candidate;
  return prvhPolicyTerminateConnection(p, flow, 11, &activeKey);
}

// ---- No candidate, urgent, periodic, ad hoc ------------------------------------------------------
NDIS_STATUS prvhPolicyNoCandidate(HmacPolicyService* p, FlowContext* flow, ULONG, const void*) {
  {
    PolicyLocks locks(p, true, false, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    const LONG s = p->state;
    // A failed re-match only changes the state to no match. Other states go back to waiting for a
    // scan, and the no-candidate event is posted only when that wait or a no-match state was not
    // already in force.
    if (s == POLICY_MANAGER_RE_MATCHING_POLICY) {
      p->state = POLICY_MANAGER_NO_MATCH;
    } else {
      if (s != POLICY_MANAGER_IDLE_WAIT_SCAN && s != POLICY_MANAGER_NO_MATCH &&
          cfCreateAndPostEvent(flow, HMAC_EV_NO_CANDIDATE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS)
        BREADCRUMB();
      p->state = POLICY_MANAGER_IDLE_WAIT_SCAN;
      // The guard timer is armed only while timers are allowed.
      if (ReadLongAcquire(&p->head.fp->timersAllowed) != 0) policyArmTimer(p, HMAC_EV_POLICY_SCAN_TIMER, kPolicyScanGuardMs);
    }
  }
  // Announced once after an exclusion was added. Setting one flag and clearing the other keeps
  // later empty searches quiet.
  if (p->exclusionAdded && !p->exhaustionReported) {
    policyIndicate(p, VOKRA_EVENT_RBS_STATE_IDLE, nullptr, 0);
    noteExhaustedState(p, 6);
    hPolicySetCradIndicationEventEx(p, flow, CradEvent::CANDIDATE_LIST_EXHAUSTED, nullptr, 0);
    p->exhaustionReported = 1;
    p->exclusionAdded = 0;
  }
  return NDIS_STATUS_SUCCESS;
}

// Ends the present connection when the urgent search found no replacement. Without an active entry
// there is nothing to end, and success is returned so that the next action of the row,
// prvhPolicyNoCandidate, still runs.
NDIS_STATUS prvhPolicyTerminateUrgent(HmacPolicyService* p, FlowContext* flow, ULONG, const void*) {
  MibBssKey key{};
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held || !mibBssTblGetActive(p->bssTable) || mibBssTblGetActiveKey(p->bssTable, &key) != NDIS_STATUS_SUCCESS)
      return NDIS_STATUS_SUCCESS;
  }
  policySetOrd(p, MIB_CONNECTION_STATE, 2);
  prvhPolicyTerminateConnection(p, flow, 10, &key);
  return NDIS_STATUS_SUCCESS;
}

ULONG activeMode(HmacPolicyService* p) {
  PolicyLocks locks(p, true, false, true);
  const ActivePolicy* policy = locks.held ? prvhPolicyActivePolicyLocked(p) : nullptr;
  // 5 stands for no policy here; it differs from 0, so the caller does not start an ad hoc network
  // without a policy.
  return policy ? policy->infrastructureMode : 5;
}

// Starts the ad hoc network now, or after the medium is cleared for its radar wait.
NDIS_STATUS startOwnIbss(HmacPolicyService* p, FlowContext* flow, const UCHAR* report, ULONG clearReason) {
  const NDIS_STATUS status = prvhPolicyGetIbssChannelBand(p);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PolicyLocks locks(p, true, false, false);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  // With no radar wait the network is created at once. The lock goes first, because the fed event
  // takes it again.
  if (p->radarWait == 0) {
    locks.release();
    feed(p, flow, RoamEvent::CREATE_IBSS, report);
    return status;
  }
  // The state is set before the event is posted, so that prvhPolicyNoCandidatePeriodic sees a
  // start under way and does not begin a second one.
  p->state = POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM;
  auto* request = static_cast<ClearMediumRequest*>(cfAllocate(flow, sizeof(ClearMediumRequest)));
  if (!request) return STATUS_UNSUCCESSFUL;
  *request = {clearReason, p->adhocBand, p->adhocChannel, 0};
  if (cfCreateAndPostEvent(flow, HMAC_EV_CLEAR_MEDIUM, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return status;
}

NDIS_STATUS prvhPolicyNoCandidatePeriodic(HmacPolicyService* p, FlowContext* flow, ULONG, const void* data) {
  // Missing data means that no report was asked for.
  const UCHAR report = data ? *static_cast<const UCHAR*>(data) : 0;
  const ULONG mode = activeMode(p);
  if (mode == 0 && !p->adhocJoinOnly) {
    // A start already waiting for the medium or for its radar time goes on: starting again
    // would restart the wait at every changed entry, and it would never end.
    const LONG s = p->state;
    if (s == POLICY_MANAGER_IDLE_WAIT_CLEAR_MEDIUM || s == POLICY_MANAGER_IDLE_WAIT_RADAR) return NDIS_STATUS_SUCCESS;
    return startOwnIbss(p, flow, &report, 5);
  }
  // exhaustionReported keeps the indication from repeating on every empty periodic search.
  if (report == 1 && !p->exhaustionReported) {
    noteExhaustedState(p, 6);
    if (mode == 0) {
      PolicyLocks locks(p, true, false, false);
      std::memcpy(p->m.saved.mac, kBroadcast, 6);
    }
    hPolicySetCradIndicationEventEx(p, flow, CradEvent::CANDIDATE_LIST_EXHAUSTED, nullptr, 0);
    policyIndicate(p, VOKRA_EVENT_RBS_STATE_IDLE, nullptr, 0);
    p->exhaustionReported = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyEstablishIbss(HmacPolicyService* p, FlowContext* flow, ULONG, const void* data) {
  // The report byte is read right away, since it may sit on the stack of the function that fed the
  // event.
  if (!data) return WDRV_STATUS_BAD_ARGUMENT;
  const UCHAR report = *static_cast<const UCHAR*>(data);
  auto* key = static_cast<MibBssKey*>(cfAllocate(flow, sizeof(MibBssKey)));
  // A created entry is announced as a change, and the creation state answers that with a
  // selection, so the own network is joined the same way as a found one.
  if (key && prvhPolicyCreateBssEntry(flow, p, key) == NDIS_STATUS_SUCCESS)
    return cfCreateAndPostEvent(flow, HMAC_EV_BSS_ENTRY_CHANGED, 0, key, sizeof(*key));
  BREADCRUMB();
  // Brings the machine back to idle before the failure is reported.
  feed(p, flow, RoamEvent::IBSS_CREATION_FAILED);
  if (report == 1 && !p->exhaustionReported) {
    policySetOrd(p, MIB_CONNECTION_STATE, 1);
    hPolicySetCradIndicationEventEx(p, flow, CradEvent::CANDIDATE_LIST_EXHAUSTED, nullptr, 0);
    policyIndicate(p, VOKRA_EVENT_RBS_STATE_IDLE, nullptr, 0);
    p->exhaustionReported = 1;
  }
  return STATUS_UNSUCCESSFUL;
}

// ---- Triggers, timers, priorities, reset -----------------------------------------------------------
NDIS_STATUS prvhPolicyInitRoamTriggerState(HmacPolicyService* p, FlowContext*, ULONG, const void*) {
  // Every path returns success on purpose of the rows that use it: a failure here would stop the
  // neighbour refresh that follows as their second action.
  PolicyLocks locks(p, true, true, false);
  if (!locks.held) return NDIS_STATUS_SUCCESS;
  const BssDescription* active = descriptionOf(p, mibBssTblGetActive(p->bssTable));
  if (!active) return NDIS_STATUS_SUCCESS;
  p->m.fadeTime = now100ns();
  // Peak and reference both start at the present signal, so fading is measured from the moment of
  // the trigger.
  p->m.referenceRssi = p->m.peakRssi = active->rssi;
  // Lets the first drop cause a refresh without waiting out the one-second spacing.
  p->m.firstCheck = 1;
  return NDIS_STATUS_SUCCESS;
}

// Runs on repeated triggers while a roam target is sought. A large drop from the peak asks for a
// full scan, and a small drop from the reference asks for a targeted refresh; without an RSSI
// trigger it only follows the peak upwards.
NDIS_STATUS prvhPolicyCheckRssiFading(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data) {
  bool fullScan = false, refresh = false;
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return NDIS_STATUS_SUCCESS;
    const BssDescription* active = descriptionOf(p, mibBssTblGetActive(p->bssTable));
    if (!active) return NDIS_STATUS_SUCCESS;
    const LONG64 r = active->rssi;
    const bool rssiTrigger = (p->roamTriggerFlags & (1u << MATCHING_RSSI)) != 0;
    // With a peak of -60 and a delta of 10, a signal of -71 passes this test. The peak then moves
    // to -71, so the signal has to fall by more than 10 again before the next full scan.
    if (r < static_cast<LONG64>(p->m.peakRssi) - p->settings.movingRssiDelta && rssiTrigger) {
      p->m.peakRssi = static_cast<LONG>(r);
      fullScan = true;
    } else {
      if (r > p->m.peakRssi) p->m.peakRssi = static_cast<LONG>(r);
      if (!p->m.fullScanPending && rssiTrigger) {
        // The drop must be at least 2: from a reference of -70, -71 does nothing and -72 counts.
        // The 64-bit operands keep the subtraction from overflowing.
        if (r < static_cast<LONG64>(p->m.referenceRssi) - 1) {
          const ULONG64 now = now100ns();
          // Allows at most one refresh per second after the first. A drop that comes too early
          // leaves the reference alone, so it is still seen at the next check.
          if (p->m.firstCheck || now - p->m.fadeTime >= 10000000ull) {
            p->m.fadeTime = now;
            p->m.firstCheck = 0;
            p->m.referenceRssi = static_cast<LONG>(r);
            refresh = true;
          }
        } else if (r > p->m.referenceRssi) {
          p->m.referenceRssi = static_cast<LONG>(r);
        }
      }
    }
  }
  // Both scans start after the lock scope, since the refresh takes the same locks itself.
  if (fullScan) return prvhPolicyRequestFullScan(p, flow, event, data);
  if (refresh) return prvhPolicyRefreshBssTableCandidates(p, flow, event, data);
  return NDIS_STATUS_SUCCESS;
}

// Asks a CCX version-4 AP for its neighbour list.
NDIS_STATUS prvhPolicyRequestNeighborList(HmacPolicyService* p, FlowContext* flow, ULONG, const void*) {
  UCHAR bssid[6];
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return NDIS_STATUS_SUCCESS;
    void* record = mibBssTblGetActive(p->bssTable);
    const BssDescription* e = descriptionOf(p, record);
    const UCHAR* ccx = ccxOf(p, record);
    // Asks only an infrastructure AP whose two CCX bytes are both known and whose version is at
    // least 4. For others it does nothing and reports success.
    if (!e || e->infrastructureType != 1 || !ccx || ccx[0] == kBssCcxUnknown || ccx[0] < 4 ||
        ccx[1] == kBssCcxUnknown)
      return NDIS_STATUS_SUCCESS;
    std::memcpy(bssid, e->key.bssid, 6);
  }
  // Sent with the copied address after the locks are gone.
  hPolicyS51SendNeighborListRequest(p, flow, bssid);
  return NDIS_STATUS_SUCCESS;
}

// Works through all records again after a scan that completed while idle. The returned priorities
// are not used here, and no entry is passed for comparison.
NDIS_STATUS prvhPolicyRefreshBssTablePriorities(HmacPolicyService* p, FlowContext*, ULONG, const void*) {
  PolicyLocks locks(p, true, true, false);
  if (!locks.held) return NDIS_STATUS_SUCCESS;
  MibRecordIterator* it = &p->iterator;
  if (mibBssTblGetAllRecordsInto(p->bssTable, kMibTypeStationPort, it) != NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  void* record = nullptr;
  for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
       s = mibRecordIteratorMoveNext(it, &record))
    if (BssDescription* e = descriptionOf(p, record)) prvhPolicyCalcBssEntryPriority(p, e, nullptr);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvhPolicyRoamReset(HmacPolicyService* p, FlowContext* flow, ULONG, const void*) {
  // The context is reset under the policy lock, which also guards the state change in
  // hPolicySetRoamEvent.
  PolicyLocks locks(p, true, false, false);
  prvhPolicyResetRoamingContext(p, flow);
  return NDIS_STATUS_SUCCESS;
}

// ---- The table --------------------------------------------------------------------------------------
struct RoamTransition {
  // The event this row answers; ROAM_EVENT_MAX marks the end of a state's rows.
  ULONG event;
  // Run in order up to the first null, so a row can have none, one or two.
  RoamAction actions[2];
  // Entered before the actions run, and kept unless an action fails or feeds an event of its own.
  ULONG next;
};

constexpr RoamAction kNeighbors = prvhPolicyRefreshNeighborCandidates;
constexpr RoamAction kTable = prvhPolicyRefreshBssTableCandidates;
constexpr RoamAction kUrgent = prvhPolicyRefreshUrgentCandidate;
constexpr RoamAction kSelect = prvhPolicySelectCandidate;
constexpr RoamAction kReset = prvhPolicyRoamReset;
constexpr RoamAction kFullScan = prvhPolicyRequestFullScan;
constexpr RoamAction kNoCandidate = prvhPolicyNoCandidate;
constexpr RoamAction kInit = prvhPolicyInitRoamTriggerState;

// Must close every row list, because the search in hPolicySetRoamEvent has no other limit.
#define ROAM_END {ROAM_EVENT_MAX, {}, 0}
// Present in every state but the urgent wait, where a repeated invalidation is ignored and so does
// not restart the refresh.
#define URGENT_ROW {RoamEvent::INVALIDATE_ACTIVE_ENTRY, {kUrgent}, RoamState::WAIT_URGENT_CANDIDATE_REFRESHED}
#define RESET_ROW {RoamEvent::RESET, {kReset}, RoamState::IDLE}
// In states without this row, a request for a first selection is ignored and the search under way
// goes on.
#define FIRST_ROW {RoamEvent::FIRST_AP_SELECTION, {kNeighbors}, RoamState::WAIT_NEIGHBOR_LIST_REFRESHED}

// At rest, a trigger first records the signal levels and then starts the refreshes. Completed
// scans only bring the priorities up to date.
constexpr RoamTransition kIdle[] = {
    FIRST_ROW,
    {RoamEvent::ROAM_TRIGGER, {kInit, kNeighbors}, RoamState::WAIT_NEIGHBOR_LIST_REFRESHED},
    {RoamEvent::DIRECT_ROAM_TRIGGER, {kInit, kNeighbors}, RoamState::WAIT_DIRECT_ROAM_LIST_REFRESHED},
    {RoamEvent::SCAN_COMPLETE, {prvhPolicyRefreshBssTablePriorities}, RoamState::IDLE},
    {RoamEvent::SCAN_TIMER, {prvhPolicyRequestNeighborList}, RoamState::IDLE},
    URGENT_ROW,
    {RoamEvent::CREATE_IBSS, {prvhPolicyEstablishIbss}, RoamState::WAIT_IBSS_CREATION},
    RESET_ROW,
    ROAM_END};
// First link of the fallback chain: directed list, neighbour list, BSS table. Each wait state
// moves on when its list is empty.
constexpr RoamTransition kWaitDirected[] = {
    {RoamEvent::NO_NEIGHBOR_LIST, {kNeighbors}, RoamState::WAIT_NEIGHBOR_LIST_REFRESHED},
    {RoamEvent::SCAN_COMPLETE, {kSelect}, RoamState::EXAMINE_DIRECT_ROAM_CANDIDATE},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
constexpr RoamTransition kWaitNeighbors[] = {
    {RoamEvent::NO_NEIGHBOR_LIST, {kTable}, RoamState::WAIT_BSS_TABLE_REFRESHED},
    {RoamEvent::SCAN_COMPLETE, {kSelect}, RoamState::EXAMINE_NEIGHBOR_LIST_CANDIDATE},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
// Not finding a known candidate starts a full scan and stays here. Only the selection after a
// completed scan can end in teardown.
constexpr RoamTransition kWaitUrgent[] = {
    {RoamEvent::SCAN_COMPLETE, {kSelect}, RoamState::EXAMINE_URGENT_CANDIDATE},
    {RoamEvent::CANDIDATE_NOT_FOUND, {kFullScan}, RoamState::WAIT_URGENT_CANDIDATE_REFRESHED},
    {RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, {kFullScan}, RoamState::WAIT_URGENT_CANDIDATE_REFRESHED},
    RESET_ROW,
    ROAM_END};
// A not-found event here means that the table held nothing worth refreshing. With a trigger
// pending the search widens to a full scan, otherwise it becomes periodic.
constexpr RoamTransition kWaitTable[] = {
    FIRST_ROW,
    {RoamEvent::SCAN_COMPLETE, {prvhPolicyMarkFullScanRequested, kSelect}, RoamState::EXAMINE_BSS_TABLE_CANDIDATE},
    {RoamEvent::CANDIDATE_NOT_FOUND, {kNoCandidate}, RoamState::WAIT_PERIODIC_SCAN},
    {RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, {kFullScan}, RoamState::SCAN_ROAM_CANDIDATE},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
// Without a pending trigger a failed directed roam simply ends; with one the neighbour list is
// tried next.
constexpr RoamTransition kExamineDirected[] = {
    {RoamEvent::CANDIDATE_FOUND, {}, RoamState::IDLE},
    {RoamEvent::CANDIDATE_NOT_FOUND, {}, RoamState::IDLE},
    {RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, {kNeighbors}, RoamState::WAIT_NEIGHBOR_LIST_REFRESHED},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
constexpr RoamTransition kExamineNeighbors[] = {
    {RoamEvent::CANDIDATE_FOUND, {}, RoamState::IDLE},
    {RoamEvent::CANDIDATE_NOT_FOUND, {kTable}, RoamState::WAIT_BSS_TABLE_REFRESHED},
    {RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, {kTable}, RoamState::WAIT_BSS_TABLE_REFRESHED},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
// A pending trigger leads to a full scan only if a table refresh has just set the request mark;
// otherwise the machine just waits in the scanning state.
constexpr RoamTransition kExamineTable[] = {
    FIRST_ROW,
    {RoamEvent::CANDIDATE_FOUND, {}, RoamState::IDLE},
    {RoamEvent::CANDIDATE_NOT_FOUND, {kNoCandidate}, RoamState::WAIT_PERIODIC_SCAN},
    {RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, {prvhPolicyRequestPendingFullScan}, RoamState::SCAN_ROAM_CANDIDATE},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
// The not-found row enters the periodic wait before its action runs, so a CREATE_IBSS event fed by
// that action is matched by the rows of kWaitPeriodic.
constexpr RoamTransition kExaminePeriodic[] = {
    FIRST_ROW,
    {RoamEvent::CANDIDATE_FOUND, {}, RoamState::IDLE},
    {RoamEvent::CANDIDATE_NOT_FOUND, {prvhPolicyNoCandidatePeriodic}, RoamState::WAIT_PERIODIC_SCAN},
    {RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, {}, RoamState::WAIT_PERIODIC_SCAN},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
// Both not-found events end alike: the connection is ended first, and only then is the missing
// candidate recorded.
constexpr RoamTransition kExamineUrgent[] = {
    {RoamEvent::CANDIDATE_FOUND, {}, RoamState::IDLE},
    {RoamEvent::CANDIDATE_NOT_FOUND, {prvhPolicyTerminateUrgent, kNoCandidate}, RoamState::WAIT_PERIODIC_SCAN},
    {RoamEvent::CANDIDATE_NOT_FOUND_AND_ROAM_TRIGGER, {prvhPolicyTerminateUrgent, kNoCandidate},
     RoamState::WAIT_PERIODIC_SCAN},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
// Waits without a connection target; a finished scan or a changed entry tries the selection again.
constexpr RoamTransition kWaitPeriodic[] = {
    {RoamEvent::CANDIDATE_FOUND, {}, RoamState::IDLE},
    FIRST_ROW,
    {RoamEvent::SCAN_COMPLETE, {kSelect}, RoamState::EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC},
    {RoamEvent::ENTRY_CHANGED, {kSelect}, RoamState::EXAMINE_BSS_TABLE_CANDIDATE_PERIODIC},
    {RoamEvent::CREATE_IBSS, {prvhPolicyEstablishIbss}, RoamState::WAIT_IBSS_CREATION},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
// Stays here while a trigger is pending: repeated triggers check for fading and the scan timer
// asks for full scans, until a candidate turns up or the trigger is removed.
constexpr RoamTransition kScanRoamCandidate[] = {
    {RoamEvent::ENTRY_CHANGED, {kSelect}, RoamState::EXAMINE_BSS_TABLE_CANDIDATE},
    {RoamEvent::DIRECT_ROAM_TRIGGER, {kNeighbors}, RoamState::WAIT_DIRECT_ROAM_LIST_REFRESHED},
    {RoamEvent::SCAN_COMPLETE, {kSelect}, RoamState::EXAMINE_BSS_TABLE_CANDIDATE},
    {RoamEvent::REMOVE_ROAM_TRIGGER, {}, RoamState::IDLE},
    {RoamEvent::ROAM_TRIGGER, {prvhPolicyCheckRssiFading}, RoamState::SCAN_ROAM_CANDIDATE},
    FIRST_ROW,
    {RoamEvent::SCAN_TIMER, {kFullScan, prvhPolicyRequestNeighborList}, RoamState::SCAN_ROAM_CANDIDATE},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};
// The entry announced by prvhPolicyEstablishIbss arrives here as a changed entry and is selected.
constexpr RoamTransition kWaitIbssCreation[] = {
    {RoamEvent::ENTRY_CHANGED, {kSelect}, RoamState::EXAMINE_BSS_TABLE_CANDIDATE},
    {RoamEvent::IBSS_CREATION_FAILED, {}, RoamState::IDLE},
    URGENT_ROW,
    RESET_ROW,
    ROAM_END};

#undef ROAM_END
#undef URGENT_ROW
#undef RESET_ROW
#undef FIRST_ROW

// Indexed by state number, so the order must follow the values of RoamState. A new state needs its
// row list at the matching position.
constexpr const RoamTransition* kRoamTable[ROAM_STATE_MAX] = {
    kIdle,          kWaitDirected,    kWaitNeighbors,   kWaitUrgent,    kWaitTable,    kExamineDirected,   kExamineNeighbors,
    kExamineTable,  kExaminePeriodic, kExamineUrgent,   kWaitPeriodic,  kScanRoamCandidate, kWaitIbssCreation};

}  // namespace

NeighborList* policyNeighborList(HmacPolicyService* p) { return listOf(p->ccxNeighborList); }
NeighborList* policyDirectedRoamList(HmacPolicyService* p) { return listOf(p->ccxDirectedRoamList); }

bool hPolicyGetBestCandidateFromBssTable(HmacPolicyService* p, const BssDescription* current, MibBssKey* best,
                                         LONG* bestPriority) {
  *bestPriority = 0;
  // The best priority starts at 0 and must be exceeded, so entries at 0 or -1 are never chosen,
  // and among equals the first one found stays. If nothing is found, best is left untouched.
  bool found = false;
  // Uses the shared iterator, so the caller must hold the policy lock and the BSS table and must
  // not be inside another walk.
  MibRecordIterator* it = &p->iterator;
  if (mibBssTblGetAllRecordsInto(p->bssTable, kMibTypeStationPort, it) != NDIS_STATUS_SUCCESS) return false;
  void* record = nullptr;
  for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
       s = mibRecordIteratorMoveNext(it, &record)) {
    BssDescription* e = descriptionOf(p, record);
    if (!e) continue;
    const LONG priority = prvhPolicyCalcBssEntryPriority(p, e, current);
    if (priority > *bestPriority) {
      *bestPriority = priority;
      *best = e->key;
      found = true;
    }
  }
  return found;
}

bool hPolicyGetBestCandidateFromS51NeighborList(HmacPolicyService* p, const NeighborList* list,
                                                const BssDescription* current, MibBssKey* best, LONG* bestPriority) {
  *bestPriority = 0;
  bool found = false;
  // The count is limited to the size of the array before it is used as a bound.
  const ULONG n = list->count < kNeighborListEntries ? list->count : kNeighborListEntries;
  for (ULONG i = 0; i < n; i++) {
    // A neighbour not in the BSS table is skipped: the list narrows the choice, but the rating
    // comes from the table's own entry. The selection rule is the same as for the whole table.
    BssDescription* e = recordOfKey(p, &list->entries[i].key);
    if (!e) continue;
    const LONG priority = prvhPolicyCalcBssEntryPriority(p, e, current);
    if (priority > *bestPriority) {
      *bestPriority = priority;
      *best = e->key;
      found = true;
    }
  }
  return found;
}

// Drives the roaming machine: finds the row for the event in the present state, enters the next
// state and runs the row's actions. Actions may feed further events, which come back here before
// the outer call ends, so the caller must not hold the policy lock.
NDIS_STATUS hPolicySetRoamEvent(HmacPolicyService* p, FlowContext* flow, ULONG event, const void* data) {
  if (!p || !flow || event >= ROAM_EVENT_MAX) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  const RoamTransition* row = nullptr;
  {
    PolicyLocks locks(p, true, false, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    // A state number outside the table is handled as idle instead of being used as an index.
    const ULONG state = p->m.roamState < ROAM_STATE_MAX ? p->m.roamState : RoamState::IDLE;
    for (const RoamTransition* r = kRoamTable[state]; r->event != ROAM_EVENT_MAX; r++) {
      if (r->event == event) {
        row = r;
        break;
      }
    }
    // An event the state has no row for is ignored and counts as success, without a change of
    // state.
    if (!row) return NDIS_STATUS_SUCCESS;
    // Stored before the actions run, because they read the state to choose their source, and an
    // event they feed must be matched against the new state.
    p->m.roamState = row->next;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (RoamAction action : row->actions) {
    if (!action) break;
    // Runs without the lock, since actions take it themselves. Both actions get the same event and
    // data.
    status = action(p, flow, event, data);
    if (status != NDIS_STATUS_SUCCESS) {
      // A failed action skips the rest of the row and returns to idle, so the machine does not
      // wait for a scan that was never started.
      p->m.roamState = RoamState::IDLE;
      BREADCRUMB();
      return status;
    }
  }
  return status;
}
