// Privacy exemption and the security data path: the transmit and receive decisions, the
// exemption list and exclude-unencrypted OIDs.
#include <cstring>

#include "win_driver/framework/packet_view.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/core/hrx.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/security/hsec_internal.h"

namespace {

constexpr const char* kLockOwner = "HmacSecurityService";

// Bit 14 of the little-endian frame control, that is bit 6 of the header's second byte: bytes 08
// 41 read as 0x4108, which has it set.
constexpr USHORT kFcProtected = 0x4000;
// Offset of the receiver address; bit 0 of its first byte marks a group address.
constexpr ULONG kAddress1 = 4;
constexpr ULONG kAddress2 = 10;
// A three-address header: frame control 2, duration 2, three addresses 18, sequence control 2.
constexpr ULONG kMinHeader = 24;
constexpr ULONG kSnapEtherType = 6;  // the ethertype's offset behind the header (LLC/SNAP)
constexpr UCHAR kEapolEtherType[2] = {0x88, 0x8E};

// DOT11_PRIVACY_EXEMPTION_LIST: object header, entry count, total count, 6-byte entries.
constexpr ULONG kExemptionHead = 12;
constexpr ULONG kExemptionEntry = 6;
constexpr ULONG kExemptionMaxEntries = 4;
// Not the length of a list but the fixed Size of the object header: a query writes it and a set
// must carry exactly this value.
constexpr USHORT kExemptionObjectSize = 20;
constexpr ULONG kExemptionQueryBase = 20;  // a query needs 20 + 6n
// 12 + 6 * 4 = 36 bytes, the size of the stack copies; a set refuses more than four entries, so a
// list it stores fits.
constexpr ULONG kExemptionKept = kExemptionHead + kExemptionEntry * kExemptionMaxEntries;
constexpr USHORT kExemptAlways = 1;
constexpr USHORT kExemptNoKeyMappingKey = 2;
constexpr USHORT kPacketUnicast = 1;
constexpr USHORT kPacketMulticast = 2;
constexpr USHORT kPacketBoth = 3;

USHORT frameControlOf(const UCHAR* header) { return static_cast<USHORT>(header[0] | (header[1] << 8)); }

// The active BSS's SA mode, state and countermeasure block, copied under the BSS table.
// Between the association response and the BSS becoming active the candidate's are used:
// the AP may send (its first EAPOL message) as soon as it answered.
struct ActiveSa {
  ULONG mode;
  ULONG state;
  UCHAR blocked;
  bool candidate;  // no active BSS: the candidate's
};

// The values are copied out so that callers can go on to take the key table or the spin lock with
// the BSS table already released.
NDIS_STATUS readActiveSa(HmacSecurityContext* s, ActiveSa* sa) {
  MibLockRequest request;
  BssSecurityRecord* record = nullptr;
  bool candidate = false;
  // A failed lookup has released the table, so the candidate lookup can lock it again with the
  // same request.
  if (hSecLockGetBSSEntry(s, nullptr, kSecBssActive, 1, &request, &record, nullptr) != NDIS_STATUS_SUCCESS) {
    if (hSecLockGetBSSEntry(s, nullptr, kSecBssCandidate, 1, &request, &record, nullptr) != NDIS_STATUS_SUCCESS)
      return STATUS_UNSUCCESSFUL;
    candidate = true;
  }
  *sa = {record->saMode, record->saState, record->blockedByCountermeasures, candidate};
  // The record pointer is valid only up to this release.
  imibReleaseTblLock(s->pMib, &request, 1, kLockOwner);
  return NDIS_STATUS_SUCCESS;
}

// Whether the peer's key record has a valid pairwise key; false when there is no record.
bool hasPairwiseKey(HmacSecurityContext* s, const UCHAR* peer) {
  MibLockRequest request;
  TemporalKeySlot* keys = nullptr;
  // A missing record is a failure that has already unlocked the key table, so there is nothing to
  // release here.
  if (hSecLockGetKeyEntry(s, peer, 0, 1, &request, nullptr, &keys) != NDIS_STATUS_SUCCESS) return false;
  // Slot 0 is the unicast key; slot 1, the groupcast key, is not looked at.
  const bool valid = (keys[0].flags & kSecKeyValid) != 0;
  imibReleaseTblLock(s->pMib, &request, 1, kLockOwner);
  return valid;
}

// The stored exemption list (at most its first four entries) copied under the
// variable-length table's lock. 0 with `length` 0 when none is stored; 0xC0000001 when
// the table cannot be locked.
NDIS_STATUS readExemptionList(HmacSecurityContext* s, UCHAR* list, ULONG* length) {
  *length = 0;
  MibLockRequest request;
  if (hSecLockOrdVarTbl(s, 1, &request) != NDIS_STATUS_SUCCESS) return STATUS_UNSUCCESSFUL;
  const MibVarLenOrdinalTable* table = request.varLenTable;
  // The slot number is checked against the table's highest slot before indexing; a table without
  // slots counts as holding no list.
  const ULONG stored = table->slots && MIB_VL_PRIVACY_EXEMPTION_LIST <= table->highestSlot
                           ? table->slots[MIB_VL_PRIVACY_EXEMPTION_LIST].length
                           : 0;
  const ULONG kept = stored < kExemptionKept ? stored : kExemptionKept;
  // Anything shorter than the 12-byte head, or a read that fails, leaves `length` at 0, which
  // callers take as an empty list.
  if (kept >= kExemptionHead &&
      mibOrdVarLenTblRead(request.varLenTable, MIB_VL_PRIVACY_EXEMPTION_LIST, kept, list) == NDIS_STATUS_SUCCESS)
    *length = kept;
  imibReleaseTblLock(s->pMib, &request, 1, kLockOwner);
  return NDIS_STATUS_SUCCESS;
}

// The entries of a kept list that lie inside it.
ULONG exemptionCount(const UCHAR* list, ULONG length) {
  if (length < kExemptionHead) return 0;
  ULONG n;
  std::memcpy(&n, list + 4, 4);
  // The stored count is not relied on alone: 24 kept bytes hold (24 - 12) / 6 = 2 entries, so a
  // count of 5 gives 2.
  const ULONG present = (length - kExemptionHead) / kExemptionEntry;
  return n < present ? n : present;
}

USHORT u16At(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

// While this holds, both the exemption list and exclude-unencrypted refuse a set with
// STATUS_INVALID_DEVICE_STATE.
bool policyInForce(HmacSecurityContext* s) { return mibOrdTblGet(s->pFixedOrdTbl, MIB_POLICY_STATE) != 0; }

// The first 12 bytes of the buffer are written without a length check here; the handler's
// prvhSecCheckRequest call with kExemptionHead must come first.
NDIS_STATUS queryExemptionList(HmacSecurityContext* s, const OidEventRequest* r) {
  auto* b = static_cast<UCHAR*>(r->buffer);
  const NDIS_OBJECT_HEADER header{0x80, 1, kExemptionObjectSize};
  std::memcpy(b, &header, sizeof(header));
  UCHAR list[kExemptionKept];
  ULONG length = 0;
  if (readExemptionList(s, list, &length) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), hSecOidFinish(r, STATUS_INSUFFICIENT_RESOURCES, 0);
  if (length == 0) {
    std::memset(b + 4, 0, 8);
    return hSecOidFinish(r, NDIS_STATUS_SUCCESS, kExemptionHead);
  }
  const ULONG n = exemptionCount(list, length);
  // Two entries need 20 + 12 = 32 bytes although they end at byte 24; the last 8 bytes go out as
  // zeros.
  const ULONG needed = kExemptionQueryBase + kExemptionEntry * n;
  std::memcpy(b + 8, &n, 4);
  if (r->bufferLength < needed) {
    // The head with the total alone, counted as written (the caller reads the total).
    const ULONG none = 0;
    std::memcpy(b + 4, &none, 4);
    // For this status hSecOidFinish sets the written count to 0, so the count of 12 has to be
    // stored after the call, not before.
    hSecOidFinish(r, NDIS_STATUS_BUFFER_OVERFLOW, needed);
    *r->bytesWritten = kExemptionHead;
    return BREADCRUMB(), NDIS_STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(b + 4, &n, 4);
  // The whole tail is cleared first, so the bytes behind the last entry do not return what the
  // caller's buffer held before.
  std::memset(b + kExemptionHead, 0, needed - kExemptionHead);
  std::memcpy(b + kExemptionHead, list + kExemptionHead, kExemptionEntry * n);
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, needed);
}

// The request is checked completely (length, object header, entry count, policy state, entry
// limit) before the table is locked, so a refused set leaves the stored list as it was.
NDIS_STATUS setExemptionList(HmacSecurityContext* s, const OidEventRequest* r) {
  // prvhSecCheckRequest applies its minimum to queries and methods, so a set has to check the
  // head's length itself.
  if (r->bufferLength < kExemptionHead) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, kExemptionHead);
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  NDIS_OBJECT_HEADER header;
  std::memcpy(&header, b, sizeof(header));
  if (header.Type != 0x80 || header.Revision != 1 || header.Size != kExemptionObjectSize)
    return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_DATA, 0);
  ULONG n;
  std::memcpy(&n, b + 4, 4);
  // The size saturates instead of wrapping: 715827883 entries would come to 14 bytes in 32 bits
  // and pass the length check below.
  const ULONG size = n > (0xFFFFFFFFu - kExemptionHead) / kExemptionEntry ? 0xFFFFFFFFu
                                                                            : kExemptionHead + kExemptionEntry * n;
  if (r->bufferLength < size) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, size);
  if (policyInForce(s)) return BREADCRUMB(), hSecOidFinish(r, STATUS_INVALID_DEVICE_STATE, 0);
  // Reached only when the buffer really holds the entries; the needed length reported is that of
  // the longest list accepted, 36 bytes.
  if (n > kExemptionMaxEntries)
    return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, kExemptionHead + kExemptionEntry * kExemptionMaxEntries);
  MibLockRequest request;
  if (hSecLockOrdVarTbl(s, 1, &request) != NDIS_STATUS_SUCCESS)
    return BREADCRUMB(), hSecOidFinish(r, STATUS_INSUFFICIENT_RESOURCES, 0);
  // Only the head and the declared entries are stored; bytes of the buffer beyond `size` are
  // ignored.
  const NDIS_STATUS stored =
      mibOrdVarLenTblSet(request.varLenTable, MIB_VL_PRIVACY_EXEMPTION_LIST, size, r->buffer);
  imibReleaseTblLock(s->pMib, &request, 1, kLockOwner);
  if (stored != NDIS_STATUS_SUCCESS) return BREADCRUMB(), hSecOidFinish(r, STATUS_INSUFFICIENT_RESOURCES, 0);
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, size);
}

}  // namespace

// Only the first buffer's current MDL is read: a frame whose ethertype lies in a later one is
// reported as not EAPOL.
BOOLEAN hSecIsEapolFrame(const OsPacket* packet) {
  const OsPacketBuffer* buffer = packet ? OsPacketFirstBuffer(packet) : nullptr;
  if (!buffer) return FALSE;
  PVOID va = nullptr;
  ULONG mdlLength = 0;
  const ULONG offset = OsPacketBufferCurrentMdlOffset(buffer);
  // An offset beyond the MDL is refused here because the subtraction below is unsigned and would
  // wrap to a huge length.
  if (!mpdlQueryBuffer(OsPacketBufferCurrentMdl(buffer), &va, &mdlLength) || mdlLength < offset) return FALSE;
  const ULONG inFirst = mdlLength - offset;
  const ULONG total = OsPacketBufferDataLength(buffer);
  const UCHAR* frame = static_cast<const UCHAR*>(va) + offset;
  // The header length is worked out from the frame's own first bytes, so the frame control must be
  // present before it is asked for.
  if (inFirst < 2 || total < 2) return FALSE;
  const ULONG at = utilDot11HeaderLength(frame, inFirst) + kSnapEtherType;
  // With a 24-byte header the ethertype is at bytes 30 and 31, so 32 bytes are needed. Both
  // lengths are tested because the MDL can reach past the packet's data.
  if (inFirst < at + 2 || total < at + 2) return FALSE;
  return frame[at] == kEapolEtherType[0] && frame[at + 1] == kEapolEtherType[1];
}

// A matching exemption entry decides first. Otherwise a protected frame passes, and an unprotected
// one passes unless exclude-unencrypted is on. The list is a copy, so the key table and the spin
// lock are taken below without the ordinal table held.
NDIS_STATUS prvhFilterFramesLH(HmacSecurityContext* s, const UCHAR* header, ULONG length, ULONG saMode,
                               ULONG saState, UCHAR multicast, BOOLEAN* drop) {
  if (!s || !header || !drop || length < kMinHeader) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  *drop = FALSE;
  UCHAR list[kExemptionKept];
  ULONG listLength = 0;
  if (readExemptionList(s, list, &listLength) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const USHORT fc = frameControlOf(header);
  const bool protectedFrame = (fc & kFcProtected) != 0;
  const bool group = (header[kAddress1] & 1) != 0;
  const ULONG at = utilDot11HeaderLength(header, length) + kSnapEtherType;
  // A frame too short to hold an ethertype matches no entry and goes straight to the
  // exclude-unencrypted rule.
  const ULONG n = at + 2 <= length ? exemptionCount(list, listLength) : 0;
  // The first entry with the frame's ethertype settles the search. If its packet type or action
  // does not apply, the loop breaks to the general rule and later entries for the same ethertype
  // are not tried.
  for (ULONG i = 0; i < n; i++) {
    const UCHAR* entry = list + kExemptionHead + kExemptionEntry * i;
    // The entry's ethertype is compared as stored with the frame's field.
    if (entry[0] != header[at] || entry[1] != header[at + 1]) continue;
    const USHORT action = u16At(entry + 2);
    const USHORT type = u16At(entry + 4);
    if (!(type == kPacketBoth || (type == kPacketUnicast && !group) || (type == kPacketMulticast && group))) break;
    // This exemption means the traffic travels in the clear, so an unprotected frame passes and a
    // protected one is dropped.
    if (action == kExemptAlways) {
      *drop = protectedFrame ? TRUE : FALSE;
      return NDIS_STATUS_SUCCESS;
    }
    // Clear frames are acceptable under this action only until there is a key; a protected frame
    // falls through to the general rule and passes there.
    if (action == kExemptNoKeyMappingKey && !protectedFrame) {
      // An independent network has keys per peer, so the sender's address (address 2) is looked
      // up; in other modes the BSS's state answers for all senders.
      const bool keyed = saMode == SA_MODE_RSNA_IBSS ? hasPairwiseKey(s, header + kAddress2)
                                                     : saState == SA_STATE_ENCR_READY;
      *drop = keyed ? TRUE : FALSE;
      return NDIS_STATUS_SUCCESS;
    }
    break;
  }
  if (protectedFrame) return NDIS_STATUS_SUCCESS;
  // The flags are read, and an excluded frame counted, under one hold of the spin lock.
  ServiceLock lock(s);
  // Exactly 1 turns the exclusion on; with another value unprotected frames pass.
  if (s->bDot11ExcludeUnencrypted != 1) return NDIS_STATUS_SUCCESS;
  // With mixed cells, group frames may arrive unencrypted even once the keys are in place; unicast
  // frames get no such allowance.
  if (group && saState == SA_STATE_ENCR_READY && s->bMixedCellsEnabled) return NDIS_STATUS_SUCCESS;
  *drop = TRUE;
  // The counter follows the receive record's multicast byte; a group-addressed frame without that
  // mark is dropped but counted in neither total.
  if (multicast)
    s->ullWEPExcludedMcastCount++;
  else if (!group)
    s->ullWEPExcludedUcastCount++;
  return NDIS_STATUS_SUCCESS;
}

// The verdict goes out through `refused`, the flags and the Protected bit of the header copy. The
// status stays success for a refused frame, and failure means only bad arguments.
NDIS_STATUS hSecHandleEvtTxMsdu(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(TxMsduRecord))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const auto* m = static_cast<const TxMsduRecord*>(event->data);
  if (!m->headerCopy || !m->refused || !m->flags || !m->headerCopyLength || m->capacity < kMinHeader ||
      *m->headerCopyLength < kMinHeader || *m->headerCopyLength > m->capacity)
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  // A frame that is already refused, or a null-data frame, keeps its header and flags untouched.
  if (*m->refused || (*m->flags & kTxPktFlagNullData)) return NDIS_STATUS_SUCCESS;
  HmacSecurityContext* s = secContextOf(service);
  UCHAR* header = m->headerCopy;
  ActiveSa sa{};
  // Without a BSS the frame is refused at once; the undefined mode and state let the rest of the
  // function run on known values.
  if (readActiveSa(s, &sa) != NDIS_STATUS_SUCCESS) {
    *m->refused = 1;
    sa = {SA_MODE_NOT_DEFINED, SA_STATE_ENCR_NOT_DEFINED, 0, false};
  }
  ULONG state = sa.state;
  // Not yet active (the post-join) or no longer (a candidate mark outlives a lost link):
  // only EAPOL goes, in the clear.
  if (sa.candidate && state != SA_STATE_ENCR_NOT_DEFINED) state = SA_STATE_ENCR_NOT_READY;
  // In an independent network a unicast frame depends on the receiver's own key, which replaces
  // the BSS state and the candidate adjustment above. Group frames keep the BSS state.
  if (sa.mode == SA_MODE_RSNA_IBSS && !(header[kAddress1] & 1))
    state = hasPairwiseKey(s, header + kAddress1) ? SA_STATE_ENCR_READY : SA_STATE_ENCR_NOT_READY;
  // With MIB_FIPS_MODE on, EAPOL is not looked for, missing keys do not refuse a frame, and the
  // sender's exemption is ignored. Countermeasures still refuse frames in the ready state.
  const bool fips = mibOrdTblGet(s->pFixedOrdTbl, MIB_FIPS_MODE) != 0;
  const bool eapol = !fips && hSecIsEapolFrame(m->nbl);
  if (eapol) *m->flags |= kTxPktFlagEapol;
  USHORT fc = frameControlOf(header);
  switch (state) {
    case SA_STATE_ENCR_NOT_DEFINED:
      *m->refused = 1;
      break;
    case SA_STATE_ENCR_NOT_READY:
      if (!eapol && !fips) *m->refused = 1;
      break;
    case SA_STATE_ENCR_READY:
      // Countermeasures stop data but not EAPOL, so a key exchange can still go on while the block
      // lasts.
      if (!eapol) {
        if (sa.blocked)
          *m->refused = 1;
        else
          fc |= kFcProtected;
      } else if (sa.mode != SA_MODE_OPEN_WEP && sa.mode != SA_MODE_OPEN_WEP_EAP) {
        // Once keys exist EAPOL is encrypted too, except in the two open WEP modes, where it stays
        // in the clear.
        fc |= kFcProtected;
      }
      break;
    case SA_STATE_BEFORE_AUTH:
    case SA_STATE_BEFORE_ASSOC:
    case SA_STATE_BEFORE_REASSOC:
      // Between a protected network's keys (a reassociation, a new authentication) only
      // EAPOL goes, as before the keys: nothing of the OS's leaves unprotected.
      if (sa.mode != SA_MODE_NOT_DEFINED && sa.mode != SA_MODE_OPEN && !eapol && !fips) *m->refused = 1;
      break;
    default:
      break;
  }
  // The exemption can only clear the Protected bit; it does not lift a refusal made above. It
  // tests the adjusted state, so for an independent network's unicast frame it depends on that
  // peer's key.
  if (m->sendContext && !fips) {
    const USHORT action = m->sendContext->usExemptionActionType;
    if (action == kExemptAlways || (action == kExemptNoKeyMappingKey && state != SA_STATE_ENCR_READY))
      fc &= static_cast<USHORT>(~kFcProtected);
  }
  header[0] = static_cast<UCHAR>(fc);
  header[1] = static_cast<UCHAR>(fc >> 8);
  return NDIS_STATUS_SUCCESS;
}

// The verdict is left in `notAccepted`, which this handler sets but never clears; a frame dropped
// by the filter still returns success.
NDIS_STATUS hSecHandleEvtRxData(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event) || !event->data || event->length < sizeof(RxIndicateRecord))
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  RxPacketInfo* info = static_cast<const RxIndicateRecord*>(event->data)->info;
  if (!info) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  if (info->notAccepted) return NDIS_STATUS_SUCCESS;
  // A frame shorter than its header cannot be judged: it does not pass.
  if (!info->frame || info->frameLength < kMinHeader ||
      info->frameLength < utilDot11HeaderLength(info->frame, info->frameLength)) {
    info->notAccepted = 1;
    return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  HmacSecurityContext* s = secContextOf(service);
  ActiveSa sa{};
  // Without an active or candidate BSS no rule can let the frame through; it is dropped as on
  // transmit.
  if (readActiveSa(s, &sa) != NDIS_STATUS_SUCCESS) {
    info->notAccepted = 1;
    return STATUS_UNSUCCESSFUL;
  }
  // Starts as TRUE so that a filter call that fails before writing its answer cannot let the frame
  // through.
  BOOLEAN drop = TRUE;
  // Under countermeasures the filter is not called at all, so these drops do not add to the
  // excluded-frame counters.
  if (sa.blocked ||
      prvhFilterFramesLH(s, info->frame, info->frameLength, sa.mode, sa.state, info->multicastMatch, &drop) !=
          NDIS_STATUS_SUCCESS ||
      drop)
    info->notAccepted = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hSecHandleEvtOidDOT11PrivacyExemptionList(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const NDIS_STATUS status = prvhSecCheckRequest(r, kExemptionHead);
  // The failed check has already written the request's counters, so its status is returned as it
  // is.
  if (status != NDIS_STATUS_SUCCESS) return status;
  HmacSecurityContext* s = secContextOf(service);
  return hSecIsQueryKind(r->kind) ? queryExemptionList(s, r) : setExemptionList(s, r);
}

NDIS_STATUS hSecHandleEvtOidDOT11ExcludeUnencrypted(MacService* service, FlowContext* flow, MacEvent* event) {
  const OidEventRequest* r = hSecOidRequestOf(service, flow, event);
  if (!r) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const NDIS_STATUS status = prvhSecCheckRequest(r, 1);
  if (status != NDIS_STATUS_SUCCESS) return status;
  HmacSecurityContext* s = secContextOf(service);
  if (hSecIsQueryKind(r->kind)) {
    *static_cast<UCHAR*>(r->buffer) = s->bDot11ExcludeUnencrypted;
    return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
  }
  if (policyInForce(s)) return BREADCRUMB(), hSecOidFinish(r, STATUS_INVALID_DEVICE_STATE, 0);
  // The shared check covers the length for queries only, so a set without its one byte is refused
  // here.
  if (r->bufferLength < 1) return BREADCRUMB(), hSecOidFinish(r, NDIS_STATUS_INVALID_LENGTH, 1);
  {
    // The receive filter reads this byte under the same lock; the scope ends before the request is
    // finished, so nothing is called with the lock held.
    ServiceLock lock(s);
    s->bDot11ExcludeUnencrypted = *static_cast<const UCHAR*>(r->buffer);
  }
  return hSecOidFinish(r, NDIS_STATUS_SUCCESS, 1);
}

// Unlike a set through the OID, this does not look at the policy state, so the list can be cleared
// while a policy is in force.
NDIS_STATUS prvhSecRemovePrivacyExemptionList(HmacSecurityContext* s) {
  if (!s) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  MibLockRequest request;
  if (hSecLockOrdVarTbl(s, 1, &request) != NDIS_STATUS_SUCCESS) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  MibVarLenOrdinalTable* table = request.varLenTable;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // A list that is absent or already empty needs no write and counts as success.
  if (table->slots && MIB_VL_PRIVACY_EXEMPTION_LIST <= table->highestSlot &&
      table->slots[MIB_VL_PRIVACY_EXEMPTION_LIST].length != 0)
    status = mibOrdVarLenTblSet(table, MIB_VL_PRIVACY_EXEMPTION_LIST, 0, nullptr);
  imibReleaseTblLock(s->pMib, &request, 1, kLockOwner);
  // Whatever the table's own failure was, the caller sees STATUS_INSUFFICIENT_RESOURCES; the comma
  // expression leaves a breadcrumb on that path alone.
  return status == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : (BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES);
}
