// The policy's diagnostic text views: the BSS-table view (view 1) and the roaming view
// (view 10), with the mask and candidate-row prints they share.
#include <cstring>

#include "win_driver/framework/vorn.h"
#include "win_driver/upper_mac/policy/hpolicy_ccx.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"
#include "win_driver/upper_mac/policy/hpolicy_views.h"

namespace {

// Prints the policy's state as text for diagnosis, without changing any roaming decision. Both
// views take the locks, walk the BSS table and write into the caller's text buffer. The roaming
// view first copies each BSS into a flat candidate record, so that rows can be sorted and printed
// without touching the table entries again. This name table is indexed by criterion number, which
// is also the bit number in the trigger, no-match and selection masks, so its order must follow
// the criteria.
constexpr const char* kCriterionNames[kMatchingCriteria] = {
    "MATCHING_SECURITY",         "MATCHING_CONNECTION",     "MATCHING_QOS",
    "MATCHING_POLICY",           "MATCHING_EXCLUDE",        "MATCHING_RSSI",
    "MATCHING_SSID",             "MATCHING_PREFERRED_PROTOCOL", "MATCHING_ESTIMATED_THROUGHPUT",
    "MATCHING_MISSED_BEACONS",   "MATCHING_ESTIMATED_TX_RATE", "MATCHING_CHANNEL_LOAD",
    "",                          "MATCHING_PACKET_ERROR_RATE", "MATCHING_DIRECT_ROAM",
    "MATCHING_HD",               "MATCHING_FIPS",           "MATCHING_SCAN_FAILURE",
    "MATCHING_WRONG_CHANNEL_FAILURE"};
// Bounds the array on the stack in the roaming view; once it is full, further candidates are left
// out.
constexpr ULONG kMaxCandidates = 10;
constexpr ULONG kRoamAggressivenessIndex = 92;
constexpr const char* kSeparator =
    "=================================================================================================\n";

// The SSID as text: its own bytes (at most 32), zero-terminated.
struct SsidText {
  // Lengths over 32 are cut to 32, which leaves the 33rd byte for the terminator. A zero byte
  // inside the SSID ends the printed text early.
  SsidText(const UCHAR* bytes, ULONG length) {
    const ULONG n = length <= 32 ? length : 32;
    std::memcpy(text, bytes, n);
    text[n] = 0;
  }
  char text[33] = {};
};

// Accepts a null record, so the result of mibBssTblGetActive can be passed straight in. The
// pointer leads into the table and is used only while the caller holds its locks.
BssDescription* describe(HmacPolicyService* p, void* record) {
  void* field = nullptr;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<BssDescription*>(field);
}

// Fills one candidate record from a table entry; the caller must hold the locks. connected may be
// null when no BSS is active.
void prvhPolicyBuildVornCandidateStruct(HmacPolicyService* p, const BssDescription* e, const BssDescription* connected,
                                        bool active, VornCandidateRecord* out) {
  // The caller passes an uninitialised record, and the neighbor fields below are written only on a
  // match.
  std::memset(out, 0, sizeof(*out));
  out->ssidLength = e->key.ssidLength <= 32 ? e->key.ssidLength : 32;
  std::memcpy(out->ssid, e->key.ssid, out->ssidLength);
  std::memcpy(out->bssid, e->key.bssid, 6);
  out->rssi = e->rssi;
  out->txRate = e->criterion[MATCHING_ESTIMATED_TX_RATE];
  out->throughput = e->criterion[MATCHING_ESTIMATED_THROUGHPUT];
  // How much better or worse than the current BSS: priority 120 against 100 gives 20. The active
  // row itself, and all rows when not connected, show 0.
  out->priorityDelta = connected && !active ? e->priority - connected->priority : 0;
  // The raw score times its configured weight, so a score of 3 with weight 20 is stored as 60.
  for (ULONG i = 0; i < kMatchingCriteria; i++) out->weighted[i] = e->criterion[i] * p->settings.weights[i];
  out->isActive = active ? 1 : 0;
  NeighborEntry* n = nullptr;
  // The lookup takes both the directed-roam list and the neighbor list. Only a match gives the row
  // its own minimum RSSI; otherwise the column is printed blank.
  if (prvhPolicyS51FindNeighbor(&e->key, policyDirectedRoamList(p), policyNeighborList(p), &n) && n) {
    out->hasNeighbor = 1;
    out->neighborMinRssi = prvhPolicyS51GetNeighborMinRssi(p, n);
  }
  out->priority = e->priority;
}

}  // namespace

// An empty mask has two meanings, chosen by firstConnection: for the stored snapshot it means the
// first connection, for the live flags it means no trigger. Otherwise each set bit prints its
// name, so 0x220 prints MATCHING_RSSI and MATCHING_MISSED_BEACONS.
void prvhPolicyVornShowTriggerMask(VornTextBuffer* t, ULONG mask, UCHAR firstConnection) {
  if (mask == 0) {
    vornBufferPrintf(t, "%s ", firstConnection ? "FIRST WLAN CONNECTION" : "NO ROAMING TRIGGER");
  } else {
    bool any = false;
    for (ULONG i = 0; i < kMatchingCriteria; i++)
      if (mask & (1u << i)) {
        vornBufferPrintf(t, "%s ", kCriterionNames[i]);
        any = true;
      }
    // Reached only when the set bits all lie above the last criterion.
    if (!any) vornBufferPrintf(t, "%s ", "UNKNOWN");
  }
  vornBufferPrintf(t, "\n");
}

// The same walk for enable masks, where no known bit means that everything is off. Unlike the
// trigger print it doesn't tell an empty mask from one with only unknown bits.
void prvhPolicyVornShowMatchingMask(VornTextBuffer* t, ULONG mask) {
  bool any = false;
  for (ULONG i = 0; i < kMatchingCriteria; i++)
    if (mask & (1u << i)) {
      vornBufferPrintf(t, "%s ", kCriterionNames[i]);
      any = true;
    }
  if (!any) vornBufferPrintf(t, "%s ", "EVERYTHING'S DISABLED");
  vornBufferPrintf(t, "\n");
}

// Prints one record as a row of fixed-width columns, then a second line with the weighted scores.
// The widths match the heading in the roaming view, so change them together.
void prvhPolicyVornShowCandidate(HmacPolicyService* p, VornTextBuffer* t, const VornCandidateRecord* c) {
  const SsidText ssid(c->ssid, c->ssidLength);
  vornBufferPrintf(t, "(   %-20s )", ssid.text);
  vornBufferPrintf(t, "(%02X:%02X:%02X:%02X:%02X:%02X  )", c->bssid[0], c->bssid[1], c->bssid[2], c->bssid[3],
                   c->bssid[4], c->bssid[5]);
  vornBufferPrintf(t, "(  %-4d)", static_cast<int>(c->rssi));
  if (c->hasNeighbor)
    vornBufferPrintf(t, "(%-5d) ", static_cast<int>(c->neighborMinRssi));
  else
    vornBufferPrintf(t, "(          )");
  vornBufferPrintf(t, "(%-13d)", static_cast<int>(c->priorityDelta));
  vornBufferPrintf(t, "(%-9d)", static_cast<int>(c->txRate));
  vornBufferPrintf(t, "(%-12d)", static_cast<int>(c->throughput));
  vornBufferPrintf(t, "(%-9s)", c->isActive ? "ACTIVE" : "");
  vornBufferPrintf(t, "(%-11d)", static_cast<int>(c->priority));
  vornBufferPrintf(t, "\n");
  bool any = false;
  for (ULONG i = 0; i < kMatchingCriteria; i++) {
    // Criteria that are switched off by a zero weight or by the selection mask are left out.
    if (p->settings.weights[i] == 0 || !(p->settings.apSelectionMask & (1u << i))) continue;
    // The first printed score brings the line's title and later ones a comma. If none is printed,
    // the line and its newline are dropped as well.
    vornBufferPrintf(t, "%s", any ? "," : "Priority params:  ");
    vornBufferPrintf(t, "%s=%-12d", kCriterionNames[i], static_cast<int>(c->weighted[i]));
    any = true;
  }
  if (any) vornBufferPrintf(t, "\n");
}

// View 1: the thresholds in force, then one line for each BSS record. The settings are printed
// before the lock is taken, so they appear even when the call then fails.
NDIS_STATUS prvhPolicyVornBssTableView(HmacPolicyService* p, VornTextBuffer* t) {
  const PolicySettings& s = p->settings;
  vornBufferPrintf(t, "%s", kSeparator);
  vornBufferPrintf(t, "== Roaming threshold is: %d\n", static_cast<int>(s.roamingRssiThreshold));
  vornBufferPrintf(t, "== minTxRateThresholdA is: %d\n", static_cast<int>(s.minTxRateA));
  vornBufferPrintf(t, "== minTxRateThresholdB is: %d\n", static_cast<int>(s.minTxRateB));
  vornBufferPrintf(t, "== minTxRateThresholdG is: %d\n", static_cast<int>(s.minTxRateG));
  vornBufferPrintf(t, "== txRateMeasurementPeriodSec is: %d\n", static_cast<int>(s.ratePeriod));
  vornBufferPrintf(t, "== missedBeaconsThreshold is: %d\n", static_cast<int>(s.missedBeaconsPercent));
  vornBufferPrintf(t, "== consecutiveMissedBeaconsThreshold is: %d\n", static_cast<int>(s.consecutiveMissedBeacons));
  vornBufferPrintf(t, "== BSSID                   SSID                       Active Chnl AvgRssi   NoMatch  RoamTrigMask\n");
  vornBufferPrintf(t, "%s", kSeparator);
  PolicyLocks locks(p, false, true, false);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = nullptr;
  // An unreadable table is no error for the view: the text ends after the heading and the call
  // succeeds.
  if (mibBssTblGetAllRecords(p->bssTable, kMibTypeStationPort, &it) != NDIS_STATUS_SUCCESS || !it) {
    if (it) mibRecordIteratorFree(it);
    return NDIS_STATUS_SUCCESS;
  }
  void* active = mibBssTblGetActive(p->bssTable);
  void* record = nullptr;
  for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
       st = mibRecordIteratorMoveNext(it, &record)) {
    const BssDescription* e = describe(p, record);
    // A record without a description gets no line.
    if (!e) continue;
    const SsidText ssid(e->key.ssid, e->key.ssidLength);
    const UCHAR* b = e->key.bssid;
    // The last column is the policy's one trigger word, so it is the same on each line; NoMatch
    // belongs to the BSS.
    vornBufferPrintf(t, " %02X:%02X:%02X:%02X:%02X:%02X,    %-32s,  \t%d,  \t%3u,  \t%2d,  \t0x%08X,  \t0x%08X\n", b[0],
                     b[1], b[2], b[3], b[4], b[5], ssid.text, record == active ? 1 : 0, e->channel,
                     static_cast<int>(e->rssi), e->noMatch, p->roamTriggerFlags);
  }
  mibRecordIteratorFree(it);
  return NDIS_STATUS_SUCCESS;
}

// View 10: the connection and its triggers, the candidates, then the thresholds and enable masks.
// All three locks are held to the end, because the text combines trigger flags, table entries, the
// active policy and the service's own iterator.
NDIS_STATUS prvhPolicyVornRoamViewEvent(HmacPolicyService* p, VornTextBuffer* t) {
  PolicyLocks locks(p, true, true, true);
  if (!locks.held) {
    BREADCRUMB();
    // Failing to get the locks leaves a breadcrumb and an empty view but reports success.
    return NDIS_STATUS_SUCCESS;
  }
  const PolicySettings& s = p->settings;
  // Kept as a raw pointer, because the loop below finds the active row by comparing record
  // pointers.
  void* activeRecord = mibBssTblGetActive(p->bssTable);
  const BssDescription* connected = describe(p, activeRecord);
  NeighborEntry* neighbor = nullptr;
  if (connected) {
    const SsidText ssid(connected->key.ssid, connected->key.ssidLength);
    const UCHAR* b = connected->key.bssid;
    vornBufferPrintf(t, "Currently connected to:   %s  (%02X:%02X:%02X:%02X:%02X:%02X)\n", ssid.text, b[0], b[1], b[2],
                     b[3], b[4], b[5]);
    vornBufferPrintf(t, "Last roaming trigger: ");
    // The snapshot is what led to the last roam; the live flags printed next may have changed
    // since.
    prvhPolicyVornShowTriggerMask(t, p->m.triggerSnapshot, 1);
    vornBufferPrintf(t, "Active roam triggers: ");
    prvhPolicyVornShowTriggerMask(t, p->roamTriggerFlags, 0);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // Whole seconds since the link became ready, from 100 ns units.
    const ULONG64 elapsed = (static_cast<ULONG64>(now.QuadPart) - p->m.linkReadyTime) / 10000000;
    // With a timeout of 60 and 45 seconds elapsed it prints 15. Equality still counts as blocked
    // and prints 0.
    if (elapsed <= s.idleTimeout)
      vornBufferPrintf(t, "Roaming is BLOCKED: %d sec remained\n", static_cast<int>(s.idleTimeout - elapsed));
    // neighbor stays null when not connected or not listed, and the RSSI line further down then
    // falls back to the settings.
    prvhPolicyS51FindNeighbor(&connected->key, policyDirectedRoamList(p), policyNeighborList(p), &neighbor);
  } else {
    vornBufferPrintf(t, "Currently NOT connected\n");
  }
  const ActivePolicy* policy = prvhPolicyActivePolicyLocked(p);
  // No policy at all is treated like an undefined one: the view lists networks instead of ranking
  // candidates.
  const bool undefined = !policy || (policy->flags & POLICY_FLAG_UNDEFINED);
  vornBufferPrintf(t, "%s", undefined
                                ? "==================== AVAILABLE NETWORKS ======================\n"
                                : "==================== ROAMING CANDIDATES (descending priority) ======================\n");
  vornBufferPrintf(t, "SSID                 BSSID                RSSI [dBm]    Roam Prior   TX rate  Throughput  State    Roam      \n");
  vornBufferPrintf(t, "                                          (S51minRssi)  Delta        [Mbps]   [Mbps]               Priority  \n");
  // This iterator lives in the service, so it isn't freed here, and only the locks keep two users
  // from sharing it.
  MibRecordIterator* it = &p->iterator;
  VornCandidateRecord collected[kMaxCandidates];
  VornCandidateRecord activeRow{};
  ULONG count = 0;
  bool haveActive = false;
  if (mibBssTblGetAllRecordsInto(p->bssTable, kMibTypeStationPort, it) == NDIS_STATUS_SUCCESS) {
    void* record = nullptr;
    for (NDIS_STATUS st = mibRecordIteratorMoveFirst(it, &record); st == NDIS_STATUS_SUCCESS && record;
         st = mibRecordIteratorMoveNext(it, &record)) {
      const BssDescription* e = describe(p, record);
      if (!e) continue;
      VornCandidateRecord c;
      prvhPolicyBuildVornCandidateStruct(p, e, connected, record == activeRecord, &c);
      // Without a defined policy each row is printed as it is found, in table order, with no limit
      // and no priority filter.
      if (undefined) {
        prvhPolicyVornShowCandidate(p, t, &c);
      } else if (c.isActive) {
        activeRow = c;
        // Priority -1 marks a BSS that can't be chosen, such as one dropped for missed beacons.
        // The limit applies in table order before sorting, so the list holds the first ten
        // eligible records, not necessarily the best ten.
        haveActive = true;
      } else if (c.priority != -1 && count < kMaxCandidates) {
        collected[count++] = c;
      }
    }
  }
  if (!undefined) {
    // The active BSS comes first whatever its priority, as the reference for the deltas below it.
    if (haveActive) prvhPolicyVornShowCandidate(p, t, &activeRow);
    // Bubble sort, highest priority first: 5, 9, 7 becomes 9, 7, 5 in one pass and a second pass
    // without swaps ends it. Only strictly smaller entries are swapped; swapping equal ones would
    // never let the loop finish.
    for (bool swapped = true; swapped;) {
      swapped = false;
      // Written as i + 1 < count because count - 1 would wrap to a huge value when there are no
      // candidates.
      for (ULONG i = 0; i + 1 < count; i++)
        if (collected[i].priority < collected[i + 1].priority) {
          const VornCandidateRecord c = collected[i];
          collected[i] = collected[i + 1];
          collected[i + 1] = c;
          swapped = true;
        }
    }
    for (ULONG i = 0; i < count; i++) prvhPolicyVornShowCandidate(p, t, &collected[i]);
  }
  vornBufferPrintf(t, "==================== ROAMING TRIGGERS DETAILS ======================\n");
  // A matched neighbor entry supplies both threshold and delta, marked (S51); otherwise the
  // configured pair is shown without a mark.
  if (neighbor)
    vornBufferPrintf(t, "RSSI:              threshold = %d %s, delta = %d %s\n", neighbor->rf[4], "(S51)", neighbor->rf[3],
                     "(S51)");
  else
    vornBufferPrintf(t, "RSSI:              threshold = %d %s, delta = %d %s\n", static_cast<int>(s.roamingRssiThreshold),
                     "", static_cast<int>(s.rssiDelta), "");
  vornBufferPrintf(t, "Missed beacons:    threshold = %d", static_cast<int>(s.missedBeaconsPercent));
  if (connected)
    vornBufferPrintf(t, ", current = %d", static_cast<int>(policyOrd(p, MIB_CONSECUTIVE_MISSED_BEACONS)));
  vornBufferPrintf(t, "\n");
  vornBufferPrintf(t, "TX rate:           ");
  // The effective limit depends on the AP's rates, so it is shown only while connected. Thresholds
  // are kept in tenths of a Mbps and divided down for display: 110 prints as 11 and 55 as 5.
  if (connected)
    vornBufferPrintf(t, "current thershold = %d [Mbps], ",
                     static_cast<int>(prvhPolicyGetTxRateRoamThreshold(p, connected) / 10));
  vornBufferPrintf(t, "A/B/G thresholds = %d / %d / %d [Mbps]\n", static_cast<int>(s.minTxRateA / 10),
                   static_cast<int>(s.minTxRateB / 10), static_cast<int>(s.minTxRateG / 10));
  vornBufferPrintf(t, "Packet Error Rate: threshold = %d", static_cast<int>(s.packetErrorRateThreshold));
  // The rate of the last sample that saw traffic, so it can be older than one sampling period on
  // an idle link.
  if (connected) vornBufferPrintf(t, ", current = %d", static_cast<int>(p->triggers.lastPacketErrorRate));
  vornBufferPrintf(t, "\n");
  vornBufferPrintf(t, "==================== ROAMING AGGRESSIVENESS ======================\n");
  // The level comes from the registry table, while the lines below it show the settings actually
  // in use.
  vornBufferPrintf(t, "Level: %d): \n", static_cast<int>(mibRegTblGet(p->regInt, kRoamAggressivenessIndex)));
  vornBufferPrintf(t, "rssi:%d dBm\n", static_cast<int>(s.roamingRssiThreshold));
  vornBufferPrintf(t, "tx rate measurement period: %d sec \n", static_cast<int>(s.ratePeriod));
  vornBufferPrintf(t, "missed beacons: %d percent \n", static_cast<int>(s.missedBeaconsPercent));
  vornBufferPrintf(t, "consecutive missed beacons: %d \n", static_cast<int>(s.consecutiveMissedBeacons));
  vornBufferPrintf(t, "AP selection chicken bits (enabled): ");
  prvhPolicyVornShowMatchingMask(t, s.apSelectionMask);
  vornBufferPrintf(t, "Roaming trigger chicken bits (enabled): ");
  prvhPolicyVornShowMatchingMask(t, s.roamTriggerMask);
  vornBufferPrintf(t, "Roaming trigger bits (enabled): ");
  // These are the live trigger flags put through the enable-mask print, so with no trigger raised
  // the line reads EVERYTHING'S DISABLED.
  prvhPolicyVornShowMatchingMask(t, p->roamTriggerFlags);
  return NDIS_STATUS_SUCCESS;
}
