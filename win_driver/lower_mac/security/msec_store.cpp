// The key store: key records per station and the four global keys, the microcode's eight
// key slots, the builders per cipher, the station-modify and WEP-key commands with their
// tokens and acknowledgements, deletes, and the old-key list with its timer.
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/security/msec_internal.h"
#include "win_driver/lower_mac/security/msec_tkip.h"

namespace {

// Address under which a replaced global key goes into the old-key list. The old-key timer takes an
// entry with this address and KEY_FLAG_GROUP as a global key and looks in the global arrays
// instead of the station table.
constexpr UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A record counts as a key by its flag alone, so clearing KeyFlags retires a key while its length,
// slot number and token stay readable. A valid key can still be empty, with KeyLength 0, so code
// that needs key bytes tests the length as well.
bool valid(const SecurityKey* k) { return k && (k->KeyFlags & KEY_FLAG_VALID); }
// The mask acts as a remainder as long as kMsecKeyIds is a power of two: with four ids, a KeyIndex
// of 5 gives id 1. It keeps the by-id arrays in range whatever index the request held.
ULONG idOf(const SecurityKey* k) { return k->KeyIndex & (kMsecKeyIds - 1); }
UCHAR* bytesOf(AddStaParams* c) { return reinterpret_cast<UCHAR*>(c); }

// Copies bytes instead of storing through a USHORT pointer, so the offset into the command need
// not be aligned.
void putU16(AddStaParams* c, ULONG offset, USHORT v) { RtlCopyMemory(bytesOf(c) + offset, &v, sizeof(v)); }
USHORT getU16(const AddStaParams* c, ULONG offset) {
  USHORT v;
  RtlCopyMemory(&v, reinterpret_cast<const UCHAR*>(c) + offset, sizeof(v));
  return v;
}

// A key-only station command: mode 1, address, modify mask 1, station id, key flags and
// key offset; no key bytes.
void keyCommand(AddStaParams* c, const UCHAR* address, UCHAR stationId, USHORT keyFlags, UCHAR keyOffset) {
  RtlZeroMemory(c, sizeof(*c));
  c->mode = kStaCmdModeModify;
  RtlCopyMemory(c->stationAddress, address, 6);
  c->stationNumber = stationId;
  bytesOf(c)[kStaCmdModifyMaskOffset] = kStaCmdModifyKey;
  putU16(c, kStaCmdKeyFlagsOffset, keyFlags);
  bytesOf(c)[kStaCmdKeyOffsetOffset] = keyOffset;
}

// The count is in 100-nanosecond units since 1601, so a real time does not collide with the 0 that
// liTimeStamp holds in a freshly built key.
ULONG64 systemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return static_cast<ULONG64>(now.QuadPart);
}

// Splits a 48-bit receive counter into its low 16 and high 32 bits: 0x0123456789AB gives low
// 0x89AB and high 0x01234567. Without KEY_FLAG_RSC_VALID the request's counter is ignored and
// counting starts at zero.
SecurityCounter startCounter(const KeySetRequest& r) {
  SecurityCounter c{};
  if (r.flags & KEY_FLAG_RSC_VALID) {
    c.low = static_cast<USHORT>(r.receiveCounter & 0xFFFF);
    c.high = static_cast<ULONG>((r.receiveCounter >> 16) & 0xFFFFFFFF);
  }
  return c;
}

// Marks the record valid before the builder has checked everything, so a record from a failed
// build can look like a key and must be dropped; the key-set handler returns before storing it.
// The token stays 0 until the key is stored, and the time stamp stays 0 until the key is
// acknowledged or kept in software.
void commonKey(const KeySetRequest& r, SecurityKey* k) {
  k->KeyFlags = r.flags | KEY_FLAG_VALID;
  k->keyCounter = 0;
  k->liTimeStamp = 0;
  k->KeyIndex = r.keyIndex;
}

// The key length, not the request's cipher, decides between WEP-40 and WEP-104. Length 0 is
// accepted and gives a valid but empty record, which the store functions treat as the removal of
// the key it replaces.
NDIS_STATUS prvmSecurityBuildWepKey(const KeySetRequest& r, SecurityKey* k) {
  commonKey(r, k);
  switch (r.keyLength) {
    case 5: k->Cipher = kMsecCipherWep40; break;
    case 13: k->Cipher = kMsecCipherWep104; break;
    case 0: k->Cipher = kMsecCipherWep104; break;
    default: return NDIS_STATUS_INVALID_DATA;
  }
  k->KeyLength = r.keyLength;
  RtlCopyMemory(k->KeyMaterial, r.key, r.keyLength);
  return NDIS_STATUS_SUCCESS;
}

// The request carries 32 bytes: the 16-byte temporal key and two 8-byte MIC keys. All are stored,
// but KeyLength becomes 16, the size of the temporal key alone. The driver's own address is read
// before the record is filled, so even an empty key fails when that read fails.
NDIS_STATUS prvmSecurityBuildTkipKey(MmacSecurityContext* s, const KeySetRequest& r, SecurityKey* k) {
  if (r.keyLength != 0 && r.keyLength != 32) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  UCHAR own[6] = {};
  NDIS_STATUS status = mibOrdVarLenTblRead(s->varLenTable, MIB_VL_MAC_ADDRESS, sizeof(own), own);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  commonKey(r, k);
  k->Cipher = kMsecCipherTkip;
  k->KeyLength = 0;
  if (r.keyLength == 0) return NDIS_STATUS_SUCCESS;
  k->KeyLength = 16;
  RtlCopyMemory(k->KeyMaterial, r.key, 32);
  const SecurityCounter start = startCounter(r);
  // Both sets of receive counters start from the same value, so the pending ones agree with the
  // accepted ones before the first frame arrives.
  for (ULONG i = 0; i < kMsecRscEntries; i++) {
    k->RSC[i] = start;
    k->tkip.pendingRsc[i] = start;
  }
  k->TSC = SecurityCounter{1, 0, 0};
  k->tkip.rxPhase1ACounter = start;
  k->tkip.rxPhase1BCounter = SecurityCounter{};
  // Phase 1 mixes in the transmitter's address: the peer's for receive, the driver's own for
  // transmit. The receive mix belongs to start.high, kept in rxPhase1ACounter, and
  // prvmSecurityBuildStaKeyInfo later sends a byte of that counter next to this mix, so the two
  // must be set together.
  mSecurityTkipKeyMixingPhase1(&k->tkip.rxPhase1A, k, r.address, start.high);
  mSecurityTkipKeyMixingPhase1(&k->tkip.txPhase1, k, own, 0);
  return NDIS_STATUS_SUCCESS;
}

// Takes 16 bytes or an empty key. The empty one copies nothing but still comes back as a valid
// CCMP record of length 0, which the station store uses to take the present key away.
NDIS_STATUS prvmSecurityBuildCcmpKey(const KeySetRequest& r, SecurityKey* k) {
  if (r.keyLength != 0 && r.keyLength != 16) return NDIS_STATUS_INVALID_DATA;
  commonKey(r, k);
  k->Cipher = kMsecCipherCcmp;
  k->KeyLength = r.keyLength;
  RtlCopyMemory(k->KeyMaterial, r.key, r.keyLength);
  const SecurityCounter start = startCounter(r);
  for (SecurityCounter& c : k->RSC) c = start;
  k->TSC = SecurityCounter{1, 0, 0};
  return NDIS_STATUS_SUCCESS;
}

// Builds a CKIP key, stretched to 16 bytes when the request asks for key permutation or the MIC.
// Length 0 returns early with no material. Without either flag the bytes are stored as given and
// the length stays 5 or 13.
NDIS_STATUS prvmSecurityBuildCkipKey(const KeySetRequest& r, SecurityKey* k) {
  commonKey(r, k);
  const bool kp = (r.flags & KEY_FLAG_CKIP_KP) != 0;
  const bool mic = (r.flags & KEY_FLAG_CKIP_MIC) != 0;
  k->KeyLength = r.keyLength;
  k->CKipIV = 1;
  switch (r.keyLength) {
    case 0: k->Cipher = kMsecCipherCkip104; return NDIS_STATUS_SUCCESS;
    case 5: k->Cipher = kMsecCipherCkip40; break;
    case 13: k->Cipher = kMsecCipherCkip104; break;
    case 16:
      // A 16-byte key is accepted only with KEY_FLAG_CKIP_KP, because without it the key later
      // goes down in the WEP layout, which holds at most 13 bytes.
      if (!kp) return NDIS_STATUS_INVALID_DATA;
      k->Cipher = kMsecCipherCkip104;
      break;
    default: return NDIS_STATUS_INVALID_DATA;
  }
  const UCHAR* key = r.key;
  UCHAR* m = k->KeyMaterial;
  if (!kp && !mic) {
    RtlCopyMemory(m, key, r.keyLength);
  } else if (r.keyLength == 5) {
    // Three copies fill bytes 0 to 14 and key[0] fills byte 15, so the key a b c d e becomes abcde
    // abcde abcde a.
    for (ULONG i = 0; i < 3; i++) RtlCopyMemory(m + 5 * i, key, 5);
    m[15] = key[0];
  } else if (r.keyLength == 13) {
    RtlCopyMemory(m, key, 13);
    // 13 bytes plus the first 3 again make 16. The stretched form begins with the key itself, so
    // code that copies just KeyLength bytes still gets the original key.
    RtlCopyMemory(m + 13, key, 3);
  } else {
    RtlCopyMemory(m, key, 16);
  }
  // With key permutation the whole stretched key counts, and length 16 later selects the 16-byte
  // key type. With the MIC flag alone the length stays 5 or 13 although 16 bytes are filled.
  if (kp) k->KeyLength = 16;
  return NDIS_STATUS_SUCCESS;
}

bool isWepRequest(ULONG cipher) {
  return cipher == kMsecCipherWep40 || cipher == kMsecCipherWep104 || cipher == kMsecRequestCipherWep;
}

// The request cipher is a wider set than the stored one: a generic WEP or CKIP request becomes a
// 40 or 104 variant in the builder. A cipher without a builder gives STATUS_UNSUCCESSFUL and
// leaves the record as the caller prepared it.
NDIS_STATUS prvmSecurityBuildStationKey(MmacSecurityContext* s, const KeySetRequest& r, SecurityKey* k) {
  if (isWepRequest(r.cipher)) return prvmSecurityBuildWepKey(r, k);
  if (r.cipher == kMsecCipherTkip) return prvmSecurityBuildTkipKey(s, r, k);
  if (r.cipher == kMsecCipherCcmp) return prvmSecurityBuildCcmpKey(r, k);
  if (r.cipher == kMsecRequestCipherCkip) return prvmSecurityBuildCkipKey(r, k);
  return STATUS_UNSUCCESSFUL;
}

// As for a station key, but TKIP has no global form: its phase 1 mix needs the address of one
// peer, so such a request is refused.
NDIS_STATUS prvmSecurityBuildGlobalKey(const KeySetRequest& r, SecurityKey* k) {
  NDIS_STATUS status;
  if (isWepRequest(r.cipher))
    status = prvmSecurityBuildWepKey(r, k);
  else if (r.cipher == kMsecCipherCcmp)
    status = prvmSecurityBuildCcmpKey(r, k);
  else if (r.cipher == kMsecRequestCipherCkip)
    status = prvmSecurityBuildCkipKey(r, k);
  else
    return STATUS_UNSUCCESSFUL;
  k->staId = kMsecGlobalStation;
  return status;
}

// Sends a command with the station-table lock given up, then takes the lock back. On return the
// caller must test lock.Held() and look its station up again, since keys and records can change
// during the send. When the lock cannot be taken again, the result is STATUS_UNSUCCESSFUL whatever
// the send returned.
NDIS_STATUS sendWithToken(MmacSecurityContext* s, MsecLock& lock, HostCommand* command, ULONG token, UCHAR slot,
                          TxCompletionCallback callback) {
  // The token and slot travel with the command and come back in the completion callback, which
  // uses them to find the key to acknowledge. A zero token means that no callback is wanted.
  if (token) {
    KeyCommandRecord record{};
    record.token = token;
    record.slot = slot;
    command->responseRecord = msecPackRecord(record);
  } else if (msecNicBusy(s)) {
    return NDIS_STATUS_SUCCESS;
  }
  lock.Release();
  NDIS_STATUS status =
      mmacAlSendCommandEx(s->head.fp, command, nullptr, token ? s : nullptr, token ? callback : nullptr);
  // Without the lock again the caller must not touch the key store.
  if (!lock.Acquire()) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// What a key command told the microcode of one key: in a slot under a token, or nothing.
// Commands are built under the station-table lock and queued after it is given up, so a
// later change's command can reach the microcode first; the sender compares what it sent
// with the key once the lock is back, and sends the key's present state again when they
// differ.
struct SentKeyState {
  bool installed;
  ULONG keyCounter;
  UCHAR slot;
};
// An invalid, empty or slotless key reads as not installed, so a key kept in software and a
// removed key look alike to the sync functions: neither has anything in the microcode.
SentKeyState stationKeyState(const SecurityKey* k) {
  if (!valid(k) || k->KeyLength == 0 || k->UCodeKeyIndex == kMsecNoSlot) return {false, 0, kMsecNoSlot};
  return {true, k->keyCounter, k->UCodeKeyIndex};
}
// A CCMP global key goes down by no WEP-key command.
SentKeyState globalKeyState(const SecurityKey* k) {
  if (valid(k) && k->Cipher == kMsecCipherCcmp) return {false, 0, kMsecNoSlot};
  return stationKeyState(k);
}
// Two states without an installed key are equal whatever their other fields hold. For installed
// keys the token tells a rekey from the key before it even when both use the same slot.
bool sameState(const SentKeyState& a, const SentKeyState& b) {
  return a.installed == b.installed && (!a.installed || (a.keyCounter == b.keyCounter && a.slot == b.slot));
}
// Rounds of sending a key's present state again before the sender gives up on it.
constexpr ULONG kMsecSyncRounds = 4;

// Sends the station's key of one kind (group or pairwise) as the record holds it now,
// until what went last is that, or the station is gone. Station-table lock held; given
// up around each send. The last send's status.
NDIS_STATUS prvmSecuritySyncStationKey(MmacSecurityContext* s, MsecLock& lock, const MsecStationRef& station,
                                       ULONG group, SentKeyState sent, FlowContext* flow) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Each send gives the lock up, so the key can change again during it. The bound keeps one caller
  // from sending without end while others keep setting keys.
  for (ULONG round = 0; round < kMsecSyncRounds; round++) {
    if (!lock.Held()) return STATUS_UNSUCCESSFUL;
    // The look-up is repeated in each round, because the record may have been destroyed or given
    // to another address during the send. A station that is gone ends the loop with the status of
    // the last send.
    StationSecurity* sec = msecStationAgain(s, station);
    if (!sec) return status;
    const SecurityKey* k = group ? &sec->MulticastKey : &sec->UnicastKey;
    const SentKeyState now = stationKeyState(k);
    if (sameState(now, sent)) return status;
    AddStaParams command;
    if (now.installed) {
      if (prvmSecurityBuildStaKeyInfo(k, station.address, group, &command) != NDIS_STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
      // prvmSecurityBuildStaKeyInfo zeroes the command and leaves the station number at 0, so it
      // has to be filled in after the call.
      command.stationNumber = k->staId;
    } else {
      // Nothing is installed now but something was sent before, so the microcode is told to drop
      // the key. The id comes from the record even though it is no longer valid, because clearing
      // KeyFlags leaves KeyIndex in place.
      const USHORT flags = static_cast<USHORT>(kStaKeyInvalid | (group ? kStaKeyMulticast : 0) |
                                               (idOf(k) << kStaKeyIdShift));
      keyCommand(&command, station.address, static_cast<const MmacStationInfo*>(station.record)->body.stationNumber,
                 flags, kMsecNoSlot);
    }
    status = prvmSecurityModifyStaCmd(s, lock, &command, flow, now.installed ? now.keyCounter : 0);
    // Recorded whatever the send returned: a failed command is not repeated, and the next round
    // sends again only if the key itself has changed.
    sent = now;
  }
  BREADCRUMB();
  return status;
}

// A WEP-key command of one entry; its key type from the entry, or for a delete from the
// global keys that stay.
void wepEntryCommand(const MmacSecurityContext* s, const WepKeyEntry* entry, WepKeyCommand* command) {
  RtlZeroMemory(command, sizeof(*command));
  command->count = 1;
  command->entries[0] = *entry;
  if (entry->keySize == 16) {
    command->keyType = kWepKeyType16;
  } else if (entry->keySize != 0) {
    command->keyType = kWepKeyTypeWep;
  } else {
    // A delete carries no size, so the type follows the first valid global key of a known length.
    // With an empty key at id 0 and a 13-byte key at id 2, the loop passes id 0 and settles on
    // kWepKeyTypeWep; with no such key the type stays kWepKeyTypeNone.
    command->keyType = kWepKeyTypeNone;
    for (const SecurityKey& g : s->globalKeys) {
      if (!valid(&g)) continue;
      if (g.KeyLength == 5 || g.KeyLength == 13) {
        command->keyType = kWepKeyTypeWep;
        break;
      }
      if (g.KeyLength == 16) {
        command->keyType = kWepKeyType16;
        break;
      }
    }
  }
}

// Sends the global key of `id` as it is now, until what went last is that. Station-table
// lock held; given up around each send. The last send's status.
NDIS_STATUS prvmSecuritySyncGlobalKey(MmacSecurityContext* s, MsecLock& lock, ULONG id, SentKeyState sent,
                                      FlowContext* flow) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (ULONG round = 0; round < kMsecSyncRounds; round++) {
    if (!lock.Held()) return STATUS_UNSUCCESSFUL;
    const SecurityKey* k = &s->globalKeys[id];
    // Compares what the key is now with what was last sent. A key set or deleted under this id
    // during the send shows up here as a different token, slot or installed state.
    const SentKeyState now = globalKeyState(k);
    if (sameState(now, sent)) return status;
    WepKeyEntry entry{};
    if (now.installed) {
      prvmSecurityPrepareWepEntry(k, id, &entry);
    } else {
      entry.keyId = static_cast<UCHAR>(id);
      entry.keyOffset = kMsecNoSlot;
    }
    WepKeyCommand command;
    wepEntryCommand(s, &entry, &command);
    HostCommand host{HOST_CMD_WEP_KEY, static_cast<USHORT>(kWepKeyHeadBytes + sizeof(WepKeyEntry)), &command,
                     nullptr, flow};
    status = sendWithToken(s, lock, &host, now.installed ? now.keyCounter : 0, entry.keyOffset, prvmSecAddWepCmdCB);
    sent = now;
  }
  BREADCRUMB();
  return status;
}

// Whether a key goes to the microcode (prvmSecurityIsOffloadKey2UCode); the station's
// information tells an HT association.
bool prvmSecurityIsOffloadKey2UCode(const SecurityKey* key, ULONG group, const MmacStationInfo* info) {
  // An empty key has nothing to send. CCMP and group keys go down for any station; a pairwise key
  // of another cipher goes down only when htFlag is not 1, and otherwise stays in software and
  // gives its slot back.
  if (key->KeyLength == 0) return false;
  if (key->Cipher == kMsecCipherCcmp || group) return true;
  return info->htFlag != 1;
}

bool oldKeyListFull(const MmacSecurityContext* s) { return s->oldKeyCount >= kMsecOldKeyEntries; }

// prvmSecurityAddKeyToDelList: the replaced key leaves its slot at once and waits for the
// old-key timer. A full list gives STATUS_UNSUCCESSFUL and posts nothing.
NDIS_STATUS prvmSecurityAddKeyToDelList(MmacSecurityContext* s, FlowContext* flow, SecurityKey* old,
                                        const UCHAR* address) {
  // The slot is freed before the list is checked, so it becomes available again even when the list
  // is full. The record itself lives on for receive until the timer clears its flags.
  if (old->UCodeKeyIndex != kMsecNoSlot) prvmSecurityDelUCodeIndexEx(s, old);
  if (oldKeyListFull(s)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  OldKeyEntry& e = s->oldKeys[s->oldKeyCount++];
  e.keyCounter = old->keyCounter;
  RtlCopyMemory(e.address, address, 6);
  e.KeyIndex = old->KeyIndex;
  e.KeyFlags = old->KeyFlags;
  // The entry is already in the list at this point. A failure from here on means that no timer was
  // started, not that the key was left out of the list.
  if (!s->head.fp->timersAllowed) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A second post restarts the timer: the list is worked off one timeout after the last
  // replacement.
  NDIS_STATUS status = cfCreateAndPostDelayedEvent(flow, MMAC_EV_OLD_KEY_DELETE, nullptr, 0, s->oldKeyTimeout, 0);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Queues the replaced key; when the list cannot take it, the key is invalidated at once
// so that it does not stay valid with no end.
void retireOldKey(MmacSecurityContext* s, FlowContext* flow, SecurityKey* newKey, SecurityKey* old,
                  const UCHAR* address) {
  newKey->previousKey = old;
  // Read before the call, because the call itself can fill the last entry. It separates the two
  // failures: with a full list the old key has no entry and is invalidated here; when only the
  // timer failed, the entry is queued and the key stays valid.
  const bool full = oldKeyListFull(s);
  if (prvmSecurityAddKeyToDelList(s, flow, old, address) != NDIS_STATUS_SUCCESS && full) {
    BREADCRUMB();
    old->KeyFlags = 0;
    newKey->previousKey = nullptr;
  }
}

// Makes the key the station's current group or pairwise key, moves the one before it to the old
// record, and sends the result. All changes to the record happen under the lock before the first
// send, and the command is built before the record is touched, so a refused key leaves the station
// as it was. The slot reserved by the caller is handed back when the key does not go to the
// microcode.
NDIS_STATUS prvmSecurityAddKeyToStationTable(MmacSecurityContext* s, MsecLock& lock, SecurityKey* key,
                                             const UCHAR* address, ULONG group, FlowContext* flow) {
  StationSecurity* sec = nullptr;
  void* record = nullptr;
  UCHAR stationId = 0;
  MsecStationRef station;
  if (prvmSecurityFindStation(s, address, 0, &sec, &record, &stationId) != NDIS_STATUS_SUCCESS ||
      !msecRememberStation(record, &station)) {
    BREADCRUMB();
    if (key->UCodeKeyIndex != kMsecNoSlot) prvmSecurityDelUCodeIndexEx(s, key);
    return STATUS_UNSUCCESSFUL;
  }
  const bool offload = prvmSecurityIsOffloadKey2UCode(key, group, static_cast<MmacStationInfo*>(record));
  AddStaParams command;
  if (offload) {
    // Every slot taken: the key is not installed, and the caller hears so.
    if (key->UCodeKeyIndex == kMsecNoSlot) return NDIS_STATUS_RESOURCES;
    if (prvmSecurityBuildStaKeyInfo(key, address, group, &command) != NDIS_STATUS_SUCCESS) {
      prvmSecurityDelUCodeIndexEx(s, key);
      return STATUS_UNSUCCESSFUL;
    }
  } else if (key->UCodeKeyIndex != kMsecNoSlot) {
    // The key stays in software, so the slot that the handler reserved in advance would otherwise
    // be held for nothing.
    prvmSecurityDelUCodeIndexEx(s, key);
  }
  key->staId = stationId;
  SecurityKey* current = group ? &sec->MulticastKey : &sec->UnicastKey;
  SecurityKey* old = group ? &sec->OldMulticastKey : &sec->OldUnicastKey;
  SecurityKey** byId = group ? sec->MulticastKeyById : sec->UnicastKeyById;
  SecurityKey** tx = group ? &sec->TxMulticastKey : &sec->TxUnicastKey;
  *old = *current;
  // The old record is a copy of the current one. It loses its station id and its link to an
  // earlier key, so the chain is at most one key deep.
  old->staId = kMsecNoStation;
  old->previousKey = nullptr;
  *current = *key;
  current->previousKey = nullptr;
  // The old key is entered first so that the new one wins under a shared id. Rekeying from id 1 to
  // id 2 leaves the old key at 1, still usable for receive, and the new one at 2; rekeying id 1
  // with id 1 leaves just the new key.
  if (valid(old)) byId[idOf(old)] = old;
  byId[idOf(current)] = current;
  bool alsoUnicast = false;
  bool invalidate = false;
  if (current->KeyLength == 0) {
    // The group key may also have been standing in as the unicast transmit key. This must be
    // tested before the transmit pointer is cleared below, or the comparison would no longer find
    // it.
    if (group && sec->TxUnicastKey == sec->TxMulticastKey) sec->TxUnicastKey = nullptr;
    *tx = nullptr;
    if (valid(old)) {
      BREADCRUMB();
      old->KeyFlags = 0;
      // The removed key leaves its slot, and the microcode stops using it.
      if (old->KeyLength != 0 && old->UCodeKeyIndex != kMsecNoSlot) {
        const USHORT flags = static_cast<USHORT>(kStaKeyInvalid | (group ? kStaKeyMulticast : 0) |
                                                 (idOf(old) << kStaKeyIdShift));
        // The command is built here and sent further down, after the record is complete, because
        // sending gives the lock up.
        keyCommand(&command, address, stationId, flags, kMsecNoSlot);
        prvmSecurityDelUCodeIndexEx(s, old);
        invalidate = true;
      }
    }
  } else {
    if (current->KeyFlags & KEY_FLAG_TX) {
      *tx = current;
      // A station without a unicast transmit key uses the group transmit key for unicast as well.
      // The microcode then needs a second entry of the same key without the multicast flag, which
      // alsoUnicast asks for after the first send.
      if (group && !sec->TxUnicastKey) {
        sec->TxUnicastKey = current;
        sec->UnicastKeyById[idOf(current)] = current;
        alsoUnicast = true;
      }
    }
    if (valid(old)) retireOldKey(s, flow, current, old, address);
  }
  if (invalidate) {
    NDIS_STATUS status = prvmSecurityModifyStaCmd(s, lock, &command, flow, 0);
    // The removal has just been sent, so nothing installed is the state to compare with. A key set
    // during that send shows as a difference and is sent again.
    prvmSecuritySyncStationKey(s, lock, station, group, SentKeyState{false, 0, kMsecNoSlot}, flow);
    return status;
  }
  // Every installed key gets its token, so that a rekey tells it from the key it replaced.
  if (current->KeyLength != 0) current->keyCounter = msecNextToken(s);
  if (!offload) {
    // A key kept in software is never acknowledged: it serves receive from now on.
    if (current->KeyLength != 0) current->liTimeStamp = systemTime();
    return NDIS_STATUS_SUCCESS;
  }
  // The command was built before the station id was stored, with a station number of 0. Without
  // this line the key would go to station 0.
  command.stationNumber = stationId;
  // Taken before the send, while the lock is still held, so that it describes exactly what this
  // command carries. The record may hold another key by the time the send returns.
  const SentKeyState sent = stationKeyState(current);
  NDIS_STATUS status = prvmSecurityModifyStaCmd(s, lock, &command, flow, current->keyCounter);
  if (!lock.Held()) return status;
  // The group key also serves unicast while it is still the key sent and still the
  // station's transmit key for unicast.
  if (StationSecurity* again = alsoUnicast ? msecStationAgain(s, station) : nullptr;
      again && sameState(stationKeyState(&again->MulticastKey), sent) && again->TxUnicastKey == &again->MulticastKey) {
    // The same command goes out again with just the multicast flag removed, so both entries name
    // the same key bytes and slot. It carries no token, since the first command already brings the
    // acknowledgement.
    putU16(&command, kStaCmdKeyFlagsOffset, static_cast<USHORT>(getU16(&command, kStaCmdKeyFlagsOffset) &
                                                                ~kStaKeyMulticast));
    status = prvmSecurityModifyStaCmd(s, lock, &command, flow, 0);
  }
  prvmSecuritySyncStationKey(s, lock, station, group, sent, flow);
  return status;
}

// prvmSecurityGetSecforStaAndLockMib's look-up for the station walks: the record's
// security part, or none.
StationSecurity* securityOf(MmacSecurityContext* s, void* record) {
  void* field = nullptr;
  if (mibStaTblGetFld(s->staTable, kMmacStaFieldSecurity, record, &field) != NDIS_STATUS_SUCCESS) return nullptr;
  return static_cast<StationSecurity*>(field);
}

// A snapshot of the station records, taken under the station-table lock; freed with the
// walk. at(i) remembers the i-th record's station as it is then (lock held); a walk that
// gives the lock up reaches that record again only through live(), which leaves it out
// once it was destroyed or went to another address. One station is remembered at a time,
// to keep the walk small on the stack.
class StationWalk {
 public:
  explicit StationWalk(MmacSecurityContext* s) : s_(s) {
    // The constructor asks for all records at once. If that fails the iterator is null, so ok()
    // has to be tested before the walk is used; count() gives 0 then.
    if (mibStaTblGetAllRecords(s->staTable, kMibAllTypes, &iterator_) != NDIS_STATUS_SUCCESS) iterator_ = nullptr;
  }
  ~StationWalk() {
    if (iterator_) mibRecordIteratorFree(iterator_);
  }
  StationWalk(const StationWalk&) = delete;
  StationWalk& operator=(const StationWalk&) = delete;
  bool ok() const { return iterator_ != nullptr; }
  ULONG count() const {
    if (!iterator_) return 0;
    // Bounded by the size of the table, so a larger count in the snapshot is not followed.
    return iterator_->count < kWalkStations ? iterator_->count : kWalkStations;
  }
  // The i-th record when it holds a station, remembered as the current one; else none.
  // Station-table lock held.
  void* at(ULONG i) {
    // msecRememberStation leaves the record pointer alone when it fails. Clearing it here keeps
    // live() from answering for the station found before.
    if (!msecRememberStation(iterator_->entries[i].record, &current_)) current_.record = nullptr;
    return current_.record;
  }
  // The current record while it still holds the station at() found; else none.
  void* live() const { return msecStationAgain(s_, current_) ? current_.record : nullptr; }
  const MsecStationRef& station() const { return current_; }

 private:
  static constexpr ULONG kWalkStations = kMibStaMaxRecords + 1;  // every index of the table
  MmacSecurityContext* s_;
  MibRecordIterator* iterator_ = nullptr;
  MsecStationRef current_ = {};
};

MmacStationInfo* infoOf(void* record) { return static_cast<MmacStationInfo*>(record); }

// Brings the stations in line with one global key: tells the microcode to use it for stations
// without a key of their own, and points the records at it or, after a delete, away from it. It
// stops as soon as the lock is lost, since neither the records nor the key may be touched then.
NDIS_STATUS prvmSecuritySetWepGlobalKeyInStationTable(MmacSecurityContext* s, MsecLock& lock, ULONG keyId,
                                                       FlowContext* flow) {
  StationWalk walk(s);
  if (!walk.ok()) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  SecurityKey* global = &s->globalKeys[keyId];
  for (ULONG i = 0; i < walk.count(); i++) {
    void* record = walk.at(i);
    if (!record) continue;
    MmacStationInfo* info = infoOf(record);
    if (msecIsBroadcast(info->body.stationAddress)) continue;
    StationSecurity* sec = securityOf(s, info);
    if (!sec) continue;
    // The station's stored command body still holds the flags of its last key command.
    // kStaKeyMapping there marks a key of its own, so no command is sent for the global one.
    if (valid(global) && !(getU16(&info->body, kStaCmdKeyFlagsOffset) & kStaKeyMapping)) {
      AddStaParams command;
      const USHORT flags = static_cast<USHORT>((keyId << kStaKeyIdShift) |
                                               (global->KeyLength == 16 ? kStaKeyCipherCkipKp : kStaKeyCipherWep));
      keyCommand(&command, info->body.stationAddress, info->body.stationNumber, flags, 0);
      // Two commands per station: the unicast entry first and, only if that succeeded, the
      // multicast one. The body is updated after the second, from the command that went last.
      const NDIS_STATUS first = prvmSecurityModifyStaCmd(s, lock, &command, flow, 0);
      if (!lock.Held()) return STATUS_UNSUCCESSFUL;
      // The station went while the lock was given up: nothing more for it.
      if (!walk.live()) continue;
      if (first == NDIS_STATUS_SUCCESS) {
        putU16(&command, kStaCmdKeyFlagsOffset, static_cast<USHORT>(flags | kStaKeyMulticast));
        if (prvmSecurityModifyStaCmd(s, lock, &command, flow, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
        if (!lock.Held()) return STATUS_UNSUCCESSFUL;
        if (!walk.live()) continue;
        prvmSecurityCopyKeyPart(info, &command);
      } else {
        BREADCRUMB();
      }
    }
    // The key is tested again because the lock may have been given up since the first test. A
    // delete during the sends then clears the pointers instead of leaving them on an invalid key.
    if (valid(global)) {
      sec->UnicastKeyById[keyId] = global;
      sec->MulticastKeyById[keyId] = global;
      if (global->KeyFlags & KEY_FLAG_TX) {
        sec->TxUnicastKey = global;
        sec->TxMulticastKey = global;
      }
    } else {
      sec->UnicastKeyById[keyId] = nullptr;
      sec->MulticastKeyById[keyId] = nullptr;
      if (sec->TxUnicastKey == global) sec->TxUnicastKey = nullptr;
      if (sec->TxMulticastKey == global) sec->TxMulticastKey = nullptr;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// Stores a global key under its id, keeps the one before it for the old-key timer, and sends WEP
// and CKIP keys down. A CCMP key gets its token but no WEP-key command. The entry is built by the
// caller from the same key, so its slot and the stored slot agree.
NDIS_STATUS prvmStoreGlobalKey(MmacSecurityContext* s, MsecLock& lock, SecurityKey* key, const WepKeyEntry* entry,
                               FlowContext* flow) {
  const ULONG id = idOf(key);
  SecurityKey* global = &s->globalKeys[id];
  SecurityKey* previous = &s->previousGlobalKeys[id];
  key->previousKey = nullptr;
  if (valid(global)) {
    *previous = *global;
    previous->previousKey = nullptr;
    // The link to the previous key is set in the caller's key, before it is copied over the global
    // one. The copy carries the link along, and it points at the array entry, not at a local.
    retireOldKey(s, flow, key, previous, kBroadcast);
  }
  *global = *key;
  if (global->KeyFlags & KEY_FLAG_TX) s->defaultTxKeyIndex = static_cast<LONG>(id);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (global->KeyLength != 0) {
    global->keyCounter = msecNextToken(s);
    if (global->Cipher != kMsecCipherCcmp && entry) {
      const SentKeyState sent = globalKeyState(global);
      status = prvmSecurityAddWepCmd(s, lock, entry, flow, global->keyCounter);
      prvmSecuritySyncGlobalKey(s, lock, id, sent, flow);
    }
  } else if (global->UCodeKeyIndex == kMsecNoSlot) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    prvmSecurityDelUCodeIndexEx(s, global);
  }
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Sets outRequest as soon as the event itself holds a request, even when the key buffer is missing
// or too short. The handler can then report the length needed, and it tells a bad event from a
// short buffer by whether outRequest was set.
const KeySetRequest* keySetRequestOf(const MacEvent* event, const OidEventRequest** outRequest) {
  if (!event->data || event->length < sizeof(OidEventRequest)) return nullptr;
  const auto* r = static_cast<const OidEventRequest*>(event->data);
  *outRequest = r;
  return r->buffer && r->bufferLength >= sizeof(KeySetRequest) ? static_cast<const KeySetRequest*>(r->buffer)
                                                                : nullptr;
}

void reportRead(const OidEventRequest* r, ULONG bytes) {
  if (ULONG* first = mmacOidFirstCount(r)) *first = bytes;
  if (r->bytesNeeded) *r->bytesNeeded = bytes;
}

// ---- Deletes ----

NDIS_STATUS prvmSecurityDelAllKeysFromStationTable(MmacSecurityContext* s, MsecLock& lock, FlowContext* flow) {
  StationWalk walk(s);
  if (!walk.ok()) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  for (ULONG i = 0; i < walk.count(); i++) {
    void* record = walk.at(i);
    if (!record) continue;
    MmacStationInfo* info = infoOf(record);
    StationSecurity* sec = securityOf(s, info);
    if (!sec) continue;
    // Both slots freed, every key of the record and its pointers cleared and both
    // commands built under the lock; then the sends. A key set while the lock is given up
    // owns what it finds.
    SecurityKey* keys[2] = {&sec->UnicastKey, &sec->MulticastKey};
    AddStaParams commands[2];
    bool send[2] = {false, false};
    for (ULONG g = 0; g < 2; g++) {
      SecurityKey* k = keys[g];
      if (!valid(k) || k->KeyLength == 0 || k->UCodeKeyIndex == kMsecNoSlot) continue;
      const USHORT flags =
          static_cast<USHORT>((g ? kStaKeyInvalid | kStaKeyMulticast : kStaKeyInvalid) | (idOf(k) << kStaKeyIdShift));
      // The command takes its id from the key, so it must be built before anything is cleared. The
      // slot is freed right after and is open to other keys while the sends are still to come.
      keyCommand(&commands[g], info->body.stationAddress, info->body.stationNumber, flags, kMsecNoSlot);
      prvmSecurityDelUCodeIndexEx(s, k);
      // Brings the stored command body up to date, since the WEP walk reads kStaKeyMapping from it
      // to decide whether the station has a key of its own.
      prvmSecurityCopyKeyPart(info, &commands[g]);
      send[g] = true;
    }
    sec->UnicastKey.KeyFlags = 0;
    sec->OldUnicastKey.KeyFlags = 0;
    sec->MulticastKey.KeyFlags = 0;
    sec->OldMulticastKey.KeyFlags = 0;
    // Clears from the first pointer array to the end of the structure. This relies on the key
    // records lying before UnicastKeyById and on all that follows being state that may go with the
    // keys.
    RtlZeroMemory(sec->UnicastKeyById, sizeof(StationSecurity) - offsetof(StationSecurity, UnicastKeyById));
    const MsecStationRef station = walk.station();
    for (ULONG g = 0; g < 2; g++) {
      if (!send[g]) continue;
      // A station destroyed meanwhile had its keys and slots freed by its destructor.
      if (!walk.live()) break;
      if (prvmSecurityModifyStaCmd(s, lock, &commands[g], flow, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
      if (!lock.Held()) return STATUS_UNSUCCESSFUL;
    }
    for (ULONG g = 0; g < 2; g++)
      if (send[g]) prvmSecuritySyncStationKey(s, lock, station, g, SentKeyState{false, 0, kMsecNoSlot}, flow);
    if (!lock.Held()) return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Removes all four keys of one station with a single command, using the station flag
// kStaFlagKeysDeleted instead of one command per key. The records are cleared before the send; the
// caller then runs the sync for both kinds.
NDIS_STATUS prvmSecurityDelKeysFromStationTableEntry(MmacSecurityContext* s, MsecLock& lock, StationSecurity* sec,
                                                     const UCHAR* address, UCHAR stationId, FlowContext* flow) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  const bool send = (valid(&sec->UnicastKey) && sec->UnicastKey.UCodeKeyIndex != kMsecNoSlot) ||
                    (valid(&sec->MulticastKey) && sec->MulticastKey.UCodeKeyIndex != kMsecNoSlot);
  AddStaParams command;
  if (send) {
    keyCommand(&command, address, stationId, kStaKeyInvalid, kMsecNoSlot);
    command.stationFlags |= kStaFlagKeysDeleted;
    command.flagsMask = kStaFlagKeysDeleted;
    // A zeroed or invalid record's slot number names no slot of its own.
    if (valid(&sec->UnicastKey) && sec->UnicastKey.UCodeKeyIndex != kMsecNoSlot)
      prvmSecurityDelUCodeIndexEx(s, &sec->UnicastKey);
    else
      status = STATUS_UNSUCCESSFUL;
    if (valid(&sec->MulticastKey) && sec->MulticastKey.UCodeKeyIndex != kMsecNoSlot)
      prvmSecurityDelUCodeIndexEx(s, &sec->MulticastKey);
  }
  SecurityKey* keys[4] = {&sec->UnicastKey, &sec->OldUnicastKey, &sec->MulticastKey, &sec->OldMulticastKey};
  for (SecurityKey* k : keys) {
    k->KeyFlags = 0;
    k->UCodeKeyIndex = kMsecNoSlot;
  }
  // Pointers to the station's own keys go; those to the global keys stay.
  SecurityKey** pointers = sec->UnicastKeyById;
  // The walk treats the two by-id arrays and the two transmit pointers as one array, so they must
  // stay adjacent and in this order: with four ids that is 4 + 4 + 2 = 10 pointers. Global keys
  // carry KEY_FLAG_GROUP, without which the handler does not take a request as global, so pointers
  // to them survive.
  for (ULONG i = 0; i < 2 * kMsecKeyIds + 2; i++)
    if (pointers[i] && valid(pointers[i]) && !(pointers[i]->KeyFlags & KEY_FLAG_GROUP)) pointers[i] = nullptr;
  for (ULONG i = 0; i < 2 * kMsecKeyIds + 2; i++) {
    SecurityKey* p = pointers[i];
    // The station's own keys lost their flags above, so the valid() test no longer sees them. They
    // are found by address instead.
    for (SecurityKey* k : keys)
      if (p == k) pointers[i] = nullptr;
  }
  if (send && !msecNicBusy(s)) {
    NDIS_STATUS sent = prvmSecurityModifyStaCmd(s, lock, &command, flow, 0);
    if (sent != NDIS_STATUS_SUCCESS) status = sent;
  }
  return status;
}

// Deletes one key, both kinds of one station, or the keys of all stations, depending on the
// request's flags. The test for all stations comes first, because it needs no station to be found.
NDIS_STATUS prvmSecurityDelKeyFromStationTable(MmacSecurityContext* s, MsecLock& lock, const KeyDeleteRequest& r,
                                               ULONG group, FlowContext* flow) {
  if (r.flags & KEY_DEL_ALL_STATIONS) return prvmSecurityDelAllKeysFromStationTable(s, lock, flow);
  StationSecurity* sec = nullptr;
  void* record = nullptr;
  UCHAR stationId = 0;
  MsecStationRef station;
  if (prvmSecurityFindStation(s, r.address, 0, &sec, &record, &stationId) != NDIS_STATUS_SUCCESS ||
      !msecRememberStation(record, &station)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  if (r.flags & KEY_DEL_ALL) {
    const NDIS_STATUS status = prvmSecurityDelKeysFromStationTableEntry(s, lock, sec, r.address, stationId, flow);
    for (ULONG g = 0; g < 2; g++)
      prvmSecuritySyncStationKey(s, lock, station, g, SentKeyState{false, 0, kMsecNoSlot}, flow);
    return status;
  }
  SecurityKey* k = group ? &sec->MulticastKey : &sec->UnicastKey;
  // The whole KeyIndex is compared, not just its id, so a delete must name the index exactly as
  // the set gave it. A delete for an index that has been replaced meanwhile does not hit the newer
  // key.
  if (!valid(k) || k->KeyIndex != r.keyIndex) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  const ULONG id = idOf(k);
  k->KeyFlags = 0;
  SecurityKey** byId = group ? sec->MulticastKeyById : sec->UnicastKeyById;
  byId[id] = nullptr;
  if (k->UCodeKeyIndex != kMsecNoSlot) prvmSecurityDelUCodeIndexEx(s, k);
  // Remembered before the transmit pointers are cleared. It tells whether the microcode also holds
  // this group key in a unicast entry, which needs a command of its own.
  const bool servedUnicast = group && sec->TxUnicastKey == k;
  if (sec->TxUnicastKey == k) sec->TxUnicastKey = nullptr;
  if (sec->TxMulticastKey == k) sec->TxMulticastKey = nullptr;
  AddStaParams command;
  const USHORT flags =
      static_cast<USHORT>(kStaKeyInvalid | (group ? kStaKeyMulticast : 0) | ((r.keyIndex & 3) << kStaKeyIdShift));
  keyCommand(&command, r.address, stationId, flags, kMsecNoSlot);
  NDIS_STATUS status = prvmSecurityModifyStaCmd(s, lock, &command, flow, 0);
  if (!lock.Held()) return status;
  // The unicast entry the group key served goes only while the key is still deleted and
  // no pairwise key of the station took the entry meanwhile.
  if (StationSecurity* again = servedUnicast ? msecStationAgain(s, station) : nullptr;
      again && !valid(&again->MulticastKey) && !stationKeyState(&again->UnicastKey).installed) {
    // Cleared only while the entry still points at the deleted group key; a pairwise or global key
    // entered there meanwhile stays.
    if (again->UnicastKeyById[id] == &again->MulticastKey) again->UnicastKeyById[id] = nullptr;
    putU16(&command, kStaCmdKeyFlagsOffset, static_cast<USHORT>(flags & ~kStaKeyMulticast));
    status = prvmSecurityModifyStaCmd(s, lock, &command, flow, 0);
  }
  prvmSecuritySyncStationKey(s, lock, station, group, SentKeyState{false, 0, kMsecNoSlot}, flow);
  return status;
}

// Collects the valid global keys that hold a slot into one command and frees them before the send.
// The count serves as index and size at once: two such keys give two entries and a command of the
// head plus two entry sizes.
NDIS_STATUS prvmSecurityDelWepKeysCmd(MmacSecurityContext* s, MsecLock& lock, FlowContext* flow) {
  WepKeyCommand command{};
  for (ULONG id = 0; id < kMsecGlobalKeys; id++) {
    SecurityKey* k = &s->globalKeys[id];
    if (!valid(k)) continue;
    k->KeyFlags = 0;
    if (k->KeyLength != 0 && k->UCodeKeyIndex != kMsecNoSlot) {
      prvmSecurityDelUCodeIndexEx(s, k);
      WepKeyEntry& e = command.entries[command.count++];
      e.keyId = static_cast<UCHAR>(id);
      e.keyOffset = kMsecNoSlot;
      e.keySize = 0;
    }
  }
  if (command.count == 0) return NDIS_STATUS_SUCCESS;
  s->defaultTxKeyIndex = kMsecNoDefaultKey;
  command.keyType = kWepKeyTypeNone;
  if (msecNicBusy(s)) return NDIS_STATUS_SUCCESS;
  HostCommand host{HOST_CMD_WEP_KEY, static_cast<USHORT>(kWepKeyHeadBytes + sizeof(WepKeyEntry) * command.count),
                   &command, nullptr, flow};
  lock.Release();
  NDIS_STATUS status = mmacAlSendCommandEx(s->head.fp, &host, nullptr, nullptr, nullptr);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  // One round of comparison for each deleted id. An id that was set again during the send has an
  // installed key now and is sent down anew.
  for (ULONG i = 0; i < command.count; i++)
    prvmSecuritySyncGlobalKey(s, lock, command.entries[i].keyId, SentKeyState{false, 0, kMsecNoSlot}, flow);
  return status;
}

NDIS_STATUS prvmSecurityDelGlobalKey(MmacSecurityContext* s, MsecLock& lock, const KeyDeleteRequest& r,
                                     FlowContext* flow) {
  if (r.flags & KEY_DEL_ALL) return prvmSecurityDelWepKeysCmd(s, lock, flow);
  const ULONG id = r.keyIndex & (kMsecKeyIds - 1);
  SecurityKey* k = &s->globalKeys[id];
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The slot and the default index go before the send: a set of the same id while the
  // lock is given up owns what it finds afterwards.
  if (s->defaultTxKeyIndex == static_cast<LONG>(id)) s->defaultTxKeyIndex = kMsecNoDefaultKey;
  if (valid(k)) {
    k->KeyFlags = 0;
    if (k->KeyLength != 0 && k->UCodeKeyIndex != kMsecNoSlot) {
      prvmSecurityDelUCodeIndexEx(s, k);
      // A CCMP global key went down by no WEP-key command.
      if (k->Cipher != kMsecCipherCcmp) {
        WepKeyEntry entry{};
        entry.keyId = static_cast<UCHAR>(id);
        entry.keyOffset = kMsecNoSlot;
        status = prvmSecurityAddWepCmd(s, lock, &entry, flow, 0);
        // The delete went out as an empty entry, so nothing installed is the state compared with.
        // A new key stored under this id in the meantime is sent again.
        prvmSecuritySyncGlobalKey(s, lock, id, SentKeyState{false, 0, kMsecNoSlot}, flow);
      }
    }
  }
  return status;
}

const KeyAckRecord* ackOf(const MacEvent* event) {
  if (!event->data || event->length < sizeof(KeyAckRecord)) {
    BREADCRUMB();
    return nullptr;
  }
  return static_cast<const KeyAckRecord*>(event->data);
}

// The acknowledged slot: only a reserved one; a slot freed while its command was out
// stays free.
void acknowledgeSlot(MmacSecurityContext* s, UCHAR slot) {
  if (slot < kMsecUCodeKeySlots && s->slots[slot].state == kMsecSlotReserved)
    s->slots[slot].state = kMsecSlotAcknowledged;
}

// Common end of both key commands, run when the reply comes in. A missing, short, foreign or
// refused reply starts no acknowledgement, so the key's time stamp stays 0 and its slot stays
// reserved. The key itself is not touched here; that is left to the event handler, which takes the
// lock.
NDIS_STATUS keyCommandDone(MmacSecurityContext* s, const TxReply* reply, PVOID* pair, UCHAR commandId,
                           ULONG eventId) {
  if (!s || !pair) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The record was packed into the command by sendWithToken and returns here unchanged; it names
  // the key by token, so no pointer into the key store has to outlive the send.
  const KeyCommandRecord copy = msecUnpackRecord(pair[0]);
  // Only the device's reply to this command acknowledges the key.
  if (!reply || !reply->packet || reply->length < 4 || reply->packet[0] != commandId) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (reply->refused || (reply->packet[1] & 0x40)) return STATUS_UNSUCCESSFUL;
  if (copy.token == 0) return NDIS_STATUS_SUCCESS;
  KeyAckRecord ack{};
  ack.token = copy.token;
  ack.time = systemTime();
  ack.slot = copy.slot;
  // The command's flow ended long ago: the acknowledgement runs in a flow of its own.
  NDIS_STATUS status = fpStartFlowWithEvent(s->head.fp, eventId, 0, &ack, sizeof(ack));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

}  // namespace

bool msecNicBusy(MmacSecurityContext* s) { return mibOrdTblGet(s->ordTable, MIB_NIC_BUSY) != 0; }

// Notes record and address together, because a record alone can be reused for another station. A
// record of length 0 counts as holding no station. On failure ref->record is left as it was.
bool msecRememberStation(void* record, MsecStationRef* ref) {
  if (!record || mibRecordGetLength(record) == 0 || mibStaTblGetRecKeys(record, ref->address) != NDIS_STATUS_SUCCESS)
    return false;
  ref->record = record;
  return true;
}

// Answers whether the record still belongs to the remembered address, and returns its security
// part if so. A station that left and came back in the same record with the same address counts as
// the same one. RtlCompareMemory returns the number of matching bytes, so 6 means equal.
StationSecurity* msecStationAgain(MmacSecurityContext* s, const MsecStationRef& ref) {
  UCHAR now[6];
  if (!ref.record || mibRecordGetLength(ref.record) == 0 ||
      mibStaTblGetRecKeys(ref.record, now) != NDIS_STATUS_SUCCESS || RtlCompareMemory(now, ref.address, 6) != 6)
    return nullptr;
  return securityOf(s, ref.record);
}

// Hands out the present counter and moves it on by 2, under the lock. The step keeps the counter's
// parity, so a counter that starts odd does not reach 0 even when it wraps, and 0 is what
// sendWithToken takes as no token.
ULONG msecNextToken(MmacSecurityContext* s) {
  const ULONG token = s->keyCounter;
  s->keyCounter += 2;
  return token;
}

NDIS_STATUS prvmSecurityFindStation(MmacSecurityContext* s, const UCHAR* address, ULONG exact,
                                    StationSecurity** outSecurity, void** outRecord, UCHAR* outStationId) {
  void* record = nullptr;
  UCHAR index = 0;
  if (mibStaTblGet(s->staTable, address, exact, &record, &index) != NDIS_STATUS_SUCCESS || !record)
    return NDIS_STATUS_INVALID_DATA;
  StationSecurity* sec = securityOf(s, record);
  if (!sec) return NDIS_STATUS_INVALID_DATA;
  *outSecurity = sec;
  if (outRecord) *outRecord = record;
  if (outStationId) *outStationId = index;
  return NDIS_STATUS_SUCCESS;
}

// Takes the lowest free slot: with slots 0 and 1 in use the key gets 2. The global mark later
// keeps mSecurityFreeUCodeKeyIndex from freeing it. With no slot left the key gets kMsecNoSlot,
// and the caller decides whether that is an error.
void prvmSecurityUpdateUCodeIndexEx(MmacSecurityContext* s, SecurityKey* key, ULONG global) {
  for (ULONG i = 0; i < kMsecUCodeKeySlots; i++) {
    if (s->slots[i].state != kMsecSlotFree) continue;
    s->slots[i].state = kMsecSlotReserved;
    s->slots[i].global = global ? 1 : 0;
    key->UCodeKeyIndex = static_cast<UCHAR>(i);
    return;
  }
  key->UCodeKeyIndex = kMsecNoSlot;
  BREADCRUMB();
  BREADCRUMB();
}

void prvmSecurityDelUCodeIndexEx(MmacSecurityContext* s, SecurityKey* key) {
  if (key->UCodeKeyIndex >= kMsecUCodeKeySlots) {
    BREADCRUMB();
    return;
  }
  // The slot number is also wiped from the key, so a second call for the same record cannot free a
  // slot that another key has taken since.
  s->slots[key->UCodeKeyIndex].state = kMsecSlotFree;
  s->slots[key->UCodeKeyIndex].global = 0;
  key->UCodeKeyIndex = kMsecNoSlot;
}

// Builds the full key command from a stored key; each cipher has its own place in the command. The
// station number stays 0 for the caller to fill in. The caller must also have made sure of a slot,
// as the slot number is copied unchecked.
NDIS_STATUS prvmSecurityBuildStaKeyInfo(const SecurityKey* key, const UCHAR* address, ULONG group,
                                        AddStaParams* command) {
  RtlZeroMemory(command, sizeof(*command));
  command->mode = kStaCmdModeModify;
  RtlCopyMemory(command->stationAddress, address, 6);
  UCHAR* b = bytesOf(command);
  b[kStaCmdModifyMaskOffset] = kStaCmdModifyKey;
  b[kStaCmdKeyOffsetOffset] = key->UCodeKeyIndex;
  USHORT flags = kStaKeyMapping;
  switch (key->Cipher) {
    case kMsecCipherWep40:
    case kMsecCipherWep104:
      flags |= kStaKeyCipherWep;
      // The length is cut at 13 bytes, the largest WEP key, so the copy stays within the WEP
      // layout.
      RtlCopyMemory(b + kStaCmdWepKeyOffset, key->KeyMaterial, key->KeyLength > 13 ? 13 : key->KeyLength);
      if (key->Cipher == kMsecCipherWep104) flags |= kStaKey104;
      break;
    case kMsecCipherTkip:
      flags |= kStaKeyCipherTkip;
      RtlCopyMemory(b + kStaCmdKeyOffset, key->tkip.temporalKey, 16);
      RtlCopyMemory(b + kStaCmdPhase1Offset, &key->tkip.rxPhase1A, sizeof(TkipPhase1Key));
      // The lowest byte of the counter's high part that the phase 1 mix was made for: a high part
      // of 0x01234567 gives 0x67. It has to match rxPhase1A, which is copied just before.
      b[kStaCmdTscByteOffset] = static_cast<UCHAR>(key->tkip.rxPhase1ACounter.high & 0xFF);
      break;
    case kMsecCipherCcmp:
      flags |= kStaKeyCipherCcmp;
      RtlCopyMemory(b + kStaCmdKeyOffset, key->KeyMaterial, 16);
      break;
    case kMsecCipherCkip40:
    case kMsecCipherCkip104:
      if (key->KeyFlags & KEY_FLAG_CKIP_KP) {
        flags |= kStaKeyCipherCkipKp;
        RtlCopyMemory(b + kStaCmdKeyOffset, key->KeyMaterial, 16);
      } else {
        flags |= kStaKeyCipherWep;
        RtlCopyMemory(b + kStaCmdWepKeyOffset, key->KeyMaterial, key->KeyLength > 13 ? 13 : key->KeyLength);
        if (key->Cipher == kMsecCipherCkip104) flags |= kStaKey104;
      }
      break;
    default:
      return STATUS_UNSUCCESSFUL;
  }
  if (group) flags |= kStaKeyMulticast;
  flags |= static_cast<USHORT>(idOf(key) << kStaKeyIdShift);
  putU16(command, kStaCmdKeyFlagsOffset, flags);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmSecurityModifyStaCmd(MmacSecurityContext* s, MsecLock& lock, AddStaParams* command,
                                     FlowContext* flow, ULONG token) {
  HostCommand host{AddStaCommand, 0, command, nullptr, flow};
  // The slot for the acknowledgement is read back out of the command, so the token and the slot
  // sent are those of the same key.
  return sendWithToken(s, lock, &host, token, bytesOf(command)[kStaCmdKeyOffsetOffset], prvmSecModCmdCB);
}

// A key with permutation goes in as 16 bytes from the start of the key field; WEP and plain CKIP
// keys start at kWepEntryWepKeyByte. An empty key leaves keySize 0, which wepEntryCommand reads as
// a delete.
void prvmSecurityPrepareWepEntry(const SecurityKey* key, ULONG keyId, WepKeyEntry* entry) {
  RtlZeroMemory(entry, sizeof(*entry));
  entry->keyId = static_cast<UCHAR>(keyId);
  entry->keyOffset = key->UCodeKeyIndex;
  if (key->KeyLength == 0) return;
  entry->keySize = static_cast<UCHAR>(key->KeyLength);
  const bool kp = (key->Cipher == kMsecCipherCkip40 || key->Cipher == kMsecCipherCkip104) &&
                  (key->KeyFlags & KEY_FLAG_CKIP_KP);
  if (kp)
    RtlCopyMemory(entry->key, key->KeyMaterial, 16);
  else
    RtlCopyMemory(entry->key + kWepEntryWepKeyByte, key->KeyMaterial, key->KeyLength > 13 ? 13 : key->KeyLength);
}

// Sends one WEP entry and then carries the change over to the stations, for a set as well as for a
// delete. The walk runs even when the send failed, as long as the lock is held, and its own
// failure does not change the status returned.
NDIS_STATUS prvmSecurityAddWepCmd(MmacSecurityContext* s, MsecLock& lock, const WepKeyEntry* entry,
                                  FlowContext* flow, ULONG token) {
  WepKeyCommand command;
  wepEntryCommand(s, entry, &command);
  HostCommand host{HOST_CMD_WEP_KEY, static_cast<USHORT>(kWepKeyHeadBytes + sizeof(WepKeyEntry)), &command, nullptr,
                   flow};
  NDIS_STATUS status = sendWithToken(s, lock, &host, token, entry->keyOffset, prvmSecAddWepCmdCB);
  if (!lock.Held()) return status;
  if (prvmSecuritySetWepGlobalKeyInStationTable(s, lock, entry->keyId & (kMsecKeyIds - 1), flow) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return status;
}

void prvmSecurityCopyKeyPart(void* stationRecord, const AddStaParams* command) {
  RtlCopyMemory(reinterpret_cast<UCHAR*>(&infoOf(stationRecord)->body) + kStaCmdKeyPartOffset,
                reinterpret_cast<const UCHAR*>(command) + kStaCmdKeyPartOffset, kStaCmdKeyPartBytes);
}

NDIS_STATUS mSecurityHandleOidZwlanKeySet(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  const OidEventRequest* r = nullptr;
  const KeySetRequest* in = keySetRequestOf(event, &r);
  if (!in) {
    BREADCRUMB();
    if (r && r->bytesNeeded) *r->bytesNeeded = sizeof(KeySetRequest);
    return r ? NDIS_STATUS_INVALID_LENGTH : WDRV_STATUS_BAD_ARGUMENT;
  }
  // A local copy, since the request is still read after the lock has been given up and taken back.
  const KeySetRequest request = *in;
  reportRead(r, sizeof(KeySetRequest));
  // Both conditions are needed: a broadcast address without the group flag goes the way of a
  // station key and has to be found in the station table.
  const bool global = msecIsBroadcast(request.address) && (request.flags & KEY_FLAG_GROUP);
  SecurityKey key;
  RtlZeroMemory(&key, sizeof(key));
  key.staId = kMsecNoStation;
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  // The slot is reserved before the key is built, while a key to be replaced still holds its own.
  // A rekey therefore needs a free slot for a moment, and each refusal below must give the
  // reserved one back.
  prvmSecurityUpdateUCodeIndexEx(s, &key, global);
  if (!global) {
    NDIS_STATUS status = prvmSecurityBuildStationKey(s, request, &key);
    if (status != NDIS_STATUS_SUCCESS) {
      if (key.UCodeKeyIndex != kMsecNoSlot) prvmSecurityDelUCodeIndexEx(s, &key);
      return status;
    }
    return prvmSecurityAddKeyToStationTable(s, lock, &key, request.address, request.flags & KEY_FLAG_GROUP, flow);
  }
  const NDIS_STATUS built = prvmSecurityBuildGlobalKey(request, &key);
  // A key the builder refused (cipher or length) is not stored.
  if (built != NDIS_STATUS_SUCCESS) {
    if (key.UCodeKeyIndex != kMsecNoSlot) prvmSecurityDelUCodeIndexEx(s, &key);
    return built;
  }
  // Every slot taken: the key is not installed, and the caller hears so.
  if (key.KeyLength != 0 && key.UCodeKeyIndex == kMsecNoSlot) return NDIS_STATUS_RESOURCES;
  WepKeyEntry entry;
  const bool ccmp = request.cipher == kMsecCipherCcmp;
  if (!ccmp) prvmSecurityPrepareWepEntry(&key, idOf(&key), &entry);
  return prvmStoreGlobalKey(s, lock, &key, ccmp ? nullptr : &entry, flow);
}

NDIS_STATUS mSecurityHandleOidZwlanKeyDel(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  if (!event->data || event->length < sizeof(OidEventRequest)) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* r = static_cast<const OidEventRequest*>(event->data);
  if (!r->buffer || r->bufferLength < sizeof(KeyDeleteRequest)) {
    if (r->bytesNeeded) *r->bytesNeeded = sizeof(KeyDeleteRequest);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  KeyDeleteRequest request;
  RtlCopyMemory(&request, r->buffer, sizeof(request));
  reportRead(r, sizeof(KeyDeleteRequest));
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  const ULONG group = request.flags & KEY_DEL_GROUP;
  // The global case is decided first, so KEY_DEL_ALL_STATIONS takes effect only for requests that
  // are not both group and broadcast.
  if (group && msecIsBroadcast(request.address)) return prvmSecurityDelGlobalKey(s, lock, request, flow);
  return prvmSecurityDelKeyFromStationTable(s, lock, request, group, flow);
}

// Ends the grace time of replaced keys. Entries are matched by token, so an entry cannot hit a
// newer key: when tokens 5 and then 7 are replaced before the timer runs, the old record holds 7,
// the entry for 5 finds no match and the entry for 7 clears it.
NDIS_STATUS mSecurityHandleEvOldKeyDel(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < s->oldKeyCount && i < kMsecOldKeyEntries; i++) {
    const OldKeyEntry& e = s->oldKeys[i];
    const ULONG id = e.KeyIndex & (kMsecKeyIds - 1);
    if ((e.KeyFlags & KEY_FLAG_GROUP) && msecIsBroadcast(e.address)) {
      SecurityKey* global = &s->globalKeys[id];
      SecurityKey* previous = &s->previousGlobalKeys[id];
      if (global->previousKey && global->previousKey->keyCounter == e.keyCounter) global->previousKey = nullptr;
      if (previous->keyCounter == e.keyCounter) previous->KeyFlags = 0;
      continue;
    }
    StationSecurity* sec = nullptr;
    if (prvmSecurityFindStation(s, e.address, 0, &sec, nullptr, nullptr) != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      continue;
    }
    SecurityKey* current = (e.KeyFlags & KEY_FLAG_GROUP) ? &sec->MulticastKey : &sec->UnicastKey;
    SecurityKey* previous = current->previousKey;
    if (valid(current) && valid(previous) && previous->KeyIndex == e.KeyIndex &&
        previous->keyCounter == e.keyCounter) {
      previous->KeyFlags = 0;
      current->previousKey = nullptr;
    } else {
      BREADCRUMB();
    }
  }
  // The whole list goes, including entries whose station or key was no longer found. New
  // replacements start again at entry 0.
  s->oldKeyCount = 0;
  return NDIS_STATUS_SUCCESS;
}

// Finds the station key with the token of the acknowledged command and stamps it. A key replaced
// in the meantime has another token and is passed over; the slot is still marked if it is
// reserved. The lock is held throughout, so the walk needs no second look-up.
NDIS_STATUS mSecuritySetKeyAckFlag(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  const KeyAckRecord* ack = ackOf(event);
  if (!ack) return WDRV_STATUS_BAD_ARGUMENT;
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  StationWalk walk(s);
  if (!walk.ok()) return STATUS_UNSUCCESSFUL;
  bool found = false;
  for (ULONG i = 0; i < walk.count() && !found; i++) {
    void* record = walk.at(i);
    StationSecurity* sec = record ? securityOf(s, record) : nullptr;
    if (!sec) continue;
    for (SecurityKey* k : {&sec->UnicastKey, &sec->MulticastKey}) {
      if (!valid(k) || k->KeyLength == 0 || k->keyCounter != ack->token) continue;
      // A time of 0 is stored as 1, because 0 is the value of a key that has not been
      // acknowledged.
      k->liTimeStamp = ack->time ? ack->time : 1;
      if (k->previousKey && (k->previousKey->KeyFlags & KEY_FLAG_RSC_VALID))
        RtlZeroMemory(k->previousKey->RSC, sizeof(k->previousKey->RSC));
      found = true;
      break;
    }
  }
  acknowledgeSlot(s, ack->slot);
  return NDIS_STATUS_SUCCESS;
}

// The same for global keys, whose commands report through an event of their own, so the tokens are
// compared with the four global records and no station walk is needed.
NDIS_STATUS mSecuritySetWepKeyAckFlag(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  const KeyAckRecord* ack = ackOf(event);
  if (!ack) return WDRV_STATUS_BAD_ARGUMENT;
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  for (SecurityKey& k : s->globalKeys) {
    if (!valid(&k) || k.KeyLength == 0 || k.keyCounter != ack->token) continue;
    k.liTimeStamp = ack->time ? ack->time : 1;
    if (k.previousKey && (k.previousKey->KeyFlags & KEY_FLAG_RSC_VALID))
      RtlZeroMemory(k.previousKey->RSC, sizeof(k.previousKey->RSC));
    break;
  }
  acknowledgeSlot(s, ack->slot);
  return NDIS_STATUS_SUCCESS;
}

// Frees the slots of a destroyed station, passed as two bytes, pairwise first. Values outside the
// table, such as a kind that had no slot, are skipped. A slot marked global is left alone, since
// it belongs to a global key by now.
NDIS_STATUS mSecurityFreeUCodeKeyIndex(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  MmacSecurityContext* s = msecOf(service);
  if (!event->data || event->length < 2) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  const auto* slots = static_cast<const UCHAR*>(event->data);
  MsecLock lock(s);
  if (!lock.Acquire()) return STATUS_UNSUCCESSFUL;
  for (ULONG i = 0; i < 2; i++) {
    const UCHAR slot = slots[i];
    if (slot < kMsecUCodeKeySlots && !s->slots[slot].global) s->slots[slot].state = kMsecSlotFree;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmSecModCmdCB(PVOID context, const TxReply* reply, PVOID* pair) {
  return keyCommandDone(static_cast<MmacSecurityContext*>(context), reply, pair, AddStaCommand, MMAC_EV_KEY_ACK);
}

NDIS_STATUS prvmSecAddWepCmdCB(PVOID context, const TxReply* reply, PVOID* pair) {
  return keyCommandDone(static_cast<MmacSecurityContext*>(context), reply, pair, HOST_CMD_WEP_KEY,
                        MMAC_EV_WEP_KEY_ACK);
}

// Runs when a station record goes away. It has no key store at hand, so it reads the slot numbers
// and posts them to mSecurityFreeUCodeKeyIndex, which frees them under the lock. Without a flow,
// or when allocation or posting fails, the event does not go out.
void mSecFldDestructor(void* field, void* argument) {
  auto* sec = static_cast<StationSecurity*>(field);
  if (!sec) {
    BREADCRUMB();
    return;
  }
  UCHAR slots[2] = {kMsecNoSlot, kMsecNoSlot};
  if (valid(&sec->UnicastKey)) slots[0] = sec->UnicastKey.UCodeKeyIndex;
  if (valid(&sec->MulticastKey)) slots[1] = sec->MulticastKey.UCodeKeyIndex;
  auto* flow = static_cast<FlowContext*>(argument);
  if ((slots[0] != kMsecNoSlot || slots[1] != kMsecNoSlot) && flow) {
    auto* data = static_cast<UCHAR*>(cfAllocate(flow, sizeof(slots)));
    // The comma expression copies the numbers before posting, and only when the allocation
    // succeeded.
    if (!data || (RtlCopyMemory(data, slots, sizeof(slots)),
                  cfCreateAndPostEvent(flow, MMAC_EV_FREE_UCODE_KEY_INDEX, 0, data, sizeof(slots))) !=
                     NDIS_STATUS_SUCCESS)
      BREADCRUMB();
  }
  // Comes last, because the slot numbers are read from the records above. It wipes the key bytes
  // too, and with the flags at 0 the keys no longer count as valid.
  RtlZeroMemory(sec, sizeof(*sec));
}
