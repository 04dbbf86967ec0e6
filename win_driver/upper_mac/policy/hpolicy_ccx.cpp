// CCX neighbour lists and the last-AP report: IAPP neighbour lists and directed roams from
// the associated AP, the SDK's lists, the neighbour-list request, the last-AP report (ours
// or the application's) and the CCX roam codes.
#include <cstring>

#include "platform/ndis/ndis.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/htx.h"
#include "win_driver/upper_mac/policy/hpolicy_ccx.h"
#include "win_driver/upper_mac/policy/hpolicy_steps_internal.h"

namespace {

// Keeps the two neighbour lists that steer CCX roaming and produces the report that tells a new AP
// about the previous one. Lists arrive as IAPP frames through hPolicyCatchS51Message or as SDK
// buffers through sdkListOid. Either parser clears its list, refills it and marks the entry that
// matches the active BSS; a directed list also raises the direct-roam trigger. The last-AP record
// is filled from the active BSS, stamped at disassociation and reported after the next
// association. The report must be built before the record is refreshed, because the refresh
// overwrites the previous AP with the new one.
constexpr UCHAR kNeighborElementId = 40;
constexpr ULONG kNeighborFixed = 9;  // BSSID, channel, band, PHY type
constexpr ULONG kTxFlagsOwnFrame = 0x0C;
constexpr ULONG kIappMaxLength = 0xFFF;
constexpr ULONG kDirectRoamBit = 1u << MATCHING_DIRECT_ROAM;
constexpr ULONG64 kTicksPerSecond = 10000000;

USHORT be16(const UCHAR* at) { return static_cast<USHORT>((at[0] << 8) | at[1]); }
// Only the low 16 bits of v are written, so callers bound larger values first, as
// prvhPolicyS32FillLastApData does with its seconds.
void putBe16(UCHAR* at, ULONG v) {
  at[0] = static_cast<UCHAR>(v >> 8);
  at[1] = static_cast<UCHAR>(v);
}
// The copy allows reads at unaligned offsets in a request buffer. The bytes are taken in the
// machine's own order, which is little-endian on Windows.
ULONG le32(const UCHAR* at) {
  ULONG v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}

ULONG64 now100ns() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONG64>(t.QuadPart);
}

// The result points into the BSS table, so it is used only while the table is held. recordOut is
// written before the checks and is therefore null when no BSS is active.
BssDescription* activeDescription(HmacPolicyService* p, void** recordOut = nullptr) {
  void* record = mibBssTblGetActive(p->bssTable);
  void* field = nullptr;
  if (recordOut) *recordOut = record;
  if (!record || mibBssTblGetFld(p->bssTable, kBssFieldDescription, record, &field) != NDIS_STATUS_SUCCESS)
    return nullptr;
  return static_cast<BssDescription*>(field);
}

// The entry's key: its BSSID and band under the policy's desired SSID.
void neighborKey(HmacPolicyService* p, NeighborEntry* e, const UCHAR* bssid, UCHAR band) {
  // Keys are compared with memcmp over the whole structure, so the unused SSID bytes must be zero
  // here. Without this, leftover bytes would make equal BSSIDs look different.
  std::memset(&e->key, 0, sizeof(e->key));
  std::memcpy(e->key.bssid, bssid, 6);
  e->key.band = band;
  e->key.ssidLength = p->desired.ssidLength <= 32 ? p->desired.ssidLength : 32;
  std::memcpy(e->key.ssid, p->desired.ssid, e->key.ssidLength);
}

// The active pointer refers to an entry inside the list itself, so it is valid only until the list
// is cleared or refilled. When no entry matches, it keeps the null that clearList gave it.
void pointAtActive(HmacPolicyService* p, NeighborList* list, NeighborEntry* e) {
  MibBssKey active{};
  if (mibBssTblGetActiveKey(p->bssTable, &active) == NDIS_STATUS_SUCCESS &&
      std::memcmp(&active, &e->key, sizeof(active)) == 0)
    list->active = e;
}

// Zeroing also drops the active pointer, the count and the resetPending flag, not just the
// entries.
void clearList(NeighborList* list) { std::memset(static_cast<void*>(list), 0, sizeof(*list)); }

// Cancels a pending 30 s reset and zeroes both lists; the caller holds the policy lock.
void resetLists(HmacPolicyService* p) {
  // The reset handler is registered only for a pending reset: hPolicyS51ConnectionTerminated
  // registers it and sets the flag, and this step undoes both. With the flag clear there is no
  // timer to cancel.
  if (p->neighborResetPending) {
    p->neighborResetPending = 0;
    emDisableHandlerForEvent(p->head.fp->eventManager, HMAC_EV_NEIGHBOR_LIST_RESET_TIMER, kPolicyServiceId);
    policyCancelTimer(p, HMAC_EV_NEIGHBOR_LIST_RESET_TIMER);
  }
  clearList(policyNeighborList(p));
  clearList(policyDirectedRoamList(p));
}

void ownAddress(HmacPolicyService* p, UCHAR* out) {
  if (policyLowerCommand(p, OID_DOT11_CURRENT_ADDRESS, out, 6, true) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    // A failed query gives an all-zero address, so callers never build a header from uninitialised
    // stack bytes.
    std::memset(out, 0, 6);
  }
}

NDIS_STATUS postIapp(FlowContext* flow, const UCHAR* frame, ULONG length, const UCHAR* destination) {
  auto* request = static_cast<TxDataFrameRequest*>(cfAllocate(flow, sizeof(TxDataFrameRequest)));
  if (!request) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The request carries a pointer to the frame, not a copy, so the frame must outlive this
  // function. Both callers allocate it from the same flow as the request.
  request->payload = frame;
  request->payloadLength = length;
  std::memcpy(request->destination, destination, 6);
  request->flags |= kTxFlagsOwnFrame;
  const NDIS_STATUS status = cfCreateAndPostEvent(flow, HMAC_EV_TX_DATA_FRAME, 1, request, sizeof(*request));
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// The last-AP data from the active entry; the caller holds the policy lock and the table.
void prvhPolicyS32UpdateLastApParam(HmacPolicyService* p) {
  // disassociationTime is left alone here, since the station has only just joined this AP;
  // hPolicyS32DisassociationEvent stamps it when the association ends. With no active BSS the old
  // record stays as it was.
  const BssDescription* e = activeDescription(p);
  if (!e) return;
  LastApRecord& r = p->lastAp;
  r.valid = 1;
  std::memcpy(r.bssid, e->key.bssid, 6);
  r.channel = e->channel;
  r.ssidLength = static_cast<USHORT>(e->key.ssidLength <= 32 ? e->key.ssidLength : 32);
  std::memset(r.ssid, 0, sizeof(r.ssid));
  std::memcpy(r.ssid, e->key.ssid, r.ssidLength);
}

// Writes the 8-byte header and returns where the data begins. The length field counts the four
// fixed bytes after it as well as the data: 44 bytes of data give a length of 48 and an element of
// 52 bytes in all.
UCHAR* prvhPolicyBuildIEHeader(UCHAR* at, USHORT id, USHORT dataLength) {
  putBe16(at, id);
  putBe16(at + 2, dataLength + 4u);
  at[4] = 0x00;
  at[5] = 0x40;
  at[6] = 0x96;
  at[7] = 0;
  return at + 8;
}

// The 44 bytes of element 155: the previous AP, its channel and SSID, and the whole seconds
// since it was left (at most 65,535).
void prvhPolicyS32FillLastApData(UCHAR* data, const LastApRecord& last) {
  // The fields fill 6 + 2 + 2 + 32 + 2 = 44 bytes. ssidLength must be at most 32, which
  // prvhPolicyS32UpdateLastApParam ensures, or the SSID would run into the seconds.
  std::memcpy(data, last.bssid, 6);
  putBe16(data + 6, last.channel);
  putBe16(data + 8, last.ssidLength);
  std::memset(data + 10, 0, 32);
  std::memcpy(data + 10, last.ssid, last.ssidLength);
  // System time counts 100 ns ticks, and the division drops the fraction: 25,000,000 ticks become
  // 2 seconds.
  const ULONG64 seconds = (now100ns() - last.disassociationTime) / kTicksPerSecond;
  putBe16(data + 42, seconds > 0xFFFF ? 0xFFFF : static_cast<ULONG>(seconds));
}

bool isSet(const OidEventRequest* r) { return r->kind == 2 || r->kind == 5; }

// Reads an SDK list into `list`; the caller holds the policy lock and the BSS table.
NDIS_STATUS prvUpdateNeighborsFromCcxSdkNeighborsListData(HmacPolicyService* p, NeighborList* list, const UCHAR* buffer,
                                                          ULONG length) {
  // The list is emptied before the length check, so a buffer that is too short leaves no
  // neighbours rather than the old ones.
  clearList(list);
  if (length < 8) return STATUS_UNSUCCESSFUL;
  ULONG declared = le32(buffer + 4);
  // The declared count is capped at the size of the entry array; further entries in the buffer are
  // ignored without an error.
  if (declared > kNeighborListEntries) declared = kNeighborListEntries;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Entries start after the 8-byte list header. With two declared entries of 32 bytes in a 72-byte
  // buffer, they are read at 8 and 40. If three were declared, the third would find 0 bytes left
  // and end the loop with a failure, while the first two stay in the list.
  ULONG at = 8, filled = 0;
  for (ULONG i = 0; i < declared; i++) {
    const ULONG left = length - at;
    if (at > length || left < kSdkEntryMinimum) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    const UCHAR* entry = buffer + at;
    ULONG entryLength = le32(entry);
    if (entryLength < kSdkEntryMinimum) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    // An entry is read only within what the buffer holds.
    const ULONG span = entryLength < left ? entryLength : left;
    // The entry counts as filled from here on. A bad optional part below turns the status into a
    // failure but keeps the entry with its key, channel and PHY type.
    NeighborEntry* e = &list->entries[filled++];
    neighborKey(p, e, entry + 4, entry[11]);
    e->channel = entry[10];
    e->phyType = entry[12];
    pointAtActive(p, list, e);
    // These are offsets from the start of the entry, and zero means the part is absent. They can
    // be read unchecked because every entry has at least kSdkEntryMinimum, 32 bytes.
    const ULONG rf = le32(entry + 16), tsf = le32(entry + 20), item = le32(entry + 24);
    // Subtracting only after the offset is known to be within the span avoids an overflow in
    // offset + size. With a span of 38, six bytes at offset 32 fit, but at offset 33 they do not.
    const auto fits = [span](ULONG offset, ULONG size) { return offset <= span && size <= span - offset; };
    if (rf) {
      if (!fits(rf, 6)) {
        status = STATUS_UNSUCCESSFUL;
        goto next;
      }
      std::memcpy(e->rf, entry + rf, 6);
      e->rfPresent = 1;
    }
    // The value is only checked for room; nothing from it is stored in the entry.
    if (tsf && !fits(tsf, 4)) {
      status = STATUS_UNSUCCESSFUL;
      goto next;
    }
    if (item) {
      if (!fits(item, 5)) {
        status = STATUS_UNSUCCESSFUL;
        goto next;
      }
      e->subElement3 = entry[item];
    }
  next:
    // An entry that claims more than is left must be the last one. Stopping here keeps `at` from
    // passing length, where the next subtraction would wrap around.
    if (entryLength > left) break;
    at += entryLength;
  }
  // The count says what was filled, not what was declared.
  list->count = filled;
  return status;
}

// Shared by both SDK list requests. A request that is not a set succeeds without touching a list.
NDIS_STATUS sdkListOid(MacService* service, FlowContext* flow, MacEvent* event, bool directed) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(OidEventRequest)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (!isSet(r)) return NDIS_STATUS_SUCCESS;
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  NDIS_STATUS status;
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return STATUS_UNSUCCESSFUL;
    NeighborList* list = directed ? policyDirectedRoamList(p) : policyNeighborList(p);
    status =
        prvUpdateNeighborsFromCcxSdkNeighborsListData(p, list, static_cast<const UCHAR*>(r->buffer), r->bufferLength);
    if (directed) p->settings.roamTriggerMask |= kDirectRoamBit;
  }
  if (directed) {
    // The directed-roam handler serves one list per roam frame: hPolicyProcessS51Message registers
    // it when such a frame arrives, and it is disabled here whether or not the list parsed. The
    // roam event is raised only for a list that parsed without error, and after the locks have
    // been released.
    emDisableHandlerForEvent(p->head.fp->eventManager, HMAC_EV_OID_CCX_SDK_DIRECTED_ROAM, kPolicyServiceId);
    if (status == NDIS_STATUS_SUCCESS) hPolicySetRoamEvent(p, flow, RoamEvent::DIRECT_ROAM_TRIGGER, nullptr);
  }
  return status;
}

}  // namespace

// Parses consecutive neighbour elements and returns how many entries were stored. Anything that is
// not a complete neighbour element ends the parse, and the entries before it are kept.
ULONG prvhPolicyS51UpdateNeighborList(HmacPolicyService* p, NeighborList* list, const UCHAR* data, ULONG length) {
  clearList(list);
  ULONG at = 0;
  bool malformed = false;
  while (!malformed && list->count < kNeighborListEntries && at < length) {
    const ULONG left = length - at;
    const UCHAR* el = data + at;
    // Eleven bytes are the two-byte element header plus the nine fixed bytes, so every fixed field
    // read below lies within the data.
    if (left < 11 || el[0] != kNeighborElementId || el[1] < kNeighborFixed) break;
    const ULONG elementLength = el[1];
    // The element is read only within the frame received.
    if (elementLength + 2 > left) break;
    NeighborEntry* e = &list->entries[list->count++];
    neighborKey(p, e, el + 2, el[9]);
    e->channel = el[8];
    e->phyType = el[10];
    pointAtActive(p, list, e);
    // Sub-elements fill the space from byte 11 to end. An element length of 9 gives end = 11 and
    // no sub-elements; a length of 17 gives end = 19, room for one sub-element of type 1 with its
    // 2-byte header and 6 bytes of data.
    const ULONG end = 2 + elementLength;
    for (ULONG s = 11; s < end;) {
      if (end - s < 2) {
        // A malformed sub-element stops the whole parse, not just this element. The entry is
        // already counted and keeps what was read before the error.
        malformed = true;
        break;
      }
      const UCHAR type = el[s], len = el[s + 1];
      if (len > end - s - 2) {
        malformed = true;
        break;
      }
      if (type == 1 || type == 2 || type == 3) {
        // Indexed by sub-element type, so types 1, 2 and 3 must be exactly 6, 4 and 5 bytes long.
        // Type 2 is checked but not stored.
        static constexpr UCHAR kLength[] = {0, 6, 4, 5};
        if (len != kLength[type]) {
          malformed = true;
          break;
        }
        if (type == 1) {
          std::memcpy(e->rf, el + s + 2, 6);
          e->rfPresent = 1;
        } else if (type == 3) {
          e->subElement3 = el[s + 2];
        }
      } else if (len == 0) {
        malformed = true;
        break;
      }
      s += 2u + len;
    }
    at += end;
  }
  return list->count;
}

// Returns the entry's base level rf[0], raised by the amount our transmit power falls short of
// rf[1]. Our power is first capped at 17 and at rf[2]. With rf[1] = 14 and rf[2] = 20, a power of
// 12 gives rf[0] + 2, while a power of 30 is cut to 17 and gives rf[0].
LONG prvhPolicyS51GetNeighborMinRssi(HmacPolicyService* p, const NeighborEntry* entry) {
  ULONG power = 0;
  // An unreadable power counts as 0, which yields the strictest result for a positive rf[1].
  if (policyLowerGet(p, static_cast<USHORT>(MIB_CHANNEL_MAX_TX_POWER), &power) != NDIS_STATUS_SUCCESS) power = 0;
  LONG ours = static_cast<LONG>(power);
  if (ours > 17) ours = 17;
  if (ours > entry->rf[2]) ours = entry->rf[2];
  if (ours < entry->rf[1]) return entry->rf[0] + (entry->rf[1] - ours);
  return entry->rf[0];
}

// Searches the lists in the order given, so an entry in the first hides the same key in the
// second. Either list may be null, and `out` is set to null when nothing matches.
bool prvhPolicyS51FindNeighbor(const MibBssKey* key, NeighborList* first, NeighborList* second, NeighborEntry** out) {
  for (NeighborList* list : {first, second}) {
    if (!list) continue;
    const ULONG n = list->count < kNeighborListEntries ? list->count : kNeighborListEntries;
    for (ULONG i = 0; i < n; i++)
      if (std::memcmp(&list->entries[i].key, key, sizeof(*key)) == 0) {
        if (out) *out = &list->entries[i];
        return true;
      }
  }
  if (out) *out = nullptr;
  return false;
}

void hPolicyS51ConnectionTerminated(HmacPolicyService* p, FlowContext* flow) {
  NeighborList* neighbors = policyNeighborList(p);
  // The neighbour list survives the disconnect for 30 seconds, so it can still be used for the
  // next connection; an empty list needs no timer. The directed-roam list is dropped at once
  // below.
  if (neighbors->count) {
    emRegisterHandlerForEvent(p->head.fp->eventManager, HMAC_EV_NEIGHBOR_LIST_RESET_TIMER, kPolicyServiceId,
                              hPolicyS51ResetNeighborList);
    if (cfCreateAndPostDelayedEvent(flow, HMAC_EV_NEIGHBOR_LIST_RESET_TIMER, nullptr, 0, kNeighborResetDelayMs, 0) !=
        NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    p->neighborResetPending = 1;
    neighbors->resetPending = 1;
  }
  // The entry stays in the list, but it no longer describes a BSS the station is associated with.
  neighbors->active = nullptr;
  clearList(policyDirectedRoamList(p));
}

NDIS_STATUS hPolicyS51ResetNeighborList(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  HmacPolicyService* p = policyOf(service);
  PolicyLocks locks(p, true, false, false);
  resetLists(p);
  return NDIS_STATUS_SUCCESS;
}

// The request is a bare IAPP header with a data length of 0. A null bssid puts the all-zero
// address both in the header and in the transmit destination.
NDIS_STATUS hPolicyS51SendNeighborListRequest(HmacPolicyService* p, FlowContext* flow, const UCHAR* bssid) {
  auto* frame = static_cast<UCHAR*>(cfAllocate(flow, kIappHeaderLength));
  if (!frame) return STATUS_UNSUCCESSFUL;
  UCHAR own[6];
  ownAddress(p, own);
  static constexpr UCHAR kNone[6] = {};
  const UCHAR* to = bssid ? bssid : kNone;
  utilBuildIAPPHeader(own, 0, kIappNeighborType, kIappNeighborRequest, to, frame);
  return postIapp(flow, frame, kIappHeaderLength, to);
}

namespace {

// An IAPP message of the associated AP: its neighbour list, or a directed roam to this
// station alone, which also raises the directed-roam trigger.
NDIS_STATUS hPolicyProcessS51Message(HmacPolicyService* p, FlowContext* flow, const CcxFrameDataRecord& r) {
  if (!r.frame || !r.body || r.bodyLength < kIappHeaderLength) return NDIS_STATUS_SUCCESS;
  ULONG features = 0;
  mibRegTblGet(p->regInt, kRegCcxV4FeatureSet, &features);
  if (features & 0x2) return NDIS_STATUS_SUCCESS;
  const UCHAR type = r.body[10], subtype = r.body[11];
  if (type != kIappNeighborType || (subtype != kIappNeighborList && subtype != kIappDirectedRoam))
    return NDIS_STATUS_SUCCESS;
  const bool directed = subtype == kIappDirectedRoam;
  // The low bit of the first destination octet marks a group address. A directed roam sent to a
  // group is ignored, while a neighbour list is accepted either way.
  const bool toUsAlone = (r.frame[4] & 0x01) == 0;
  if (directed && !toUsAlone) return NDIS_STATUS_SUCCESS;
  bool feed = false;
  {
    PolicyLocks locks(p, true, true, false);
    if (!locks.held) return NDIS_STATUS_SUCCESS;
    // Only the associated AP steers roaming: its BSSID is the transmitter and the BSSID.
    MibBssKey active{};
    if (mibBssTblGetActiveKey(p->bssTable, &active) != NDIS_STATUS_SUCCESS ||
        std::memcmp(r.frame + 10, active.bssid, 6) != 0 || std::memcmp(r.frame + 16, active.bssid, 6) != 0)
      return NDIS_STATUS_SUCCESS;
    // In this mode the frame's list is not parsed. A directed roam instead opens the SDK request
    // handler, so that the list and the roam trigger come through sdkListOid.
    if (policyOrd(p, MIB_CCX_MODE) != 0) {
      locks.release();
      if (directed)
        emRegisterHandlerForEvent(p->head.fp->eventManager, HMAC_EV_OID_CCX_SDK_DIRECTED_ROAM, kPolicyServiceId,
                                  hccxHandleOidCcxSdkDirectedRoam);
      return NDIS_STATUS_SUCCESS;
    }
    // The IAPP length (12 bits) counts from its own field; the data is bounded by the frame.
    ULONG iappLength = be16(r.body + 8) & kIappMaxLength;
    // The 16 bytes are the part of the header from the length field on. A length of 35 leaves 19
    // bytes of data, one element with a single 6-byte sub-element; a length of 16 or less carries
    // no data and leaves the old list in place.
    if (iappLength <= 16) return NDIS_STATUS_SUCCESS;
    ULONG dataLength = iappLength - 16;
    if (dataLength > r.bodyLength - kIappHeaderLength) dataLength = r.bodyLength - kIappHeaderLength;
    NeighborList* list = directed ? policyDirectedRoamList(p) : policyNeighborList(p);
    prvhPolicyS51UpdateNeighborList(p, list, r.body + kIappHeaderLength, dataLength);
    if (directed) {
      p->settings.roamTriggerMask |= kDirectRoamBit;
      feed = true;
    }
  }
  // The trigger bit is set under the locks, but the event is raised only after the block above has
  // released them.
  if (feed) hPolicySetRoamEvent(p, flow, RoamEvent::DIRECT_ROAM_TRIGGER, nullptr);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS hPolicyCatchS51Message(MacService* service, FlowContext* flow, MacEvent* event) {
  if (!event || event->id != HMAC_EV_CCX_FRAME_DATA) return STATUS_UNSUCCESSFUL;
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(CcxFrameDataRecord)) return WDRV_STATUS_BAD_ARGUMENT;
  CcxFrameDataRecord r;
  // Only the record is copied; its frame and body pointers still refer to the received frame.
  std::memcpy(&r, event->data, sizeof(r));
  return hPolicyProcessS51Message(policyOf(service), flow, r);
}

namespace {

// The last-AP report to the new AP, when its CCX version asks for one, and the last-AP data
// of the new AP.
NDIS_STATUS prvS32SendLastAPPacket(HmacPolicyService* p, FlowContext* flow) {
  PolicyLocks locks(p, true, true, false);
  if (!locks.held) return STATUS_UNSUCCESSFUL;
  void* record = nullptr;
  const BssDescription* e = activeDescription(p, &record);
  if (!e) return NDIS_STATUS_SUCCESS;
  void* field = nullptr;
  UCHAR version = kBssCcxUnknown;
  if (mibBssTblGetFld(p->bssTable, kBssFieldCcx, record, &field) == NDIS_STATUS_SUCCESS && field)
    version = static_cast<const UCHAR*>(field)[0];
  if (version == kBssCcxUnknown || version < 2) return NDIS_STATUS_SUCCESS;
  const LastApRecord& last = p->lastAp;
  // The previous AP is reported only when its SSID matches and its BSSID differs, so rejoining the
  // same AP sends no element 155.
  const bool lastAp = last.valid && last.ssidLength <= e->key.ssidLength &&
                      std::memcmp(e->key.ssid, last.ssid, last.ssidLength) == 0 &&
                      std::memcmp(e->key.bssid, last.bssid, 6) != 0;
  // From version 4 on, the connection reason is sent even without a previous AP. Versions 2 and 3
  // send a report only when there is a previous AP to name.
  const bool reason = version >= 4;
  if (!lastAp && !reason) return NDIS_STATUS_SUCCESS;
  auto* frame = static_cast<UCHAR*>(cfAllocate(flow, kLastApReportLength));
  if (!frame) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  UCHAR own[6];
  ownAddress(p, own);
  UCHAR* at = frame + kIappHeaderLength;
  if (lastAp) {
    UCHAR* data = prvhPolicyBuildIEHeader(at, 0x009B, 44);
    prvhPolicyS32FillLastApData(data, last);
    at = data + 44;
  }
  if (reason) {
    UCHAR* data = prvhPolicyBuildIEHeader(at, 0x009C, 1);
    data[0] = static_cast<UCHAR>(p->m.connectionReason);
    at = data + 1;
  }
  // With both elements the data is 52 + 9 = 61 bytes and the frame fills the allocated 85. With
  // the reason alone the data is 9 bytes.
  const ULONG dataLength = static_cast<ULONG>(at - frame) - kIappHeaderLength;
  UCHAR bssid[6];
  // The BSSID is copied because e points into the BSS table, which is released before the frame is
  // posted.
  std::memcpy(bssid, e->key.bssid, 6);
  utilBuildIAPPHeader(own, dataLength, kIappLastApType, 0x00, bssid, frame);
  // This must follow the filling of element 155: `last` refers to the same record, which from here
  // on describes the new AP.
  prvhPolicyS32UpdateLastApParam(p);
  locks.release();
  return postIapp(flow, frame, dataLength + kIappHeaderLength, bssid);
}

}  // namespace

NDIS_STATUS hPolicyS32EncryptionReadyActions(HmacPolicyService* p, FlowContext* flow) {
  if (mibRegTblGet(p->regInt, kRegCcxApAssistedRoaming) == 0) return NDIS_STATUS_SUCCESS;
  return prvS32SendLastAPPacket(p, flow);
}

// Sends the same report as the encryption-ready path. hPolicyCcxSdkSendPacket cancels this timer
// when the application has supplied its own report.
NDIS_STATUS hPolicyS32and51LastApReportTimeout(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  return hPolicyS32EncryptionReadyActions(policyOf(service), flow);
}

void hPolicyS32DisassociationEvent(LastApRecord* record) { record->disassociationTime = now100ns(); }
void hPolicyS32SuspendEvent(LastApRecord* record) {
  record->disassociationTime = now100ns();
  hPolicyS32ClearData(record);
}
// With valid cleared, element 155 is left out of reports until prvhPolicyS32UpdateLastApParam
// fills the record again.
void hPolicyS32ClearData(LastApRecord* record) {
  record->valid = 0;
  std::memset(record->bssid, 0, sizeof(record->bssid));
  record->channel = 0;
  record->ssidLength = 0;
  std::memset(record->ssid, 0, sizeof(record->ssid));
  record->seconds = 0;
}

// Looks for the application's own last-AP report in a frame given to the SDK. When it finds one,
// it cancels our timer and makes the active AP the last AP, just as sending our own report would.
// Other frames succeed with no effect.
NDIS_STATUS hPolicyCcxSdkSendPacket(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  if (!event->data || event->length < sizeof(OidEventRequest)) return WDRV_STATUS_BAD_ARGUMENT;
  auto* r = static_cast<OidEventRequest*>(event->data);
  if (!isSet(r)) return STATUS_UNSUCCESSFUL;
  if (!r->buffer) return WDRV_STATUS_BAD_ARGUMENT;
  const auto* b = static_cast<const UCHAR*>(r->buffer);
  if (r->bufferLength < 12) return STATUS_UNSUCCESSFUL;
  const ULONG length = le32(b + 8);
  // The frame length is at offset 8 and the frame at 12. The check just above makes this
  // subtraction unable to wrap.
  if (length > r->bufferLength - 12) return STATUS_UNSUCCESSFUL;
  const UCHAR* frame = b + 12;
  if (length < 24) return NDIS_STATUS_SUCCESS;
  // An 802.11 header has 24 bytes, or 30 when both DS bits are set and a fourth address follows. A
  // QoS data frame adds 2 bytes, and 4 more when its order bit is set, so the longest case is 36.
  ULONG header = (frame[1] & 0x03) == 0x03 ? 30 : 24;
  const bool qosData = (frame[0] & 0x0C) == 0x08 && (frame[0] & 0x80);
  if (qosData) {
    header += 2;
    if (frame[1] & 0x80) header += 4;
  }
  // Twelve payload bytes are needed because the IAPP type and subtype are read at offsets 10 and
  // 11.
  if (length < header || length - header < 12) return NDIS_STATUS_SUCCESS;
  const UCHAR* payload = frame + header;
  if (payload[10] != kIappLastApType || payload[11] != 0) return NDIS_STATUS_SUCCESS;
  HmacPolicyService* p = policyOf(service);
  policyCancelTimer(p, HMAC_EV_LAST_AP_REPORT_TIMEOUT);
  PolicyLocks locks(p, true, true, false);
  if (locks.held) prvhPolicyS32UpdateLastApParam(p);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hccxHandleOidCcxSdkNeighborList(MacService* service, FlowContext* flow, MacEvent* event) {
  return sdkListOid(service, flow, event, false);
}
NDIS_STATUS hccxHandleOidCcxSdkDirectedRoam(MacService* service, FlowContext* flow, MacEvent* event) {
  return sdkListOid(service, flow, event, true);
}

// Folds several association results into one roam code: 1, 2 and 6 all give 3, for example. An
// unlisted status fails and leaves *code unwritten, so the caller must check the result first.
NDIS_STATUS hPolicyCcxTranslateNdisAssocResultToCcxRoam(ULONG status, ULONG* code) {
  switch (status) {
    case 0: *code = 0; return NDIS_STATUS_SUCCESS;
    case 1: case 2: case 6: *code = 3; return NDIS_STATUS_SUCCESS;
    case 3: case 4: *code = 1; return NDIS_STATUS_SUCCESS;
    case 5: case 7: case 9: case 10: *code = 2; return NDIS_STATUS_SUCCESS;
    default:
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
  }
}

// Two handlers are left out because they are registered on demand: the directed-roam list by
// hPolicyProcessS51Message and the list reset timer by hPolicyS51ConnectionTerminated.
void prvhPolicyRegisterCcxEvents(HmacPolicyService* p) {
  EventManager* em = p->head.fp->eventManager;
  emRegisterHandlerForEvent(em, HMAC_EV_CCX_FRAME_DATA, kPolicyServiceId, hPolicyCatchS51Message);
  emRegisterHandlerForEvent(em, HMAC_EV_LAST_AP_REPORT_TIMEOUT, kPolicyServiceId, hPolicyS32and51LastApReportTimeout);
  emRegisterHandlerForEvent(em, HMAC_EV_OID_CCX_SDK_SEND_PACKET, kPolicyServiceId, hPolicyCcxSdkSendPacket);
  emRegisterHandlerForEvent(em, HMAC_EV_OID_CCX_SDK_NEIGHBOR_LIST, kPolicyServiceId, hccxHandleOidCcxSdkNeighborList);
}
