// Traffic streams on a running adapter: an association with the AP (the active BSS), the
// ADDTS and DELTS OIDs, the AP's answers as received action frames, the frames the
// service asks to send and the private indications the host saw.
#pragma once

#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_events.h"
#include "win_driver/upper_mac/qos/tests/hqos_fixture.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace hqos_test {

inline const UCHAR kStranger[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x66};

inline Bytes Le16(USHORT v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes Le32(ULONG v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }
inline Bytes Addr(const UCHAR* a) { return Bytes(a, a + 6); }
inline ULONG Get32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | ULONG(b[at + 3]) << 24; }
inline USHORT Get16(const Bytes& b, size_t at) { return static_cast<USHORT>(b[at] | b[at + 1] << 8); }

// A TSPEC body (55 bytes).
// Runs `body` with `room` bytes left in the flow's arena chunk and no growing it (a chunk
// past the largest size does not grow).
template <typename Body>
void WithSqueezedArena(FlowContext* flow, ULONG room, Body body) {
  FlowArena* a = flow->arena;
  UCHAR* const top = a->top;
  const ULONG freeBytes = a->freeBytes, size = a->newest->size;
  a->top = reinterpret_cast<UCHAR*>(a->newest) + sizeof(FlowArenaChunk) + room;
  a->freeBytes = room;
  a->newest->size = 0x80000008u;
  body();
  a->newest->size = size;
  a->top = top;
  a->freeBytes = freeBytes;
}

struct Tspec {
  ULONG tsid = 9, direction = 0, policy = 1, up = 6, ack = 0, apsd = 0;
  USHORT nominal = 200;
  ULONG minServiceInterval = 20000, startTime = 0, meanRate = 64000, delayBound = 50000, minPhy = 1000000;
  USHORT surplus = 0x2000;
  Bytes Body() const {
    const ULONG info = (tsid & 0xF) << 1 | (direction & 3) << 5 | (policy & 3) << 7 | (apsd & 1) << 10 |
                       (up & 7) << 11 | (ack & 3) << 14;
    Bytes b = {uint8_t(info), uint8_t(info >> 8), uint8_t(info >> 16)};
    b = b + Le16(nominal) + Le16(nominal) + Le32(minServiceInterval) + Le32(minServiceInterval * 2) + Le32(0) +
        Le32(0) + Le32(startTime) + Le32(meanRate) + Le32(meanRate) + Le32(meanRate) + Le32(0) + Le32(delayBound) +
        Le32(minPhy) + Le16(surplus) + Le16(0);
    return b;
  }
};

// A 43-byte TCLAS entry of type 1, IPv4, matching the fixture's UDP packets to 10.0.0.2
// (destination address and protocol).
inline Bytes Ipv4Tclas(UCHAR up, UCHAR mask = 0x44, UCHAR protocol = 17) {
  Bytes e(43, 0);
  e[0] = up;
  e[1] = 1;
  e[2] = mask;
  e[3] = 4;
  e[4] = 10, e[7] = 1;   // source 10.0.0.1
  e[8] = 10, e[11] = 2;  // destination 10.0.0.2
  e[13] = 1;             // source port 1
  e[15] = 2;             // destination port 2
  e[17] = protocol;
  return e;
}

inline Bytes AddtsOid(UCHAR token, const Tspec& t, const std::vector<Bytes>& up, ULONG upProcessing,
                      const std::vector<Bytes>& down = {}, ULONG downProcessing = 0) {
  Bytes b = Bytes{token} + t.Body() + Bytes{uint8_t(up.size())} + Le32(upProcessing) + Bytes{uint8_t(down.size())} +
            Le32(downProcessing);
  for (const Bytes& e : up) b = b + e;
  for (const Bytes& e : down) b = b + e;
  return b;
}

// The WMM form of a TSPEC body as the AP would answer it: TSID field = user priority.
inline Bytes WmmTspecElement(const Tspec& t) {
  Tspec w = t;
  w.tsid = t.up;
  return Bytes{221, 61, 0x00, 0x50, 0xF2, 2, 2, 1} + w.Body();
}
inline Bytes WmmResponse(UCHAR token, UCHAR status, const Tspec& t, const Bytes& more = {}) {
  return Bytes{17, 1, token, status} + WmmTspecElement(t) + more;
}
inline Bytes TgeResponse(UCHAR token, USHORT status, const Bytes& elements) {
  return Bytes{1, 1, token} + Le16(status) + elements;
}
inline Bytes TspecElement(const Tspec& t) { return Bytes{13, 55} + t.Body(); }
inline Bytes MetricsElement(UCHAR state, USHORT intervalTu) {
  return Bytes{221, 8, 0x00, 0x40, 0x96, 7, 0, state} + Le16(intervalTu);
}

struct SentFrame {
  Bytes peer;
  Bytes body;
};
inline std::vector<SentFrame> tsFrames;
// Records each action frame the service asks for (the arena's memory is gone once the
// flow ends).
inline NDIS_STATUS RecordTsFrame(MacService*, FlowContext*, MacEvent* e) {
  const auto* r = static_cast<const ActionFrameRequest*>(e->data);
  if (r && e->length >= sizeof(*r) && (r->kind & 0xFF) == 0xD0 && r->body)
    tsFrames.push_back({Bytes(r->peer, r->peer + 6), Bytes(r->body, r->body + r->bodyLength)});
  return NDIS_STATUS_SUCCESS;
}
inline std::vector<Bytes> iappFrames;
inline NDIS_STATUS RecordDataFrame(MacService*, FlowContext*, MacEvent* e) {
  const auto* r = static_cast<const TxDataFrameRequest*>(e->data);
  if (r && e->length >= sizeof(*r) && r->payload)
    iappFrames.push_back(Bytes(r->payload, r->payload + r->payloadLength) + Addr(r->destination) + Le32(r->flags));
  return NDIS_STATUS_SUCCESS;
}

class TsTest : public QosTest {
 public:
  static constexpr ULONG kFrameRecorder = 21;  // an upper placeholder

  void Up(ULONG style = kQosStyleWmm, std::function<void(ConfigStore&)> registry = nullptr) {
    Begin(registry);
    tsFrames.clear();
    iappFrames.clear();
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_MGMT_FRAME_CREATE, kFrameRecorder, RecordTsFrame);
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_TX_DATA_FRAME, kFrameRecorder, RecordDataFrame);
    for (ULONG id : {HMAC_EV_SET_ROAMING_TRIGGER, HMAC_EV_CLEAR_ROAMING_TRIGGER})
      emRegisterHandlerForEvent(c_->upperFp->eventManager, id, kDoubleService, RecordUpper);
    BssDescription* d = Entry(1);
    ASSERT_NE(d, nullptr);
    MibLockRequest request{};
    request.bssTable = c_->upperFp->mib->bssTable;
    imibAquireTblLock(c_->upperFp->mib, &request);
    mibBssTblSetActive(request.bssTable, &d->key);
    imibReleaseTblLock(c_->upperFp->mib, &request);
    Associated();
    S()->qosStyle = style;
    Acm({kAcVoice});
    Commands::Clear();
  }
  NDIS_STATUS Oid(EventHandler h, ULONG event, Bytes buffer) {
    ULONG ignored = 0;
    OidEventRequest r{};
    r.buffer = buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.outputLength = r.bufferLength;
    r.bytesWritten = &ignored;
    r.kind = 2;
    return Call(h, event, &r, sizeof(r));
  }
  NDIS_STATUS Addts(const Bytes& buffer) {
    return Oid(hqosHandleOidAddtsRequest, HMAC_EV_OID_DOT11_QOS_ADDTS_REQUEST, buffer);
  }
  NDIS_STATUS Delts(const Bytes& buffer) {
    return Oid(hqosHandleOidDeltsRequest, HMAC_EV_OID_DOT11_QOS_DELTS_REQUEST, buffer);
  }
  // A QoS action frame received from `sender`.
  NDIS_STATUS Receive(const Bytes& body, const UCHAR* sender = kAp) {
    Bytes frame = Bytes{0xD0, 0, 0, 0} + Bytes{0x02, 0, 0, 0, 0, 0x99} + Addr(sender) + Addr(kAp) + Bytes{0, 0};
    frame = frame + body;
    HmfmRxInfo info{};
    RxActionFrameRecord record{&info, frame.data(), frame.data() + 24, static_cast<ULONG>(body.size())};
    return Call(hqosHandleActionQosReceived, HMAC_EV_RX_ACTION_QOS, &record, sizeof(record));
  }
  NDIS_STATUS Tick() { return Call(hqosHandleEvtQosTimer, HMAC_EV_QOS_TIMER); }
  // The private indications of a code since the start: their data.
  std::vector<Bytes> Indications(USHORT code) {
    std::vector<Bytes> out;
    for (const auto& r : adapter_->status_log())
      if (r.private_code && *r.private_code == code && r.buffer.size() >= 4) out.push_back(Bytes(r.buffer.begin() + 4, r.buffer.end()));
    return out;
  }
  QosStationRecord* Ap() { return Station(kAp); }
  ULONG Admitted() { return Ord(kQosOrdAdmittedTsCount); }
  // An uplink voice stream (TSID 9, priority 6) with one IPv4 entry, sent and waiting.
  void Requested(const Tspec& t = {}, UCHAR token = 5) {
    ASSERT_EQ(Addts(AddtsOid(token, t, {Ipv4Tclas(0)}, 0)), NDIS_STATUS_SUCCESS);
  }
};

}  // namespace hqos_test
