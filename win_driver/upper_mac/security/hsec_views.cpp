// The security views: the SV dumps of every BSS's security record and of every key
// record, and the two Vorn text views (the key table, the service context). None of them
// shows key material: the dumps write zeros in its place and the views leave it out.
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr NDIS_STATUS kBufferTooShort = NDIS_STATUS_INVALID_LENGTH;
constexpr USHORT kSvKindKeys = 1;
constexpr USHORT kSvKindBss = 2;
constexpr ULONG kVornViewContext = 4;
constexpr ULONG kVornViewKeys = 5;
constexpr ULONG kVornKeyRecords = 32;
// The key view tries its allocation up to this many times before it gives up.
constexpr ULONG kAllocationAttempts = 7;

// The head of an SV dump; bytes 6-7 are not written.
struct SvHead {
  // The dump handlers set `kind` before they walk a table and `count` after it, when the number of
  // records is known.
  ULONG count;
  USHORT kind;
  USHORT unwritten;
};
static_assert(sizeof(SvHead) == 8);

#pragma pack(push, 1)
// Packing removes the compiler's own padding, so the gaps are spelled out as `unwritten` members
// and the offsets follow from the members alone. A changed member size moves what comes after it,
// which the assertions below catch.
struct SvBssRecord {
  UCHAR bssid[6];
  UCHAR unwritten0[2];
  DOT11_SSID ssid;
  UCHAR parse[kSecParseBytes];
  UCHAR unwritten1[2];
  ULONG authType;
  ULONG pairwiseCipher;
  ULONG groupCipher;
  // Filled by one four-byte copy that starts at the security record's `matched` member, so it
  // depends on the order of the members there.
  UCHAR matched[4];  // matched byte, use-RSN-element byte, two bytes
  ULONG saMode;
  ULONG saState;
  UCHAR assocFlags;
  UCHAR cckmRequestNumber;
  USHORT authAlgorithm;
  UCHAR fastReassociation;
  UCHAR unwritten2[3];
};
#pragma pack(pop)
static_assert(sizeof(SvBssRecord) == 96 && offsetof(SvBssRecord, ssid) == 8 && offsetof(SvBssRecord, parse) == 44 &&
              offsetof(SvBssRecord, authType) == 64 && offsetof(SvBssRecord, matched) == 76 &&
              offsetof(SvBssRecord, saMode) == 80 && offsetof(SvBssRecord, assocFlags) == 88 &&
              offsetof(SvBssRecord, authAlgorithm) == 90 && offsetof(SvBssRecord, fastReassociation) == 92);

// One key entry of an SV key record: the key slot's fields, the material as zeros.
struct SvKeyEntry {
  UCHAR bAlreadySetToImmediate;
  UCHAR unwritten0[3];
  ULONG cipher;
  UCHAR material[32];
  ULONG id;
  ULONG length;
  ULONG flags;
  ULONG unwritten1;
  ULONG64 initialRSC;
};
static_assert(sizeof(SvKeyEntry) == 64 && offsetof(SvKeyEntry, id) == 40 && offsetof(SvKeyEntry, initialRSC) == 56);

// Eight bytes of address and gap plus two entries of 64 make 136. The key dump's capacity and byte
// counts are multiples of this size.
struct SvKeyRecord {
  UCHAR peer[6];
  UCHAR unwritten[2];
  SvKeyEntry unicast;
  SvKeyEntry groupcast;
};
static_assert(sizeof(SvKeyRecord) == 136);
static_assert(kVornKeyRecords * sizeof(SvKeyRecord) == 4352);

// Gives the request inside the event, or null when an argument is missing or the event's data is
// absent or too short for it. The checks of the request's own pointers are left to the handlers.
const OidEventRequest* requestOf(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(OidEventRequest))
    return nullptr;
  return static_cast<const OidEventRequest*>(event->data);
}

// Clearing the whole entry first is what puts zeros in `material` and the gaps. The slot's key
// bytes are never copied, only its length and the other fields; a new field must be added here by
// name to show up in the dump.
void keyEntryOf(const TemporalKeySlot& slot, SvKeyEntry* out) {
  std::memset(out, 0, sizeof(*out));
  out->bAlreadySetToImmediate = slot.bAlreadySetToImmediate;
  out->cipher = slot.cipher;
  out->id = slot.id;
  out->length = slot.length;
  out->flags = slot.flags;
  out->initialRSC = slot.initialRSC;
}

// Fills `records` (room for `capacity`) with the key table under its locker. 0 with the
// number written, or kBufferTooShort when the table holds more records.
NDIS_STATUS prvHSecGetSvKeyTbl(HmacSecurityContext* c, SvKeyRecord* records, ULONG capacity, ULONG* written) {
  *written = 0;
  // Both the MIB and the table are needed: the first takes the lock, the second is named in the
  // request.
  if (!c->pMib || !c->pKeyTbl) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The request names the table to lock. The same request is handed back on release, so it has to
  // live until then.
  MibLockRequest request{};
  request.keyTable = c->pKeyTbl;
  if (imibAquireTblLock(c->pMib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = nullptr;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG n = 0;
  // When no iterator can be had, the result is success with 0 records, the same as for an empty
  // table.
  if (mibKeyTblGetAllRecords(c->pKeyTbl, &it) == NDIS_STATUS_SUCCESS && it) {
    void* record = nullptr;
    for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
         s = mibRecordIteratorMoveNext(it, &record)) {
      void* header = nullptr;
      void* keys = nullptr;
      // A record without one of the two fields is skipped and takes no room in the output.
      // `continue` still runs the loop's step, so the walk goes on with the next record.
      if (mibKeyTblGetFld(c->pKeyTbl, 0, record, &header) != NDIS_STATUS_SUCCESS || !header ||
          mibKeyTblGetFld(c->pKeyTbl, 1, record, &keys) != NDIS_STATUS_SUCCESS || !keys)
        continue;
      // Tested only once a further usable record has turned up, so a table that fits exactly is a
      // success. With a capacity of 2, the third such record gives kBufferTooShort and *written is
      // 2.
      if (n == capacity) {
        status = kBufferTooShort;
        // Leaves only the loop: the iterator must still be freed and the table lock released
        // below, which an early return would skip.
        break;
      }
      SvKeyRecord& out = records[n++];
      std::memcpy(out.peer, header, sizeof(out.peer));  // field 0 starts with the peer's address
      const auto* slots = static_cast<const TemporalKeySlot*>(keys);
      // Slot 0 of the key field is the unicast key and slot 1 the group key.
      keyEntryOf(slots[0], &out.unicast);
      keyEntryOf(slots[1], &out.groupcast);
    }
    // The iterator goes before the lock does, so nothing still refers to the table's records once
    // others may change them.
    mibRecordIteratorFree(it);
  }
  imibReleaseTblLock(c->pMib, &request);
  *written = n;
  return status;
}

// Prints one entry under the prefix `name`, as in "key.unicast.cipher". It takes the dump's entry
// and not the key slot, so the only material within its reach is the zeros from keyEntryOf. The
// casts make each argument the type that its format expects.
void printKeyEntry(VornTextBuffer* t, const char* name, const SvKeyEntry& k) {
  vornBufferPrintf(t, "key.%s.bAlreadySetToImmediate %d\n", name, k.bAlreadySetToImmediate);
  vornBufferPrintf(t, "key.%s.cipher %X\n", name, static_cast<unsigned>(k.cipher));
  vornBufferPrintf(t, "key.%s.flags %X\n", name, static_cast<unsigned>(k.flags));
  vornBufferPrintf(t, "key.%s.id %lu\n", name, static_cast<unsigned long>(k.id));
  vornBufferPrintf(t, "key.%s.initialRSC %llu\n", name, static_cast<unsigned long long>(k.initialRSC));
  vornBufferPrintf(t, "key.%s.length %lu\n", name, static_cast<unsigned long>(k.length));
}

// Appends one record per BSS after the head of `buffer` (`length` bytes) under the BSS
// table's locker. 0 with the number written, or kBufferTooShort when the next did not fit.
NDIS_STATUS prvHSecGetSvBssTbl(HmacSecurityContext* c, UCHAR* buffer, ULONG length, ULONG* count) {
  *count = 0;
  if (!c->pMib || !c->pBssTbl) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibLockRequest request{};
  request.bssTable = c->pBssTbl;
  if (imibAquireTblLock(c->pMib, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  MibRecordIterator* it = nullptr;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG n = 0;
  // The type argument asks for station-port records, so the dump holds what the table returns for
  // that type.
  if (mibBssTblGetAllRecords(c->pBssTbl, ULONG{0}, kMibTypeStationPort, &it) == NDIS_STATUS_SUCCESS && it) {
    void* record = nullptr;
    for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
         s = mibRecordIteratorMoveNext(it, &record)) {
      void* d = nullptr;
      void* r = nullptr;
      if (mibBssTblGetFld(c->pBssTbl, kBssFieldDescription, record, &d) != NDIS_STATUS_SUCCESS || !d ||
          mibBssTblGetFld(c->pBssTbl, kBssFieldSecurity, record, &r) != NDIS_STATUS_SUCCESS || !r)
        continue;
      // The caller has checked that the head fits, and `n` grows only after a record did, so the
      // subtraction can't go below zero. With 200 bytes, 192 remain after the head: records 0 and
      // 1 fit, and at n = 2 nothing is left, so a third gives kBufferTooShort.
      if (length - sizeof(SvHead) - n * sizeof(SvBssRecord) < sizeof(SvBssRecord)) {
        status = kBufferTooShort;
        break;
      }
      const auto* e = static_cast<const BssDescription*>(d);
      const auto* sec = static_cast<const BssSecurityRecord*>(r);
      // Records are written straight into the caller's buffer, one after another behind the head.
      // Skipped table records leave no hole, because `n` counts only those written.
      auto* out = reinterpret_cast<SvBssRecord*>(buffer + sizeof(SvHead) + n * sizeof(SvBssRecord));
      std::memcpy(out->bssid, e->key.bssid, sizeof(out->bssid));
      // The length is checked against the 32-byte array before it is passed on. The copy then
      // takes the whole array, so a reader must go by uSSIDLength and not by the bytes that follow
      // the name.
      if (e->key.ssidLength != 0 && e->key.ssidLength <= sizeof(out->ssid.ucSSID)) {
        out->ssid.uSSIDLength = e->key.ssidLength;
        std::memcpy(out->ssid.ucSSID, e->key.ssid, sizeof(out->ssid.ucSSID));
      }
      // The parse bytes are the first ones of the security record, so this copy depends on them
      // staying at its start.
      std::memcpy(out->parse, sec, kSecParseBytes);
      out->authType = sec->authType;
      out->pairwiseCipher = sec->pairwiseCipher;
      out->groupCipher = sec->groupCipher;
      std::memcpy(out->matched, &sec->matched, sizeof(out->matched));
      out->saMode = sec->saMode;
      out->saState = sec->saState;
      out->assocFlags = sec->assocFlags;
      out->cckmRequestNumber = sec->cckmRequestNumber;
      out->authAlgorithm = e->authAlgorithm;
      out->fastReassociation = e->fastReassociation;
      n++;
    }
    mibRecordIteratorFree(it);
  }
  imibReleaseTblLock(c->pMib, &request);
  *count = n;
  return status;
}

}  // namespace

// Answers a query with the head and as many BSS records as fit. The checks run in a fixed order:
// the request, its pointers, its kind, then room for the head. Until they have passed, nothing is
// written to the buffer.
NDIS_STATUS hSecHandleEvtSvBssTbl(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // A request of no bytes may come without a buffer: the length checks below answer it.
  if ((!r->buffer && r->bufferLength) || !r->bytesWritten || !r->bytesNeeded)
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  if (!hSecIsQueryKind(r->kind)) return BREADCRUMB(), NDIS_STATUS_NOT_SUPPORTED;  // a dump is only read
  if (r->bufferLength < sizeof(SvHead)) {
    *r->bytesNeeded = sizeof(SvHead);  // a length failure says what it needs
    return BREADCRUMB(), kBufferTooShort;
  }
  auto* head = static_cast<SvHead*>(r->buffer);
  head->kind = kSvKindBss;
  ULONG count = 0;
  const NDIS_STATUS status =
      prvHSecGetSvBssTbl(secContextOf(service), static_cast<UCHAR*>(r->buffer), r->bufferLength, &count);
  // The count is stored even when the walk stopped early, so the records that did fit can be used.
  // With three BSSs and 200 bytes, count is 2, bytesWritten is 200 and bytesNeeded is 296,
  // together with the length error. Each retry may thus ask for one record more.
  head->count = count;
  // The head is counted with the records, also when the buffer ran short: what the caller
  // gets back is the bytes written from the buffer's start.
  *r->bytesWritten = sizeof(SvHead) + count * sizeof(SvBssRecord);
  // Short: room for at least one record more.
  *r->bytesNeeded = *r->bytesWritten + (status == NDIS_STATUS_SUCCESS ? 0 : sizeof(SvBssRecord));
  return status;
}

// Works like the BSS dump, except when the table walk fails: then only the head's size is reported
// as written and `count` is not set, so a caller must not read records after an error.
NDIS_STATUS hSecHandleEvtSvKeyTbl(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = requestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // A request of no bytes may come without a buffer: the length checks below answer it.
  if ((!r->buffer && r->bufferLength) || !r->bytesWritten || !r->bytesNeeded)
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  if (!hSecIsQueryKind(r->kind)) return BREADCRUMB(), NDIS_STATUS_NOT_SUPPORTED;  // a dump is only read
  if (r->bufferLength < sizeof(SvHead)) {
    *r->bytesNeeded = sizeof(SvHead);
    return BREADCRUMB(), kBufferTooShort;
  }
  auto* head = static_cast<SvHead*>(r->buffer);
  head->kind = kSvKindKeys;
  ULONG count = 0;
  // The division rounds down to whole records, and the length check above keeps the subtraction
  // from wrapping. With 300 bytes, 292 / 136 gives 2; if the table holds more, bytesNeeded becomes
  // 8 + 3 * 136 = 416.
  const ULONG capacity = (r->bufferLength - sizeof(SvHead)) / sizeof(SvKeyRecord);
  auto* records = reinterpret_cast<SvKeyRecord*>(static_cast<UCHAR*>(r->buffer) + sizeof(SvHead));
  const NDIS_STATUS status = prvHSecGetSvKeyTbl(secContextOf(service), records, capacity, &count);
  *r->bytesWritten = sizeof(SvHead);  // the kind is written whatever follows
  // Records may already lie in the buffer at this point, but they aren't counted in bytesWritten.
  if (status != NDIS_STATUS_SUCCESS) {
    *r->bytesNeeded = sizeof(SvHead) + (capacity + 1) * sizeof(SvKeyRecord);  // at least one record more
    return status;
  }
  head->count = count;
  *r->bytesWritten = *r->bytesNeeded = sizeof(SvHead) + count * sizeof(SvKeyRecord);
  return NDIS_STATUS_SUCCESS;
}

namespace {

// The key-table view (view 5); 0 without writing for another view.
NDIS_STATUS hSecVornKeyTbl(HmacSecurityContext* c, VornTextBuffer* text, ULONG view) {
  if (view != kVornViewKeys) return NDIS_STATUS_SUCCESS;
  SvKeyRecord* records = nullptr;
  // Stops at the first success. The records go to zeroed pool memory and not to the stack, since
  // 32 of them take 4352 bytes, a large part of a kernel stack.
  for (ULONG i = 0; i < kAllocationAttempts && !records; i++)
    records = static_cast<SvKeyRecord*>(OsAllocateZeroedMemory(kVornKeyRecords * sizeof(SvKeyRecord)));
  if (!records) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  ULONG count = 0;
  // The table lock is held only while the records are copied; the printing works on the copy. A
  // table with more than 32 usable records makes this fail, and then no text is written at all.
  const NDIS_STATUS status = prvHSecGetSvKeyTbl(c, records, kVornKeyRecords, &count);
  if (status == NDIS_STATUS_SUCCESS) {
    vornBufferPrintf(text, "===== numOfRecords=%d ==========\n", static_cast<int>(count));
    for (ULONG j = 0; j < count; j++) {
      const SvKeyRecord& k = records[j];
      vornBufferPrintf(text, "===== %d ==========\n", static_cast<int>(j));
      vornBufferPrintf(text, "BSSID= %.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", k.peer[0], k.peer[1], k.peer[2], k.peer[3],
                       k.peer[4], k.peer[5]);
      printKeyEntry(text, "groupcast", k.groupcast);
      printKeyEntry(text, "unicast", k.unicast);
    }
  }
  // Reached on success and on failure alike, so the copy is released either way.
  OsFreeMemory(records);
  return status;
}

// The context view (view 4), read without the spin lock; 0 without writing for another
// view.
NDIS_STATUS hSecVornContext(HmacSecurityContext* c, VornTextBuffer* t, ULONG view) {
  // Without the lock, values printed next to each other may come from different moments; the view
  // is a picture for diagnosis and not a consistent snapshot.
  if (view != kVornViewContext) return NDIS_STATUS_SUCCESS;
  vornBufferPrintf(t, "version (Maj.Min) %d.%d\n", c->versionMajor, c->versionMinor);
  vornBufferPrintf(t, "ulDefaultKeyId %lu\n", static_cast<unsigned long>(c->ulDefaultKeyId));
  // For each WEP key slot only the flags, the length and the install count are printed. The same
  // holds for the per-client key below, which keeps the key bytes out of the text.
  for (int i = 0; i < static_cast<int>(kSecWepKeyCount); i++) {
    vornBufferPrintf(t, "globalKey %d flags %d\n", i, c->globalKey[i].flags);
    vornBufferPrintf(t, "globalKey %d length %d\n", i, static_cast<int>(c->globalKey[i].length));
    vornBufferPrintf(t, "globalKey %d installCnt %d\n", i, c->globalKey[i].installCnt);
  }
  vornBufferPrintf(t, "perClientKey flags %d\n", c->perClientKey.flags);
  vornBufferPrintf(t, "perClientKey length %d\n", static_cast<int>(c->perClientKey.length));
  vornBufferPrintf(t, "perClientKey installCnt %d\n", c->perClientKey.installCnt);
  vornBufferPrintf(t, "ccx.bCckmEnabled %d\n", c->bCckmEnabled);
  vornBufferPrintf(t, "ccx.bMixedCellsEnabled %d\n", c->bMixedCellsEnabled);
  // Only the valid flag of this key is shown, not the key itself.
  vornBufferPrintf(t, "ccx.cckmKrk.bValid %d\n", c->cckmKrk.bValid);
  // The raw system time in 100 ns units, or 0 when no failure is on record. The block timer sets
  // it back to 0.
  vornBufferPrintf(t, "tkipCntMeasure.lastFailureTime %llu\n", static_cast<unsigned long long>(c->lastFailureTime));
  vornBufferPrintf(t, "tkipCntMeasure.bBlockingActive %d\n", c->bBlockingActive);
  vornBufferPrintf(t, "tkipCntMeasure.bOccuredDuringRSNA %d\n", c->bOccuredDuringRSNA);
  // The address from the failure that last started the countermeasures. The block timer doesn't
  // clear it, so it can be shown while bBlockingActive is 0.
  const UCHAR* b = c->counterMeasureBssid;
  vornBufferPrintf(t, "BSSID %02X:%02X:%02X:%02X:%02X:%02X\n", b[0], b[1], b[2], b[3], b[4], b[5]);
  vornBufferPrintf(t, "PMKID Cache\n");
  vornBufferPrintf(t, "[ #]       BSSID                      PMKID\n");
  vornBufferPrintf(t, "%s\n", "=========================================================================");
  // Walks the whole cache without asking whether a slot is in use, so the number of lines is the
  // same whatever the cache holds.
  for (ULONG i = 0; i < kSecPmkidCacheSize; i++) {
    const PmkidCacheEntry& e = c->pmkidCache[i];
    vornBufferPrintf(t, "[%2u] %02X:%02X:%02X:%02X:%02X:%02X -", static_cast<unsigned>(i), e.bssid[0], e.bssid[1],
                     e.bssid[2], e.bssid[3], e.bssid[4], e.bssid[5]);
    for (UCHAR p : e.pmkid) vornBufferPrintf(t, "%.2X ", p);
    vornBufferPrintf(t, "\n");
  }
  vornBufferPrintf(t, "\n");
  vornBufferPrintf(t, "bAuthenticationNegotiated %d\n", c->bAuthenticationNegotiated);
  vornBufferPrintf(t, "bDot11ExcludeUnencrypted %d\n", c->bDot11ExcludeUnencrypted);
  vornBufferPrintf(t, "bEncryptionNegotiated %d\n", c->bEncryptionNegotiated);
  vornBufferPrintf(t, "bUnicastUseGroupEnabled %d\n", c->bUnicastUseGroupEnabled);
  vornBufferPrintf(t, "eBssType %d\n", static_cast<int>(c->eBssType));
  vornBufferPrintf(t, "eDot11MulticastCipherAlgo[0] %d\n", static_cast<int>(c->eDot11MulticastCipherAlgo[0]));
  vornBufferPrintf(t, "eLastDot11UnicastCipherAlgo[0] %d\n", static_cast<int>(c->eLastDot11UnicastCipherAlgo[0]));
  vornBufferPrintf(t, "eLastTempDot11UnicastCipherAlgo[0] %d\n", static_cast<int>(c->eLastTempDot11UnicastCipherAlgo));
  vornBufferPrintf(t, "lastAuthType %d\n", static_cast<int>(c->lastAuthType));
  vornBufferPrintf(t, "lastBandAttempedToConnect %d\n", static_cast<int>(c->lastBandAttempedToConnect));
  vornBufferPrintf(t, "lastTempAuthType %d\n", static_cast<int>(c->lastTempAuthType));
  // Whether each table is there; its address stays in the kernel.
  vornBufferPrintf(t, "pBssTbl %d\n", c->pBssTbl ? 1 : 0);
  vornBufferPrintf(t, "pFixedOrdTbl %d\n", c->pFixedOrdTbl ? 1 : 0);
  vornBufferPrintf(t, "pKeyTbl %d\n", c->pKeyTbl ? 1 : 0);
  vornBufferPrintf(t, "pMib %d\n", c->pMib ? 1 : 0);
  vornBufferPrintf(t, "pOrdVarTbl %d\n", c->pOrdVarTbl ? 1 : 0);
  vornBufferPrintf(t, "pRegTbl %d\n", c->pRegTbl ? 1 : 0);
  vornBufferPrintf(t, "dot11Stats.ullTKIPCounterMeasuresInvoked %llu\n",
                   static_cast<unsigned long long>(c->ullTKIPCounterMeasuresInvoked));
  vornBufferPrintf(t, "dot11Stats.ullWEPExcludedMcastCount %llu\n",
                   static_cast<unsigned long long>(c->ullWEPExcludedMcastCount));
  vornBufferPrintf(t, "dot11Stats.ullWEPExcludedUcastCount %llu\n",
                   static_cast<unsigned long long>(c->ullWEPExcludedUcastCount));
  vornBufferPrintf(t, "lastSsidApplied ");
  // The stored length is capped at the array's 32 bytes, so a length of 40 would print 32 bytes
  // and not read past the end.
  const ULONG n = c->lastSsidApplied.uSSIDLength <= sizeof(c->lastSsidApplied.ucSSID) ? c->lastSsidApplied.uSSIDLength
                                                                                        : sizeof(c->lastSsidApplied.ucSSID);
  // An SSID may hold any byte values, zeros included, so it is printed in hex and not as a string:
  // "AB" comes out as 41 42.
  for (ULONG i = 0; i < n; i++) vornBufferPrintf(t, "%.2X ", c->lastSsidApplied.ucSSID[i]);
  vornBufferPrintf(t, "\n");
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// The event's data holds a pointer to the view context and not the context itself, which is why
// its length is compared with the size of a pointer. An event without a context is answered with
// success and writes nothing.
NDIS_STATUS hSecHandleEvtVornTestView(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  VornViewContext* view =
      event->data && event->length >= sizeof(VornViewContext*) ? *static_cast<VornViewContext**>(event->data) : nullptr;
  if (!view) return NDIS_STATUS_SUCCESS;
  HmacSecurityContext* c = secContextOf(service);
  // Both view functions are called in turn, and each returns success at once when the number isn't
  // its own. A number that neither knows therefore gives success and no text, and a new view needs
  // only another call here.
  const NDIS_STATUS status = hSecVornKeyTbl(c, &view->text, view->view);
  if (status != NDIS_STATUS_SUCCESS) return status;
  return hSecVornContext(c, &view->text, view->view);
}
