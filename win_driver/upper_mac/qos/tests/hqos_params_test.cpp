// The readers of the AP's QoS elements and the medium-time arithmetic: the WMM parameter
// reader, the 802.11e EDCA and QoS Capability reader, the WMM QoS-info reader, each with
// records in any order, AIFSN 0, the contention windows, and elements too short for what
// is read (absent).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "win_driver/framework/util.h"
#include "win_driver/upper_mac/qos/hqos_internal.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Element lists by kind over elements the test keeps (a deque: they do not move), the
// list nodes freed at the end.
class Lists {
 public:
  ~Lists() { utilClearIeDesc(&ie); }
  Lists& Add(Bytes element) {
    elements_.push_back(std::move(element));
    Bytes& e = elements_.back();
    ULONG kind = IeKindTable[e[0]];
    if (e[0] == kIeIdVendor) hmfmGetEnumIe(e.data(), static_cast<ULONG>(e.size()), &kind);
    EXPECT_EQ(utilAppendAnIePtrIntoIeDesc(nullptr, &ie.lists[kind], e.data()), NDIS_STATUS_SUCCESS);
    return *this;
  }
  IeDescriptor ie{};

 private:
  std::deque<Bytes> elements_;
};

Bytes Wmm(UCHAR subtype, Bytes rest, UCHAR version = 1) {
  Bytes e = {221, 0, 0x00, 0x50, 0xF2, 0x02, subtype, version};
  e.insert(e.end(), rest.begin(), rest.end());
  e[1] = static_cast<UCHAR>(e.size() - 2);
  return e;
}

// Records: BE {AIFSN 3, CW 15-1023}, BK {7, 15-1023}, VI {2, ACM, 7-15, 94}, VO {2, ACM, 3-7, 47}.
const Bytes kUsual = {0x03, 0xA4, 0, 0, 0x27, 0xA4, 0, 0, 0x52, 0x43, 94, 0, 0x72, 0x32, 47, 0};
// The same sets voice first, voice's AIFSN 0 (the first position's default is 3).
const Bytes kVoiceFirst = {0x70, 0x32, 47, 0, 0x52, 0x43, 94, 0, 0x03, 0xA4, 0, 0, 0x27, 0xA4, 0, 0};

Bytes Parameters(UCHAR qosInfo, const Bytes& records) {
  Bytes rest = {qosInfo, 0};
  rest.insert(rest.end(), records.begin(), records.end());
  return Wmm(kWmmSubtypeParameter, rest);
}

TEST(QosWmmReader, ReadsTheParameterElementByAci) {
  struct Case {
    const char* name;
    std::vector<Bytes> elements;
    NDIS_STATUS status;
    UCHAR qosInfo;
    UCHAR voiceAifsn;
  } cases[] = {
      {"usual order", {Parameters(0x83, kUsual)}, NDIS_STATUS_SUCCESS, 0x03, 0x72},
      {"voice first, AIFSN 0", {Parameters(0x05, kVoiceFirst)}, NDIS_STATUS_SUCCESS, 0x05, 0x73},
      {"information element only", {Wmm(kWmmSubtypeInformation, {0x01})}, STATUS_UNSUCCESSFUL, 0, 0},
      {"version 2", {Wmm(kWmmSubtypeParameter, Bytes(18, 0), 2)}, STATUS_UNSUCCESSFUL, 0, 0},
      // One record byte cut off: the element counts as absent, the next whole one is read.
      {"short", {Wmm(kWmmSubtypeParameter, Bytes(17, 0x22))}, STATUS_UNSUCCESSFUL, 0, 0},
      {"short, then whole", {Wmm(kWmmSubtypeParameter, Bytes(17, 0x22)), Parameters(0x02, kUsual)},
       NDIS_STATUS_SUCCESS, 0x02, 0x72},
      {"none", {}, STATUS_UNSUCCESSFUL, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lists l;
    for (const Bytes& e : c.elements) l.Add(e);
    AcParamRecord p[4];
    for (AcParamRecord& r : p) r = {0xEEEE, 0xEEEE, 0xEE, 0xEE, 0xEEEE};
    UCHAR info = 0xFF;
    ASSERT_EQ(hQosWmmIsWmmType(&l.ie, &info, p), c.status);
    if (c.status != NDIS_STATUS_SUCCESS) continue;
    EXPECT_EQ(info, c.qosInfo);
    EXPECT_EQ(p[kAcBestEffort].cwMin, 15);
    EXPECT_EQ(p[kAcBestEffort].cwMax, 1023);
    EXPECT_EQ(p[kAcBackground].aciAifsn, 0x27);
    EXPECT_EQ(p[kAcVideo].aciAifsn, 0x52);
    EXPECT_EQ(p[kAcVideo].txopUs, 94 * 32);
    EXPECT_EQ(p[kAcVoice].cwMin, 3);
    EXPECT_EQ(p[kAcVoice].cwMax, 7);
    EXPECT_EQ(p[kAcVoice].aciAifsn, c.voiceAifsn);
    // The WMM reader leaves the ecw byte as it was.
    for (const AcParamRecord& r : p) EXPECT_EQ(r.ecw, 0xEE);
  }
}

TEST(QosWmmReader, RaisesCwMaxToCwMinAndDefaultsAifsnZeroByPosition) {
  // ECWmin 5 with ECWmax 3; AIFSN 0 in every position: 3, 7, 2, 2 whatever the ACI.
  const Bytes records = {0x60, 0x35, 1, 0, 0x40, 0x35, 2, 0, 0x20, 0x35, 3, 0, 0x00, 0x35, 0xFF, 0x0F};
  Lists l;
  l.Add(Parameters(0, records));
  AcParamRecord p[4] = {};
  UCHAR info = 0;
  ASSERT_EQ(hQosWmmIsWmmType(&l.ie, &info, p), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p[kAcVoice].aciAifsn, 0x63);
  EXPECT_EQ(p[kAcVideo].aciAifsn, 0x47);
  EXPECT_EQ(p[kAcBackground].aciAifsn, 0x22);
  EXPECT_EQ(p[kAcBestEffort].aciAifsn, 0x02);
  for (const AcParamRecord& r : p) {
    EXPECT_EQ(r.cwMin, 31);
    EXPECT_EQ(r.cwMax, 31);
  }
  EXPECT_EQ(p[kAcBestEffort].txopUs, static_cast<USHORT>(0x0FFF * 32));  // kept in 16 bits
}

TEST(QosEdcaReader, QosCapabilityAndEdcaParameterSet) {
  const Bytes edca = [] {
    Bytes e = {12, 18, 0x07, 0};
    e.insert(e.end(), kVoiceFirst.begin(), kVoiceFirst.end());
    return e;
  }();
  Bytes shortEdca = edca;
  shortEdca.pop_back();
  shortEdca[1] = 17;
  struct Case {
    const char* name;
    std::vector<Bytes> elements;
    NDIS_STATUS status;
    UCHAR qosInfo;
  } cases[] = {
      {"both: the capability's byte", {{46, 1, 0x2A}, edca}, NDIS_STATUS_SUCCESS, 0x2A},
      {"EDCA only: its first byte", {edca}, NDIS_STATUS_SUCCESS, 0x07},
      {"capability only: the count", {{46, 1, 0x09}}, 0x10002, 0x09},
      {"neither", {}, STATUS_UNSUCCESSFUL, 0},
      {"short EDCA counts as absent", {{46, 1, 0x03}, shortEdca}, 0x10002, 0x03},
      {"short EDCA alone", {shortEdca}, STATUS_UNSUCCESSFUL, 0},
      {"empty capability counts as absent", {{46, 0}}, STATUS_UNSUCCESSFUL, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lists l;
    for (const Bytes& e : c.elements) l.Add(e);
    AcParamRecord p[4] = {};
    UCHAR info = 0;
    ASSERT_EQ(prvGetCountAndAcFromEdcaIe(&l.ie, &info, p), c.status);
    if (c.status == STATUS_UNSUCCESSFUL) continue;
    EXPECT_EQ(info, c.qosInfo);
    if (c.status != NDIS_STATUS_SUCCESS) continue;
    EXPECT_EQ(p[kAcVoice].aciAifsn, 0x73);  // AIFSN 0 in the first position
    EXPECT_EQ(p[kAcVoice].ecw, 0x32);       // 802.11e keeps the ECW byte
    EXPECT_EQ(p[kAcVideo].txopUs, 94 * 32);
  }
}

TEST(QosWmmReader, QosInfoComesFromAWholeInformationOrParameterElement) {
  struct Case {
    std::vector<Bytes> elements;
    NDIS_STATUS status;
    UCHAR info;
  } cases[] = {
      {{Wmm(kWmmSubtypeInformation, {0x8F})}, NDIS_STATUS_SUCCESS, 0x8F},
      {{Parameters(0x81, kUsual)}, NDIS_STATUS_SUCCESS, 0x81},
      {{Wmm(kWmmSubtypeInformation, {})}, STATUS_UNSUCCESSFUL, 0},  // no byte 8
      {{Wmm(kWmmSubtypeSa, {0x80})}, STATUS_UNSUCCESSFUL, 0},
  };
  for (const Case& c : cases) {
    Lists l;
    for (const Bytes& e : c.elements) l.Add(e);
    UCHAR info = 0;
    EXPECT_EQ(prvGetWmmQosInfoFromWmmIeDesc(&l.ie.lists[kIeKindWmm], &info), c.status);
    if (c.status == NDIS_STATUS_SUCCESS) EXPECT_EQ(info, c.info);
  }
  EXPECT_EQ(prvGetWmmQosInfoFromWmmIeDesc(nullptr, nullptr), STATUS_UNSUCCESSFUL);
  // The finder needs the subtype and version bytes inside the element.
  Lists cut;
  cut.Add({221, 5, 0x00, 0x50, 0xF2, 0x02, kWmmSubtypeSa});
  EXPECT_FALSE(hQosWmmHasWmmIeWithSubType(&cut.ie.lists[kIeKindWmm], kWmmSubtypeSa, nullptr));
}

TEST(QosWmmReader, TheSubtype5ElementNeedsItsQosInfoByte) {
  Lists l;
  l.Add({221, 6, 0x00, 0x50, 0xF2, 0x02, kWmmSubtypeSa, 0x01});  // ends before byte 8
  EXPECT_TRUE(hQosWmmHasWmmIeWithSubType(&l.ie.lists[kIeKindWmm], kWmmSubtypeSa, nullptr));
  EXPECT_EQ(prvhqosFindWmmElement(&l.ie.lists[kIeKindWmm], kWmmSubtypeSa, kWmmInformationLength), nullptr);
  l.Add(Wmm(kWmmSubtypeSa, {0x8A}));
  const UCHAR* e = prvhqosFindWmmElement(&l.ie.lists[kIeKindWmm], kWmmSubtypeSa, kWmmInformationLength);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e[8], 0x8A);
}

TEST(QosMediumTime, ANominalSizeOfZeroIsRefusedAndTheTspecKept) {
  // 0, or bit 15 (the fixed-size flag) alone: no packet rate to divide by.
  QosService s{};
  for (USHORT nominal : {USHORT{0}, USHORT{0x8000}}) {
    UCHAR tspec[kQosTspecBytes];
    std::memset(tspec, 0xA5, sizeof(tspec));
    tspec[3] = static_cast<UCHAR>(nominal);
    tspec[4] = static_cast<UCHAR>(nominal >> 8);
    UCHAR before[kQosTspecBytes];
    std::memcpy(before, tspec, sizeof(tspec));
    EXPECT_EQ(prvHqosCalculateMediumTime(&s, 6, tspec), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(std::memcmp(before, tspec, sizeof(tspec)), 0);
  }
}

TEST(QosMediumTime, PerPacketTimeTimesPacketsPerSecond) {
  // AIFSN 2, CWmin 3, CWmax 7, 300 µs a frame, 200-byte frames at 96,000 bit/s: 60
  // packets per second of 2 + 300 + 5 = 307 µs, (307 × 60) >> 5.
  const AcParamRecord p = {3, 7, 0x42, 0x32, 0};
  EXPECT_EQ(prvhqosMediumTime(&p, 300, 200, 96000), 575);
  EXPECT_EQ(prvhqosMediumTime(&p, 300, 0, 96000), 0);
  // The product is not cut to 32 bits before the shift.
  const AcParamRecord slow = {1023, 1023, 0x0F, 0xAA, 0};
  EXPECT_EQ(prvhqosMediumTime(&slow, 0xFFFFFFF0u, 1, 800), static_cast<USHORT>(((0xFFFFFFF0ull + 1038) * 100) >> 5));
}

}  // namespace
