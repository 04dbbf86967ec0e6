// Keys sent again: for a station the microcode (re)created, all global keys after a reset
// or resume, one TKIP key whose receive phase-1 key moved; the wake-on-WLAN key data; the
// diagnostic receive-counter and Michael-key writes.
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/security/msec_internal.h"
#include "win_driver/lower_mac/security/msec_tkip.h"

namespace {

// Puts keys back into the microcode and builds the key data it needs for wake-on-WLAN. The
// new-station handler finds the station under the station-table lock and sends either its own keys
// or the global ones; if wake-on-WLAN is configured, it then resends the global keys and sends
// counters and TKIP phase-1 keys for that address. Sending gives the lock up, so the handler
// checks after a send that the lock came back and that the station is still the same one. Two
// diagnostic setters write a counter or a Michael key straight into the stored key.
constexpr ULONG kWowGroupCountersOffset = 128;
constexpr ULONG kWowTxCounterOffset = 256;
constexpr ULONG kWowCkipHighOffset = 256;
constexpr ULONG kWowCkipTxOffset = 512;
constexpr ULONG kWowFlagsOffset = 516;
constexpr ULONG kWowFlagCkipDefault = 0x1;
constexpr ULONG kWowCounterTids = 16;

// Accepts null, so by-id pointers can be passed unchecked; isCkip reads the key at once and has to
// come after this test.
bool valid(const SecurityKey* k) { return k && (k->KeyFlags & KEY_FLAG_VALID); }
bool isCkip(const SecurityKey* k) { return k->Cipher == kMsecCipherCkip40 || k->Cipher == kMsecCipherCkip104; }

// Copied as bytes because the target may be unaligned: a CCMP counter has its u32 at offset 2.
void put16(UCHAR* p, USHORT v) { RtlCopyMemory(p, &v, sizeof(v)); }
void put32(UCHAR* p, ULONG v) { RtlCopyMemory(p, &v, sizeof(v)); }

MmacStationInfo* infoOf(void* record) { return static_cast<MmacStationInfo*>(record); }

// One receive counter in the wake-on-WLAN form: TKIP {u16 IV16, u16 0, u32 IV32}; CCMP
// {u16 PN1-PN0, u32 PN5-PN2, u16 0}.
void putCounter(UCHAR* at, const SecurityKey* k, const SecurityCounter& c) {
  // With low 0x1234 and high 5, TKIP gives 34 12 00 00 05 00 00 00 and CCMP gives 34 12 05 00 00
  // 00 00 00. The gaps are not written, so the table must come in zeroed.
  put16(at, c.low);
  put32(at + (k->Cipher == kMsecCipherTkip ? 4 : 2), c.high);
}

// Sixteen counters of eight bytes take 128 bytes, so the group table can start at 128 and the
// transmit counter at 256.
void fillCounters(UCHAR* table, const SecurityKey* k) {
  for (ULONG tid = 0; tid < kWowCounterTids; tid++) putCounter(table + 8 * tid, k, k->RSC[tid]);
}

void putPhase1(UCHAR* at, const SecurityKey* k, const UCHAR* address, ULONG iv32) {
  TkipPhase1Key p1{};
  mSecurityTkipKeyMixingPhase1(&p1, k, address, iv32);
  RtlCopyMemory(at, &p1, sizeof(p1));
}

}  // namespace

// Takes the lock itself; the callers here have closed their own lock scope first. With no usable
// key the result is success, otherwise that of the last command sent.
NDIS_STATUS prvmSecurityResendGlobalKeys(MmacSecurityContext* s, FlowContext* flow) {
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG id = 0; id < kMsecGlobalKeys; id++) {
    SecurityKey* k = &s->globalKeys[id];
    if (!valid(k) || k->KeyLength == 0) continue;
    // Stored before the command that carries the same token goes out, so an early answer already
    // finds it in the key.
    k->keyCounter = msecNextToken(s);
    // Receiving falls back to the previous key until the new acknowledgement.
    k->liTimeStamp = 0;
    // A CCMP global key gets the new token and the cleared time stamp, but no WEP key command.
    if (k->Cipher == kMsecCipherCcmp) continue;
    WepKeyEntry entry;
    prvmSecurityPrepareWepEntry(k, id, &entry);
    status = prvmSecurityAddWepCmd(s, lock, &entry, flow, k->keyCounter);
    if (!lock.Held()) return STATUS_UNSUCCESSFUL;
  }
  return status;
}

NDIS_STATUS mSecurityHandleNewAddStationEvent(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  if (!event->data || event->length < 6) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  UCHAR address[6];
  RtlCopyMemory(address, event->data, sizeof(address));
  bool wow = false;
  {
    MsecLock lock(s);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // Read under the lock but used after this scope, because the two calls at the end take the
    // lock themselves.
    wow = s->wowConfigured != 0;
    StationSecurity* sec = nullptr;
    void* record = nullptr;
    MsecStationRef station;
    // A station that has gone by the time the event is handled is no failure: there is nothing
    // left to send to.
    if (prvmSecurityFindStation(s, address, 0, &sec, &record, nullptr) != NDIS_STATUS_SUCCESS ||
        !msecRememberStation(record, &station)) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    MmacStationInfo* info = infoOf(record);
    // Each send gives the lock up; a station destroyed or replaced meanwhile gets nothing
    // more (a re-created one brings its own event).
    bool gone = false;
    // One valid key of its own is enough to keep the global keys away from the station.
    if (valid(&sec->UnicastKey) || valid(&sec->MulticastKey)) {
      SecurityKey* keys[2] = {&sec->UnicastKey, &sec->MulticastKey};
      for (ULONG group = 0; group < 2 && !gone; group++) {
        SecurityKey* k = keys[group];
        // A key kept in software (no slot) stays out of the microcode.
        if (!valid(k) || k->KeyLength == 0 || k->UCodeKeyIndex == kMsecNoSlot) continue;
        AddStaParams command;
        if (prvmSecurityBuildStaKeyInfo(k, address, group, &command) != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          continue;
        }
        // The build call was not given the station number, so it is filled in here.
        command.stationNumber = info->body.stationNumber;
        k->keyCounter = msecNextToken(s);
        if (prvmSecurityModifyStaCmd(s, lock, &command, flow, k->keyCounter) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        if (!lock.Held()) return STATUS_UNSUCCESSFUL;
        // info and sec belong to the station found above and may be used again only if that same
        // station is still present.
        gone = msecStationAgain(s, station) == nullptr;
      }
    } else {
      for (ULONG id = 0; id < kMsecGlobalKeys && !gone; id++) {
        SecurityKey* g = &s->globalKeys[id];
        if (!valid(g) || g->KeyLength == 0) continue;
        AddStaParams command;
        RtlZeroMemory(&command, sizeof(command));
        command.mode = kStaCmdModeModify;
        RtlCopyMemory(command.stationAddress, address, 6);
        command.stationNumber = info->body.stationNumber;
        auto* b = reinterpret_cast<UCHAR*>(&command);
        b[kStaCmdModifyMaskOffset] = kStaCmdModifyKey;
        // The key id sits above the cipher bits. This first command goes without kStaKeyMulticast;
        // the second below repeats it with that bit set.
        const USHORT flags = static_cast<USHORT>((id << kStaKeyIdShift) | kStaKeyCipherWep);
        put16(b + kStaCmdKeyFlagsOffset, flags);
        const NDIS_STATUS first = prvmSecurityModifyStaCmd(s, lock, &command, flow, 0);
        if (!lock.Held()) return STATUS_UNSUCCESSFUL;
        gone = msecStationAgain(s, station) == nullptr;
        if (gone) break;
        if (first != NDIS_STATUS_SUCCESS) {
          BREADCRUMB();
          continue;
        }
        // A CCMP global key ends here: no multicast command follows and the by-id tables stay as
        // they are. A transmit key is noted for group frames only.
        if (g->Cipher == kMsecCipherCcmp) {
          if (g->KeyFlags & KEY_FLAG_TX) sec->TxMulticastKey = g;
          continue;
        }
        put16(b + kStaCmdKeyFlagsOffset, static_cast<USHORT>(flags | kStaKeyMulticast));
        if (prvmSecurityModifyStaCmd(s, lock, &command, flow, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        if (!lock.Held()) return STATUS_UNSUCCESSFUL;
        gone = msecStationAgain(s, station) == nullptr;
        if (gone) break;
        // The station's record and key pointers change only after both commands, with the lock
        // held and the station confirmed.
        prvmSecurityCopyKeyPart(info, &command);
        sec->UnicastKeyById[id] = g;
        sec->MulticastKeyById[id] = g;
        // Unlinks the previous key and clears its valid flag, so receiving has no older key under
        // this id to fall back to.
        g->previousKey = nullptr;
        s->previousGlobalKeys[id].KeyFlags = 0;
        if (g->KeyFlags & KEY_FLAG_TX) {
          sec->TxUnicastKey = g;
          sec->TxMulticastKey = g;
        }
      }
    }
  }
  if (wow) {
    if (prvmSecurityResendGlobalKeys(s, flow) != NDIS_STATUS_SUCCESS) BREADCRUMB();
    mSecurityHandleWoWlanStationAdded(s, flow, address);
  }
  return NDIS_STATUS_SUCCESS;
}

// Called with the station-table lock held. The lock is released around the send and taken again
// before returning; if it cannot be retaken, the result is STATUS_UNSUCCESSFUL.
NDIS_STATUS prvmSecurityResendStationKey(MmacSecurityContext* ctx, SecurityKey* key, const UCHAR* address,
                                         FlowContext* flow, MibLockRequest* lock) {
  if (!ctx || !key || !address || !lock) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  ULONG broadcastId = mibOrdTblGet(ctx->ordTable, MIB_STATION_SLOTS);
  if (broadcastId < 1 || broadcastId > 254) BREADCRUMB();
  // The last slot is the broadcast station. With 32 slots broadcastId is 31, so staId 30 passes
  // the next test and 31 is refused; 0 slots gives 0 instead of wrapping round.
  broadcastId = broadcastId ? broadcastId - 1 : 0;
  if (key->staId + 1u > broadcastId) return NDIS_STATUS_INVALID_DATA;
  AddStaParams command;
  if (prvmSecurityBuildStaKeyInfo(key, address, key->KeyFlags & KEY_FLAG_GROUP, &command) != NDIS_STATUS_SUCCESS)
    return STATUS_UNSUCCESSFUL;
  command.stationNumber = key->staId;
  // A busy adapter counts as success although nothing is sent.
  if (msecNicBusy(ctx)) return NDIS_STATUS_SUCCESS;
  HostCommand host{AddStaCommand, 0, &command, nullptr, flow};
  // The command already holds what it needs from the key, which is not read again once the lock is
  // released.
  imibReleaseTblLock(ctx->mib, lock);
  NDIS_STATUS status = mmacAlSendCommandEx(ctx->head.fp, &host, nullptr, nullptr, nullptr);
  if (imibAquireTblLock(ctx->mib, lock) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  return status;
}

// Gathers everything into two local buffers under the lock and sends them after it. The buffers
// start zeroed, so parts without a key go out as zeros.
NDIS_STATUS mSecurityHandleWoWlanStationAdded(MmacSecurityContext* s, FlowContext* flow, const UCHAR* address) {
  UCHAR data[kWowSecurityDataBytes] = {};
  UCHAR params[kWowTkipParamsBytes] = {};
  bool filled = false, tkip = false;
  {
    MsecLock lock(s);
    if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
    // prvmSecurityGetUnicastAndGroupCastKeys: CKIP global keys as candidates, the
    // station's own keys over them.
    const SecurityKey* unicast = nullptr;
    const SecurityKey* group = nullptr;
    // If several CKIP keys qualify, the one with the highest id wins for its role.
    for (const SecurityKey& g : s->globalKeys) {
      if (!valid(&g) || !isCkip(&g)) continue;
      if (g.KeyFlags & KEY_FLAG_TX)
        unicast = &g;
      else
        group = &g;
    }
    StationSecurity* sec = nullptr;
    if (prvmSecurityFindStation(s, address, 0, &sec, nullptr, nullptr) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return NDIS_STATUS_SUCCESS;
    }
    if (valid(&sec->MulticastKey)) group = &sec->MulticastKey;
    if (valid(&sec->UnicastKey)) unicast = &sec->UnicastKey;
    // A CKIP group key adds nothing here; its counters come from the loop over the global keys
    // below.
    if (group && (group->Cipher == kMsecCipherTkip || group->Cipher == kMsecCipherCcmp)) {
      if (group->Cipher == kMsecCipherTkip) {
        RtlCopyMemory(params + 16, group->tkip.rxMicKey, 8);
        putPhase1(params + 54, group, address, group->RSC[0].high);
        // Phase 1 depends on the upper 32 counter bits, so the key for the next value is sent too,
        // ready for when the 16-bit part wraps.
        putPhase1(params + 64, group, address, group->RSC[0].high + 1);
        tkip = true;
      }
      fillCounters(data + kWowGroupCountersOffset, group);
      filled = true;
    }
    if (unicast) {
      if (unicast->Cipher == kMsecCipherTkip) {
        RtlCopyMemory(params + 0, unicast->tkip.txMicKey, 8);
        RtlCopyMemory(params + 8, unicast->tkip.rxMicKey, 8);
        // The transmit phase-1 key is copied as stored, while the two receive keys are computed
        // from the counter of TID 0.
        RtlCopyMemory(params + 24, &unicast->tkip.txPhase1, sizeof(TkipPhase1Key));
        putPhase1(params + 34, unicast, address, unicast->RSC[0].high);
        putPhase1(params + 44, unicast, address, unicast->RSC[0].high + 1);
        tkip = true;
      }
      if (unicast->Cipher == kMsecCipherTkip || unicast->Cipher == kMsecCipherCcmp) {
        fillCounters(data, unicast);
        putCounter(data + kWowTxCounterOffset, unicast, unicast->TSC);
        filled = true;
      }
      put32(data + kWowFlagsOffset, 0);
    }
    for (ULONG id = 0; id < kMsecGlobalKeys; id++) {
      const SecurityKey& g = s->globalKeys[id];
      // Either flag is enough, so a key with just KEY_FLAG_CKIP_MIC counts here, unlike in the
      // search above.
      if (!isCkip(&g) || !(g.KeyFlags & (KEY_FLAG_VALID | KEY_FLAG_CKIP_MIC))) continue;
      // Read as two u32 [16 TIDs][2] tables: unicast, then group counter of each TID.
      const auto* counters = reinterpret_cast<const ULONG*>(g.RSC);
      for (ULONG tid = 0; tid < kWowCounterTids; tid++) {
        // For TID 2 and key id 1, counters[4] goes to offset 36 and counters[5] to 292. This
        // layout uses the same bytes as the TKIP and CCMP counters and overwrites them.
        put32(data + 16 * tid + 4 * id, counters[2 * tid]);
        put32(data + kWowCkipHighOffset + 16 * tid + 4 * id, counters[2 * tid + 1]);
      }
      if (s->defaultTxKeyIndex == static_cast<LONG>(id)) {
        put32(data + kWowFlagsOffset, kWowFlagCkipDefault);
        put32(data + kWowCkipTxOffset, g.TSC.low);
      }
      filled = true;
    }
  }
  // The results of both sends are dropped, so the caller sees success once the data has been
  // gathered.
  if (filled) {
    HostCommand command{HOST_CMD_WOWLAN_SECURITY_DATA, sizeof(data), data, nullptr, flow};
    mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
  }
  if (tkip) {
    HostCommand command{HOST_CMD_WOWLAN_SECURITY_PARAMS, sizeof(params), params, nullptr, flow};
    mmacAlSendCommandEx(s->head.fp, &command, nullptr, nullptr, nullptr);
  }
  return NDIS_STATUS_SUCCESS;
}

// Record layout: u64 value at 0, address at 8, u32 key index at 16, u32 TID at 20, unicast flag at
// 24. The length is not checked here; the caller must have done it.
NDIS_STATUS mSecuritySetSvReplaycounter(MmacSecurityContext* s, const UCHAR* record) {
  ULONG64 value;
  RtlCopyMemory(&value, record, sizeof(value));
  const UCHAR* address = record + 8;
  ULONG keyIndex, tid;
  RtlCopyMemory(&keyIndex, record + 16, sizeof(keyIndex));
  RtlCopyMemory(&tid, record + 20, sizeof(tid));
  const bool unicast = record[24] != 0;
  static const UCHAR kZero[6] = {};
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  SecurityKey* k = nullptr;
  // An all-zero address selects a global key just as broadcast does.
  if (msecIsBroadcast(address) || RtlCompareMemory(address, kZero, 6) == 6) {
    k = &s->globalKeys[keyIndex & (kMsecKeyIds - 1)];
  } else {
    StationSecurity* sec = nullptr;
    if (prvmSecurityFindStation(s, address, 1, &sec, nullptr, nullptr) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    k = unicast ? &sec->UnicastKey : &sec->MulticastKey;
    // The station's own key comes first, then the by-id pointer, which may be null; the valid test
    // below catches that.
    if (!valid(k)) k = (unicast ? sec->UnicastKeyById : sec->MulticastKeyById)[keyIndex & (kMsecKeyIds - 1)];
  }
  if (!valid(k) || isCkip(k)) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SecurityCounter c{};
  // 0x0000000500001234 gives low 0x1234 and high 5; bits 16 to 31 of the value are dropped.
  c.low = static_cast<USHORT>(value & 0xFFFF);
  c.high = static_cast<ULONG>(value >> 32);
  // TID 5 gives the range 5 to 6, one entry. A TID above kMsecReplayTids means the whole counter
  // table.
  const ULONG first = tid > kMsecReplayTids ? 0 : tid;
  const ULONG last = tid > kMsecReplayTids ? kMsecRscEntries : tid + 1;
  for (ULONG i = first; i < last; i++) {
    k->RSC[i] = c;
    // TKIP has a second set of counters in pendingRsc; both get the value so that they agree.
    if (k->Cipher == kMsecCipherTkip) k->tkip.pendingRsc[i] = c;
  }
  return NDIS_STATUS_SUCCESS;
}

// Record layout: eight key bytes at 0, address at 8, transmit flag at 14, unicast flag at 15.
// Works on the station's own keys, without falling back to global or by-id ones.
NDIS_STATUS mSecuritySetSvMicKey(MmacSecurityContext* s, const UCHAR* record) {
  const UCHAR* address = record + 8;
  const bool transmit = record[14] != 0;
  const bool unicast = record[15] != 0;
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  StationSecurity* sec = nullptr;
  if (prvmSecurityFindStation(s, address, 1, &sec, nullptr, nullptr) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SecurityKey* k = unicast ? &sec->UnicastKey : &sec->MulticastKey;
  // Michael keys belong to TKIP, so a key of another cipher is refused and left unchanged.
  if (!valid(k) || k->Cipher != kMsecCipherTkip) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  RtlCopyMemory(transmit ? k->tkip.txMicKey : k->tkip.rxMicKey, record, 8);
  return NDIS_STATUS_SUCCESS;
}
