// The OS's security road against a recording double of the adapter and the tests' own
// authenticator: EAPOL frames out of the driver's indications into the supplicant, its
// replies out as ToDS data frames, and the key OIDs, byte for byte, only after message 4
// or group message 2 went out.
#include "platform/ndis/host/os_security.h"

#include <gtest/gtest.h>

#include "platform/ndis/host/tests/test_authenticator.h"

namespace {

using namespace platform::ndis::host;
using namespace platform::ndis::host::dot11;
using supplicant_test::Authenticator;
using supplicant_test::Hex;
using supplicant_test::Slice;
using supplicant_test::Str;
namespace sp = platform::ndis::host::supplicant;

// A data frame from the AP (FromDS) carrying `pdu` as EAPOL; `qosOrder`: a QoS data frame
// with the Order bit (a 30-byte header).
std::vector<uint8_t> FromAp(const Authenticator& ap, const sp::Bytes& pdu, bool qosOrder = false) {
  std::vector<uint8_t> f(qosOrder ? 30 : 24, 0);
  f[0] = qosOrder ? 0x88 : 0x08;
  f[1] = static_cast<uint8_t>(0x02 | (qosOrder ? 0x80 : 0));
  std::copy(ap.spa.begin(), ap.spa.end(), f.begin() + 4);
  std::copy(ap.aa.begin(), ap.aa.end(), f.begin() + 10);
  std::copy(ap.aa.begin(), ap.aa.end(), f.begin() + 16);
  const uint8_t llc[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x88, 0x8E};
  f.insert(f.end(), llc, llc + 8);
  f.insert(f.end(), pdu.begin(), pdu.end());
  return f;
}

struct Road : ::testing::Test {
  Authenticator ap;
  std::unique_ptr<OsSecurityRoad> road;
  std::vector<std::vector<uint8_t>> frames;  // sent
  std::vector<std::string> events;           // "frame", or the OID's hex

  void Start(bool wpa2) {
    ap.wpa2 = wpa2;
    ap.pairwise = wpa2 ? kCipherCcmp : kCipherTkip;
    ap.pmk = sp::PskFromPassphrase("correct horse battery", Str("secured"));
    ap.element = wpa2 ? supplicant_test::kRsnElement : supplicant_test::kWpaElement;
    ap.gtk = sp::Bytes(wpa2 ? 16 : 32, 0);
    for (size_t i = 0; i < ap.gtk.size(); i++) ap.gtk[i] = static_cast<uint8_t>(0x40 + i);
    OsSecurityRoadConfig c;
    c.protocol = wpa2 ? sp::Protocol::Wpa2 : sp::Protocol::Wpa;
    c.pairwiseCipher = c.groupCipher = ap.pairwise;
    c.passphrase = "correct horse battery";
    c.ssid = "secured";
    c.bssid = ap.aa;
    c.own = ap.spa;
    c.ownElement = c.apElement = ap.element;
    OsSecurityIo io;
    io.send = [this](const std::vector<uint8_t>& f) {
      frames.push_back(f);
      events.push_back("frame");
    };
    io.set = [this](NDIS_OID oid, const std::vector<uint8_t>&) {
      char t[16];
      std::snprintf(t, sizeof t, "%08X", oid);
      events.push_back(t);
      OidResult r;
      r.status = NDIS_STATUS_SUCCESS;
      return r;
    };
    road = std::make_unique<OsSecurityRoad>(c, io);
    ASSERT_TRUE(road->ready());
  }
  // The EAPOL PDU of the last frame sent, after checking its 802.11 and LLC headers.
  sp::Bytes LastPdu() {
    const std::vector<uint8_t>& f = frames.back();
    EXPECT_GE(f.size(), 32u);
    EXPECT_EQ(Slice(f, 0, 2), Hex("0801"));  // data, ToDS
    EXPECT_EQ(Slice(f, 4, 6), sp::Bytes(ap.aa.begin(), ap.aa.end()));
    EXPECT_EQ(Slice(f, 10, 6), sp::Bytes(ap.spa.begin(), ap.spa.end()));
    EXPECT_EQ(Slice(f, 16, 6), sp::Bytes(ap.aa.begin(), ap.aa.end()));
    EXPECT_EQ(Slice(f, 24, 8), Hex("aaaa03000000888e"));
    return Slice(f, 32, f.size() - 32);
  }
  void FourWay() {
    ASSERT_TRUE(road->Receive(FromAp(ap, ap.Message1())));
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(ap.TakeMessage2(LastPdu()));
    EXPECT_EQ(events, (std::vector<std::string>{"frame"}));  // no key before message 4
    ap.counter++;
    ASSERT_TRUE(road->Receive(FromAp(ap, ap.Message3(0x305), true)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(ap.MicVerifies(LastPdu()));
  }
};

TEST_F(Road, Wpa2KeysByOidAfterMessage4ThenAGroupRekey) {
  Start(true);
  ASSERT_NO_FATAL_FAILURE(FourWay());
  EXPECT_EQ(events, (std::vector<std::string>{"frame", "frame", "0E01018C", "0E01018B"}));
  ASSERT_EQ(road->keyOids().size(), 2u);
  // Byte array head, then one record: peer, CCMP, both directions, key length 28, then the
  // CCMP key field (IV48 0, length 16, the TK).
  const std::vector<uint8_t> mapping = supplicant_test::Hex(
      "80011000" "30000000" "30000000" "020000000001" "0000" "04000000" "03000000" "0000" "1c00"
      "000000000000" "0000" "10000000");
  EXPECT_EQ(road->keyOids()[0].data, [&] {
    std::vector<uint8_t> b = mapping;
    const sp::Bytes tk = Slice(ap.ptk, 32, 16);
    b.insert(b.end(), tk.begin(), tk.end());
    return b;
  }());
  // Default key: id 1, CCMP, no address, the RSC of message 3 as the IV48 counter.
  std::vector<uint8_t> group = Hex("80011800" "01000000" "04000000" "000000000000" "00" "00" "1c00"
                                   "050300000000" "0000" "10000000");
  group.insert(group.end(), ap.gtk.begin(), ap.gtk.end());
  EXPECT_EQ(road->keyOids()[1].data, group);

  ap.counter++;
  ap.gtkId = 2;
  for (auto& b : ap.gtk) b ^= 0xFF;
  ASSERT_TRUE(road->Receive(FromAp(ap, ap.GroupMessage1(0x9))));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(ap.MicVerifies(LastPdu()));
  EXPECT_EQ(events.back(), "0E01018B");
  EXPECT_EQ(events[events.size() - 2], "frame");  // group message 2 before the key
  group = Hex("80011800" "02000000" "04000000" "000000000000" "00" "00" "1c00" "090000000000" "0000" "10000000");
  group.insert(group.end(), ap.gtk.begin(), ap.gtk.end());
  EXPECT_EQ(road->keyOids().back().data, group);
  EXPECT_EQ(road->results(), (std::vector<sp::RxResult>{sp::RxResult::Message1, sp::RxResult::Message3,
                                                         sp::RxResult::GroupMessage1}));
}

TEST_F(Road, WpaTkipKeysCarryTheTemporalAndMichaelKeys) {
  Start(false);
  ASSERT_NO_FATAL_FAILURE(FourWay());
  ASSERT_EQ(road->keyOids().size(), 1u);  // WPA: the group key comes by its own handshake
  std::vector<uint8_t> mapping = Hex("80011000" "44000000" "44000000" "020000000001" "0000" "02000000" "03000000"
                                     "0000" "3000" "000000000000" "0000" "10000000" "10000000");
  const sp::Bytes tk = Slice(ap.ptk, 32, 32);
  mapping.insert(mapping.end(), tk.begin(), tk.end());
  EXPECT_EQ(road->keyOids()[0].data, mapping);

  ap.counter++;
  ASSERT_TRUE(road->Receive(FromAp(ap, ap.GroupMessage1(0x42))));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(events, (std::vector<std::string>{"frame", "frame", "0E01018C", "frame", "0E01018B"}));
  std::vector<uint8_t> group = Hex("80011800" "01000000" "02000000" "000000000000" "00" "00" "3000"
                                   "420000000000" "0000" "10000000" "10000000");
  group.insert(group.end(), ap.gtk.begin(), ap.gtk.end());
  EXPECT_EQ(road->keyOids().back().data, group);
}

TEST_F(Road, OnlyEapolDataFramesReachTheSupplicant) {
  Start(true);
  const std::vector<uint8_t> m1 = FromAp(ap, ap.Message1());
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  };
  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> f = m1;
    f[at] = v;
    return f;
  };
  const Case cases[] = {
      {"IPv4", with(31, 0x00)},
      {"not SNAP", with(26, 0x00)},
      {"management frame", with(0, 0x00)},
      {"null data", with(0, 0x48)},
      {"cut in the ethertype", std::vector<uint8_t>(m1.begin(), m1.begin() + 31)},
      {"shorter than a header", std::vector<uint8_t>(m1.begin(), m1.begin() + 20)},
      {"QoS header read as 24 bytes", with(0, 0x88)},
  };
  for (const Case& c : cases) EXPECT_FALSE(road->Receive(c.frame)) << c.what;
  EXPECT_TRUE(frames.empty());

  // Through the indications: only the EAPOL record is handed on, the mark moves past all.
  std::vector<ReceiveRecord> receives(3);
  receives[0].data = with(31, 0x00);
  receives[1].data = m1;
  receives[2].data = std::vector<uint8_t>(10, 0);
  size_t mark = 0;
  EXPECT_EQ(road->Poll(receives, &mark), 1u);
  EXPECT_EQ(mark, 3u);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ(road->Poll(receives, &mark), 0u);
}

TEST(OsSecurityRoadConfig, NoPskNoRoad) {
  OsSecurityRoadConfig c;
  c.passphrase = "short";
  c.ssid = "secured";
  OsSecurityRoad road(c, {});
  EXPECT_FALSE(road.ready());
  EXPECT_FALSE(road.Receive(std::vector<uint8_t>(64, 0x08)));
}

}  // namespace
