// The exclude table: a ring of 48 entries inside the policy context, used under the
// policy lock.
#include <cstring>

#include "platform/kernel/kernel.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/policy/hpolicy_internal.h"

// Steps toward younger entries and wraps from slot 47 to 0. The live entries run from head
// (oldest) to tail (youngest), count of them, and may cross that wrap, so a walk must use these
// steps or the two straight runs built in the searches. An empty ring has count 0 and tail -1.
SHORT excludeTblGetNextExcludeIdx(SHORT s) {
  return static_cast<SHORT>(s + 1 == static_cast<SHORT>(kExcludeRingSize) ? 0 : s + 1);
}
SHORT excludeTblGetPreviousExcludeIdx(SHORT s) { return static_cast<SHORT>(s == 0 ? kExcludeRingSize - 1 : s - 1); }

namespace {

// Takes BSSID bytes 2 to 5. The memcpy avoids an unaligned 32-bit read.
ULONG bssidWordOf(const ExcludeEntry& e) {
  ULONG word;
  std::memcpy(&word, e.bssid + 2, sizeof(word));
  return word;
}

// Entry and cached word must change together: the searches reject a slot on the word alone, so a
// stale word would hide its entry.
void setEntry(ExcludeTable& t, SHORT slot, const ExcludeEntry& e) {
  t.entries[slot] = e;
  t.bssidWord[slot] = bssidWordOf(e);
}

// Counts in units of 100 ns, the scale that detectionTime and the age limit share.
ULONG64 now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}


// Posts HMAC_EV_BSS_ENTRY_CHANGED for the key when the BSS table holds a record of it.
NDIS_STATUS postEntryChanged(HmacPolicyService* p, FlowContext* flow, const ExcludeEntry& entry, bool needData) {
  MibBssKey key;
  bssKeyFromExcludeKey(&entry, &key);
  void* record = nullptr;
  if (!p->bssTable || mibBssTblFindRecord(p->bssTable, &key, &record) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  // With needData, a lookup that succeeds without a record means there is nothing to rematch, and
  // that counts as success. Without needData the event is posted even then. A failed lookup is an
  // error in both cases.
  if (needData && !record) return NDIS_STATUS_SUCCESS;
  if (!flow) return STATUS_UNSUCCESSFUL;
  // The event is handled after this function has returned, so the key goes into flow memory and
  // not onto the stack.
  auto* data = static_cast<MibBssKey*>(cfAllocate(flow, sizeof(MibBssKey)));
  if (!data) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *data = key;
  if (cfCreateAndPostEvent(flow, HMAC_EV_BSS_ENTRY_CHANGED, 0, data, sizeof(*data)) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvExcludeTblNotifyOfExcludeListChange(HmacPolicyService* p, FlowContext* flow, const ExcludeEntry& entry,
                                                   ULONG oldFlags, bool rematch, bool payload) {
  // The XOR leaves the bits that changed, so setting a bit that was already set raises no
  // indication. The enable setting governs the indication alone; the rematch below runs regardless
  // of it.
  if (p->settings.excludeEnable == 1 && ((oldFlags ^ entry.flags) & kExcludeFlagsNotify))
    policyIndicate(p, VOKRA_EVENT_EXCLUDE_LIST_CHANGED, payload ? &entry : nullptr, payload ? sizeof(entry) : 0);
  if (!rematch) return NDIS_STATUS_SUCCESS;
  return postEntryChanged(p, flow, entry, true);
}

}  // namespace

// The result is compared with memcmp over kExcludeKeyLength bytes, so the whole entry is zeroed
// first: bytes left unset would make equal keys differ. The flags stay 0.
void excludeKeyFromBssKey(const MibBssKey* key, ExcludeEntry* out) {
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out->bssid, key->bssid, 6);
  out->band = static_cast<UCHAR>(key->band);
  out->ssidLength = key->ssidLength;
  std::memcpy(out->ssid, key->ssid, sizeof(out->ssid));
}

// The reverse conversion, used to find an entry's BSS. The entry's flags have no place in the key
// and are dropped.
void bssKeyFromExcludeKey(const ExcludeEntry* entry, MibBssKey* out) {
  std::memset(out, 0, sizeof(*out));
  std::memcpy(out->bssid, entry->bssid, 6);
  out->band = entry->band;
  out->ssidLength = entry->ssidLength;
  std::memcpy(out->ssid, entry->ssid, sizeof(out->ssid));
}

void excludeTblReset(HmacPolicyService* p) {
  std::memset(&p->exclude, 0, sizeof(p->exclude));
  // With tail at -1 the first add lands in slot 0 and sets head to the same slot.
  p->exclude.tail = -1;
}

// An absent key is still a success; callers must look at *found before using *slot, which is -1 in
// that case. The caller holds the policy lock, as the slot is good just until the next removal or
// add.
NDIS_STATUS prvExcludeTblFindExcludeApIdx(HmacPolicyService* p, const ExcludeEntry* key, UCHAR* found, SHORT* slot) {
  if (!p || !key || !found || !slot) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *found = 0;
  *slot = -1;
  // Most keys differ in the BSSID's last four bytes: those are compared first.
  ExcludeTable& t = p->exclude;
  if (t.count <= 0) return NDIS_STATUS_SUCCESS;
  const ULONG probe = bssidWordOf(*key);
  // The ring from head to tail in at most two straight runs, oldest first.
  const SHORT end = static_cast<SHORT>(t.head + t.count);
  // With head 40 and count 20, end is 60 and firstEnd 48, so the runs are slots 40 to 47 and 0 to
  // 11. With head 0 and count 5 the second run is empty.
  const SHORT firstEnd = end < static_cast<SHORT>(kExcludeRingSize) ? end : static_cast<SHORT>(kExcludeRingSize);
  const SHORT runs[2][2] = {{t.head, firstEnd}, {0, static_cast<SHORT>(end - firstEnd)}};
  for (const auto& run : runs) {
    for (SHORT s = run[0]; s < run[1]; s++) {
      if (t.bssidWord[s] == probe && std::memcmp(&t.entries[s], key, kExcludeKeyLength) == 0) {
        *found = 1;
        *slot = s;
        return NDIS_STATUS_SUCCESS;
      }
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Closes the gap by moving each younger entry one slot toward the head, so age order is kept and
// head stays put. The slot must be a live one: the check covers the array bounds, not the range
// from head to tail. Slot numbers and references to this or younger entries no longer mean the
// same entry afterwards.
NDIS_STATUS prvExcludeTblRemoveFromExcludeList(HmacPolicyService* p, SHORT slot) {
  if (!p || slot < 0 || slot >= static_cast<SHORT>(kExcludeRingSize)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ExcludeTable& t = p->exclude;
  if (t.count == 0) return NDIS_STATUS_SUCCESS;
  // Must precede the shift, which overwrites the flags being tested.
  if (t.entries[slot].flags & kExcludeFlagHeld) t.heldCount--;
  // With head 46, tail 1 and slot 47 removed, slot 0 moves to 47 and slot 1 to 0; tail becomes 0
  // and count goes from 4 to 3. Time and count move along, since they are parallel arrays indexed
  // by slot.
  for (SHORT s = slot; s != t.tail; s = excludeTblGetNextExcludeIdx(s)) {
    const SHORT n = excludeTblGetNextExcludeIdx(s);
    setEntry(t, s, t.entries[n]);
    t.detectionTime[s] = t.detectionTime[n];
    t.detectionCount[s] = t.detectionCount[n];
  }
  t.count--;
  t.tail = excludeTblGetPreviousExcludeIdx(t.tail);
  // Back to the state excludeTblReset leaves, so the next add starts at slot 0.
  if (t.count == 0) {
    t.head = 0;
    t.tail = -1;
  }
  return NDIS_STATUS_SUCCESS;
}

// Merges the record's flags into a matching entry or appends a new one as the youngest, then
// refreshes its detection time. Counted reasons also raise the detection count, which can turn the
// entry into an excluded one. The caller holds the policy lock, and the BSS table's as well, since
// the notification looks up the entry's BSS.
NDIS_STATUS excludeTblAddToExcludeList(HmacPolicyService* p, FlowContext* flow, const ExcludeEntry* record) {
  if (!p || !record) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ExcludeTable& t = p->exclude;
  UCHAR found = 0;
  SHORT slot = -1;
  prvExcludeTblFindExcludeApIdx(p, record, &found, &slot);
  ULONG oldFlags = 0;
  if (found) {
    oldFlags = t.entries[slot].flags;
    t.entries[slot].flags |= record->flags;
  } else {
    if ((record->flags & kExcludeFlagHeld) && t.heldCount >= static_cast<SHORT>(kExcludeMaxHeld)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // A full ring normally drops its oldest entry by overwriting it. A held entry must not be lost
    // that way, so the oldest one that is not held is removed instead; if all are held, the add
    // fails.
    if (t.count == static_cast<SHORT>(kExcludeRingSize) && (t.entries[t.head].flags & kExcludeFlagHeld)) {
      SHORT victim = -1;
      SHORT s = t.head;
      for (SHORT i = 0; i < t.count; i++, s = excludeTblGetNextExcludeIdx(s)) {
        if (!(t.entries[s].flags & kExcludeFlagHeld)) {
          victim = s;
          break;
        }
      }
      if (victim < 0) {
        BREADCRUMB();
        return STATUS_UNSUCCESSFUL;
      }
      prvExcludeTblRemoveFromExcludeList(p, victim);
    }
    // Read after a possible victim removal, which has brought the count down to 47 and so leads to
    // a plain append.
    const bool full = t.count == static_cast<SHORT>(kExcludeRingSize);
    t.tail = t.tail < 0 ? 0 : excludeTblGetNextExcludeIdx(t.tail);
    if (t.count == 0) t.head = t.tail;
    slot = t.tail;
    // In a full ring the slot after tail is head. With head 5 and tail 4, the new entry takes slot
    // 5 and head moves to 6, while the count stays 48.
    if (full) {
      if (t.entries[slot].flags & kExcludeFlagHeld) t.heldCount--;
      t.head = excludeTblGetNextExcludeIdx(t.head);
    } else {
      t.count++;
    }
    setEntry(t, slot, *record);
    t.detectionTime[slot] = 0;
    t.detectionCount[slot] = 0;
  }
  ExcludeEntry& entry = t.entries[slot];
  // oldFlags is 0 for a new entry, so this one line counts both a new held entry and an existing
  // one that becomes held.
  if (!(oldFlags & kExcludeFlagHeld) && (entry.flags & kExcludeFlagHeld)) t.heldCount++;
  t.detectionTime[slot] = now();
  bool counterChanged = false;
  if (record->flags & (kExcludeFlagExcluded | kExcludeFlagsCounted)) {
    t.detectionCount[slot]++;
    counterChanged = true;
    const ULONG threshold =
        (record->flags & kExcludeFlag1x) ? p->settings.maxConnection1xFailures : p->settings.maxConnectionFailures;
    // The count includes this detection. With a limit of 3, the first two counted failures leave
    // the entry merely listed and the third sets kExcludeFlagExcluded. The 1x limit applies when
    // this record carries kExcludeFlag1x, whatever earlier records carried.
    if (t.detectionCount[slot] >= static_cast<UCHAR>(threshold)) {
      entry.flags |= kExcludeFlagExcluded;
      p->exhaustionReported = 0;
      p->exclusionAdded = 1;
    }
  }
  // Reports a low flag byte that went from 0 to exactly 1, or a raised count. Other changes to the
  // flags return without an indication or a rematch.
  if (((oldFlags & 0xFF) == 0 && (entry.flags & 0xFF) == 1) || counterChanged)
    return prvExcludeTblNotifyOfExcludeListChange(p, flow, entry, oldFlags, true, true);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS excludeTblClearFlagsAtIdx(HmacPolicyService* p, FlowContext* flow, ULONG bits, SHORT slot) {
  if (!p || slot < 0 || slot >= static_cast<SHORT>(kExcludeRingSize)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ExcludeTable& t = p->exclude;
  // A copy, because a removal moves the next entry into this slot while the BSS key is still
  // needed at the end.
  const ExcludeEntry before = t.entries[slot];
  const ULONG oldFlags = before.flags, newFlags = oldFlags & ~bits;
  // An entry lives as long as it has a flag. The old flags are left in place for the removal,
  // which reads them to adjust heldCount.
  if (newFlags == 0) {
    const NDIS_STATUS status = prvExcludeTblRemoveFromExcludeList(p, slot);
    if (status != NDIS_STATUS_SUCCESS) return status;
  } else {
    t.entries[slot].flags = newFlags;
    // Clearing bits that were not set, or that do not bear on exclusion, ends here. Clearing a
    // counted bit restarts the count, but the BSS is rematched just when the excluded bit itself
    // goes.
    if (!((oldFlags & bits) & (kExcludeFlagExcluded | kExcludeFlagsCounted))) return NDIS_STATUS_SUCCESS;
    t.detectionCount[slot] = 0;
    if (!((oldFlags & bits) & kExcludeFlagExcluded)) return NDIS_STATUS_SUCCESS;
  }
  if (p->settings.excludeEnable == 1 && ((oldFlags ^ newFlags) & kExcludeFlagsNotify))
    policyIndicate(p, VOKRA_EVENT_EXCLUDE_LIST_CHANGED, nullptr, 0);
  // The table has changed by now, so a failure returned from here does not mean that the flags are
  // still set.
  return postEntryChanged(p, flow, before, false);
}

NDIS_STATUS excludeTblRemoveFromExcludeList(HmacPolicyService* p, FlowContext* flow, const ExcludeEntry* key,
                                            ULONG bits) {
  UCHAR found = 0;
  SHORT slot = -1;
  const NDIS_STATUS status = prvExcludeTblFindExcludeApIdx(p, key, &found, &slot);
  // A key that is not in the table returns success: there is nothing to clear.
  if (status != NDIS_STATUS_SUCCESS || !found) return status;
  return excludeTblClearFlagsAtIdx(p, flow, bits, slot);
}

// A null ssid selects the whole table. An SSID of length 0 selects just the entries without an
// SSID. The result is that of the last entry handled, or success when none matched.
NDIS_STATUS excludeTblClearFlagsBySsid(HmacPolicyService* p, FlowContext* flow, ULONG bits, const UtilSsid* ssid) {
  if (!p) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ExcludeTable& t = p->exclude;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // From the youngest back: a removal moves only younger entries, which were seen already.
  for (SHORT left = t.count, s = t.tail; left > 0 && t.count > 0; left--) {
    const SHORT here = s;
    // Stepped before the clear, since a removal may reset head and tail. The count test in the
    // loop then ends the walk if the table has become empty.
    s = excludeTblGetPreviousExcludeIdx(s);
    const ExcludeEntry& e = t.entries[here];
    // The length tests come before memcmp, so no more than 32 bytes are read.
    if (ssid && (e.ssidLength != ssid->length || e.ssidLength > 32 || std::memcmp(e.ssid, ssid->bytes, e.ssidLength)))
      continue;
    status = excludeTblClearFlagsAtIdx(p, flow, bits, here);
  }
  return status;
}

// Gives three answers for one BSS: whether it is listed, whether it must be avoided, and its
// detection count. An exact key match is searched first, then the address-wide held entries, which
// take precedence. A BSS that is not found returns success with all three at 0.
NDIS_STATUS excludeTblIsDetectedAsExcludeAp(HmacPolicyService* p, ULONG reasonMask, const MibBssKey* key,
                                            UCHAR* listed, UCHAR* excluded, ULONG* counter) {
  if (!p || !key || !listed || !excluded || !counter) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *listed = *excluded = 0;
  *counter = 0;
  if (p->exclude.count == 0) return NDIS_STATUS_SUCCESS;
  // The key is converted only for a slot whose BSSID word matches.
  ULONG word;
  std::memcpy(&word, key->bssid + 2, sizeof(word));
  const ExcludeTable& t = p->exclude;
  SHORT slot = -1;
  const SHORT end = static_cast<SHORT>(t.head + t.count);
  const SHORT firstEnd = end < static_cast<SHORT>(kExcludeRingSize) ? end : static_cast<SHORT>(kExcludeRingSize);
  const SHORT runs[2][2] = {{t.head, firstEnd}, {0, static_cast<SHORT>(end - firstEnd)}};
  for (const auto& run : runs) {
    for (SHORT s = run[0]; s < run[1] && slot < 0; s++) {
      if (t.bssidWord[s] != word) continue;
      ExcludeEntry probe;
      excludeKeyFromBssKey(key, &probe);
      if (std::memcmp(&t.entries[s], &probe, kExcludeKeyLength) == 0) slot = s;
    }
  }
  // The operating system's excluded addresses (held entries of band 2 without an SSID)
  // cover their BSSID on either band and under any SSID.
  if (t.heldCount > 0) {
    for (const auto& run : runs) {
      for (SHORT s = run[0]; s < run[1]; s++) {
        const ExcludeEntry& e = t.entries[s];
        if (t.bssidWord[s] != word || e.band != 2 || e.ssidLength != 0 || !(e.flags & kExcludeFlagHeld) ||
            std::memcmp(e.bssid, key->bssid, 6) != 0)
          continue;
        *listed = *excluded = 1;
        // The count comes from the exact entry if there is one; otherwise it stays 0.
        if (slot >= 0) *counter = t.detectionCount[slot];
        return NDIS_STATUS_SUCCESS;
      }
    }
  }
  if (slot < 0) return NDIS_STATUS_SUCCESS;
  *listed = 1;
  const ULONG f = p->exclude.entries[slot].flags;
  // Some flags exclude only under a condition: the rogue flags need bit 1 of reasonMask, and the
  // extra flags need the enable setting at 1. The excluded and held flags need neither.
  if ((f & kExcludeFlagExcluded) || ((reasonMask & 2) && (f & kExcludeFlagsRogue)) ||
      (p->settings.excludeEnable == 1 && (f & kExcludeFlagsEnabledExtra)) || (f & kExcludeFlagHeld))
    *excluded = 1;
  // An entry that neither excludes nor counts failures is reported as not listed, though its count
  // is still returned.
  if (!*excluded && !(f & kExcludeFlagsCounted)) *listed = 0;
  *counter = p->exclude.detectionCount[slot];
  return NDIS_STATUS_SUCCESS;
}

// Packs the matching entries from index 0, oldest first, so list positions are not ring slots.
// Even a mask of all ones leaves out an entry whose flags are 0. The copy stays usable after the
// policy lock is released.
NDIS_STATUS excludeTblGetExcludeList(HmacPolicyService* p, ULONG mask, ExcludeList* list) {
  if (!p || !list) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  std::memset(list, 0, sizeof(*list));
  const ExcludeTable& t = p->exclude;
  SHORT s = t.head;
  for (SHORT i = 0; i < t.count; i++, s = excludeTblGetNextExcludeIdx(s))
    if (t.entries[s].flags & mask) list->entries[list->count++] = t.entries[s];
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS excludeTblClearExcludeListOldEntries(HmacPolicyService* p, FlowContext* flow, ULONG bits) {
  if (!p) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  ExcludeTable& t = p->exclude;
  // Seconds become units of 100 ns: an excludeMaxAge of 60 gives 600,000,000.
  const ULONG64 current = now(), maxAge = static_cast<ULONG64>(p->excludeMaxAge) * 10000000ull;
  for (SHORT left = t.count, s = t.tail; left > 0 && t.count > 0; left--) {
    const SHORT here = s;
    s = excludeTblGetPreviousExcludeIdx(s);
    ExcludeEntry& e = t.entries[here];
    // An entry expires when the excluded bit is both requested and set and its age has reached the
    // limit; an age equal to the limit counts as expired.
    if (!(e.flags & bits & kExcludeFlagExcluded) || current - t.detectionTime[here] < maxAge) continue;
    const ULONG oldFlags = e.flags;
    t.detectionCount[here] = 0;
    // The rogue flags outlive the exclusion, because prvTxRogueListAndFlush still has to report
    // them. Such an entry stays in its slot with its count back at 0.
    e.flags &= kExcludeFlagsRogue;
    if (e.flags) continue;
    // e refers to the slot, which the removal may fill with the next entry, so the key is copied
    // first.
    const ExcludeEntry removed = e;
    if (prvExcludeTblRemoveFromExcludeList(p, here) != NDIS_STATUS_SUCCESS) continue;
    if (p->settings.excludeEnable == 1 && (oldFlags & kExcludeFlagsNotify))
      policyIndicate(p, VOKRA_EVENT_EXCLUDE_LIST_CHANGED, nullptr, 0);
    postEntryChanged(p, flow, removed, false);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hPolicyExcludeCleanEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  {
    PolicyLocks locks(p, true, true, false);
    if (locks.held) excludeTblClearExcludeListOldEntries(p, flow, kExcludeFlagExcluded);
  }
  // Each run schedules the next, even if the locks were not obtained. The period equals the age
  // limit: with 60 seconds, an entry that is 59 seconds old at one run stays until the next, so it
  // can last almost twice the limit.
  if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_EXCLUDE_LIST_CLEAN, nullptr, 0, p->excludeMaxAge * 1000, 0) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

// ---- The rogue-AP report ----------------------------------------------------------------------
namespace {

constexpr ULONG kRogueFrameBuffer = 2318;
constexpr ULONG kRogueFrameOffset = 14;
// The 24 header bytes, 2 of reason, 6 of BSSID and 16 zeros written below add up to this.
constexpr ULONG kRogueReportLength = 48;
constexpr ULONG kTxFlagsOwnFrame = 0x0C;

}  // namespace

NDIS_STATUS prvTxRogueListAndFlush(HmacPolicyService* p, FlowContext* flow) {
  if (!p || !flow) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR active[6];
  {
    PolicyLocks locks(p, false, true, false);
    const auto* entry = locks.held ? static_cast<const BssDescription*>(mibBssTblGetActive(p->bssTable)) : nullptr;
    if (!entry) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    // The address is copied so that the BSS table lock can be dropped before the frames are built.
    std::memcpy(active, entry->key.bssid, sizeof(active));
  }
  UCHAR own[6] = {};
  if (policyLowerCommand(p, OID_DOT11_CURRENT_ADDRESS, own, sizeof(own), true) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  auto* list = static_cast<ExcludeList*>(OsAllocateMemoryWithTag(sizeof(ExcludeList), kPolicyPoolTag));
  if (!list) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  {
    PolicyLocks locks(p, true, false, false);
    // Works on a snapshot, so the policy lock is not held while frames are allocated and posted,
    // and a removal in the loop cannot disturb the walk.
    excludeTblGetExcludeList(p, kExcludeFlagsRogue, list);
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (USHORT i = 0; i < list->count && i < kExcludeRingSize; i++) {
    const ExcludeEntry& rogue = list->entries[i];
    // The access point now in use is not reported to itself as a rogue; its rogue flags are
    // cleared instead.
    if (std::memcmp(rogue.bssid, active, sizeof(active)) == 0) {
      PolicyLocks locks(p, true, true, false);
      status = excludeTblRemoveFromExcludeList(p, flow, &rogue, kExcludeFlagsRogue);
      continue;
    }
    auto* buffer = static_cast<UCHAR*>(cfAllocate(flow, kRogueFrameBuffer));
    if (!buffer) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    UCHAR* frame = buffer + kRogueFrameOffset;
    utilBuildIAPPHeader(own, kRogueReportLength - 24, 0x40, 0x8E, active, frame);
    USHORT reason = 0;
    // The highest set bit from 4 down to 1 becomes the reason. Flags 0x12 have bits 4 and 1,
    // giving 4; with none of these bits it stays 0. It is written high byte first, so 4 becomes 00
    // 04.
    for (USHORT k = 4; k >= 1 && !reason; k--)
      if (rogue.flags & (1u << k)) reason = k;
    frame[24] = static_cast<UCHAR>(reason >> 8);
    frame[25] = static_cast<UCHAR>(reason);
    std::memcpy(frame + 26, rogue.bssid, 6);
    std::memset(frame + 32, 0, 16);
    auto* request = static_cast<TxDataFrameRequest*>(cfAllocate(flow, sizeof(TxDataFrameRequest)));
    if (!request) {
      BREADCRUMB();
      status = WDRV_STATUS_BAD_ARGUMENT;
      break;
    }
    // The payload points into the flow buffer, past the 14 bytes left free in front, so that
    // buffer must last until the event has been handled.
    request->payload = frame;
    request->payloadLength = kRogueReportLength;
    std::memcpy(request->destination, active, sizeof(active));
    request->flags |= kTxFlagsOwnFrame;
    status = cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 1, request, sizeof(*request));
  }
  // The allocation failures above break out of the loop and do not return, so that the list is
  // freed here on those paths too.
  OsFreeMemory(list);
  return status;
}
