// The QoS OIDs through the host: the standard QoS parameters, the IBSS QoS style, the
// U-APSD deep-sleep mode, the refusal of block-ack requests and the per-station dump.
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/upper_mac/core/hmac_ordinals.h"
#include "win_driver/upper_mac/qos/tests/hqos_fixture.h"

namespace hqos_test {
namespace {

constexpr NDIS_OID kQosParams = 0x0E01029C;
constexpr NDIS_OID kIbssQosStyle = 0xFF100120;
constexpr NDIS_OID kDeepSleep = 0xFFA0070A;
constexpr NDIS_OID kRxBackDisabled = 0xFF000714;
constexpr NDIS_OID kPerStaDump = 0xFF400108;
// Bytes that go in front of a private payload. The length tests count them: a deep-sleep set needs
// 8 + 12 + 4 = 24 bytes, while the receive block-ack set, sent without the envelope, needs 8 + 8 =
// 16.
constexpr size_t kMethodHeader = 8, kEnvelope = 12;

// Lays the words out little-endian, four bytes apiece: {2, 0xABCD} becomes 02 00 00 00 CD AB 00
// 00.
Bytes Words(std::initializer_list<ULONG> words) {
  Bytes b;
  for (ULONG w : words)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}
// Gives 0 when the eight bytes do not fit. A stream without entries also reads as 0, so the dump's
// size has to be asserted before its offsets are compared.
uint64_t At64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  if (b.size() >= at + 8) std::memcpy(&v, b.data() + at, 8);
  return v;
}

class QosOidTest : public QosTest {};

TEST_F(QosOidTest, QosParams) {
  Begin();
  // The reply is an NDIS object header (type 0x80, revision 1, size 6 in two little-endian bytes)
  // and then the protocol flags in byte 4. Byte 5 is left out of the comparison.
  const OidResult q = adapter_->Query(kQosParams, 6);
  ASSERT_EQ(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(q.bytes_written, 6u);
  EXPECT_EQ(Bytes(q.buffer.begin(), q.buffer.begin() + 5), (Bytes{0x80, 1, 6, 0, 1}));

  EXPECT_EQ(adapter_->Set(kQosParams, {0x80, 1, 6, 0, 3, 0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->enabledQosProtocolFlags, 3);
  EXPECT_EQ(adapter_->Query(kQosParams, 6).buffer[4], 3);

  const OidResult shortQuery = adapter_->Query(kQosParams, 5);
  EXPECT_EQ(shortQuery.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(shortQuery.bytes_needed, 6u);
  EXPECT_EQ(shortQuery.bytes_written, 0u);
  // The flags byte here is 0 while the service holds 3, so a set that stored it before checking
  // the length would show in the flags read below.
  const OidResult shortSet = adapter_->Set(kQosParams, {0x80, 1, 6, 0, 0});
  EXPECT_EQ(shortSet.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(shortSet.bytes_needed, 6u);
  EXPECT_EQ(S()->enabledQosProtocolFlags, 3);
  // Methods: lengths checked, then refused.
  EXPECT_EQ(adapter_->Method(kQosParams, Bytes(4), 5).status, NDIS_STATUS_BUFFER_OVERFLOW);
  // The call above was short on both sides and got the overflow status, so the output length is
  // checked first. With six output bytes granted, the five-byte input is what fails.
  const OidResult shortInput = adapter_->Method(kQosParams, Bytes(5), 6);
  EXPECT_EQ(shortInput.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(shortInput.bytes_needed, 6u);
  EXPECT_EQ(adapter_->Method(kQosParams, Bytes(6), 6).status, STATUS_UNSUCCESSFUL);

  // In the operation state neither a query nor a set is taken, and nothing is written.
  SetOrd(MIB_POLICY_STATE, 1);
  const OidResult busy = adapter_->Query(kQosParams, 6);
  EXPECT_EQ(busy.status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(busy.bytes_written, 0u);
  // A count of 0 alone would not reveal a header put in the buffer before the refusal, so the
  // bytes are looked at too.
  EXPECT_NE(Bytes(busy.buffer.begin(), busy.buffer.begin() + 3), (Bytes{0x80, 1, 6}));
  EXPECT_EQ(adapter_->Set(kQosParams, {0x80, 1, 6, 0, 0, 0}).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(S()->enabledQosProtocolFlags, 3);
  SetOrd(MIB_POLICY_STATE, 0);

  // The Dot11 reset gives the default back.
  EXPECT_EQ(Post(HMAC_EV_DOT11_RESET_REQUEST_START), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->enabledQosProtocolFlags, 1);
}

TEST_F(QosOidTest, IbssQosStyle) {
  Begin();
  // The value starts as 0xFFFFFFFF, so a reply too short to hold the style cannot pass for a valid
  // one.
  auto query = [&] {
    const OidResult r = adapter_->PrivateMethod(kIbssQosStyle, kOidKindPrivateQuery, {}, 4, true);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    ULONG v = 0xFFFFFFFF;
    if (r.buffer.size() >= kMethodHeader + kEnvelope + 4) std::memcpy(&v, r.buffer.data() + kMethodHeader + kEnvelope, 4);
    return v;
  };
  // Compared with the service's own field, so the test does not depend on which style the service
  // starts with.
  EXPECT_EQ(query(), S()->ibssQosStyle);
  EXPECT_EQ(adapter_->PrivateMethod(kIbssQosStyle, kOidKindPrivateSet, Words({2}), 0, true).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(query(), 2u);
  // Style 3 is ignored with success; three bytes are too few.
  EXPECT_EQ(adapter_->PrivateMethod(kIbssQosStyle, kOidKindPrivateSet, Words({3}), 0, true).status, NDIS_STATUS_SUCCESS);
  // The status of an ignored style is the same as that of a stored one; reading the style back is
  // what tells them apart.
  EXPECT_EQ(query(), 2u);
  EXPECT_EQ(adapter_->PrivateMethod(kIbssQosStyle, kOidKindPrivateSet, {1, 0, 0}, 0, true).status,
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(S()->ibssQosStyle, 2u);
}

TEST_F(QosOidTest, DeepSleepIsForwardedWholeAndShortPayloadsRefused) {
  Begin();
  Associated();  // the deep-sleep row is a connection-time one
  EXPECT_EQ(adapter_->PrivateMethod(kDeepSleep, kOidKindPrivateSet, Words({1}), 0, true).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->uapsdDeepSleep, 1u);
  // The whole payload goes down; the mode stays when the lower MAC refuses it.
  EXPECT_EQ(adapter_->PrivateMethod(kDeepSleep, kOidKindPrivateSet, Words({2, 0xABCD}), 0, true).status,
            NDIS_STATUS_INVALID_LENGTH);
  // The failed status came from below, after the service had taken the new mode, and does not
  // bring back the earlier 1.
  EXPECT_EQ(S()->uapsdDeepSleep, 2u);
  // The refused set is among these as well, since the wrapper records a command before passing it
  // on.
  auto sent = Commands::Of(OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].buffer, Words({1}));
  EXPECT_EQ(sent[1].buffer, Words({2, 0xABCD}));

  // Fewer than the mode's four bytes: refused with the length, nothing read or sent.
  for (const Bytes& payload : {Bytes{}, Bytes{0}, Bytes{0, 0, 0}}) {
    // The payloads are all zeros: had one been read as a mode, the stored 2 would have become 0,
    // which the check after the loop would catch.
    const OidResult refused = adapter_->PrivateMethod(kDeepSleep, kOidKindPrivateSet, payload, 0, true);
    EXPECT_EQ(refused.status, NDIS_STATUS_INVALID_LENGTH) << payload.size();
    EXPECT_EQ(refused.bytes_needed, kMethodHeader + kEnvelope + 4) << payload.size();
  }
  EXPECT_EQ(S()->uapsdDeepSleep, 2u);
  EXPECT_EQ(Commands::Of(OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE).size(), 2u);
}

// Every kind goes down as a set: a query kind stores and forwards the mode but writes
// nothing back.
TEST_F(QosOidTest, DeepSleepQueryKindsWriteNothing) {
  Begin();
  Associated();
  const size_t before = Commands::Of(OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE).size();
  // Without this the lower MAC reports nothing read, and the set kind's count of 4 could not be
  // told from the 0 of the query kinds.
  Commands::reportRead = true;
  for (USHORT kind : {kOidKindPrivateQuery, kOidKindPublicQuery, kOidKindPrivateSet}) {
    Bytes payload = Words({3});
    // Starts at 99 so that the 0 expected for a query kind must have been written by the handler.
    ULONG written = 99, needed = 0;
    OidEventRequest r{};
    r.oid = kDeepSleep;
    r.buffer = payload.data();
    r.bufferLength = static_cast<ULONG>(payload.size());
    r.bytesWritten = &written;
    r.bytesNeeded = &needed;
    r.kind = kind;
    // Calls the handler directly with a hand-built request, which lets one payload go through
    // under all three kinds.
    EXPECT_EQ(Call(hqosHandleUapsdDeepSleepOid, HMAC_EV_OID_QOS_UAPSD_DEEP_SLEEP_MODE, &r, sizeof(r)),
              NDIS_STATUS_SUCCESS)
        << kind;
    EXPECT_EQ(written, kind == kOidKindPrivateSet ? 4u : 0u) << kind;
    EXPECT_EQ(S()->uapsdDeepSleep, 3u) << kind;
    // Cleared so that the next kind has to store the 3 itself.
    S()->uapsdDeepSleep = 0;
  }
  Commands::reportRead = false;
  EXPECT_EQ(Commands::Of(OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE).size(), before + 3);
}

TEST_F(QosOidTest, RxBlockAckRefusal) {
  Begin();
  // The first word is the new disabled value and the second the TID. 17 addresses all the records
  // at once: {1, 17} sets them, then {0, 5} clears TID 5 alone. 18 is out of range.
  auto set = [&](const Bytes& payload) {
    return adapter_->PrivateMethod(kRxBackDisabled, kOidKindPrivateSet, payload, 0, false);
  };
  EXPECT_EQ(set(Words({1, 17})).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(set(Words({0, 5})).status, NDIS_STATUS_SUCCESS);
  for (ULONG tid = 0; tid < kQosTidRecords; tid++) EXPECT_EQ(S()->rxAddbaDisabled[tid], tid == 5 ? 0u : 1u) << tid;
  EXPECT_EQ(set(Words({0, 18})).status, NDIS_STATUS_INVALID_DATA);
  // A payload shorter than its two words: refused with the length, nothing changed.
  for (size_t length : {0u, 4u, 7u}) {
    // Zeros would mean "enable TID 0" if read. Record 0 holds 1 at this point, so the loop below
    // would notice the change.
    const OidResult r = set(Bytes(length, 0));
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH) << length;
    EXPECT_EQ(r.bytes_needed, kMethodHeader + 8) << length;
  }
  for (ULONG tid = 0; tid < kQosTidRecords; tid++) EXPECT_EQ(S()->rxAddbaDisabled[tid], tid == 5 ? 0u : 1u) << tid;
}

class QosDumpTest : public QosTest {
 public:
  // Hides the base class's Begin so that the dump tests run with DiagnosticsEnabled at 1 unless
  // they ask for 0, with which the dump query fails.
  void Begin(bool diagnostics = true) {
    QosTest::Begin([diagnostics](ConfigStore& c) { c.SetInt("DiagnosticsEnabled", diagnostics ? 1 : 0); });
  }
  // Hangs a zeroed array of entries on the stream and numbers their user priorities from `first`,
  // so an entry can be recognised in the dump: count 2 from 20 gives 20 and 21. Indexing relies on
  // TclasEntry being kQosTclasEntryBytes long.
  static void Tclas(TrafficStreamRecord* ts, ULONG count, UCHAR first) {
    ts->tclas = static_cast<TclasEntry*>(OsAllocateZeroedMemory(count * kQosTclasEntryBytes));
    ts->tclasCount = count;
    for (ULONG i = 0; i < count; i++) ts->tclas[i].userPriority = static_cast<UCHAR>(first + i);
  }
};

TEST_F(QosDumpTest, OneRecordWithoutTclas) {
  Begin();
  const OidResult none = adapter_->Query(kPerStaDump, 16);
  EXPECT_EQ(none.status, NDIS_STATUS_SUCCESS);
  // An empty table yields the four-byte count alone, although records, when there are some, start
  // at byte 8.
  EXPECT_EQ(none.bytes_written, 4u);

  QosStationRecord* sta = Station(kAp);
  sta->tids[2].recipientBa.state = kBaStateEstablished;
  const OidResult r = adapter_->Query(kPerStaDump, 6000);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // 8 bytes before the records plus one record of 5456, whose station address lies at 5440, behind
  // the TID records.
  EXPECT_EQ(r.bytes_written, 5464u);
  EXPECT_EQ(r.buffer[0], 1);
  EXPECT_EQ(Bytes(r.buffer.begin() + 8 + 5440, r.buffer.begin() + 8 + 5446), Bytes(kAp, kAp + 6));
  EXPECT_EQ(r.buffer[8 + 2 * sizeof(QosTidRecord)], kBaStateEstablished);
  sta->tids[2].recipientBa.state = kBaStateIdle;

  // A short buffer: nothing written, and the size it needs.
  const OidResult shortBuffer = adapter_->Query(kPerStaDump, 100);
  EXPECT_EQ(shortBuffer.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(shortBuffer.bytes_needed, 5464u);
  EXPECT_EQ(shortBuffer.bytes_written, 0u);
  EXPECT_NE(shortBuffer.buffer[0], 1) << "no count written";
}

TEST_F(QosDumpTest, TclasPointersBecomeBufferOffsets) {
  Begin();
  QosStationRecord* ap = Station(kAp);
  QosStationRecord* peer = Station(kPeer);
  Tclas(&ap->tids[3].downlinkTs, 1, 10);
  Tclas(&ap->tids[5].uplinkTs, 2, 20);
  Tclas(&peer->tids[9].downlinkTs, 1, 30);
  // Two records and the four entries of 43 bytes made above: 8 + 10912 + 172 = 11092.
  const ULONG size = 8 + 2 * 5456 + 4 * 43;
  const OidResult r = adapter_->Query(kPerStaDump, size);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(r.bytes_written, size);
  ASSERT_EQ(r.buffer[0], 2);
  const size_t tclasAt = 8 + 2 * 5456;
  // The records in table order; each stream's pointer field holds its entries' offset.
  size_t apAt = 8, peerAt = 8 + 5456;
  // The order of the stations in the table is not assumed: the address in the record tells which
  // one is the access point's.
  if (std::memcmp(r.buffer.data() + apAt + 5440, kAp, 6) != 0) std::swap(apAt, peerAt);
  ASSERT_EQ(std::memcmp(r.buffer.data() + apAt + 5440, kAp, 6), 0);
  const size_t tclasField = offsetof(TrafficStreamRecord, tclas);
  // Reads the eight bytes where the stream's entry pointer sits in the record; in the dump they
  // hold an offset from the start of the buffer.
  auto field = [&](size_t recordAt, ULONG tid, bool uplink) {
    return At64(r.buffer, recordAt + tid * sizeof(QosTidRecord) +
                              (uplink ? offsetof(QosTidRecord, uplinkTs) : offsetof(QosTidRecord, downlinkTs)) +
                              tclasField);
  };
  const bool apFirst = apAt < peerAt;
  // Entries follow the last record, grouped by station in record order. With the access point
  // first, its three start at 10920 and the peer's at 10920 + 129 = 11049; otherwise the peer's is
  // at 10920 and the access point's start at 10963.
  const size_t apTclas = apFirst ? tclasAt : tclasAt + 43;
  const size_t peerTclas = apFirst ? tclasAt + 3 * 43 : tclasAt;
  EXPECT_EQ(field(apAt, 3, false), apTclas);
  // Within a station the entries go by TID, so the one entry of TID 3 comes before the two of TID
  // 5.
  EXPECT_EQ(field(apAt, 5, true), apTclas + 43);
  EXPECT_EQ(field(peerAt, 9, false), peerTclas);
  EXPECT_EQ(field(apAt, 3, true), 0u) << "no entries: 0";
  EXPECT_EQ(field(apAt, 0, false), 0u);
  EXPECT_EQ(r.buffer[apTclas], 10);
  EXPECT_EQ(r.buffer[apTclas + 43], 20);
  EXPECT_EQ(r.buffer[apTclas + 86], 21);
  EXPECT_EQ(r.buffer[peerTclas], 30);

  // One byte short is enough for a refusal, and the size asked for includes the entries as well as
  // the records.
  const OidResult shortBuffer = adapter_->Query(kPerStaDump, size - 1);
  EXPECT_EQ(shortBuffer.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(shortBuffer.bytes_needed, size);
}

TEST_F(QosDumpTest, NeedsDiagnosticsEnabled) {
  Begin(false);
  // With a station present and 6000 bytes offered, more than the 5464 one record takes, the
  // disabled setting is what is left to cause the failure.
  Station(kAp);
  EXPECT_EQ(adapter_->Query(kPerStaDump, 6000).status, NDIS_STATUS_FAILURE);
}

}  // namespace
}  // namespace hqos_test
