// Ageing, flush, deletions and the beacon records handed to the lower MAC.
#include "platform/sched/sched.h"
#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hscn.h"
#include "win_driver/upper_mac/scan_connection/tests/hmfm_ndis6_fixture.h"
#include <unistd.h>

namespace hmfm_test {
namespace {

using sim::air::ApConfig;
using sim::air::SimAccessPoint;

class HmfmMaintenanceTest : public HmfmTest {
 public:
  // The scan service takes the lower MAC's channel results and scan ends only while a
  // scan of its own is pending, and refuses them otherwise, which stops the flow before
  // this service: these tests feed them outside a scan, to this service alone.
  void Start() {
    HmfmTest::Start();
    for (ULONG id : {HMAC_EV_NIC_CHANNEL_RESULT, HMAC_EV_NIC_SCAN_COMPLETE})
      emDisableHandlerForEvent(Fp()->eventManager, id, kHscnServiceId);
  }
  void Heard(uint8_t id, UCHAR channel) {
    ApConfig c;
    c.bssid[5] = id;
    c.channel = channel;
    ASSERT_EQ(Rx(SimAccessPoint(c).Beacon(1), channel), NDIS_STATUS_SUCCESS);
  }
  bool Has(uint8_t id) {
    ApConfig c;
    c.bssid[5] = id;
    BssDescription d;
    return Entry(Key(c.bssid, c.ssid), &d);
  }
  ULONG Misses(uint8_t id) {
    ApConfig c;
    c.bssid[5] = id;
    BssDescription d;
    return Entry(Key(c.bssid, c.ssid), &d) ? d.missCount : 99;
  }
  // The lower MAC reports a notification's first 8 bytes: the header, channel and band.
  NDIS_STATUS ChannelResult(UCHAR channel, UCHAR band24 = 1, size_t length = 8) {
    std::vector<uint8_t> data(length < 6 ? 6 : length, 0);
    data[4] = channel;
    data[5] = band24;
    StatusEventRecord r{0x60040083, data.data(), static_cast<ULONG>(length)};
    return fpStartFlowWithEvent(Fp(), HMAC_EV_NIC_CHANNEL_RESULT, 1, &r, sizeof(r));
  }
  NDIS_STATUS ScanComplete() { return fpStartFlowWithEvent(Fp(), HMAC_EV_NIC_SCAN_COMPLETE, 1, nullptr, 0); }
  void Scan(UCHAR channel) {
    ASSERT_EQ(ChannelResult(channel), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(ScanComplete(), NDIS_STATUS_SUCCESS);
  }
  void SetActive(uint8_t id) {
    ApConfig c;
    c.bssid[5] = id;
    MibBssKey key = Key(c.bssid, c.ssid);
    HmfmTableLock lock(Upper(), false);
    ASSERT_EQ(mibBssTblSetActive(Upper()->bssTable, &key), NDIS_STATUS_SUCCESS);
  }
  NDIS_STATUS PhyState(ULONG event, UCHAR hardware, UCHAR software, ULONG length = 12) {
    std::vector<uint8_t> data(12, 0);
    data[8] = hardware;
    data[9] = software;
    StatusEventRecord r{MMAC_STATUS_PHY_STATE_CHANGED, data.data(), length};
    return fpStartFlowWithEvent(Fp(), event, 1, &r, sizeof(r));
  }
  // The lower MAC's stored beacon record of a slot, copied out.
  bool LowerBeacon(ULONG slot, ParsedBeacon* out) {
    Mib* lower = c_->lowerFp->mib;
    MibLockRequest lock{};
    lock.varLenTable = lower->varLenTable;
    imibAquireTblLock(lower, &lock);
    const auto* r = static_cast<const BeaconRecord*>(mibOrdVarLenTblGet(lower->varLenTable, slot));
    const bool ok = r != nullptr;
    if (ok) std::memcpy(static_cast<void*>(out), &r->beacon, sizeof(*out));
    imibReleaseTblLock(lower, &lock);
    return ok;
  }
};

TEST_F(HmfmMaintenanceTest, AScanAgesEachChannelItLeaves) {
  Start();
  Heard(1, 1);
  Heard(6, 6);
  Heard(11, 11);
  ASSERT_EQ(ChannelResult(1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(ChannelResult(1), NDIS_STATUS_SUCCESS);  // the same channel ages nothing
  EXPECT_EQ(Misses(1), 0u);
  ASSERT_EQ(ChannelResult(6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Misses(1), 1u);
  EXPECT_EQ(Misses(6), 0u);
  ASSERT_EQ(ChannelResult(11), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Misses(6), 1u);
  EXPECT_EQ(Misses(11), 0u);
  ASSERT_EQ(ScanComplete(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Misses(11), 1u);
  EXPECT_EQ(Service()->lastChannel[0], 0);
  // The 5 GHz record of channel 1 would be another band: band flag 0.
  ASSERT_EQ(ChannelResult(1, 0), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(ScanComplete(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Misses(1), 1u);
  // A result without its data, or without its band flag, records nothing.
  EXPECT_NE(fpStartFlowWithEvent(Fp(), HMAC_EV_NIC_CHANNEL_RESULT, 1, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ChannelResult(6, 1, 5), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(Service()->lastChannel[0], 0);
  // The microcode's whole record, when a road gives it, is taken as well.
  ASSERT_EQ(ChannelResult(6, 1, 20), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Service()->lastChannel[0], 6);
}

TEST_F(HmfmMaintenanceTest, EntriesGoAfterFourUnheardScansOrTwoMinutes) {
  Start();
  Heard(6, 6);
  Scan(6);  // heard during it: 1
  Heard(6, 6);  // heard again in between: back to 0
  for (int i = 0; i < 4; i++) {
    Scan(6);
    EXPECT_EQ(Has(6), i < 4 && Misses(6) <= 4) << i;
  }
  EXPECT_EQ(Misses(6), 4u);
  Scan(6);
  EXPECT_FALSE(Has(6));
  EXPECT_EQ(mibOrdTblGet(Upper()->ordTable, MIB_BSS_TABLE_COUNT), 0u);

  Heard(7, 6);
  sched::AdvanceMs(120900);  // counts as 120 seconds
  Scan(6);
  EXPECT_TRUE(Has(7));
  sched::AdvanceMs(200);
  Scan(6);
  EXPECT_FALSE(Has(7));
}

TEST_F(HmfmMaintenanceTest, TheActiveEntryOutlivesScansFlushAndKeptResumes) {
  Start();
  Heard(1, 6);
  Heard(2, 6);
  SetActive(1);
  for (int i = 0; i < 6; i++) Scan(6);
  EXPECT_TRUE(Has(1));
  EXPECT_FALSE(Has(2));
  Heard(2, 6);
  // Flush: a query fails, a set succeeds and keeps the active entry.
  ULONG w = 5, n = 5;
  OidEventRequest r{};
  r.bytesWritten = &w;
  r.bytesNeeded = &n;
  r.kind = 1;
  EXPECT_EQ(Oid(HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, &r), STATUS_UNSUCCESSFUL);
  r.kind = 2;
  EXPECT_EQ(Oid(HMAC_EV_OID_DOT11_FLUSH_BSS_LIST, &r), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(w, 0u);
  EXPECT_TRUE(Has(1));
  EXPECT_FALSE(Has(2));
  // A reset of type 1 and a resume that kept the link leave it.
  ULONG type = 1;
  std::vector<uint8_t> reset(12, 0);
  std::memcpy(reset.data(), &type, 4);
  ASSERT_EQ(mibOrdVarLenTblSetLocked(Upper(), MIB_SV_RESET_REQUEST, 12, reset.data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(fpStartFlowWithEvent(Fp(), HMAC_EV_RESET_INIT, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Has(1));
  ULONG kept = 1;
  StatusEventRecord resume{0, &kept, 4};
  EXPECT_EQ(fpStartFlowWithEvent(Fp(), HMAC_EV_RESUME_INIT, 1, &resume, sizeof(resume)), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Has(1));
  // Both radio states on, or a short record: nothing changes.
  EXPECT_EQ(PhyState(HMAC_EV_PHY_STATE_CHANGED, 1, 1), NDIS_STATUS_SUCCESS);
  EXPECT_NE(PhyState(HMAC_EV_PHY_STATE_CHANGED, 0, 0, 1), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Has(1));
  EXPECT_EQ(PhyState(HMAC_EV_OWNERSHIP_PHY_STATE_CHANGED, 1, 0), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(Has(1));
  EXPECT_EQ(Count(), 0u);
}

TEST_F(HmfmMaintenanceTest, ResetsOfTypeTwoAndHaltDeleteEveryEntry) {
  Start();
  Heard(1, 6);
  SetActive(1);
  ULONG type = 2;
  std::vector<uint8_t> reset(12, 0);
  std::memcpy(reset.data(), &type, 4);
  ASSERT_EQ(mibOrdVarLenTblSetLocked(Upper(), MIB_SV_RESET_REQUEST, 12, reset.data()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(fpStartFlowWithEvent(Fp(), HMAC_EV_RESET_INIT, 0, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(), 0u);
  Heard(2, 6);
  EXPECT_EQ(fpStartFlowWithEvent(Fp(), HMAC_EV_RADIO_OFF_NO_SETUP, 1, nullptr, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(), 0u);
  Heard(3, 6);
  ULONG lost = 0;
  StatusEventRecord resume{0, &lost, 4};
  EXPECT_EQ(fpStartFlowWithEvent(Fp(), HMAC_EV_RESUME_INIT, 1, &resume, sizeof(resume)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(), 0u);
}

// The candidate's beacon follows an attempt to connect (kind 9); a changed beacon of the
// active entry reaches the lower MAC before the change event's handlers run (kind 8).
TEST_F(HmfmMaintenanceTest, TheLowerMacGetsTheCandidatesAndTheActiveBeacon) {
  Start();
  ApConfig c;
  c.wmm = true;
  c.rsn = true;
  SimAccessPoint ap(c);
  ASSERT_EQ(Rx(ap.Beacon(5 << 10)), NDIS_STATUS_SUCCESS);
  MibBssKey key = Key(c.bssid, c.ssid);
  ASSERT_EQ(fpStartFlowWithEvent(Fp(), HMAC_EV_ATTEMPT_TO_CONNECT, 1, &key, sizeof(key)), NDIS_STATUS_SUCCESS);
  ParsedBeacon b;
  ASSERT_TRUE(LowerBeacon(MIB_VL_CANDIDATE_BEACON, &b));
  EXPECT_EQ(std::memcmp(b.reserved0, c.bssid, 6), 0);
  EXPECT_EQ(b.beaconInterval, 100);
  EXPECT_EQ(b.capability, 0x0011);
  ASSERT_EQ(b.ie.lists[kIeKindTim].count, 1u);
  ASSERT_EQ(b.ie.lists[kIeKindWmm].count, 1u);
  // Attempts without a key or for an unknown one fail.
  EXPECT_NE(fpStartFlowWithEvent(Fp(), HMAC_EV_ATTEMPT_TO_CONNECT, 1, nullptr, 0), NDIS_STATUS_SUCCESS);
  MibBssKey unknown = key;
  unknown.bssid[0] = 0x0A;
  EXPECT_NE(fpStartFlowWithEvent(Fp(), HMAC_EV_ATTEMPT_TO_CONNECT, 1, &unknown, sizeof(unknown)), NDIS_STATUS_SUCCESS);

  SetActive(c.bssid[5]);
  ap.config().dtimPeriod = 3;
  posted.clear();
  ASSERT_EQ(Rx(ap.Beacon(6 << 10)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PostedIds(),
            (std::vector<ULONG>{HMAC_EV_RX_BEACON, HMAC_EV_BSS_ENTRY_CHANGED, HMAC_EV_ACTIVE_BEACON_CHANGED}));
  ASSERT_TRUE(LowerBeacon(MIB_VL_ACTIVE_BEACON, &b));
  ASSERT_EQ(b.ie.lists[kIeKindTim].count, 1u);
  EXPECT_EQ(b.ie.lists[kIeKindTim].first->element[3], 3);  // the new DTIM period
  EXPECT_EQ(std::memcmp(b.bssid, c.bssid, 6), 0);          // the second address

  // The record read back as a beacon (its fixed fields and element area) reads as the
  // AP's own beacon does.
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not on PATH";
  Mib* lower = c_->lowerFp->mib;
  std::vector<uint8_t> area;
  {
    MibLockRequest lock{};
    lock.varLenTable = lower->varLenTable;
    imibAquireTblLock(lower, &lock);
    const auto* r = static_cast<const BeaconRecord*>(mibOrdVarLenTblGet(lower->varLenTable, MIB_VL_ACTIVE_BEACON));
    ASSERT_NE(r, nullptr);
    for (const IeList& l : r->beacon.ie.lists)
      for (const IeListNode* n = l.first; n; n = n->next) area.insert(area.end(), n->element, n->element + 2 + n->element[1]);
    imibReleaseTblLock(lower, &lock);
  }
  const auto original = ap.Beacon(6 << 10);
  std::vector<uint8_t> rebuilt(original.begin(), original.begin() + 36);
  rebuilt.insert(rebuilt.end(), area.begin(), area.end());
  const std::string path = ::testing::TempDir() + "hmfm_parsed_beacon_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(sim::air::WritePcap(path, {original, rebuilt}));
  EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
  const std::vector<std::string> fields = {"wlan.ssid", "wlan.ds.current_channel", "wlan.tim.dtim_period",
                                           "wlan.supported_rates", "wlan.rsn.version", "wlan.wfa.ie.type"};
  auto rows = sim::air::Tshark::Fields(path, fields);
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < fields.size(); i++) EXPECT_EQ(rows[0][i], rows[1][i]) << fields[i];
}

}  // namespace
}  // namespace hmfm_test
