// EDCA parameters on MAC types 2 and 3: defaults derived from each RXON sent, the explicit
// QoS request, the burst OID, ADDTS/DELTS and the frame-duration OID; what reaches the
// model's QoS commands.
#include "win_driver/lower_mac/aux/mutil.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"
#include "win_driver/lower_mac/scheduler/msched_internal.h"

namespace {

using namespace sendtest;
using sim::ucode::QosParams;

struct Ac {
  uint16_t cwMin, cwMax;
  uint8_t aifsn;
  uint16_t txop;
};

class QosParamsTest : public SendRoadTest {
 protected:
  void SetUp() override {
    SendRoadTest::SetUp();
    Up(false);
  }
  // The RXON the connection service would have sent, raised as its event.
  void RxonSent(UCHAR deviceType, ULONG flags, ULONG filter) {
    RxOnParams rxon{};
    rxon.deviceType = deviceType;
    rxon.flags = flags;
    rxon.filterFlags = filter;
    // The receive chains known: no RXON of the calibration's default chains follows.
    SetOrdinal(MIB_CHAIN_NOISE_RX_CHAINS, 7);
    ASSERT_EQ(Raise(MMAC_EV_RXON_CMD_SENT, &rxon, sizeof(rxon)), NDIS_STATUS_SUCCESS);
  }
  const QosParams& Last(int context = 0) {
    const auto& sent = nic().microcode.commands().QosCommands(context);
    EXPECT_FALSE(sent.empty());
    static QosParams none;
    return sent.empty() ? none : sent.back();
  }
  size_t Sent(int context = 0) { return nic().microcode.commands().QosCommands(context).size(); }
  static void Expect(const QosParams& q, const Ac (&want)[4]) {
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(q.ac[i].cwMin, want[i].cwMin) << "category " << i;
      EXPECT_EQ(q.ac[i].cwMax, want[i].cwMax) << "category " << i;
      EXPECT_EQ(q.ac[i].aifsn, want[i].aifsn) << "category " << i;
      EXPECT_EQ(q.ac[i].txop, want[i].txop) << "category " << i;
    }
  }
  NDIS_STATUS Set(ULONG oid, const void* data, ULONG length, ULONG* needed = nullptr) {
    return Command(oid, data, length, needed);
  }
  NDIS_STATUS Query(ULONG oid, void* buffer, ULONG length, ULONG* needed = nullptr) {
    ULONG written = 0, need = 0;
    const NDIS_STATUS status = mmacAlMpQueryInformation(fp(), oid, buffer, length, &written, &need);
    Run(2000);
    if (needed) *needed = need;
    return status;
  }
};

constexpr ULONG kShortSlot = 0x10, kProtection = 0x08, kAssociated = 0x20;

struct DefaultsCase {
  const char* name;
  UCHAR deviceType;
  ULONG flags, filter, burst;
  Ac want[4];
  ULONG qosFlag;
};

// 802.11's defaults: OFDM (cw 15) and DSSS (cw 31), with and without QoS, and the burst TXOP.
const DefaultsCase kDefaults[] = {
    {"OfdmNoQos", 3, kShortSlot, kAssociated, 0, {{15, 1023, 2, 0}, {15, 1023, 2, 0}, {15, 1023, 2, 0}, {15, 1023, 2, 0}}, 0},
    {"DsssNoQos", 3, 0, kAssociated, 0, {{31, 1023, 2, 0}, {31, 1023, 2, 0}, {31, 1023, 2, 0}, {31, 1023, 2, 0}}, 0},
    {"BurstTxop", 3, kShortSlot, kAssociated, 1,
     {{15, 1023, 2, 0}, {15, 1023, 2, 65535}, {15, 1023, 2, 65535}, {15, 1023, 2, 65535}}, 0},
    {"BurstNeedsAssociation", 3, kShortSlot, 0, 1,
     {{15, 1023, 2, 0}, {15, 1023, 2, 0}, {15, 1023, 2, 0}, {15, 1023, 2, 0}}, 0},
    {"IbssOfdmQos", 4, kShortSlot, kAssociated, 1, {{15, 1023, 3, 0}, {15, 1023, 7, 0}, {7, 15, 2, 3008}, {3, 7, 2, 1504}}, 1},
    {"IbssDsssQos", 4, kProtection, kAssociated, 0,
     {{31, 1023, 3, 0}, {31, 1023, 7, 0}, {15, 31, 2, 6016}, {7, 15, 2, 3264}}, 1},
};

TEST_F(QosParamsTest, DefaultsPerRxonReachTheModel) {
  for (const DefaultsCase& c : kDefaults) {
    SCOPED_TRACE(c.name);
    SetOrdinal(MIB_PACKET_BURST_ENABLED, c.burst);
    SetOrdinal(MIB_BEACON_INTERVAL, 100);
    SetOrdinal(MIB_OPERATIONAL_RATES, 0x00150015);
    RxonSent(c.deviceType, c.flags, c.filter);
    Expect(Last(), c.want);
    EXPECT_EQ(Last().flags & 1u, c.qosFlag);
    MmacQosParams stored{};
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_QOS_PARAMS, sizeof(stored), &stored), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(stored.ac[2].txopLimit, c.want[2].txop) << "the MIB keeps what was sent";
  }
}

TEST_F(QosParamsTest, SecondContextSendsCommand183WithOnlyTheQosBit) {
  SetOrdinal(MIB_HT_MODE, 1);
  RxonSent(3, kShortSlot, kAssociated);
  EXPECT_EQ(Last(0).flags & 0x2u, 0x2u) << "the main context carries HT";
  const size_t main = Sent(0);
  RxonSent(7, kShortSlot, kAssociated);
  EXPECT_EQ(Sent(0), main);
  EXPECT_EQ(Last(1).flags, 0u);
  Expect(Last(1), {{15, 1023, 2, 0}, {15, 1023, 2, 0}, {15, 1023, 2, 0}, {15, 1023, 2, 0}});
}

TEST_F(QosParamsTest, ExplicitRequestHoldsUntilDefaultsAreAskedFor) {
  MmacQosParametersRequest q{};
  q.context = 0;
  q.ac[0] = {15, 1023, 7, 0, 0};     // background
  q.ac[1] = {15, 1023, 3, 0, 0};     // best effort
  q.ac[2] = {7, 15, 2, 0, 3008};     // video
  q.ac[3] = {3, 7, 0x52, 0, 1504};   // voice; only the AIFSN's low bits go out
  q.qosInfo = 0x20;
  q.htEnabled = 1;
  ASSERT_EQ(Set(MMAC_CMD_QOS_PARAMETERS, &q, sizeof(q)), NDIS_STATUS_SUCCESS);
  const Ac want[4] = {{15, 1023, 3, 0}, {15, 1023, 7, 0}, {7, 15, 2, 3008}, {3, 7, 2, 1504}};
  Expect(Last(), want);
  EXPECT_EQ(Last().flags, 0x13u) << "QoS, HT and the U-APSD bit of the QoS-info byte";
  RxonSent(3, 0, kAssociated);
  Expect(Last(), want);
  ASSERT_EQ(Set(MMAC_CMD_QOS_DEFAULTS, nullptr, 0), NDIS_STATUS_SUCCESS);
  RxonSent(3, 0, kAssociated);
  Expect(Last(), {{31, 1023, 2, 0}, {31, 1023, 2, 0}, {31, 1023, 2, 0}, {31, 1023, 2, 0}});
  ULONG needed = 0;
  EXPECT_EQ(Set(MMAC_CMD_QOS_PARAMETERS, &q, sizeof(q) - 1, &needed), NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(QosParamsTest, WithTheNicBusyTheRequestOnlyUpdatesTheMib) {
  RxonSent(3, kShortSlot, kAssociated);
  const size_t before = Sent();
  SetOrdinal(MIB_NIC_BUSY, 1);
  MmacQosParametersRequest q{};
  q.ac[2] = {3, 7, 2, 0, 999};
  ASSERT_EQ(Set(MMAC_CMD_QOS_PARAMETERS, &q, sizeof(q)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Sent(), before);
  MmacQosParams stored{};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_QOS_PARAMS, sizeof(stored), &stored), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(stored.ac[2].txopLimit, 999u);
  SetOrdinal(MIB_NIC_BUSY, 0);
}

TEST_F(QosParamsTest, BurstOidChecksItsBufferAndValue) {
  ULONG needed = 0;
  UCHAR small[3] = {};
  EXPECT_EQ(Query(OID_VOKRA_VOKRA_PACKET_BURST, small, sizeof(small), &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 4u);
  ULONG two = 2;
  EXPECT_EQ(Set(OID_VOKRA_VOKRA_PACKET_BURST, &two, sizeof(two)), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(Ordinal(MIB_PACKET_BURST_ENABLED), 0u);
  EXPECT_EQ(Set(OID_VOKRA_VOKRA_PACKET_BURST, small, sizeof(small), &needed), NDIS_STATUS_INVALID_LENGTH)
      << "a short set is not read past its end";
  const size_t before = Sent();
  ULONG one = 1;
  ASSERT_EQ(Set(OID_VOKRA_VOKRA_PACKET_BURST, &one, sizeof(one)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ordinal(MIB_PACKET_BURST_ENABLED), 1u);
  EXPECT_EQ(Sent(), before + 1) << "the defaults are derived again and sent";
  ULONG value = 0;
  ASSERT_EQ(Query(OID_VOKRA_VOKRA_PACKET_BURST, &value, sizeof(value)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, 1u);
}

TEST_F(QosParamsTest, AddTsAndDelTs) {
  UCHAR request[16] = {};
  EXPECT_EQ(Set(MMAC_CMD_ADDTS, request, sizeof(request)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Set(MMAC_CMD_DELTS, request, sizeof(request)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Set(MMAC_CMD_DELTS, nullptr, 0), WDRV_STATUS_BAD_ARGUMENT);
}

TEST_F(QosParamsTest, FrameDurationChecksItsBufferAndLength) {
  RxonSent(3, kShortSlot, kAssociated);
  SetOrdinal(MIB_LINK_TX_RATE, 3);  // 54 Mbit/s
  SetOrdinal(MIB_RTS_THRESHOLD, 1000);
  UCHAR seven[7] = {};
  ULONG needed = 0;
  EXPECT_EQ(Query(OID_ZWLAN_CALC_FRAME_DURATION, seven, sizeof(seven), &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 8u);
  ULONG wraps[2] = {0xFFFFFFFE, 0};
  EXPECT_EQ(Query(OID_ZWLAN_CALC_FRAME_DURATION, wraps, sizeof(wraps)), NDIS_STATUS_INVALID_DATA);
  ULONG below[2] = {995, 0}, at[2] = {996, 0};
  ASSERT_EQ(Query(OID_ZWLAN_CALC_FRAME_DURATION, below, sizeof(below)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Query(OID_ZWLAN_CALC_FRAME_DURATION, at, sizeof(at)), NDIS_STATUS_SUCCESS);
  EXPECT_GT(below[1], 0u);
  // Reaching the RTS threshold adds the RTS/CTS exchange, far more than one byte's time.
  EXPECT_GT(at[1], below[1] + 20);
}

}  // namespace
