// The service's small requests: key capability and material, statistics, current profile,
// the security table dump and the key view (which never show key material), and the
// completions of the key commands, which only the device's own reply acknowledges.
#include "win_driver/framework/vorn.h"
#include "win_driver/lower_mac/security/tests/msec_fixture.h"

namespace mmactest {
namespace {

// Tests begin with the MsecTest set-up and then Start for the Tolvar family, in that order. Set
// requests and events go through Command and Raise, information queries through Query; the tests
// then read the context from Sec(), or the peer's record from ApSecurity() once Connect has run.
class MsecServiceTest : public MsecTest {
 protected:
  void SetUp() override {
    MsecTest::SetUp();
    Start(Family::Tolvar);
  }
  // The status handed back is the call's own immediate return. Run(1000) comes before the caller
  // looks at the buffer, written and needed, so they have to stay alive across it.
  NDIS_STATUS Query(ULONG oid, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
    NDIS_STATUS status = mmacAlMpQueryInformation(fp(), oid, buffer, length, written, needed);
    Run(1000);
    return status;
  }
};

// Three bytes are one short of a ULONG: the request is refused and needed says 4. The same
// variable with its full four bytes then receives the value.
TEST_F(MsecServiceTest, KeyCapability) {
  ULONG value = 0, written = 0, needed = 0;
  EXPECT_EQ(Query(MH_OID_KEY_CAPABILITY, &value, 3, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 4u);
  ASSERT_EQ(Query(MH_OID_KEY_CAPABILITY, &value, 4, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 3u);
  EXPECT_EQ(written, 4u);
}

// One request and its expected outcome. A needed of 0 means the reported size is not checked, and
// stored is the expected state of keyMaterialPresent.
struct MaterialCase {
  const char* name;
  std::vector<UCHAR> buffer;
  NDIS_STATUS status;
  ULONG needed;
  bool stored;
};

// Builds a type 1 record: type in byte 0, key B at 8 to 39 with its length at 40, key A at 44 to
// 75 with its length at 76. The cut to size comes last because the write at 76 needs all 80 bytes;
// a size of 79 drops the last byte of A's length.
std::vector<UCHAR> Type1(ULONG lengthA, ULONG lengthB, ULONG size = 80) {
  std::vector<UCHAR> b(80, 0);
  b[0] = 1;
  for (int i = 0; i < 32; i++) b[8 + i] = static_cast<UCHAR>(0xB0 + i), b[44 + i] = static_cast<UCHAR>(0xA0 + i);
  std::memcpy(&b[40], &lengthB, 4);
  std::memcpy(&b[76], &lengthA, 4);
  b.resize(size);
  return b;
}

class KeyMaterialTest : public MsecServiceTest, public ::testing::WithParamInterface<MaterialCase> {};

TEST_P(KeyMaterialTest, StoresOnlyWhatFits) {
  const MaterialCase& c = GetParam();
  ULONG needed = 0;
  EXPECT_EQ(Command(MH_OID_KEY_MATERIAL, c.buffer.data(), static_cast<ULONG>(c.buffer.size()), &needed), c.status);
  if (c.needed) EXPECT_EQ(needed, c.needed);
  EXPECT_EQ(Sec()->keyMaterialPresent, c.stored ? 1 : 0);
  // Type1 puts 0xA0 in the first byte of key A, so a copy made before the lengths were validated
  // would show here as non-zero.
  if (!c.stored) EXPECT_EQ(Sec()->wowConfig.keyA[0], 0);
}

// The length cases sit at the edges: 33 is one past the 32-byte key field, and 0xFFFFFFFF would
// read as -1 in a signed comparison and slip under the limit. An unknown type such as 7 succeeds
// with four bytes and still marks material as present.
INSTANTIATE_TEST_SUITE_P(, KeyMaterialTest,
                         ::testing::Values(MaterialCase{"Type1", Type1(32, 5), NDIS_STATUS_SUCCESS, 80, true},
                                           MaterialCase{"Type1KeyAPast32", Type1(33, 5), NDIS_STATUS_INVALID_DATA, 0, false},
                                           MaterialCase{"Type1KeyBPast32", Type1(5, 0xFFFFFFFF), NDIS_STATUS_INVALID_DATA, 0, false},
                                           MaterialCase{"Type1Short", Type1(5, 5, 79), NDIS_STATUS_INVALID_LENGTH, 80, false},
                                           MaterialCase{"Type2Short", std::vector<UCHAR>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 40, false},
                                           MaterialCase{"OtherType", std::vector<UCHAR>{7, 0, 0, 0}, NDIS_STATUS_SUCCESS, 0, true}),
                         [](const ::testing::TestParamInfo<MaterialCase>& i) { return std::string(i.param.name); });

// The record holds B before A, so the distinct fill values and the lengths 13 and 5 would expose a
// swap. Byte 31 of key B is expected to be 0xCF although its length is 5: the whole 32-byte field
// is copied, not just the stated length.
TEST_F(MsecServiceTest, Type1MaterialLandsInTheConfiguration) {
  const auto b = Type1(13, 5);
  ASSERT_EQ(Command(MH_OID_KEY_MATERIAL, b.data(), 80), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sec()->wowConfig.keyA[0], 0xA0);
  EXPECT_EQ(Sec()->wowConfig.keyB[31], 0xB0 + 31);
  EXPECT_EQ(Sec()->wowConfig.keyALength, 13);
  EXPECT_EQ(Sec()->wowConfig.keyBLength, 5);
}

TEST_F(MsecServiceTest, CurrentProfile) {
  std::string name(255, 'p');
  // 255 characters and the terminator make 256 bytes, the longest name shown to be stored. The
  // comparison takes exactly 255 characters, so it does not depend on a terminator in profileName.
  ASSERT_EQ(Command(OID_VOKRA_CURRENT_PROFILE, name.c_str(), 256), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::string(Sec()->profileName, 255), name);
  std::string longer(256, 'q');
  // At 257 bytes the request still reports success but the stored name stays, so a caller cannot
  // tell from the status that the name was ignored.
  ASSERT_EQ(Command(OID_VOKRA_CURRENT_PROFILE, longer.c_str(), 257), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sec()->profileName[0], 'p');
}

TEST_F(MsecServiceTest, Dot11StatisticsGoIntoTheirWords) {
  // Giving counter i the value 100 + i lets each word of the record name its source. Counter 0 is
  // expected in word 9 and counter 8 in word 17; counter 9 resumes at word 23 and counter 17 ends
  // at word 31, with word 18 in the gap left at zero.
  for (ULONG i = 0; i < kMsecStatistics; i++) Sec()->statistics[i] = 100 + i;
  std::vector<ULONG64> record(256, 0);  // the record and its PHY counters
  OidEventRequest r{};
  ULONG written = 7, needed = 7;
  r.buffer = record.data();
  r.bufferLength = static_cast<ULONG>(record.size() * 8);
  r.bytesWritten = &written;
  r.bytesNeeded = &needed;
  r.kind = kOidKindPublicSet;
  // The same request is refused while its kind is a set, and the record must be untouched;
  // changing the kind alone makes it pass.
  EXPECT_EQ(Raise(MMAC_EV_DOT11_STATISTICS, &r, sizeof(r)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(record[9], 0u);
  r.kind = kOidKindPublicQuery;
  ASSERT_EQ(Raise(MMAC_EV_DOT11_STATISTICS, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(record[9], 100u);
  EXPECT_EQ(record[17], 108u);
  EXPECT_EQ(record[23], 109u);
  EXPECT_EQ(record[31], 117u);
  EXPECT_EQ(record[18], 0u);
  ASSERT_EQ(Raise(MMAC_EV_DOT11_STATISTICS_RESET, &r, sizeof(r)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sec()->statistics[17], 0u);
}

// std::search returns the end of the range when nothing matches. The needle must not be empty,
// since an empty one matches at the start of the range.
bool Contains(const UCHAR* hay, size_t n, const std::vector<UCHAR>& needle) {
  return std::search(hay, hay + n, needle.begin(), needle.end()) != hay + n;
}

// Key material never leaves the driver: neither the dump nor the view shows it.
TEST_F(MsecServiceTest, DumpAndViewShowNoKeyMaterial) {
  std::vector<UCHAR> dump(8, 0);
  ULONG written = 0, needed = 0;
  ASSERT_EQ(Query(OID_SV_STA_TBL_FLD_SECURITY, dump.data(), 8, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 4u);  // the broadcast station only
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  // The second key replaces the unicast key of the first, which gives the record a non-null
  // previousKey. Without it the later check for zeroed links would prove nothing.
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 1, KEY_FLAG_TX, kApAddress, 0x30}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX, kApAddress, 0x91}), NDIS_STATUS_SUCCESS);
  ASSERT_NE(ApSecurity()->UnicastKey.previousKey, nullptr);  // the replaced key is linked
  // Rebuilding the request with the same fill value, 0x91, yields the key bytes as they were sent;
  // eight of them are enough to search for in both outputs.
  const KeySetRequest sent = MakeKeySet({kMsecCipherCcmp, 16, 0, 0, kApAddress, 0x91});
  const std::vector<UCHAR> key(sent.key, sent.key + 8);
  EXPECT_EQ(Query(OID_SV_STA_TBL_FLD_SECURITY, dump.data(), 8, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
  ASSERT_EQ(needed, 4u + 1702u);
  // The dump is a 4-byte count and one 1702-byte station entry, 1706 in all. Filling it with 0xEE
  // first means that a zero found later was written by the query and not left from the buffer's
  // creation.
  dump.assign(needed, 0xEE);
  ASSERT_EQ(Query(OID_SV_STA_TBL_FLD_SECURITY, dump.data(), needed, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(dump[0], 1);
  EXPECT_EQ(std::memcmp(&dump[4], kApAddress.data(), 6), 0);
  // The station entry starts after the count at 4 with a 6-byte address, which puts the unicast
  // key at 10. That offset is not aligned for a ULONG, hence the memcpy of the cipher.
  const UCHAR* unicast = &dump[10];
  ULONG cipher = 0;
  std::memcpy(&cipher, unicast + 228, 4);
  EXPECT_EQ(cipher, kMsecCipherCcmp);
  EXPECT_FALSE(Contains(dump.data(), dump.size(), key));
  // No record shows where its previous key lives.
  for (ULONG k = 0; k < 4; k++) {
    const UCHAR* link = unicast + k * sizeof(SecurityKey) + offsetof(SecurityKey, previousKey);
    EXPECT_EQ(std::count(link, link + sizeof(SecurityKey*), 0), static_cast<long>(sizeof(SecurityKey*))) << k;
  }

  char text[4096] = {};
  VornViewContext view{{text, 0, sizeof(text) - 1}, kMsecViewStationKeys, nullptr};
  VornViewContext* at = &view;
  // The event's payload is the pointer to the view context, not the context itself, so the size
  // passed is that of a pointer.
  ASSERT_EQ(Raise(MMAC_EV_VORN_STATION_TABLE, &at, sizeof(at)), NDIS_STATUS_SUCCESS);
  // Taking the length from used rather than from a terminator keeps any embedded zero bytes, and
  // what follows them, inside the search for the key.
  const std::string out(text, view.text.used);
  EXPECT_NE(out.find("UnicastKey.Cipher 4\n"), std::string::npos);
  EXPECT_NE(out.find("MulticastKey.staId"), std::string::npos);
  EXPECT_FALSE(Contains(reinterpret_cast<const UCHAR*>(out.data()), out.size(), key));
}

// Only the device's reply to the command itself acknowledges a key: a short reply or one
// of another command changes nothing.
TEST_F(MsecServiceTest, OnlyTheCommandsOwnReplyAcknowledges) {
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  // Dropping one reply leaves the key installed but unacknowledged, with liTimeStamp still 0, so
  // the completions made by hand below are what can change it.
  nic().microcode.commands().DropReplies(sim::ucode::cmd::kAddSta, 1);
  ASSERT_EQ(SetKey({kMsecCipherCcmp, 16, 0, KEY_FLAG_TX}), NDIS_STATUS_SUCCESS);
  StationSecurity* sec = ApSecurity();
  ASSERT_EQ(sec->UnicastKey.liTimeStamp, 0u);
  const ULONG token = sec->UnicastKey.keyCounter;
  struct ReplyCase {
    std::vector<UCHAR> packet;
    UCHAR commandId;
  };
  // The first reply has three bytes instead of five; the other two are full length but reach the
  // callback of the other command. The callback is picked by commandId, the reply's identity by
  // its first byte.
  const ReplyCase cases[] = {{{AddStaCommand, 0, 0}, AddStaCommand},
                             {{HOST_CMD_WEP_KEY, 0, 0, 0, 1}, AddStaCommand},
                             {{AddStaCommand, 0, 0, 0, 1}, HOST_CMD_WEP_KEY}};
  for (const ReplyCase& c : cases) {
    PVOID pair[2] = {msecPackRecord(KeyCommandRecord{token, 0, {}}), nullptr};
    const TxReply reply{c.packet.data(), static_cast<ULONG>(c.packet.size()), FALSE};
    const auto callback = c.commandId == AddStaCommand ? prvmSecModCmdCB : prvmSecAddWepCmdCB;
    EXPECT_EQ(callback(Sec(), &reply, pair), STATUS_UNSUCCESSFUL);
  }
  Run(2000);
  EXPECT_EQ(sec->UnicastKey.liTimeStamp, 0u);
  EXPECT_EQ(Sec()->slots[0].state, kMsecSlotReserved);
  // These are the bytes of the last refused case, now given to the matching callback with the same
  // token. Success here shows that the pairing of reply and command made the difference.
  const std::vector<UCHAR> own = {AddStaCommand, 0, 0, 0, 1};
  PVOID pair[2] = {msecPackRecord(KeyCommandRecord{token, 0, {}}), nullptr};
  const TxReply reply{own.data(), static_cast<ULONG>(own.size()), FALSE};
  EXPECT_EQ(prvmSecModCmdCB(Sec(), &reply, pair), NDIS_STATUS_SUCCESS);
  Run(2000);
  EXPECT_NE(sec->UnicastKey.liTimeStamp, 0u);
  EXPECT_EQ(Sec()->slots[0].state, kMsecSlotAcknowledged);
}

TEST_F(MsecServiceTest, DiagnosticSetRecords) {
  Connect(kConnectionKindInfrastructure, ApRecord{}, false);
  ASSERT_EQ(SetKey({kMsecCipherTkip, 32, 0, KEY_FLAG_TX}), NDIS_STATUS_SUCCESS);
  // Packs a 6-byte header of sub-id and stated length in front of the data. The length is passed
  // separately so that it can disagree with the bytes that follow.
  auto record = [](ULONG subId, USHORT length, std::vector<UCHAR> data) {
    std::vector<UCHAR> r(6);
    std::memcpy(&r[0], &subId, 4);
    std::memcpy(&r[4], &length, 2);
    r.insert(r.end(), data.begin(), data.end());
    return r;
  };
  std::vector<UCHAR> counter(32, 0);
  counter[0] = 0x34;
  counter[4] = 0x78;  // high part 0x78
  std::memcpy(&counter[8], kApAddress.data(), 6);
  counter[20] = 3;  // TID 3
  counter[24] = 1;  // unicast
  auto r = record(0xFFF10002, 32, counter);
  ASSERT_EQ(Raise(MMAC_EV_SV_SECURITY_SET, r.data(), static_cast<ULONG>(r.size())), NDIS_STATUS_SUCCESS);
  const SecurityKey& k = ApSecurity()->UnicastKey;
  EXPECT_EQ(k.RSC[3].low, 0x34);
  EXPECT_EQ(k.RSC[3].high, 0x78u);
  EXPECT_EQ(k.tkip.pendingRsc[3].high, 0x78u);
  EXPECT_EQ(k.RSC[2].high, 0u);
  // A TID of 17 is expected to land in entry 16. The reference k still shows the update, as it
  // refers to the live key and not to a copy.
  counter[20] = 17;
  r = record(0xFFF10002, 32, counter);
  ASSERT_EQ(Raise(MMAC_EV_SV_SECURITY_SET, r.data(), static_cast<ULONG>(r.size())), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(k.RSC[16].high, 0x78u);
  // The record still carries 32 data bytes; just the stated length is 31, and that is what gets it
  // refused.
  r = record(0xFFF10002, 31, counter);
  EXPECT_EQ(Raise(MMAC_EV_SV_SECURITY_SET, r.data(), static_cast<ULONG>(r.size())), NDIS_STATUS_INVALID_LENGTH);
  std::vector<UCHAR> mic(16, 0x5C);
  std::memcpy(&mic[8], kApAddress.data(), 6);
  mic[14] = 1;
  mic[15] = 1;
  r = record(0xFFF10001, 16, mic);
  ASSERT_EQ(Raise(MMAC_EV_SV_SECURITY_SET, r.data(), static_cast<ULONG>(r.size())), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(k.tkip.txMicKey[7], 0x5C);
  // A sub-id other than the two above reports success, even though its stated three bytes are
  // absent.
  r = record(0x12345678, 3, {});
  EXPECT_EQ(Raise(MMAC_EV_SV_SECURITY_SET, r.data(), static_cast<ULONG>(r.size())), NDIS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace mmactest
