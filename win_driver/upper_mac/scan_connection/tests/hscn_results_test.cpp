// Scan results and job shapes through the host: SSID statistics, the channel maps and
// the history's order, channel results, fragments, and the scan view.
#include "win_driver/upper_mac/scan_connection/tests/hscn_ndis6_fixture.h"

namespace hscn_test {
namespace {

SsidStatsEntry Make(const std::string& ssid, LONGLONG when, UCHAR channel) {
  SsidStatsEntry e{};
  e.valid = 1;
  e.ssidLength = static_cast<ULONG>(ssid.size());
  std::memcpy(e.ssid, ssid.data(), ssid.size());
  e.lastConnectionTime = when;
  e.lastConn = {0, channel, 0};
  e.connectionCount = 1;
  return e;
}
void Connect(HmacScanService* s, const std::string& ssid, LONGLONG when, UCHAR channel) {
  const SsidStatsEntry e = Make(ssid, when, channel);
  prvHscnUpdateSsidStats(s, &e);
}

TEST_F(HscnHostTest, SsidStatisticsKeepTheLatestConnections) {
  Start();
  HmacScanService* s = S();
  ASSERT_EQ(s->ssidStatsLength, 8);
  // Each new SSID takes the last free slot: net0 slot 7 ... net7 slot 0.
  for (int i = 0; i < 8; i++) Connect(s, "net" + std::to_string(i), 100 + i, 1);
  EXPECT_EQ(s->recency[0], 0);
  EXPECT_EQ(s->recency[7], 7);
  // Reconnecting takes no new slot: its count grows and it moves to the front.
  Connect(s, "net3", 200, 6);
  EXPECT_EQ(s->ssidStats[4].connectionCount, 2);
  EXPECT_EQ(s->ssidStats[4].lastConn.channel, 6);
  EXPECT_EQ(s->recency[0], 4);
  EXPECT_EQ(s->recency[1], 0);
  // A ninth SSID replaces the slot with the oldest connection (net0) and is named first.
  Connect(s, "other", 300, 11);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s->ssidStats[7].ssid), s->ssidStats[7].ssidLength), "other");
  EXPECT_EQ(s->recency[0], 7);
  // The start channel comes from the slot named first.
  LastConnInfo start{};
  ULONG single = 0;
  ASSERT_EQ(prvHscnGetLastConnInfo(s, &start, &single), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(start.channel, 11);
  EXPECT_EQ(single, 0u);
}

TEST(HscnSort, NeverAnsweredFirstEqualTimesKeepTheirPassOrder) {
  ChannelMapRecord r[5] = {};
  const LONGLONG times[5] = {50, 0, 20, 20, 0};
  for (int i = 0; i < 5; i++) r[i].lastResultTime = times[i];
  SHORT head = -1;
  prvHscnSortChannelMap(r, 5, &head, true);
  std::vector<int> order;
  for (SHORT i = head; i >= 0; i = r[i].next) order.push_back(i);
  // "Later or equal" swaps: equal neighbours trade places on each pass.
  EXPECT_EQ(order.size(), 5u);
  EXPECT_EQ(r[order[0]].lastResultTime, 0);
  EXPECT_EQ(r[order[1]].lastResultTime, 0);
  EXPECT_EQ(order.back(), 0);
  for (size_t i = 1; i < order.size(); i++) EXPECT_LE(r[order[i - 1]].lastResultTime, r[order[i]].lastResultTime);
  // By BSS count, largest first.
  ChannelMapRecord b[4] = {};
  const ULONG counts[4] = {1, 3, 0, 2};
  for (int i = 0; i < 4; i++) b[i].bssCount = counts[i];
  prvHscnSortChannelMap(b, 4, &head, false);
  order.clear();
  for (SHORT i = head; i >= 0; i = b[i].next) order.push_back(i);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));
}

TEST_F(HscnHostTest, BssCountsCountNamedSsidsOnlyAndIgnoreChannelsOutsideTheMaps) {
  Start();
  MibBssTable* table = c_->upperFp->mib->bssTable;
  auto add = [&](int n, ULONG band, ULONG channel, const std::string& ssid) {
    MibBssKey key{};
    key.bssid[5] = static_cast<UCHAR>(n);
    key.band = band;
    key.ssidLength = static_cast<ULONG>(ssid.size());
    std::memcpy(key.ssid, ssid.data(), ssid.size());
    UCHAR created = 0;
    void* record = nullptr;
    ASSERT_EQ(mibBssTblAdd(table, &key, channel, 0, &created, &record), NDIS_STATUS_SUCCESS);
  };
  Connect(S(), "home", 1, 1);
  add(1, 0, 6, "home");
  add(2, 0, 6, "cafe");
  add(3, 0, 6, " ");
  add(4, 1, 36, "cafe");
  add(5, 1, 200, "cafe");  // beyond the 5 GHz records
  add(6, 0, 11, "");
  ASSERT_EQ(prvHscnUpdateChannelMaps(S()), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->knownMap.records[6].bssCount, 1u);
  EXPECT_EQ(S()->otherMap.records[6].bssCount, 1u);
  EXPECT_EQ(S()->otherMap.records[14 + 36].bssCount, 1u);
  EXPECT_EQ(S()->otherMap.records[11].bssCount, 0u);
  ULONG all = 0;
  for (const ChannelMapRecord& r : S()->otherMap.records) all += r.bssCount;
  EXPECT_EQ(all, 2u);
  UCHAR matched[180] = {};
  ASSERT_EQ(prvHscnGetSsidMatchedChannels(S(), reinterpret_cast<const UCHAR*>("cafe"), 4, matched),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(matched[6], 1);
  EXPECT_EQ(matched[14 + 36], 1);
  EXPECT_EQ(std::count(matched, matched + 180, 1), 2);
}

// Channel results: the history counts the channel's band and time; band byte 2 and
// channels beyond the maps change no history but still clear the job's pending flag.
TEST_F(HscnHostTest, ChannelResultsFeedTheHistory) {
  Start();
  ScanJob* job = hscnAllocJob();
  job->params[ScanRequestParams::channelCount] = 3;
  for (UCHAR i = 0; i < 3; i++) {
    job->params[ScanRequestParams::channels + i * ScanRequestParams::kChannelEntry] =
        static_cast<UCHAR>(i == 2 ? 250 : 6 + i);
    job->params[ScanRequestParams::channels + i * ScanRequestParams::kChannelEntry + 9] = 1;
  }
  S()->currentJob = job;
  auto result = [&](UCHAR channel, UCHAR band) {
    UCHAR data[8] = {0, 0, 0, 0, channel, band, 0, 0};
    StatusEventRecord record{0x60040083, data, sizeof(data)};
    MacEvent event{};
    event.id = HMAC_EV_NIC_CHANNEL_RESULT;
    event.data = &record;
    event.length = sizeof(record);
    return prvHscnNicChannelResult(S(), &event);
  };
  Run(10);
  EXPECT_EQ(result(6, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(result(7, 2), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(result(250, 0), NDIS_STATUS_SUCCESS);
  ChannelMap history{};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(c_->upperFp->mib, MIB_VAR_CHANNEL_SCAN_HISTORY, sizeof(history), &history),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(history.records[6].resultCount, 1u);
  EXPECT_NE(history.records[6].lastResultTime, 0);
  ULONG total = 0;
  for (const ChannelMapRecord& r : history.records) total += r.resultCount;
  EXPECT_EQ(total, 1u);
  for (ULONG i = 0; i < 3; i++)
    EXPECT_EQ(job->params[ScanRequestParams::channels + i * ScanRequestParams::kChannelEntry + 9], 0) << i;
  // A record without data, and one too short for its band byte.
  MacEvent empty{};
  empty.id = HMAC_EV_NIC_CHANNEL_RESULT;
  EXPECT_EQ(prvHscnNicChannelResult(S(), &empty), WDRV_STATUS_BAD_ARGUMENT);
  UCHAR shortData[5] = {};
  StatusEventRecord shortRecord{0x60040083, shortData, sizeof(shortData)};
  empty.data = &shortRecord;
  empty.length = sizeof(shortRecord);
  EXPECT_NE(prvHscnNicChannelResult(S(), &empty), NDIS_STATUS_SUCCESS);
}

// Associated with a 40 ms out-of-channel limit, the 5 GHz passive dwell of 110 ms is cut
// in three (40, 40, 30) and at most ten source channels go into one fragment. A limit
// that would make more than 32 pieces keeps the job whole.
TEST_F(HscnHostTest, LongPassiveDwellsAreCutIntoFragments) {
  struct Case {
    ULONG limit;
    bool fragmented;
  };
  for (const Case& k : {Case{40, true}, Case{3, false}}) {
    SCOPED_TRACE(k.limit);
    Start([](ConfigStore& r) { r.SetInt("BandType", 1); });
    S()->associated = 1;
    mibOrdTblSet(Ord(), MIB_SCAN_MAX_OUT_OF_CHANNEL_TIME, k.limit);
    ScanTriggerRecord trigger{};
    trigger.flags = 1;
    trigger.bypass = 1;
    fpStartFlowWithEvent(c_->upperFp, HMAC_EV_SCAN_TRIGGER, 0, &trigger, sizeof(trigger));
    // The first job runs, the others wait in the queue.
    std::vector<const ScanJob*> jobs;
    for (const ScanJob* j = S()->currentJob; j; j = j == S()->currentJob ? S()->queueHead : j->next) jobs.push_back(j);
    ASSERT_FALSE(jobs.empty());
    if (k.fragmented) {
      EXPECT_GT(jobs.size(), 1u);
      size_t passiveChannels = 0;
      for (const ScanJob* j : jobs) {
        EXPECT_EQ(Get32(j->params + ScanRequestParams::fragRatio), 3u);
        EXPECT_EQ(j->params[ScanRequestParams::lastFragDwellTime], 30);
        EXPECT_EQ(Get32(j->params + ScanRequestParams::maxOutOfChTime), 45u);
        std::vector<int> dwells;
        ULONG sources = 0;
        for (ULONG i = 0; i < j->params[ScanRequestParams::channelCount]; i++) {
          const uint8_t* e = j->params + ScanRequestParams::channels + i * ScanRequestParams::kChannelEntry;
          if (Get32(e + 4) & 1) {
            sources++;
          } else {
            dwells.push_back(e[12] | e[13] << 8);
          }
        }
        ASSERT_EQ(dwells.size() % 3, 0u);
        for (size_t d = 0; d < dwells.size(); d += 3)
          EXPECT_EQ(std::vector<int>(dwells.begin() + d, dwells.begin() + d + 3), (std::vector<int>{40, 40, 30}));
        sources += static_cast<ULONG>(dwells.size() / 3);
        passiveChannels += dwells.size() / 3;
        EXPECT_LE(sources, 10u);
      }
      EXPECT_GT(passiveChannels, 0u);
    } else {
      EXPECT_EQ(jobs.size(), 1u);
      EXPECT_EQ(Get32(jobs[0]->params + ScanRequestParams::fragRatio), 37u);
    }
    Run(6000);
    adapter_->Halt();
  }
}

TEST_F(HscnHostTest, TheScanViewBeforeAnyScan) {
  Start();
  std::string text(8192, '\0');
  VornViewContext view{{text.data(), 0, static_cast<ULONG>(text.size())}, 0, nullptr};
  VornViewContext* address = &view;
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_VORN_SCAN_VIEW, 0, &address, sizeof(address));
  text.resize(view.text.used);
  const char* sep = "=====================================================================================\n";
  const std::string expected =
      std::string(" SCAN VIEW\n") +
      "================================= MMAC SCAN INFORMATION =============================\n" +
      "Last Tx chains: 2.4GHz: None, 5.2GHz: None\n" + "Last Rx chain 2.4GHz: None, 5.2GHz: None\n" +
      "==================================HMAC SCAN INFORMATION =============================\n" +
      "Hmac scan state: IDLE\n" + "Scan Enabled: YES, ScanWhenAssociated : YES, fragScan: YES\n" + "scanMode: \n" +
      "OsRequestedScan: NO, RoamingRequestedScan: NO\n" + sep +
      "Last directed scan on band 2.4GHz\nNo scan performed until now\n" + sep +
      "Last full scan on band 2.4GHz\nNo scan performed until now\n" + sep +
      "Last directed scan on band 5.2GHz\nNo scan performed until now\n" + sep +
      "Last full scan on band 5.2GHz\nNo scan performed until now\n" + sep;
  EXPECT_EQ(text, expected);
}

// After more than 20 issues of one kind the job information prints the 20 latest
// intervals, oldest first.
TEST_F(HscnHostTest, TheViewPrintsTheTwentyLatestIntervals) {
  Start();
  ScanJob* job = hscnAllocJob();
  job->params[ScanRequestParams::channelCount] = 2;
  for (int k = 0; k < 22; k++) {
    Run(k + 1);
    hscnRecordIssue(S(), job, 900);
  }
  OsFreeMemory(job);
  std::string text(16384, '\0');
  VornViewContext view{{text.data(), 0, static_cast<ULONG>(text.size())}, 0, nullptr};
  VornViewContext* address = &view;
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_VORN_SCAN_VIEW, 0, &address, sizeof(address));
  text.resize(view.text.used);
  const std::string expected =
      "Scan intervals (ms): 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, \n                     "
      "13, 14, 15, 16, 17, 18, 19, 20, 21, 22 (most new)\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_NE(text.find("Scan timeout: 900 (ms). "), std::string::npos);
}

}  // namespace
}  // namespace hscn_test
