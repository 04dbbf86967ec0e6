// ADDTS, DELTS and Schedule action frames in the three dialects (802.11e, WMM, WMM-SA):
// the bodies built, the responses read, and the dispatcher of received QoS action frames.
#include <cstring>

#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

constexpr UCHAR kWmmOui[3] = {0x00, 0x50, 0xF2};
constexpr UCHAR kWmmOuiType = 2;
constexpr UCHAR kWmmVersion = 1;
constexpr UCHAR kElementTspec = 13;
constexpr UCHAR kElementTclas = 14;
constexpr UCHAR kElementSchedule = 15;
constexpr UCHAR kElementTsDelay = 43;
constexpr UCHAR kElementTclasProcessing = 44;
constexpr UCHAR kElementVendor = 221;
constexpr UCHAR kSubTspec = 2;
constexpr UCHAR kSubTclas = 6;
constexpr UCHAR kSubTclasProcessing = 7;
constexpr UCHAR kSubTsDelay = 8;
constexpr UCHAR kSubSchedule = 9;
constexpr UCHAR kSubTsInfo = 10;
// The length byte of an element does not count the ID and itself, so six of these eight bytes fall
// under it: a WMM TSPEC of 55 bytes is announced as 61 and occupies 63.
constexpr ULONG kWmmHeader = 8;  // ID, length, OUI, type, subtype, version
constexpr ULONG kScheduleBody = 12;

// Copying avoids an unaligned read, since element bodies start at odd offsets. The value comes out
// in host byte order, which matches the little-endian frame on Windows.
ULONG get32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
USHORT get16(const UCHAR* p) { return static_cast<USHORT>(p[0] | p[1] << 8); }

// Writes the eight-byte header and returns the position of the element's body. The caller passes a
// length that already includes the six header bytes after the length byte, and must have room for
// the header.
UCHAR* wmmElement(UCHAR* p, UCHAR length, UCHAR subtype) {
  p[0] = kElementVendor;
  p[1] = length;
  std::memcpy(p + 2, kWmmOui, 3);
  p[5] = kWmmOuiType;
  p[6] = subtype;
  p[7] = kWmmVersion;
  return p + kWmmHeader;
}

// Both the length sum and the write step of a builder ask this question, so the two agree on
// whether a TCLAS Processing element is present.
bool needsProcessing(const TrafficStreamRecord& down) { return down.tclasCount > 1 || down.tclasProcessing == 2; }

// The body comes back zeroed, and builders rely on that for bytes they do not set, such as bytes 2
// and 3 of the WMM DELTS. Returns null when the flow cannot supply the memory.
UCHAR* allocateBody(FlowContext* flow, ULONG length) {
  auto* body = static_cast<UCHAR*>(cfAllocate(flow, length));
  if (body) std::memset(body, 0, length);
  return body;
}

// The record of (slot, half) of a station record.
const TrafficStreamRecord& recordOf(const QosStationRecord* sta, ULONG slot, ULONG uplink) {
  return uplink ? sta->tids[slot].uplinkTs : sta->tids[slot].downlinkTs;
}

// The TCLAS scratch of a parser: pool memory, freed on every exit.
struct TclasScratch {
  // May be null when the pool is exhausted. add() does not test for it, so a parser must check it
  // before walking the elements. The struct must not be copied, because both copies would free the
  // same block.
  TclasEntry* entries = static_cast<TclasEntry*>(OsAllocateZeroedMemory(kTsScratchEntries * sizeof(TclasEntry)));
  ULONG count = 0;
  ~TclasScratch() {
    if (entries) OsFreeMemory(entries);
  }
  // At most 32 are kept: further entries of one response are skipped.
  void add(const UCHAR* body, ULONG length) {
    if (count >= kTsScratchEntries) return BREADCRUMB();
    // A longer body is cut to the size of an entry. A shorter one leaves the rest of the entry
    // zero, because the scratch memory was zeroed when allocated.
    const ULONG n = length < sizeof(TclasEntry) ? length : sizeof(TclasEntry);
    std::memcpy(&entries[count++], body, n);
  }
};

// Status 39 with a TSPEC seen: the collected entries replace those of the slot's downlinkTs.
NDIS_STATUS replaceSuggestedTclas(TrafficStreamRecord* down, const TclasScratch& scratch) {
  const ULONG n = scratch.count;
  // The array is reallocated when the answer brings a different, non-zero number of entries: with
  // three held and two suggested, the three are freed and two allocated. With no entries suggested
  // the array keeps its size and the loop below zeroes it.
  if (n != 0 && n != down->tclasCount) {
    if (down->tclas) OsFreeMemory(down->tclas);
    down->tclas = static_cast<TclasEntry*>(OsAllocateMemory(n * sizeof(TclasEntry)));
    // The count drops to zero together with a failed allocation, so that later loops over
    // tclasCount do not touch a null array.
    down->tclasCount = down->tclas ? n : 0;
    if (!down->tclas) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  if (!down->tclas) return NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < down->tclasCount; i++) {
    if (i < n)
      down->tclas[i] = scratch.entries[i];
    else
      std::memset(&down->tclas[i], 0, sizeof(TclasEntry));
  }
  return NDIS_STATUS_SUCCESS;
}

// The 802.11e and WMM-SA walk: each element is (kind, body, body length) after the dialect
// has checked that it lies within the frame.
enum class Kind { kTspec, kTclas, kSchedule, kTsDelay, kProcessing, kUnknown };

// State shared by the two walking parsers. While elements are read, results go to `out` and to the
// pending fields here, and the station record is left alone until finish(). An answer that turns
// out malformed halfway therefore leaves the negotiated stream as it was. The parser checks
// element bounds before it calls in, and tspec() must have succeeded before TCLAS or Schedule
// elements are accepted.
struct ResponseWalk {
  QosStationRecord* sta;
  AddtsParseResult* out;
  UCHAR token;
  TclasScratch scratch;
  TrafficStreamRecord* negotiation = nullptr;
  ULONG slot = 0;
  bool tspecSeen = false;
  bool done = false;  // a non-zero status other than 39 stops the walk at its TSPEC
  // The suggested TSPEC of a status-39 answer, stored once the whole answer checked out.
  TrafficStreamRecord* suggestedFor = nullptr;
  UCHAR suggested[kQosTspecBytes] = {};
  // Its TCLAS processing, likewise.
  TrafficStreamRecord* processingFor = nullptr;
  UCHAR processing = 0;

  // A TSPEC naming stream `index` (0-15); false refuses the response.
  bool tspec(ULONG index, ULONG direction, const UCHAR* body) {
    // Set ahead of the checks below, so `out` names the stream and direction even when the
    // response is then refused.
    out->flags[index] = 1;
    out->direction = direction;
    // Indexes 8 to 15 fold onto slots 0 to 7, while the flag keeps the full index: index 13 sets
    // flags[13] but uses slot 5.
    slot = index & 7;
    negotiation = tsHalf(&sta->tids[slot], direction);
    // The answer must belong to the request still outstanding on this half. A stale token, or a
    // second answer after the state has moved on, is refused here.
    if (negotiation->dialogToken != token || negotiation->state != TS_STATE_ADDTS_SENT) return BREADCRUMB(), false;
    tspecSeen = true;
    if (out->status == kTsStatusRejectedWithSuggestion) {
      suggestedFor = negotiation;
      std::memcpy(suggested, body, kQosTspecBytes);
    } else if (out->status != 0) {
      // A plain refusal needs nothing from the remaining elements. The parser then returns success
      // without calling finish(), and the caller learns of the refusal from out->status.
      done = true;
    }
    return true;
  }
  // Returning false refuses the whole response, and true moves on to the next element, including
  // those that are valid but have no use under the current status.
  bool element(Kind kind, const UCHAR* body, ULONG length) {
    const bool suggestion = out->status == kTsStatusRejectedWithSuggestion;
    switch (kind) {
      case Kind::kTclas:
        if (!tspecSeen) return BREADCRUMB(), false;
        // Under other statuses the TCLAS merely repeats what was requested, so it is accepted
        // without being kept.
        if (suggestion) scratch.add(body, length);
        return true;
      case Kind::kSchedule:
        if (!tspecSeen) return BREADCRUMB(), false;
        if (length < kScheduleBody) return BREADCRUMB(), false;
        if (out->status == 0) {
          // The header is rewritten in the 802.11e form, so both dialects deliver the same layout
          // in out->schedule, and a longer body is cut to twelve bytes.
          out->schedule[0] = kElementSchedule;
          out->schedule[1] = kScheduleBody;
          std::memcpy(out->schedule + 2, body, kScheduleBody);
        }
        return true;
      case Kind::kTsDelay:
        if (length < 4) return BREADCRUMB(), false;
        out->tsDelayTu = get32(body);
        return true;
      case Kind::kProcessing:
        if (length < 1) return BREADCRUMB(), false;
        // Processing says how several classifiers combine, so it is kept when at least two have
        // been collected. Because the count is taken at this moment, the element has to follow its
        // TCLAS elements in the frame.
        if (suggestion && scratch.count > 1) {
          if (!tspecSeen) return BREADCRUMB(), true;
          // Classifiers live on the downlink half whichever direction is negotiated. The ADDTS
          // builders read them from the same half.
          processingFor = &sta->tids[slot].downlinkTs;
          processing = body[0];
        }
        return true;
      // An element of unknown kind refuses the response instead of being skipped.
      default:
        return BREADCRUMB(), false;
    }
  }
  // Commits the pending suggestion to the station record, so it must run after the last element
  // has been accepted. For a status other than 39 both pointers are null and nothing is stored.
  NDIS_STATUS finish() {
    if (suggestedFor) std::memcpy(suggestedFor->tspec, suggested, kQosTspecBytes);
    if (processingFor) processingFor->tclasProcessing = processing;
    if (out->status == kTsStatusRejectedWithSuggestion && tspecSeen)
      return replaceSuggestedTclas(&sta->tids[slot].downlinkTs, scratch);
    return NDIS_STATUS_SUCCESS;
  }
};

// Wraps a built body in a request and hands it on as a HMAC_EV_MGMT_FRAME_CREATE event, either on
// a flow started through `fp` or on the current one. Failure is returned when the request cannot
// be allocated. A failed post is just logged, so success does not prove that the frame was queued.
NDIS_STATUS postFrame(FlowContext* flow, ULONG newFlow, const UCHAR* peer, UCHAR* body, ULONG length,
                      FlowProcessor* fp) {
  auto* request = static_cast<ActionFrameRequest*>(cfAllocate(flow, sizeof(ActionFrameRequest)));
  if (!request) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  std::memset(request, 0, sizeof(*request));
  request->kind = kTsMgmtFrameKind;
  std::memcpy(request->peer, peer, 6);
  request->body = body;
  request->bodyLength = length;
  if (newFlow) {
    if (fpStartFlowWithEvent(fp, HMAC_EV_MGMT_FRAME_CREATE, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS)
      BREADCRUMB();
    return NDIS_STATUS_SUCCESS;
  }
  if (cfCreateAndPostEvent(flow, HMAC_EV_MGMT_FRAME_CREATE, 0, request, sizeof(*request)) != NDIS_STATUS_SUCCESS)
    dbgLogBreadcrumb("cfCreateEvent", __LINE__);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// ---- Builders --------------------------------------------------------------------------------

void prvTsWmmTspec(const UCHAR* tspec, UCHAR* out) {
  std::memcpy(out, tspec, kQosTspecBytes);
  // Bits 1 to 4, the TSID in 802.11e, carry the user priority in WMM: priority 5 is written as
  // 0x0A. The WMM response parser reads the priority back from the same bits.
  out[0] = static_cast<UCHAR>((out[0] & ~0x1E) | (tsInfoUp(out) << 1));
  ULONG word = get32(out);
  // Clears bits 0, 8, 9 and 14 to 23. With bit 7 set afterwards and bit 8 clear, the access policy
  // field selects contention-based access. The direction in bits 5 and 6 and the priority in bits
  // 11 to 13 survive, as does the fourth byte, which lies beyond the TS Info.
  word &= ~(0x1u | 0x100u | 0x200u | 0x00FFC000u);
  word |= 0x80u;
  std::memcpy(out, &word, 4);
}

// A null buffer asks for the size alone, so a caller can allocate first and then call again to
// write. Returns the bytes written, or 0 when they do not fit.
ULONG prvAddtsAdditionalIE(UCHAR* buffer, ULONG offset, ULONG bufferLength, UCHAR up) {
  constexpr ULONG kBytes = 14;
  if (!buffer) return kBytes;
  // Testing the offset first keeps the unsigned subtraction from wrapping round to a huge amount
  // of free space.
  if (offset > bufferLength || bufferLength - offset < kBytes) return BREADCRUMB(), 0;
  const UCHAR elements[kBytes] = {kElementVendor, 4, 0x00, 0x40, 0x96, 0x0A,
                                  kElementVendor, 6, 0x00, 0x40, 0x96, 0x08, up, 0x18};
  std::memcpy(buffer + offset, elements, kBytes);
  return kBytes;
}

// The TSPEC and token come from the half chosen by `uplink`, but the classifiers come from the
// downlink half of the slot. The length is summed first and the elements are then written under
// the same conditions; a change to one pass has to be made in the other or the writes overrun the
// body.
NDIS_STATUS prvHqosCreateADDTSTgeFrame(QosService* s, FlowContext* flow, const QosStationRecord* sta, ULONG slot,
                                       ULONG uplink, ULONG* outLength, UCHAR** outBody) {
  if (!s || !flow || !sta || slot >= kQosTidRecords || !outLength || !outBody)
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const TrafficStreamRecord& ts = recordOf(sta, slot, uplink);
  const TrafficStreamRecord& down = sta->tids[slot].downlinkTs;
  // Three fixed bytes, two of element header and the 55-byte TSPEC. Two classifiers of 16 bytes
  // would add 18 each and the processing element 3, giving 99.
  ULONG length = 60;
  for (ULONG i = 0; down.tclas && i < down.tclasCount; i++) length += prvGetTclasLength(&down.tclas[i]) + 2;
  if (needsProcessing(down)) length += 3;
  UCHAR* body = allocateBody(flow, length);
  if (!body) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  UCHAR* p = body;
  *p++ = kTsCategoryQos;
  *p++ = kTsActionAddtsRequest;
  *p++ = ts.dialogToken;
  *p++ = kElementTspec;
  *p++ = kQosTspecBytes;
  std::memcpy(p, ts.tspec, kQosTspecBytes);
  p += kQosTspecBytes;
  for (ULONG i = 0; down.tclas && i < down.tclasCount; i++) {
    const ULONG l = prvGetTclasLength(&down.tclas[i]);
    *p++ = kElementTclas;
    *p++ = static_cast<UCHAR>(l);
    std::memcpy(p, &down.tclas[i], l);
    p += l;
  }
  if (needsProcessing(down)) {
    *p++ = kElementTclasProcessing;
    *p++ = 1;
    *p++ = static_cast<UCHAR>(down.tclasProcessing);
  }
  *outLength = length;
  *outBody = body;
  return NDIS_STATUS_SUCCESS;
}

// Same order of contents as the 802.11e builder, with each element in a vendor header. The two
// passes over the classifiers must stay in step here too.
NDIS_STATUS prvHqosCreateADDTSWmmSaFrame(QosService* s, FlowContext* flow, const QosStationRecord* sta, ULONG slot,
                                         ULONG uplink, ULONG* outLength, UCHAR** outBody) {
  if (!s || !flow || !sta || slot >= kQosTidRecords || !outLength || !outBody)
    return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const TrafficStreamRecord& ts = recordOf(sta, slot, uplink);
  const TrafficStreamRecord& down = sta->tids[slot].downlinkTs;
  // Three fixed bytes, eight of header and the 55-byte TSPEC. Further elements cost eight bytes of
  // header plus their body, hence 9 for the one-byte processing element.
  ULONG length = 66;
  for (ULONG i = 0; down.tclas && i < down.tclasCount; i++) length += prvGetTclasLength(&down.tclas[i]) + 8;
  if (needsProcessing(down)) length += 9;
  UCHAR* body = allocateBody(flow, length);
  if (!body) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  UCHAR* p = body;
  *p++ = kTsCategoryQos;
  *p++ = kTsActionAddtsRequest;
  *p++ = ts.dialogToken;
  p = wmmElement(p, 61, kSubTspec);
  std::memcpy(p, ts.tspec, kQosTspecBytes);
  p += kQosTspecBytes;
  for (ULONG i = 0; down.tclas && i < down.tclasCount; i++) {
    const ULONG l = prvGetTclasLength(&down.tclas[i]);
    // The six added bytes are the OUI, type, subtype and version. The allocation above counts
    // eight because it also includes the ID and length bytes.
    p = wmmElement(p, static_cast<UCHAR>(l + 6), kSubTclas);
    std::memcpy(p, &down.tclas[i], l);
    p += l;
  }
  if (needsProcessing(down)) {
    p = wmmElement(p, 7, kSubTclasProcessing);
    *p++ = static_cast<UCHAR>(down.tclasProcessing);
  }
  *outLength = length;
  *outBody = body;
  return NDIS_STATUS_SUCCESS;
}

// Works from one stream record and sends no classifiers, so the length is fixed: 4 bytes, a
// 63-byte TSPEC element and 14 additional bytes make 81.
NDIS_STATUS prvHqosCreateADDTSWmmFrame(QosService* s, FlowContext* flow, const TrafficStreamRecord* copy,
                                       ULONG* outLength, UCHAR** outBody) {
  if (!s || !flow || !copy || !outLength || !outBody) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  const ULONG length = 67 + prvAddtsAdditionalIE(nullptr, 0, 0, 0);
  UCHAR* body = allocateBody(flow, length);
  if (!body) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  body[0] = kTsCategoryWmm;
  body[1] = kTsActionAddtsRequest;
  body[2] = copy->dialogToken;
  // WMM has a status byte here, which pushes the first element to offset 4. It is zero in a
  // request and read by the parser in a response.
  body[3] = 0;
  prvTsWmmTspec(copy->tspec, wmmElement(body + 4, 61, kSubTspec));
  prvAddtsAdditionalIE(body, 67, length, static_cast<UCHAR>(copy->userPriority));
  *outLength = length;
  *outBody = body;
  return NDIS_STATUS_SUCCESS;
}

// The token and status bytes at offsets 2 and 3 stay zero from the allocation. The stream is
// identified by the TS Info inside the full TSPEC, so the frame has no separate reason field.
NDIS_STATUS prvHqosCreateDelTsWmmFrame(QosService* s, FlowContext* flow, const TrafficStreamRecord* ts,
                                       ULONG* outLength, UCHAR** outBody) {
  if (!s || !flow || !ts || !outLength || !outBody) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR* body = allocateBody(flow, 67);
  if (!body) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
  body[0] = kTsCategoryWmm;
  body[1] = kTsActionDelts;
  prvTsWmmTspec(ts->tspec, wmmElement(body + 4, 61, kSubTspec));
  *outLength = 67;
  *outBody = body;
  return NDIS_STATUS_SUCCESS;
}

// Builds the DELTS in the dialect of s->qosStyle and posts it to `peer`. `reason` is sent by
// 802.11e and WMM-SA, but not by the WMM form. A style outside the three fails before anything is
// allocated.
NDIS_STATUS prvDeltsSend(QosService* s, FlowContext* flow, ULONG newFlow, USHORT reason,
                         const TrafficStreamRecord* ts, const UCHAR* peer) {
  if (!s || !flow || !ts || !peer) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR* body = nullptr;
  ULONG length = 0;
  switch (s->qosStyle) {
    case kQosStyle80211e:
      length = 7;
      if (!(body = allocateBody(flow, length))) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
      body[0] = kTsCategoryQos;
      body[1] = kTsActionDelts;
      // The three TS Info bytes at the head of the TSPEC are enough to name the stream. With two
      // bytes before and a little-endian reason after, the body is 7 bytes.
      std::memcpy(body + 2, ts->tspec, 3);
      body[5] = static_cast<UCHAR>(reason);
      body[6] = static_cast<UCHAR>(reason >> 8);
      break;
    case kQosStyleWmmSa:
      length = 15;
      if (!(body = allocateBody(flow, length))) return BREADCRUMB(), STATUS_INSUFFICIENT_RESOURCES;
      body[0] = kTsCategoryQos;
      body[1] = kTsActionDelts;
      // The element holds six header bytes and three of TS Info, so its length is 9. The reason
      // follows outside the element, at offset 13.
      std::memcpy(wmmElement(body + 2, 9, kSubTsInfo), ts->tspec, 3);
      body[13] = static_cast<UCHAR>(reason);
      body[14] = static_cast<UCHAR>(reason >> 8);
      break;
    case kQosStyleWmm: {
      const NDIS_STATUS status = prvHqosCreateDelTsWmmFrame(s, flow, ts, &length, &body);
      if (status != NDIS_STATUS_SUCCESS) return status;
      break;
    }
    default:
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
  return postFrame(flow, newFlow, peer, body, length, s->head.fp);
}

// ---- Parsers ---------------------------------------------------------------------------------

NDIS_STATUS prvHqosParseAddtsResponseTGe(QosService* s, const UCHAR* body, ULONG length, QosStationRecord* sta,
                                         AddtsParseResult* out) {
  if (!s || !body || !sta || !out) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  // Lets the caller tell a response without a TSPEC from one that named a direction, as the zeroed
  // structure alone could be mistaken for direction 0.
  out->direction = kTsNoDirection;
  // Category, action, token and a two-byte status come before the first element. A body of just
  // these five bytes is accepted with no flags set.
  if (length < 5) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  out->status = get16(body + 3);
  ResponseWalk walk{sta, out, body[2], {}};
  if (!walk.scratch.entries) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Two bytes must remain so that the ID and length can be read. A single trailing byte is
  // therefore ignored, and the subtraction in the bounds check below cannot wrap.
  for (ULONG off = 5; off + 2 <= length && !walk.done;) {
    const UCHAR id = body[off];
    const ULONG elength = body[off + 1];
    // An element must lie within the body.
    if (elength > length - off - 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const UCHAR* e = body + off + 2;
    bool ok;
    switch (id) {
      case kElementTspec:
        if (elength < kQosTspecBytes) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
        // The four-bit TSID is itself the stream index in this dialect, so no search is needed.
        ok = walk.tspec(tsInfoTsid(e), tsInfoDirection(e), e);
        break;
      case kElementTclas:
        ok = walk.element(Kind::kTclas, e, elength);
        break;
      case kElementSchedule:
        ok = walk.element(Kind::kSchedule, e, elength);
        break;
      case kElementTsDelay:
        ok = walk.element(Kind::kTsDelay, e, elength);
        break;
      case kElementTclasProcessing:
        ok = walk.element(Kind::kProcessing, e, elength);
        break;
      default:
        ok = walk.element(Kind::kUnknown, e, elength);
        break;
    }
    if (!ok) return STATUS_UNSUCCESSFUL;
    off += elength + 2;
  }
  // A plain refusal is a well-formed answer: parsing succeeded although the request did not.
  if (walk.done) return NDIS_STATUS_SUCCESS;
  return walk.finish();
}

NDIS_STATUS prvHqosParseAddtsResponseWmmSa(QosService* s, const UCHAR* body, ULONG length, QosStationRecord* sta,
                                           AddtsParseResult* out) {
  if (!s || !body || !sta || !out) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  out->direction = kTsNoDirection;
  if (length < 6) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  out->status = get16(body + 3);
  ResponseWalk walk{sta, out, body[2], {}};
  if (!walk.scratch.entries) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  for (ULONG off = 5; off + 2 <= length && !walk.done;) {
    const ULONG elength = body[off + 1];
    // Besides fitting in the body, an element must cover the rest of the vendor header; otherwise
    // reading the subtype or computing blength would go outside it.
    if (elength > length - off - 2 || elength < kWmmHeader - 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
    const UCHAR* element = body + off;
    const UCHAR* e = element + kWmmHeader;
    const ULONG blength = elength - (kWmmHeader - 2);
    bool ok;
    switch (element[6]) {
      case kSubTspec: {
        if (blength < kQosTspecBytes) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
        // The TSID bits hold the user priority here, so the stream has to be looked up instead of
        // being indexed directly.
        const ULONG up = tsInfoTsid(e);
        const ULONG direction = tsInfoDirection(e);
        ULONG k = 0;
        for (; k < 16; k++) {
          // The lowest record that is not idle and has this priority in the given direction is
          // taken. Whether it awaits this answer is left to walk.tspec(), which checks token and
          // state.
          const TrafficStreamRecord* ts = tsHalf(&sta->tids[k], direction);
          if (ts->state != TS_STATE_IDLE && ts->userPriority == up) break;
        }
        if (k == 16) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
        ok = walk.tspec(k, direction, e);
        break;
      }
      case kSubTclas:
        ok = walk.element(Kind::kTclas, e, blength);
        break;
      case kSubTclasProcessing:
        ok = walk.element(Kind::kProcessing, e, blength);
        break;
      case kSubTsDelay:
        ok = walk.element(Kind::kTsDelay, e, blength);
        break;
      case kSubSchedule:
        ok = walk.element(Kind::kSchedule, e, blength);
        break;
      default:
        ok = walk.element(Kind::kUnknown, e, blength);
        break;
    }
    if (!ok) return STATUS_UNSUCCESSFUL;
    off += elength + 2;
  }
  if (walk.done) return NDIS_STATUS_SUCCESS;
  return walk.finish();
}

// Marks the waiting streams that the response concerns and changes nothing in the station record.
// Unlike the other two parsers it skips elements it does not know, and it fails when no waiting
// stream matched, even if the frame was well formed.
NDIS_STATUS prvHqosParseAddtsResponseWmm(QosService* s, const UCHAR* body, ULONG length, QosStationRecord* sta,
                                         AddtsParseResult* out) {
  if (!s || !body || !sta || !out) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  std::memset(out, 0, sizeof(*out));
  out->direction = kTsNoDirection;
  if (length <= 4) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // WMM has a one-byte status of its own. It is translated to the codes the other dialects use, so
  // callers can treat out->status alike: 0 stays 0, 1 becomes 38, and other values become
  // kTsStatusRefused.
  out->status = body[3] == 0 ? 0 : body[3] == 1 ? 38 : kTsStatusRefused;
  bool any = false;
  for (ULONG off = 4; off + 2 <= length;) {
    const ULONG elength = body[off + 1];
    // A truncated element ends the walk without discarding matches already found in earlier
    // elements.
    if (elength > length - off - 2) break;  // nothing read past the body
    const UCHAR* element = body + off;
    off += elength + 2;
    // The subtype and the TS Info are read inside the element only.
    if (element[0] != kElementVendor || elength < kWmmHeader - 2 + 3 || element[6] != kSubTspec) continue;
    const UCHAR* tsInfo = element + kWmmHeader;
    const ULONG direction = tsInfoDirection(tsInfo);
    out->direction = direction;
    const ULONG up = tsInfoTsid(tsInfo);
    // The field is four bits wide, so values 8 to 15 can arrive and would index past the eight
    // priorities of upToAc.
    if (up > 7 || upToAc[up] > kAcVoice) {
      BREADCRUMB();
      continue;
    }
    for (ULONG i = 0; i < kQosTidRecords; i++) {
      const TrafficStreamRecord* ts = tsHalf(&sta->tids[i], direction);
      if (ts->state != TS_STATE_ADDTS_SENT) continue;
      if (ts->userPriority > 7) {
        BREADCRUMB();
        continue;
      }
      // Matching is by access category, not exact priority: an answer for priority 7 also matches
      // a request made with 6, as both are voice in WMM. Several slots may be marked at once. The
      // flag goes in the upper half, so slot 5 sets flags[13].
      if (upToAc[ts->userPriority] == upToAc[up] && (i | 8) < kQosTidRecords) {
        out->flags[i | 8] = 1;
        any = true;
      }
    }
  }
  return any ? NDIS_STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Reads the layouts that prvDeltsSend builds. On false the outputs are untouched, so the caller
// must not use them. The output pointers and the body are not tested for null.
bool prvTsReadDelts(ULONG qosStyle, const UCHAR* body, ULONG length, UCHAR* outTsInfo, USHORT* outReason) {
  switch (qosStyle) {
    case kQosStyle80211e:
      if (length < 7) return false;
      std::memcpy(outTsInfo, body + 2, 3);
      *outReason = get16(body + 5);
      return true;
    case kQosStyleWmm:
      // The TS Info is read from a whole WMM TSPEC element only.
      if (length < 4 + 2 + 6 + kQosTspecBytes || body[4] != kElementVendor || body[5] < 6 + kQosTspecBytes ||
          std::memcmp(body + 6, kWmmOui, 3) != 0 || body[9] != kWmmOuiType || body[10] != kSubTspec)
        return false;
      // Four fixed bytes and the eight-byte vendor header precede the TS Info. The reason is the
      // single byte at offset 3, widened to 16 bits.
      std::memcpy(outTsInfo, body + 12, 3);
      *outReason = body[3];
      return true;
    case kQosStyleWmmSa:
      if (length < 15) return false;
      // Two fixed bytes and the vendor header put the TS Info at offset 10, with the reason
      // straight after it at 13.
      std::memcpy(outTsInfo, body + 10, 3);
      *outReason = get16(body + 13);
      return true;
    default:
      return false;
  }
}

// Brings the Schedule of either dialect into the 802.11e layout, keeps it as the current one and
// passes it on as a command. WMM has no Schedule frame here and is refused.
NDIS_STATUS prvScheduleReceived(QosService* s, const UCHAR* body, ULONG length, const UCHAR* sender) {
  (void)sender;
  if (!s || !body) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  UCHAR element[kTsScheduleBytes] = {};
  if (s->qosStyle == kQosStyle80211e) {
    if (length >= 2 + kTsScheduleBytes && body[2] == kElementSchedule && body[3] >= kScheduleBody) {
      element[0] = kElementSchedule;
      element[1] = kScheduleBody;
      std::memcpy(element + 2, body + 4, kScheduleBody);
    }
  } else if (s->qosStyle == kQosStyleWmmSa) {
    // The frame needs 2 + 8 + 12 = 22 bytes, and the length byte must announce at least 18, the
    // six header bytes it counts plus the schedule body.
    if (length >= 2 + kWmmHeader + kScheduleBody && body[3] >= kWmmHeader - 2 + kScheduleBody) {
      element[0] = kElementSchedule;
      element[1] = kScheduleBody;
      std::memcpy(element + 2, body + 2 + kWmmHeader, kScheduleBody);
    }
  } else {
    BREADCRUMB();
  }
  // The length byte is still zero if no branch accepted the frame, so it doubles as the "nothing
  // found" mark.
  if (element[1] == 0) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // This is the top bit of the TSID in the Schedule Info, so TSIDs 8 to 15 pass: 9 is encoded as
  // 0x12, while 5 gives 0x0A and is turned away.
  if (!(element[2] & 0x10)) return STATUS_UNSUCCESSFUL;
  {
    // The lock covers just the update of the shared schedule. The command is built from the local
    // copy after release, so the lock is not held while sending.
    QosLock lock(s, true, false);
    std::memcpy(s->currentSchedule, element, kTsScheduleBytes);
  }
  UCHAR command[20] = {};
  std::memcpy(command, element, kTsScheduleBytes);
  return hqosSendCommand(s, MMAC_CMD_QOS_706, command, sizeof(command));
}

// ---- Dispatcher ------------------------------------------------------------------------------

NDIS_STATUS hqosHandleActionQosReceived(MacService* service, FlowContext* flow, MacEvent* event) {
  if (cfHandlerArgumentsMissing(service, flow, event)) return WDRV_STATUS_BAD_ARGUMENT;
  // The length is checked before the record is copied out, since a shorter event would be read
  // past its end.
  if (!event->data || event->length < sizeof(RxActionFrameRecord)) return BREADCRUMB(), WDRV_STATUS_BAD_ARGUMENT;
  QosService* s = qosOf(service);
  RxActionFrameRecord r;
  std::memcpy(&r, event->data, sizeof(r));
  if (!r.body || r.bodyLength == 0 || !r.frame) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The category needs one byte and the action a second, which is why the length is tested once
  // before this line and again after it.
  if (r.body[0] != kTsCategoryQos && r.body[0] != kTsCategoryWmm) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  if (r.bodyLength < 2) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // Offset 10 is the transmitter address in an 802.11 header, after frame control, duration and
  // the receiver address. The frame must therefore hold at least 16 bytes.
  const UCHAR* sender = r.frame + 10;
  // Streams are negotiated with the associated AP only.
  UCHAR ap[6];
  if (!hqosActiveApAddress(s, ap) || std::memcmp(ap, sender, 6) != 0) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  switch (r.body[1]) {
    // A request from the AP needs no answer and counts as handled.
    case kTsActionAddtsRequest:
      return NDIS_STATUS_SUCCESS;
    case kTsActionAddtsResponse:
      return prvAddtsRespReceived(s, flow, r.body, r.bodyLength, sender);
    case kTsActionDelts:
      return prvDeltsReceived(s, flow, r.body, r.bodyLength, sender);
    case kTsActionSchedule:
      prvScheduleReceived(s, r.body, r.bodyLength, sender);
      return STATUS_UNSUCCESSFUL;
    default:
      return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  }
}
