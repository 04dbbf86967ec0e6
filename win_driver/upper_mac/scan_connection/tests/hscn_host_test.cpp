// The scan service through the host: OS scan requests, their confirms and the jobs the
// microcode runs.
#include <mutex>

#include "win_driver/upper_mac/scan_connection/tests/hscn_ndis6_fixture.h"

namespace hscn_test {
namespace {

// The statuses the upper MAC handed its binding, each with the spin locks its thread held
// (the binding's entry takes none held).
struct Indicated {
  ULONG code;
  uint32_t locks;
};
std::mutex g_indicatedLock;
std::vector<Indicated> g_indicated;

// The number of statuses recorded so far.
size_t IndicatedCount() {
  std::lock_guard<std::mutex> g(g_indicatedLock);
  return g_indicated.size();
}
// The spin locks held at each indication of `code` from the `from`-th record on.
std::vector<uint32_t> LocksAtIndication(ULONG code, size_t from) {
  std::lock_guard<std::mutex> g(g_indicatedLock);
  std::vector<uint32_t> locks;
  for (size_t i = from; i < g_indicated.size(); i++)
    if (g_indicated[i].code == code) locks.push_back(g_indicated[i].locks);
  return locks;
}

}  // namespace
}  // namespace hscn_test

// The binding's status entry, linked with --wrap of its symbol: recorded, then passed on.
extern "C" NDIS_STATUS __real__Z25adlIndicateStatusWithPortPvjPKvjPKcjj(NDIS_HANDLE, ULONG, const void*, ULONG,
                                                                        const char*, ULONG, ULONG);
extern "C" NDIS_STATUS __wrap__Z25adlIndicateStatusWithPortPvjPKvjPKcjj(NDIS_HANDLE handle, ULONG code,
                                                                        const void* data, ULONG length,
                                                                        const char* name, ULONG line, ULONG port) {
  {
    std::lock_guard<std::mutex> g(hscn_test::g_indicatedLock);
    hscn_test::g_indicated.push_back({code, sched::HeldSpinLockCount()});
  }
  return __real__Z25adlIndicateStatusWithPortPvjPKvjPKcjj(handle, code, data, length, name, line, port);
}

namespace hscn_test {
namespace {

TEST_F(HscnHostTest, AnOsScanOfBothBandsEndsInOneConfirm) {
  Start();
  ASSERT_EQ(S()->state, HscnState::Idle);
  const OidResult r = Request({});
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, 56u + 36 + 32);
  Run(3000);
  std::vector<ULONG> statuses;
  EXPECT_EQ(Confirms(&statuses), 1u);
  EXPECT_EQ(statuses, std::vector<ULONG>{0});
  EXPECT_EQ(Scanner().Started(), 2u) << Crumbs();
  EXPECT_EQ(S()->state, HscnState::Idle);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_SCANS_COMPLETED), 1u);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_SCAN_IN_PROGRESS) & 2, 0u);
}

// The jobs follow the dwell rules: a directed job with three wildcard SSIDs probes for
// them (mask 0x0F) for 32 ms on 2.4 GHz and 18 ms on 5 GHz; passive-only channels get the
// passive dwell of a station without an active BSS (b0 + 100).
TEST_F(HscnHostTest, JobsFollowTheDwellRules) {
  struct Case {
    ULONG scanType;
    bool passiveChannels;
  };
  for (const Case& k : {Case{1, false}, Case{2, true}, Case{3, true}, Case{0x80000003, true}}) {
    SCOPED_TRACE(k.scanType);
    Start();
    ScanRequest r;
    r.scanType = k.scanType;
    ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
    Run(4000);
    EXPECT_EQ(Confirms(), 1u);
    for (ULONG band = 0; band < 2; band++) {
      const LastScanJobRecord& job = S()->lastJobs[band * 2];
      ASSERT_NE(job.issueTime, 0);
      EXPECT_EQ(job.params[ScanRequestParams::ssidCount], 3);
      EXPECT_EQ(job.params[ScanRequestParams::fromOid], 1);
      EXPECT_EQ(job.params[ScanRequestParams::forced], 1);  // the list is stale before the first scan
      const ULONG ad = band == 0 ? 32 : 18;
      ULONG passive = 0, total = 750;
      for (ULONG i = 0; i < job.params[ScanRequestParams::channelCount]; i++) {
        const uint8_t* e = job.params + ScanRequestParams::channels + i * ScanRequestParams::kChannelEntry;
        const ULONG mask = Get32(e + 4);
        EXPECT_EQ(mask & ~1u, 0x0Eu);
        EXPECT_EQ(e[10] | e[11] << 8, ad);
        if (mask & 1) {
          EXPECT_EQ(e[12] | e[13] << 8, ad + 1);
          total += ad + 5;
        } else {
          passive++;
          EXPECT_EQ(e[12] | e[13] << 8, band == 0 ? 120 : 110);
          total += (band == 0 ? 120 : 110) + 5;
        }
      }
      EXPECT_EQ(passive != 0, k.passiveChannels && band == 1) << "band " << band;
      EXPECT_EQ(job.timeout, total);
      // Not associated: no out-of-channel limit and no suspend time.
      EXPECT_EQ(Get32(job.params + ScanRequestParams::maxOutOfChTime), 0u);
      EXPECT_EQ(Get32(job.params + ScanRequestParams::suspendTime), 0u);
    }
    adapter_->Halt();
  }
}

TEST_F(HscnHostTest, RequestsAreCheckedBeforeAnyScan) {
  Start([](ConfigStore& r) { r.SetInt("BandType", 1); });
  struct Case {
    const char* what;
    std::vector<uint8_t> buffer;
    NDIS_STATUS status;
    UINT needed;
  };
  auto with = [](auto f) {
    ScanRequest r;
    f(r);
    return r.Encode();
  };
  std::vector<uint8_t> ssidOutside = ScanRequest{}.Encode();
  Put32(ssidOutside, 20, 1000);
  std::vector<uint8_t> longSsid = ScanRequest{}.Encode();
  Put32(longSsid, 56, 33);
  std::vector<uint8_t> hugeCounts = ScanRequest{}.Encode();
  Put32(hugeCounts, 24, 0x80000000);
  Put32(hugeCounts, 44, 0x80000000);
  std::vector<uint8_t> phyOutside = ScanRequest{}.Encode();
  Put32(phyOutside, 56 + 36 + 24, 0x10000);  // the PHY entry's channel list runs past the end
  const Case cases[] = {
      {"no SSID", with([](auto& r) { r.ssids.clear(); }), NDIS_STATUS_INVALID_DATA, 0},
      {"BSS type 0", with([](auto& r) { r.bssType = 0; }), NDIS_STATUS_INVALID_DATA, 0},
      {"scan type 4", with([](auto& r) { r.scanType = 4; }), STATUS_NOT_SUPPORTED, 0},
      {"ERP on 5 GHz only", with([](auto& r) { r.phys = {6}; }), NDIS_STATUS_UNSUPPORTED_MEDIA, 0},
      {"HR/DSSS on 5 GHz only", with([](auto& r) { r.phys = {5}; }), NDIS_STATUS_UNSUPPORTED_MEDIA, 0},
      {"unknown PHY", with([](auto& r) { r.phys = {7}; }), NDIS_STATUS_UNSUPPORTED_MEDIA, 0},
      {"short", std::vector<uint8_t>(40, 0), NDIS_STATUS_INVALID_LENGTH, 56},
      {"SSID area outside", ssidOutside, NDIS_STATUS_INVALID_DATA, 0},
      {"SSID of 33 bytes", longSsid, NDIS_STATUS_INVALID_DATA, 0},
      {"counts that overflow 32 bits", hugeCounts, NDIS_STATUS_INVALID_LENGTH, 0xFFFFFFFF},
      {"PHY entry outside", phyOutside, NDIS_STATUS_INVALID_DATA, 0},
  };
  for (const Case& k : cases) {
    const OidResult r = adapter_->Set(kOidScanRequest, k.buffer);
    EXPECT_EQ(r.status, k.status) << k.what;
    if (k.needed) {
      EXPECT_EQ(r.bytes_needed, k.needed) << k.what;
    }
  }
  const OidResult q = adapter_->Query(kOidScanRequest, 200);
  EXPECT_NE(q.status, NDIS_STATUS_SUCCESS);
  Run(1000);
  EXPECT_EQ(Confirms(), 0u);
  EXPECT_EQ(Scanner().Started(), 0u);
  // OFDM passes on 5 GHz: one job, one confirm.
  ScanRequest ofdm;
  ofdm.phys = {4};
  EXPECT_EQ(Request(ofdm).status, NDIS_STATUS_SUCCESS);
  Run(3000);
  EXPECT_EQ(Confirms(), 1u);
  EXPECT_EQ(Scanner().Started(), 1u);
}

// HR/DSSS and ERP requests scan 2.4 GHz alone; any scans both bands.
TEST_F(HscnHostTest, EachPhyTypeScansItsBands) {
  struct Case {
    ULONG phy;
    size_t jobs;
  };
  for (const Case& k : {Case{5, 1}, Case{6, 1}, Case{0, 2}}) {
    SCOPED_TRACE(k.phy);
    Start();
    ScanRequest r;
    r.phys = {k.phy};
    r.ssids = {"home"};
    ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
    Run(4000);
    EXPECT_EQ(Confirms(), 1u);
    EXPECT_EQ(Scanner().Started(), k.jobs);
    const LastScanJobRecord& job = S()->lastJobs[0];
    ASSERT_NE(job.issueTime, 0);
    // Directed: three wildcards and the request's SSID.
    EXPECT_EQ(job.params[ScanRequestParams::ssidCount], 4);
    adapter_->Halt();
  }
}

// A second request while the first is scanned is refused; a forced one is deferred, the
// running scan aborted, and the deferred one runs once the service is idle again.
TEST_F(HscnHostTest, ASecondRequestIsRefusedAForcedOneDeferred) {
  Start();
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(4000);
  ASSERT_EQ(Confirms(), 1u);  // the first scan clears the stale list
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(5);
  ASSERT_EQ(S()->state, HscnState::Pend);
  EXPECT_EQ(Request({}).status, static_cast<NDIS_STATUS>(NDIS_STATUS_DOT11_MEDIA_IN_USE));
  Run(4000);
  ASSERT_EQ(Confirms(), 2u);
  // Periodic scan running, then a forced passive request.
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_SCAN_TRIGGER, 0, nullptr, 0);
  Run(5);
  ASSERT_EQ(S()->state, HscnState::Pend);
  ScanRequest forced;
  forced.scanType = 0x80000002;
  EXPECT_EQ(Request(forced).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_DEFERRED_SCAN_REQUEST_LENGTH), forced.Encode().size());
  Run(4000);
  EXPECT_EQ(Scanner().Aborted(), 1u);
  EXPECT_EQ(Confirms(), 3u);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_DEFERRED_SCAN_REQUEST_LENGTH), 0u);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_SCANS_ABORTED), 1u);
}

TEST_F(HscnHostTest, ADeferredRequestDroppedAtRadioOffIsConfirmedAborted) {
  Start();
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(5);
  ASSERT_EQ(S()->state, HscnState::Pend);
  ScanRequest forced;
  forced.scanType = 0x80000001;
  ASSERT_EQ(Request(forced).status, static_cast<NDIS_STATUS>(NDIS_STATUS_DOT11_MEDIA_IN_USE));  // the first is an OS scan
  Run(3000);
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_SCAN_TRIGGER, 0, nullptr, 0);
  Run(5);
  ASSERT_EQ(Request(forced).status, NDIS_STATUS_SUCCESS);
  // Radio off while the deferred request waits for the abort's end.
  const UCHAR phy[10] = {0x80, 1, 10, 0, 0, 0, 0, 0, 0, 0};
  StatusEventRecord record{NDIS_STATUS_DOT11_PHY_STATE_CHANGED, const_cast<UCHAR*>(phy), sizeof(phy)};
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_PHY_STATE_CHANGED, 0, &record, sizeof(record));
  std::vector<ULONG> statuses;
  EXPECT_EQ(Confirms(&statuses), 2u);
  EXPECT_EQ(statuses.back(), static_cast<ULONG>(NDIS_STATUS_REQUEST_ABORTED));
  EXPECT_EQ(S()->state, HscnState::StandBy);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_DEFERRED_SCAN_REQUEST_LENGTH), 0u);
  // Radio off after set-up: a request is refused.
  EXPECT_EQ(Request({}).status, static_cast<NDIS_STATUS>(NDIS_STATUS_DOT11_POWER_STATE_INVALID));
  Run(3000);
  EXPECT_EQ(Confirms(), 2u);
}

// A refused scan command still arms the job timer: the timer aborts it, and an abort
// that gets no answer marks the upper MAC hung.
TEST_F(HscnHostTest, ARefusedJobIsEndedByItsTimerAndAnUnansweredAbortMarksAHang) {
  Start();
  Scanner().RefuseNext();
  Scanner().IgnoreAborts(true);
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(5);
  ASSERT_EQ(S()->state, HscnState::Pend);
  Run(S()->currentJob ? S()->currentJob->totalTime + 10 : 2000);
  EXPECT_EQ(S()->state, HscnState::Abort);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_HSYS_STATUS) & kHsysStatusScanAbortHung, 0u);
  Run(600);
  EXPECT_NE(mibOrdTblGet(Ord(), MIB_HSYS_STATUS) & kHsysStatusScanAbortHung, 0u);
  EXPECT_TRUE(hmacAlMpCheckForHang(c_->upperFp));
  mibOrdTblSet(Ord(), MIB_HSYS_STATUS, 0);
}

// Coexistence cuts a scan (status 9): the remaining jobs are dropped, the OS request
// confirmed, and the service back in IDLE; in coexistence mode 1 the radio stays held as
// busy and the envelope is reopened, in mode 0 nothing is held.
TEST_F(HscnHostTest, AScanCutByCoexistenceDropsTheRestAndConfirms) {
  for (ULONG mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    Start();
    ASSERT_EQ(mmacAlMpSetOrdinal(c_->lowerFp, 1515, 0, &mode, sizeof(mode)), NDIS_STATUS_SUCCESS);
    Scanner().CutNextByCoex();
    ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
    Run(3000);
    EXPECT_EQ(Confirms(), 1u);
    EXPECT_EQ(Scanner().Started(), 1u);
    EXPECT_EQ(S()->state, HscnState::Idle);
    EXPECT_EQ(S()->queueHead, nullptr);
    EXPECT_EQ(S()->coexState, mode == 1 ? 2 : 0);
    adapter_->Halt();
  }
}

// On a slow platform the job time-out is four times the job's total time.
TEST_F(HscnHostTest, ASlowPlatformWaitsFourTimesLonger) {
  Start();
  S()->slowPlatform = 1;
  Scanner().RefuseNext();
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(5);
  ASSERT_EQ(S()->state, HscnState::Pend);
  const ULONG total = S()->currentJob->totalTime;
  Run(total + 10);
  EXPECT_EQ(S()->state, HscnState::Pend);
  Run(3 * total);
  EXPECT_EQ(S()->state, HscnState::Abort);
}

// The PAN policy refuses while coexistence grants: the radio is given back, the request
// confirmed, and periodic scanning goes on.
NDIS_STATUS RefuseMedium(MacService*, FlowContext* flow, MacEvent*) {
  return cfCreateAndPostEvent(flow, HMAC_EV_PAN_POLICY_TO_SCAN_471, 0, nullptr, 0);
}
TEST_F(HscnHostTest, ARefusedMediumReleasesTheRadioAndReschedules) {
  Start();
  emDisableHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_SCAN_REQUEST_RF, kPanPolicyServiceId);
  ASSERT_EQ(emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_SCAN_REQUEST_RF, 23, RefuseMedium),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(100);
  EXPECT_EQ(Confirms(), 1u);
  EXPECT_EQ(Scanner().Started(), 0u);
  EXPECT_EQ(S()->state, HscnState::Idle);
  EXPECT_EQ(S()->coexState, 0);
  // The periodic trigger comes back and is refused again: scanning has not stopped.
  const int asked = Templates::asked;
  Run(70000);
  EXPECT_GT(Templates::asked, asked);
}

// A template longer than the job's room is cut to 2,788 bytes.
TEST_F(HscnHostTest, ALongTemplateIsCutToTheJobsRoom) {
  Start();
  Templates::frame = ProbeFrame();
  Templates::frame.resize(3000, 0xDD);
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(5);
  ASSERT_NE(S()->currentJob, nullptr);
  EXPECT_EQ(jobRd16(S()->currentJob->params, ScanRequestParams::templateLength), kScanTemplateMax);
  Run(3000);
}

// The private scan-when-associated switch reads a u32: a shorter buffer is refused.
TEST_F(HscnHostTest, ScanWhenAssociatedParksAndResumes) {
  Start();
  auto post = [&](std::vector<uint8_t> buffer) {
    ULONG read = 0, needed = 0;
    OidEventRequest r{};
    r.oid = 0xFF10001D;
    r.buffer = buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &read;
    r.bytesNeeded = &needed;
    r.kind = kOidKindPrivateSet;
    return fpStartFlowWithEvent(c_->upperFp, HMAC_EV_OID_SCAN_WHEN_ASSOC, 1, &r, sizeof(r));
  };
  EXPECT_EQ(post({1, 0}), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(S()->state, HscnState::Idle);
  EXPECT_EQ(post({0, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->state, HscnState::StandBy);
  EXPECT_EQ(S()->scanWhenAssociated, 0);
  EXPECT_EQ(post({1, 0, 0, 0}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->state, HscnState::Idle);
  EXPECT_EQ(S()->scanWhenAssociated, 1);
}

// Media streaming on stops periodic triggers; off again schedules one 500 ms later.
TEST_F(HscnHostTest, MediaStreamingHoldsPeriodicScans) {
  Start();
  auto set = [&](UCHAR v) {
    ULONG read = 0, needed = 0;
    OidEventRequest r{};
    r.oid = 0x0E010193;
    r.buffer = &v;
    r.bufferLength = 1;
    r.bytesWritten = &read;
    r.bytesNeeded = &needed;
    r.kind = kOidKindPublicSet;
    const NDIS_STATUS status = fpStartFlowWithEvent(c_->upperFp, HMAC_EV_OID_DOT11_MEDIA_STREAMING_ENABLED, 1, &r, sizeof(r));
    EXPECT_EQ(read, 1u);
    return status;
  };
  auto changes = [] {
    std::lock_guard<std::mutex> g(g_indicatedLock);
    std::vector<uint32_t> locks;
    for (const Indicated& i : g_indicated)
      if (i.code == NDIS_STATUS_MEDIA_CONNECT) locks.push_back(i.locks);
    return locks;
  };
  const size_t before = changes().size();
  ASSERT_EQ(set(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->mediaStreaming, 1);
  ASSERT_EQ(set(1), NDIS_STATUS_SUCCESS);  // no change, no indication
  const int asked = Templates::asked;
  Run(70000);
  EXPECT_EQ(Templates::asked, asked);
  ASSERT_EQ(set(0), NDIS_STATUS_SUCCESS);
  Run(499);
  EXPECT_EQ(Templates::asked, asked);
  Run(2);
  EXPECT_GT(Templates::asked, asked);
  // Each change is indicated once, with the scan lock released.
  const std::vector<uint32_t> locks = changes();
  ASSERT_GE(locks.size(), before);
  EXPECT_EQ(std::vector<uint32_t>(locks.begin() + static_cast<std::ptrdiff_t>(before), locks.end()),
            (std::vector<uint32_t>{0, 0}));
  // So are the ends of the periodic scan and of an OS scan, and the confirm.
  const size_t from = IndicatedCount();
  Run(4000);
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(4000);
  EXPECT_EQ(Confirms(), 1u);
  EXPECT_EQ(LocksAtIndication(NDIS_STATUS_DOT11_SCAN_CONFIRM, from), std::vector<uint32_t>{0});
  EXPECT_EQ(LocksAtIndication(ADL_SV_STATUS_SCAN_COMPLETE, from), (std::vector<uint32_t>{0, 0}));
}

// A directed job probes for the desired SSID when hidden networks are enabled, never for
// the policy's placeholder text.
TEST_F(HscnHostTest, TheDesiredSsidIsProbedButNeverThePlaceholder) {
  struct Case {
    std::string ssid;
    UCHAR ssids;
  };
  for (const Case& k : {Case{"home", 4}, Case{std::string("<No current ssid>") + '\0', 3}}) {
    SCOPED_TRACE(k.ssid);
    Start();
    std::vector<uint8_t> policy(480, 0);
    Put32(policy, 260, static_cast<ULONG>(k.ssid.size()));
    std::memcpy(policy.data() + 264, k.ssid.data(), k.ssid.size());
    Put32(policy, 404, 1);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(c_->upperFp->mib, MIB_VL_CONNECTION_POLICY, 480, policy.data()), NDIS_STATUS_SUCCESS);
    mibOrdTblSet(Ord(), MIB_HIDDEN_NETWORK_ENABLED, 1);
    fpStartFlowWithEvent(c_->upperFp, HMAC_EV_SCAN_TRIGGER, 0, nullptr, 0);
    ASSERT_NE(S()->currentJob, nullptr);
    const UCHAR* p = S()->currentJob->params;
    EXPECT_EQ(p[ScanRequestParams::ssidCount], k.ssids);
    if (k.ssids == 4) {
      EXPECT_EQ(Get32(p + ScanRequestParams::ssids + 3 * ScanRequestParams::kSsidEntry), 4u);
      EXPECT_EQ(
          std::string(
              reinterpret_cast<const char*>(p + ScanRequestParams::ssids + 3 * ScanRequestParams::kSsidEntry + 4), 4),
          "home");
      EXPECT_EQ(Get32(p + ScanRequestParams::channels + 4) & ~1u, 0x1Eu);
    }
    Run(4000);
    adapter_->Halt();
  }
}

// Only 2.4 GHz asked while the last connection was on 5 GHz: nothing is built and the
// request is confirmed without a scan.
TEST_F(HscnHostTest, ARequestForTheOtherBandThanTheLastConnectionIsConfirmedUnscanned) {
  Start();
  SsidStatsEntry e{};
  e.valid = 1;
  e.ssidLength = 4;
  std::memcpy(e.ssid, "home", 4);
  e.lastConnectionTime = 1;
  e.lastConn = {1, 36, 0};
  prvHscnUpdateSsidStats(S(), &e);
  ScanRequest r;
  r.phys = {6};
  ASSERT_EQ(Request(r).status, NDIS_STATUS_SUCCESS);
  Run(100);
  EXPECT_EQ(Confirms(), 1u);
  EXPECT_EQ(Scanner().Started(), 0u);
  EXPECT_EQ(mibOrdTblGet(Ord(), MIB_SCAN_IN_PROGRESS) & 2, 0u);
}

// A template that arrives after a queue reset is outside the window: dropped without
// touching the freed job.
struct Held {
  static inline std::vector<uint8_t> request;
};
NDIS_STATUS HoldTemplate(MacService*, FlowContext*, MacEvent* event) {
  Held::request.assign(static_cast<uint8_t*>(event->data), static_cast<uint8_t*>(event->data) + 32);
  return NDIS_STATUS_SUCCESS;
}
TEST_F(HscnHostTest, ALateTemplateIsDropped) {
  Start();
  emDisableHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_MGMT_FRAME_CREATE, kMgmtServiceId);
  ASSERT_EQ(emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_MGMT_FRAME_CREATE, 12, HoldTemplate),
            NDIS_STATUS_SUCCESS);
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_SCAN_TRIGGER, 0, nullptr, 0);
  ASSERT_EQ(S()->state, HscnState::Build);
  ASSERT_EQ(Held::request.size(), 32u);
  fpStartFlowWithEvent(c_->upperFp, HMAC_EV_PAN_CLEAR_MEDIUM, 0, nullptr, 0);
  ASSERT_EQ(S()->state, HscnState::Idle);
  // A completion with a cookie of the old window, pointing at a job that is gone.
  struct {
    UCHAR* params;
    ULONG sequence;
    UCHAR fromOid, forced;
  } old{reinterpret_cast<UCHAR*>(0x10), S()->probeFillFirst - 5, 0, 0};
  std::vector<uint8_t> completion(32, 0);
  const uint8_t* frame = Templates::frame.data();
  std::memcpy(completion.data(), &frame, sizeof(frame));
  Put32(completion, 8, static_cast<ULONG>(Templates::frame.size()));
  completion[14] = 1;
  void* oldPointer = &old;
  std::memcpy(completion.data() + 16, &oldPointer, sizeof(oldPointer));
  Put32(completion, 24, 744);
  EXPECT_EQ(fpStartFlowWithEvent(c_->upperFp, HMAC_EV_PROBE_REQ_FILL_COMPLETE, 0, completion.data(), 32),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(S()->state, HscnState::Idle);
  EXPECT_EQ(S()->pendingProbeFills, 0u);
}

// Peers in both bands hear the scan's probes on probed channels: the hidden one answers
// only a probe that names its SSID.
TEST_F(HscnHostTest, PeersHearTheProbesAndAHiddenOneAnswersOnlyItsSsid) {
  Start();
  const sim::ucode::Mac open{2, 0, 0, 0, 0, 1}, secured{2, 0, 0, 0, 0, 6}, hidden{2, 0, 0, 0, 0, 11},
      radar{2, 0, 0, 0, 0, 52};
  Scanner().AddPeer({open, 1, true, "open"});
  Scanner().AddPeer({secured, 6, true, "secured"});
  sim::ucode::ScanPeer h{hidden, 11, true, "secret"};
  h.hidden = true;
  Scanner().AddPeer(h);
  Scanner().AddPeer({radar, 52, false, "radar"});
  auto answered = [&](const sim::ucode::Mac& who, const std::string& ssid) {
    int heard = 0, answers = 0;
    for (const sim::ucode::HeardProbe& p : Scanner().Heard()) {
      if (p.bssid != who || p.ssid != ssid) continue;
      heard++;
      answers += p.answered;
    }
    return std::make_pair(heard, answers);
  };
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(4000);
  EXPECT_EQ(answered(open, ""), std::make_pair(1, 1));
  EXPECT_EQ(answered(secured, ""), std::make_pair(1, 1));
  EXPECT_EQ(answered(hidden, ""), std::make_pair(1, 0));
  EXPECT_EQ(answered(radar, "").first, 0);  // a passive channel is not probed
  // A template that names the hidden SSID.
  Templates::frame.resize(24);
  Templates::frame.insert(Templates::frame.end(), {0, 6, 's', 'e', 'c', 'r', 'e', 't'});
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(4000);
  EXPECT_EQ(answered(hidden, "secret"), std::make_pair(1, 1));
  EXPECT_EQ(Confirms(), 2u);
}

// Power down while an OS scan runs: the system service's D0 has just restarted the NIC,
// and the lower MAC answers the scan's queue reset in polled mode with that restart's
// completions, which run an upper flow into the scan service. The reset goes down with the
// scan lock released; the request is confirmed once, and scanning works after power-up.
TEST_F(HscnHostTest, APowerDownDuringAScanTakesNoLockTwice) {
  Start();
  const size_t from = IndicatedCount();
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(5);
  ASSERT_EQ(S()->state, HscnState::Pend);
  ASSERT_EQ(adapter_->Set(OID_PNP_SET_POWER, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(adapter_->Set(OID_PNP_SET_POWER, {4, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(Violations().empty()) << Describe(Violations());
  EXPECT_EQ(Confirms(), 1u);
  Run(1000);
  ASSERT_EQ(adapter_->Set(OID_PNP_SET_POWER, {1, 0, 0, 0}).status, NDIS_STATUS_SUCCESS);
  Run(1000);
  ASSERT_EQ(Request({}).status, NDIS_STATUS_SUCCESS);
  Run(4000);
  EXPECT_EQ(Confirms(), 2u);
  for (ULONG code : {static_cast<ULONG>(NDIS_STATUS_DOT11_SCAN_CONFIRM), ADL_SV_STATUS_SCAN_COMPLETE}) {
    const std::vector<uint32_t> locks = LocksAtIndication(code, from);
    EXPECT_FALSE(locks.empty()) << std::hex << code;
    EXPECT_EQ(std::count(locks.begin(), locks.end(), 0u), static_cast<std::ptrdiff_t>(locks.size())) << std::hex << code;
  }
}

}  // namespace
}  // namespace hscn_test
