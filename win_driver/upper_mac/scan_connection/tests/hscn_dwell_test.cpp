// Passive dwells and suspend times from the BSS records: the serving BSS's beacon interval
// and DTIM period, and the candidate's beacon interval.
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/util.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/scan_connection/tests/hscn_ndis6_fixture.h"

namespace hscn_test {
namespace {

// A record of `table` with a beacon body (interval, and a TIM element with `dtim` unless
// it is 0); `withBody` false leaves the record without data.
BssDescription* AddBss(MibBssTable* table, ULONG band, UCHAR channel, USHORT interval, UCHAR dtim, bool withBody,
                       MibBssKey* outKey) {
  MibBssKey key{};
  key.bssid[5] = static_cast<UCHAR>(channel);
  key.band = band;
  key.ssidLength = 4;
  std::memcpy(key.ssid, "home", 4);
  UCHAR created = 0;
  void* record = nullptr;
  EXPECT_EQ(mibBssTblAdd(table, &key, channel, 0, &created, &record), NDIS_STATUS_SUCCESS);
  void* field = nullptr;
  EXPECT_EQ(mibBssTblGetFld(table, kBssFieldDescription, record, &field), NDIS_STATUS_SUCCESS);
  auto* d = static_cast<BssDescription*>(field);
  d->beaconInterval = interval;
  if (withBody) {
    d->beacon.length = kBssFixedFieldsLength;
    if (dtim) {
      UCHAR* tim = d->beacon.body + kBssFixedFieldsLength;
      const UCHAR element[] = {5, 4, 0, dtim, 0, 0};
      std::memcpy(tim, element, sizeof(element));
      d->beacon.length += sizeof(element);
      EXPECT_EQ(bssIeAppend(&d->ie.lists[IeKindTable[5]], tim), NDIS_STATUS_SUCCESS);
    }
  }
  *outKey = key;
  return d;
}

ULONG Dwell(const uint8_t* e) { return e[12] | e[13] << 8; }

// A periodic scan while associated: P from the serving BSS, D x B in each passive
// channel's share of the job's time.
TEST_F(HscnHostTest, PassiveDwellsFollowTheServingBss) {
  struct Case {
    const char* name;
    ULONG band;
    USHORT interval;
    UCHAR dtim;  // 0: no TIM element (counts as 2)
    bool withBody;
    ULONG dwell;  // 0: no passive channel
    ULONG beaconInterval;
    ULONG dtimTimesBeacon;
  };
  const Case cases[] = {
      {"DTIM 1, 5 GHz", 1, 100, 1, true, 88, 100, 100},
      {"DTIM 1, 2.4 GHz", 0, 100, 1, true, 88, 100, 100},
      {"DTIM 2, 2.4 GHz", 0, 100, 2, true, 120, 100, 200},
      {"DTIM 2, 5 GHz", 1, 100, 2, true, 110, 100, 200},
      {"no TIM, interval over 100", 1, 400, 0, true, 110, 100, 200},
      {"interval 30, DTIM 1", 1, 30, 1, true, 0, 30, 0},
      {"a record without data", 1, 100, 1, false, 110, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Start([&](ConfigStore& r) { r.SetInt("BandType", static_cast<LONG>(k.band)); });
    // 2.4 GHz has no passive-only channels here: scan them all passively.
    if (k.band == 0) S()->scanMode = kScanModeForcePassive;
    S()->associated = 1;
    mibOrdTblSet(Ord(), MIB_SCAN_MAX_OUT_OF_CHANNEL_TIME, 0);
    MibBssTable* table = c_->upperFp->mib->bssTable;
    MibBssKey key{};
    AddBss(table, k.band, k.band ? 36 : 6, k.interval, k.dtim, k.withBody, &key);
    ASSERT_EQ(mibBssTblSetActive(table, &key), NDIS_STATUS_SUCCESS);
    ScanTriggerRecord trigger{};
    trigger.flags = 1;
    trigger.bypass = 1;
    fpStartFlowWithEvent(c_->upperFp, HMAC_EV_SCAN_TRIGGER, 0, &trigger, sizeof(trigger));
    const ScanJob* job = S()->currentJob;
    ASSERT_NE(job, nullptr) << Crumbs();
    EXPECT_EQ(Get32(job->params + ScanRequestParams::beaconInterval), k.beaconInterval);
    const ULONG ad = hscnActiveDwell(k.band, job->params[ScanRequestParams::ssidCount]);
    ULONG passive = 0, total = 750;
    for (ULONG i = 0; i < job->params[ScanRequestParams::channelCount]; i++) {
      const uint8_t* e = job->params + ScanRequestParams::channels + i * ScanRequestParams::kChannelEntry;
      if (Get32(e + 4) & 1) {
        total += ad + 5;
        continue;
      }
      passive++;
      EXPECT_EQ(Dwell(e), k.dwell) << "channel " << int(e[0]);
      total += k.dtimTimesBeacon + k.dwell + 5;
    }
    EXPECT_EQ(passive != 0, k.dwell != 0);
    EXPECT_EQ(job->totalTime, total);
    Run(6000);
    adapter_->Halt();
  }
}

// The suspend time goes down in the candidate's beacon-time format; without a candidate
// (or with interval 0) it stays in milliseconds.
TEST_F(HscnHostTest, TheSuspendTimeTakesTheCandidatesBeaconInterval) {
  struct Case {
    const char* name;
    bool candidate;
    USHORT interval;
  };
  for (const Case& k : {Case{"candidate, interval 100", true, 100}, Case{"candidate, interval 0", true, 0},
                        Case{"no candidate", false, 0}}) {
    SCOPED_TRACE(k.name);
    Start([](ConfigStore& r) { r.SetInt("BandType", 1); });
    S()->associated = 1;
    mibOrdTblSet(Ord(), MIB_SCAN_MAX_OUT_OF_CHANNEL_TIME, 600);
    mibOrdTblSet(Ord(), MIB_SCAN_SUSPEND_TIME, 250);
    MibBssTable* table = c_->upperFp->mib->bssTable;
    MibBssKey key{};
    AddBss(table, 1, 36, 100, 1, true, &key);
    ASSERT_EQ(mibBssTblSetActive(table, &key), NDIS_STATUS_SUCCESS);
    if (k.candidate) {
      MibBssKey other{};
      AddBss(table, 1, 40, k.interval, 1, true, &other);
      ASSERT_EQ(mibBssTblSetCandidate(table, &other), NDIS_STATUS_SUCCESS);
    }
    ScanTriggerRecord trigger{};
    trigger.flags = 1;
    trigger.bypass = 1;
    fpStartFlowWithEvent(c_->upperFp, HMAC_EV_SCAN_TRIGGER, 0, &trigger, sizeof(trigger));
    const ScanJob* job = S()->currentJob;
    ASSERT_NE(job, nullptr) << Crumbs();
    ULONG expected = 250;
    if (k.candidate && k.interval) {
      ULONG shift = 0, mask = 0;
      ASSERT_EQ(hscnLowerOrdinal(S(), static_cast<USHORT>(MIB_BEACON_TIME_SHIFT), &shift), NDIS_STATUS_SUCCESS);
      ASSERT_EQ(hscnLowerOrdinal(S(), static_cast<USHORT>(MIB_SUSPEND_TIME_MASK), &mask), NDIS_STATUS_SUCCESS);
      ASSERT_NE(shift, 0u);
      expected = ((2u << shift) | (50u << 10)) & mask;
    }
    EXPECT_EQ(Get32(job->params + ScanRequestParams::suspendTime), expected);
    Run(6000);
    adapter_->Halt();
  }
}

}  // namespace
}  // namespace hscn_test
