// The PMKID cache through OID_DOT11_PMKID_LIST, the candidate list the OS's decoder reads,
// and TKIP MIC failures as the lower MAC reports them: the indication, the countermeasures
// (roaming held, the disassociation's reason, TKIP networks kept away for 60 s) and the
// block across a suspend.
#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/ndis/host/dot11_keys.h"
#include "platform/ndis/host/os_security.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/scan_connection/hmfm.h"
#include "win_driver/upper_mac/security/tests/hsec_fixture.h"

namespace hsec_test {
namespace {

namespace supplicant = platform::ndis::host::supplicant;
using Candidate = supplicant::PmkidCandidate;

constexpr NDIS_OID kOidPmkidList = 0x0E010280;
constexpr ULONG kCipherTkip = 2, kCipherCcmp = 4;

struct Pmkid {
  UCHAR bssid[6];
  UCHAR pmkid[16];
};

Pmkid MakePmkid(UCHAR n) {
  Pmkid p{};
  for (int i = 0; i < 6; i++) p.bssid[i] = static_cast<UCHAR>(0x10 * n + i);
  for (int i = 0; i < 16; i++) p.pmkid[i] = static_cast<UCHAR>(n + i);
  return p;
}

// DOT11_PMKID_LIST: header {0x80, 1, 40}, uNumOfEntries, uTotalNumOfEntries, 28-byte
// entries {BSSID, PMKID, 2 bytes of padding, uFlags}; `claimed` replaces the count.
Bytes PmkidList(const std::vector<Pmkid>& entries, int64_t claimed = -1) {
  Bytes b(12 + 28 * entries.size(), 0);
  b[0] = 0x80, b[1] = 1, b[2] = 40;
  const ULONG n = claimed < 0 ? static_cast<ULONG>(entries.size()) : static_cast<ULONG>(claimed);
  std::memcpy(b.data() + 4, &n, 4);
  std::memcpy(b.data() + 8, &n, 4);
  for (size_t i = 0; i < entries.size(); i++) {
    std::memcpy(b.data() + 12 + 28 * i, entries[i].bssid, 6);
    std::memcpy(b.data() + 12 + 28 * i + 6, entries[i].pmkid, 16);
    b[12 + 28 * i + 24] = 0xFF;  // uFlags: ignored
  }
  return b;
}

// The entries of a query's answer; fails the test on a malformed head.
std::vector<std::pair<Bytes, ULONG>> Entries(const OidResult& r) {
  std::vector<std::pair<Bytes, ULONG>> out;
  EXPECT_GE(r.buffer.size(), 12u);
  if (r.buffer.size() < 12) return out;
  EXPECT_EQ(r.buffer[0], 0x80);
  EXPECT_EQ(r.buffer[1], 1);
  EXPECT_EQ(r.buffer[2] | r.buffer[3] << 8, 40);
  const ULONG n = MachinesTest::W(r.buffer, 4);
  EXPECT_EQ(MachinesTest::W(r.buffer, 8), n);
  EXPECT_EQ(r.bytes_written, 12 + 28 * n);
  for (ULONG i = 0; i < n && 12 + 28 * (i + 1) <= r.buffer.size(); i++)
    out.push_back({Bytes(r.buffer.begin() + 12 + 28 * i, r.buffer.begin() + 12 + 28 * i + 22),
                   MachinesTest::W(r.buffer, 12 + 28 * i + 24)});
  return out;
}
Bytes Flat(const Pmkid& p) {
  Bytes b(p.bssid, p.bssid + 6);
  b.insert(b.end(), p.pmkid, p.pmkid + 16);
  return b;
}

class PmkidTkipTest : public SecurityTest {
 public:
  void SetUp() override {
    SecurityTest::SetUp();
    ActiveRecord()->infrastructureMode = 1;
    for (ULONG id : {HMAC_EV_ROAMING_PREVENT, HMAC_EV_TKIP_COUNTERMEASURE_DISASSOC_TIMER})
      emRegisterHandlerForEvent(c_->upperFp->eventManager, id, kDoubleService, RecordUpper);
  }
  BssSecurityRecord* Sec(BssDescription* e) { return reinterpret_cast<BssSecurityRecord*>(Security(e)); }
  // Raises an SA event on an entry as the connection-time handlers do.
  NDIS_STATUS Raise(BssDescription* e, ULONG saEvent) {
    return InFlow([&](FlowContext* flow) { return prvhSecRaiseSaEvent(S(), flow, &e->key, 0, saEvent); });
  }
  // An entry whose security association is RSNA (the RSNA handlers subscribed).
  BssDescription* RsnaEntry(UCHAR last, ULONG authType = kVokraAuthWpa2) {
    BssDescription* e = Ap(last);
    EXPECT_EQ(Raise(e, SA_EVENT_RSNA), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sec(e)->saMode, SA_MODE_RSNA);
    Sec(e)->authType = authType;
    return e;
  }
  // Parse bytes of an RSN element with one pairwise and group cipher (mask bits) and PSK.
  void Advertise(BssDescription* e, UCHAR cipherBit) {
    BssSecurityRecord* r = Sec(e);
    r->privacy = 1;
    r->rsnIeSeen = r->rsnIeValid = 1;
    r->rsnPairwiseMask = r->rsnGroupMask = cipherBit;
    r->rsnAkmMask = kSecAkmPsk;
  }
  void Wait(uint64_t ms) {
    for (uint64_t i = 0; i < ms / 10; i++) {
      sched::AdvanceMs(10);
      sched::RunPending();
    }
  }
  dot11::SecurityIndications Indications(size_t from) {
    dot11::SecurityIndications got = dot11::DecodeSecurityIndications(adapter_->status_log(), from);
    EXPECT_TRUE(got.errors.empty()) << got.errors.front();
    return got;
  }
  // The lower MAC's report of a frame whose Michael MIC failed.
  void MicFailure(UCHAR peerLast = 0x55, UCHAR pairwise = 1, ULONG keyIndex = 0) {
    UCHAR record[12] = {0x00, 0x11, 0x22, 0x33, 0x44, peerLast, pairwise, 0};
    std::memcpy(record + 8, &keyIndex, 4);
    hmacAlPtIndicateStatus(c_->upperFp, MMAC_STATUS_TKIP_MIC_FAILURE, record, sizeof(record));
  }
  ULONG64 CountermeasuresInvoked() {
    ULONG types[8], phys = 0;
    utilGetPhyTypes(c_->upperFp, types, 8, &phys);
    const OidResult r = Query(dot11::kOidStatistics, 256 + 144 * phys);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    return At64(r.buffer, offsetof(DOT11_STATISTICS, ullTKIPCounterMeasuresInvoked));
  }
  std::vector<UCHAR> RoamingBlocks() {
    std::vector<UCHAR> out;
    for (const Posted& p : Seen::upper)
      if (p.id == HMAC_EV_ROAMING_PREVENT) {
        EXPECT_EQ(p.data.size(), 8u);
        out.push_back(p.data.empty() ? 0xEE : p.data[0]);
      }
    return out;
  }
  // Builds a disassociation body with `reason` and runs HMAC_EV_DISASSOC_FILL on it.
  USHORT FillDisassociation(USHORT reason) {
    UCHAR body[2];
    std::memcpy(body, &reason, 2);
    MgmtFrameDescriptor f{};
    f.fixedFields = body;
    f.fixedFieldsLength = 2;
    f.writePosition = body + 2;
    f.bodyEnd = body + 2;
    InFlow([&](FlowContext* flow) { return cfCreateAndPostEvent(flow, HMAC_EV_DISASSOC_FILL, 0, &f, sizeof(f)); });
    std::memcpy(&reason, body, 2);
    return reason;
  }
};

// ---- PMKID cache ---------------------------------------------------------------------------

TEST_F(PmkidTkipTest, PmkidListSetsQueriesAndRefusesWhatDoesNotFit) {
  RsnaEntry(1);
  const Pmkid a = MakePmkid(1), b = MakePmkid(2);
  // An empty cache: 12 bytes, no entries.
  OidResult r = Query(kOidPmkidList, 0);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 12u);
  r = Query(kOidPmkidList, 12);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Entries(r).empty());

  r = Set(kOidPmkidList, PmkidList({a, b}));
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, 68u);
  r = Query(kOidPmkidList, 67);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 68u);
  const std::vector<std::pair<Bytes, ULONG>> both = {{Flat(a), 0}, {Flat(b), 0}};
  r = Query(kOidPmkidList, 100);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Entries(r), both) << "uFlags are not kept";

  // Refused sets leave the cache as it was, and say what they need.
  std::vector<Pmkid> seventeen;
  for (UCHAR i = 0; i < 17; i++) seventeen.push_back(MakePmkid(i));
  const struct {
    const char* name;
    Bytes data;
    ULONG needed;
  } refused[] = {
      {"17 entries", PmkidList(seventeen), 12 + 28 * 16},
      {"a count its buffer does not hold", PmkidList({a}, 3), 12 + 28 * 3},
      {"shorter than the head", Bytes{0x80, 1, 40, 0, 1, 0, 0}, 12},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    r = Set(kOidPmkidList, c.data);
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.bytes_needed, c.needed);
    EXPECT_EQ(r.bytes_read, 0u);
    EXPECT_EQ(Entries(Query(kOidPmkidList, 100)), both);
  }

  // A set replaces the whole cache; one of no entries empties it.
  ASSERT_EQ(Set(kOidPmkidList, PmkidList({b})).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Entries(Query(kOidPmkidList, 100)), (std::vector<std::pair<Bytes, ULONG>>{{Flat(b), 0}}));
  EXPECT_EQ(S()->pmkidCache[1].bssid[0], 0) << "the other slots are zero";
  ASSERT_EQ(Set(kOidPmkidList, PmkidList({})).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Entries(Query(kOidPmkidList, 100)).empty());
}

TEST_F(PmkidTkipTest, PmkidListOutsideAnInfrastructureNetworkChangesNothing) {
  RsnaEntry(1);
  ASSERT_EQ(Set(kOidPmkidList, PmkidList({MakePmkid(1)})).status, NDIS_STATUS_SUCCESS);
  ActiveRecord()->infrastructureMode = 0;
  OidResult r = Set(kOidPmkidList, PmkidList({MakePmkid(2), MakePmkid(3)}));
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_read, 0u);
  r = Query(kOidPmkidList, 100);
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, 0u);
  ActiveRecord()->infrastructureMode = 1;
  EXPECT_EQ(Entries(Query(kOidPmkidList, 100)), (std::vector<std::pair<Bytes, ULONG>>{{Flat(MakePmkid(1)), 0}}));
}

// ---- Candidate list ------------------------------------------------------------------------

TEST_F(PmkidTkipTest, PmkidEntriesLimitsTheListTo3Through16) {
  const struct {
    int value;  // -1: not in the registry
    UCHAR limit;
  } cases[] = {{-1, 9}, {3, 3}, {16, 16}, {2, 9}, {17, 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Start([&](ConfigStore& r) {
      if (c.value >= 0) r.SetInt("PmkidEntries", c.value);
    });
    EXPECT_EQ(S()->pmkidCandidateLimit, c.limit);
  }
}

// Ten RSN entries (two of equal priority), and entries that are no candidates.
class CandidateTest : public PmkidTkipTest {
 public:
  void SetUp() override {
    PmkidTkipTest::SetUp();
    const LONG priorities[] = {5, 40, 12, 40, 7, 90, 3, 61, 22, 18};
    for (UCHAR i = 0; i < 10; i++) {
      BssDescription* e = Ap(static_cast<UCHAR>(0x20 + i));
      e->priority = priorities[i];
      Sec(e)->rsnIeSeen = 1;
      Sec(e)->preAuthCapable = i % 2;
    }
    const struct {
      LONG priority;
      UCHAR rsn;
    } others[] = {{0, 1}, {-1, 1}, {99, 0}};
    for (UCHAR i = 0; i < 3; i++) {
      BssDescription* e = Ap(static_cast<UCHAR>(0x40 + i));
      e->priority = others[i].priority;
      Sec(e)->rsnIeSeen = others[i].rsn;
    }
    active_ = RsnaEntry(0x20);
  }
  // The candidates in the table's walk order, sorted as the driver must: highest priority
  // first, equal priorities in walk order.
  std::vector<Candidate> Expected(size_t limit) {
    struct C {
      LONG priority;
      Candidate c;
    };
    std::vector<C> all;
    WithTable([&](MibBssTable* t) {
      MibRecordIterator* it = nullptr;
      ASSERT_EQ(mibBssTblGetAllRecords(t, ULONG{0}, kMibTypeStationPort, &it), NDIS_STATUS_SUCCESS);
      void* record = nullptr;
      for (NDIS_STATUS s = mibRecordIteratorMoveFirst(it, &record); s == NDIS_STATUS_SUCCESS && record;
           s = mibRecordIteratorMoveNext(it, &record)) {
        void *d = nullptr, *r = nullptr;
        mibBssTblGetFld(t, kBssFieldDescription, record, &d);
        mibBssTblGetFld(t, kBssFieldSecurity, record, &r);
        const auto* e = static_cast<BssDescription*>(d);
        const auto* sec = static_cast<BssSecurityRecord*>(r);
        if (e->priority == 0 || e->priority == -1 || !sec->rsnIeSeen) continue;
        C c{e->priority, {}};
        std::memcpy(c.c.bssid.data(), e->key.bssid, 6);
        c.c.flags = sec->preAuthCapable ? 1 : 0;
        all.push_back(c);
      }
      mibRecordIteratorFree(it);
    });
    std::stable_sort(all.begin(), all.end(), [](const C& a, const C& b) { return a.priority > b.priority; });
    std::vector<Candidate> out;
    for (size_t i = 0; i < all.size() && i < limit; i++) out.push_back(all[i].c);
    return out;
  }
  static bool Same(const std::vector<Candidate>& a,
                   const std::vector<Candidate>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
      if (a[i].bssid != b[i].bssid || a[i].flags != b[i].flags) return false;
    return true;
  }
  // The candidate-list indications since `from`, checking each is 204 bytes.
  std::vector<std::vector<Candidate>> Lists(size_t from) {
    const auto log = adapter_->status_log();
    for (size_t i = from; i < log.size(); i++) {
      if (log[i].code == NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST) {
        EXPECT_EQ(log[i].buffer.size(), 204u);
      }
    }
    return Indications(from).candidateLists;
  }
  // A WPA2 connection whose keys are in: the active entry is encrypted.
  void Encrypted(ULONG authMode = kVokraAuthWpa2) {
    ActiveRecord()->authMode = authMode;
    MakeActive(active_);
    Sec(active_)->saState = SA_STATE_ENCR_READY;
  }
  BssDescription* active_ = nullptr;
};

TEST_F(CandidateTest, ScanCompleteSendsTheHighestPrioritiesIn204Bytes) {
  for (UCHAR limit : {UCHAR{3}, UCHAR{9}, UCHAR{16}}) {
    SCOPED_TRACE(limit);
    S()->pmkidCandidateLimit = limit;
    Encrypted();
    const size_t from = Mark();
    ASSERT_EQ(Post(HMAC_EV_POLICY_SCAN_COMPLETE), NDIS_STATUS_SUCCESS);
    const auto lists = Lists(from);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(Same(lists[0], Expected(limit))) << lists[0].size();
  }
}

TEST_F(CandidateTest, ScanCompleteSendsNothingUnlessAWpa2LinkIsEncrypted) {
  const struct {
    const char* name;
    ULONG authMode, flags, state;
  } cases[] = {
      {"WPA2-PSK", kVokraAuthWpa2Psk, 0, SA_STATE_ENCR_READY},
      {"no connection policy", kVokraAuthWpa2, POLICY_FLAG_UNDEFINED, SA_STATE_ENCR_READY},
      {"keys not yet in", kVokraAuthWpa2, 0, SA_STATE_ENCR_NOT_READY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encrypted(c.authMode);
    ActiveRecord()->flags = c.flags;
    Sec(active_)->saState = c.state;
    const size_t from = Mark();
    ASSERT_EQ(Post(HMAC_EV_POLICY_SCAN_COMPLETE), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Lists(from).empty());
  }
}

// The pairwise key of a WPA2 association sends the first list once per link loss; a
// WPA2-PSK association never does.
// Two flows sending while the table changes under them: each list is the table's as one
// of them saw it, never one flow's count over another's slots.
TEST_F(CandidateTest, ConcurrentListsAreEachOneFlowsWhole) {
  S()->pmkidCandidateLimit = 16;
  std::vector<BssDescription*> entries;
  for (UCHAR i = 0; i < 10; i++) entries.push_back(Ap(static_cast<UCHAR>(0x20 + i)));
  const auto configure = [&](bool many) {
    WithTable([&](MibBssTable*) {
      for (size_t i = 0; i < entries.size(); i++)
        entries[i]->priority = many ? static_cast<LONG>(1 + i) : (i >= 8 ? static_cast<LONG>(20 - i) : 0);
    });
  };
  configure(false);
  const auto few = Expected(16);
  configure(true);
  const auto many = Expected(16);
  ASSERT_EQ(few.size(), 2u);
  ASSERT_EQ(many.size(), 10u);

  const size_t from = Mark();
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (bool m = false; !stop.load(); m = !m) configure(m);
  });
  const auto send = [&] {
    for (int i = 0; i < 4000; i++) {
      SaEventContext e{};
      e.securityContext = S();
      e.lockReleased = 1;
      prvhSecSendPmkidCandidatesList(nullptr, &e);
    }
  };
  std::thread a(send), b(send);
  a.join();
  b.join();
  stop = true;
  flipper.join();
  const auto lists = Lists(from);
  EXPECT_EQ(lists.size(), 8000u);
  size_t mixed = 0;
  for (const auto& l : lists)
    if (!Same(l, few) && !Same(l, many)) mixed++;
  EXPECT_EQ(mixed, 0u);
}

TEST_F(CandidateTest, FirstPairwiseKeySendsTheListOncePerLinkLoss) {
  // The lower MAC takes the key without a station of the peer.
  emDisableHandlerForEvent(c_->lowerFp->eventManager, MMAC_EV_KEY_SET, kMsecServiceId);
  emRegisterHandlerForEvent(c_->lowerFp->eventManager, MMAC_EV_KEY_SET, kLowerRecorder, RecordLower);
  const auto setKey = [&](BssDescription* e) {
    MakeCandidate(e);
    Sec(e)->saState = SA_STATE_ENCR_NOT_READY;
    dot11::KeyMappingKey k;
    std::memcpy(k.peer.data(), e->key.bssid, 6);
    k.key = dot11::EncodeCcmpKey(0, Bytes(16, 0x5A));
    const size_t from = Mark();
    EXPECT_EQ(Set(dot11::kOidCipherKeyMappingKey, dot11::EncodeKeyMappingKeys({k})).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sec(e)->saState, SA_STATE_ENCR_READY);
    return Lists(from).size();
  };
  EXPECT_EQ(setKey(active_), 1u);
  EXPECT_EQ(setKey(active_), 0u) << "once per link loss";
  ASSERT_EQ(Post(HMAC_EV_LINK_DOWN), NDIS_STATUS_SUCCESS);
  Sec(active_)->authType = kVokraAuthWpa2Psk;
  EXPECT_EQ(setKey(active_), 0u) << "WPA2-PSK";
  ASSERT_EQ(Post(HMAC_EV_LINK_DOWN), NDIS_STATUS_SUCCESS);
  Sec(active_)->authType = kVokraAuthWpa2;
  EXPECT_EQ(setKey(active_), 1u);
}

// ---- TKIP countermeasures ------------------------------------------------------------------

TEST_F(PmkidTkipTest, EveryMicFailureIsIndicatedAsTheOsDecodesIt) {
  RsnaEntry(0x55);
  const size_t from = Mark();
  MicFailure(0x55, 1, 0);
  MicFailure(0x56, 0, 2);
  const auto got = Indications(from).micFailures;
  ASSERT_EQ(got.size(), 2u);
  const std::array<uint8_t, 6> peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};
  EXPECT_FALSE(got[0].defaultKeyFailure);
  EXPECT_TRUE(got[1].defaultKeyFailure);
  EXPECT_EQ(got[1].keyIndex, 2u);
  EXPECT_EQ(got[1].peer, peer);
  EXPECT_EQ(Last(NDIS_STATUS_DOT11_TKIPMIC_FAILURE, from).size(), 20u);
}

TEST_F(PmkidTkipTest, SecondFailureWithin60sStartsCountermeasures) {
  RsnaEntry(0x55);
  const struct {
    uint64_t gapMs;
    bool starts;
  } cases[] = {{61000, false}, {59000, true}, {60000, true}};
  ULONG64 invoked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gapMs);
    ASSERT_EQ(S()->lastFailureTime, 0u);
    MicFailure();
    sched::AdvanceMs(c.gapMs);
    sched::RunPending();
    MicFailure();
    EXPECT_EQ(S()->bBlockingActive, c.starts ? 1 : 0);
    if (!c.starts) {
      // Re-armed with the later failure: one more within 60 s starts them.
      EXPECT_EQ(CountermeasuresInvoked(), invoked);
      Wait(30000);
      MicFailure();
      EXPECT_EQ(S()->bBlockingActive, 1);
    }
    EXPECT_EQ(CountermeasuresInvoked(), ++invoked);
    Wait(61000);  // the block ends, and with it the recorded failure
  }
}

TEST_F(PmkidTkipTest, CountermeasuresHoldRoamingDisassociateAndKeepTkipAwayFor60s) {
  ActiveRecord()->authMode = kVokraAuthWpa2Psk;
  ActiveRecord()->unicastCipher = kCipherTkip;
  ActiveRecord()->multicastCiphers[0] = kCipherTkip;
  ActiveRecord()->multicastCipherCount = 1;
  BssDescription* tkip = Ap(0x55);
  Advertise(tkip, kSecSuiteTkip);
  BssDescription* ccmp = Ap(0x66);
  Advertise(ccmp, kSecSuiteCcmp);
  const auto refused = [&](BssDescription* e) { return (e->noMatch & (1u << MATCHING_SECURITY)) != 0; };
  Rematch();
  ASSERT_FALSE(refused(tkip));
  RsnaEntry(0x55, kVokraAuthWpa2Psk);
  MakeActive(tkip);

  const size_t from = Mark();
  MicFailure();
  Wait(1000);
  MicFailure();
  EXPECT_EQ(RoamingBlocks(), std::vector<UCHAR>{1});
  EXPECT_EQ(P()->roamingPreventCount, 1u);
  EXPECT_TRUE(refused(tkip));
  EXPECT_EQ(Sec(tkip)->blockedByCountermeasures, 1);
  // A CCMP network is not blocked (this policy refuses it for its cipher alone).
  EXPECT_EQ(Sec(ccmp)->blockedByCountermeasures, 0);

  Wait(140);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_TKIP_COUNTERMEASURE_DISASSOC_TIMER), 0u);
  Wait(20);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_TKIP_COUNTERMEASURE_DISASSOC_TIMER), 1u);
  // The active BSS is torn down for the countermeasures.
  const Posted* teardown = Seen::Last(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION);
  ASSERT_NE(teardown, nullptr);
  ASSERT_EQ(teardown->data.size(), sizeof(TerminationRequest));
  EXPECT_EQ(teardown->Word(0), 19u);
  EXPECT_EQ(std::memcmp(teardown->data.data() + offsetof(TerminationRequest, key), &tkip->key, sizeof(MibBssKey)), 0);
  EXPECT_EQ(RoamingBlocks(), (std::vector<UCHAR>{1, 0}));
  EXPECT_EQ(P()->roamingPreventCount, 0u);

  // A third failure during the block is only indicated.
  MicFailure();
  EXPECT_EQ(CountermeasuresInvoked(), 1u);
  EXPECT_EQ(RoamingBlocks(), (std::vector<UCHAR>{1, 0}));
  EXPECT_EQ(Indications(from).micFailures.size(), 3u);
  EXPECT_TRUE(refused(tkip));

  Wait(59800);
  EXPECT_EQ(S()->bBlockingActive, 1);
  Wait(300);
  EXPECT_EQ(S()->bBlockingActive, 0);
  EXPECT_FALSE(refused(tkip));
  EXPECT_EQ(Sec(tkip)->blockedByCountermeasures, 0);
  EXPECT_EQ(S()->lastFailureTime, 0u);
  EXPECT_EQ(CountermeasuresInvoked(), 1u);
}

// The disassociation of the countermeasures gets reason 14 when its builder left none,
// and the service's deauthentication handler takes the fill back after it.
TEST_F(PmkidTkipTest, DisassociationGetsReason14AndTheFillGoesBackToDeauth) {
  MakeActive(RsnaEntry(0x55));
  const EventHandler deauth = Handler(HMAC_EV_DISASSOC_FILL, kSecurityServiceId);
  for (USHORT given : {USHORT{0}, USHORT{3}}) {
    SCOPED_TRACE(given);
    MicFailure();
    MicFailure();
    Wait(200);
    EXPECT_NE(Handler(HMAC_EV_DISASSOC_FILL, kSecurityServiceId), deauth) << "the filler stands in";
    EXPECT_EQ(FillDisassociation(given), given ? given : 14);
    EXPECT_EQ(Handler(HMAC_EV_DISASSOC_FILL, kSecurityServiceId), deauth);
    EXPECT_EQ(FillDisassociation(0), 0) << "the next disassociation is the deauthentication handler's";
    Wait(60000);
    ASSERT_EQ(S()->bBlockingActive, 0);
  }
}

// The filler is subscribed only when the teardown was posted, and the block's end gives
// the fill back to the deauthentication handler when no disassociation was filled.
TEST_F(PmkidTkipTest, TheFillerStandsInOnlyForAPostedTeardownUntilTheBlockEnds) {
  const EventHandler deauth = Handler(HMAC_EV_DISASSOC_FILL, kSecurityServiceId);
  for (bool active : {false, true}) {
    SCOPED_TRACE(active);
    BssDescription* e = RsnaEntry(0x55);
    if (active) MakeActive(e);
    MicFailure();
    MicFailure();
    Wait(200);
    EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION), active ? 1u : 0u);
    EXPECT_EQ(Handler(HMAC_EV_DISASSOC_FILL, kSecurityServiceId) != deauth, active);
    Wait(60000);
    ASSERT_EQ(S()->bBlockingActive, 0);
    EXPECT_EQ(Handler(HMAC_EV_DISASSOC_FILL, kSecurityServiceId), deauth);
  }
}

// The system's suspend and resume (D3, then D0) during the block keep its end where it was:
// a suspend holds the block past its end, and the resume ends it when the 60 s are over.
TEST_F(PmkidTkipTest, SuspendAndResumeKeepTheBlock) {
  RsnaEntry(0x55);
  for (uint64_t suspendMs : {10000, 50000}) {
    SCOPED_TRACE(suspendMs);
    MicFailure();
    MicFailure();
    Wait(150);  // the block's 60 s start
    Wait(20000);
    ASSERT_EQ(adapter_->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
    Wait(suspendMs - 10);
    EXPECT_EQ(S()->bBlockingActive, 1) << "kept while suspended";
    Wait(10);
    ASSERT_EQ(adapter_->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
    const uint64_t left = 20000 + suspendMs < 60000 ? 60000 - 20000 - suspendMs : 0;
    if (left) {
      Wait(left - 300);
      EXPECT_EQ(S()->bBlockingActive, 1) << "not ended before 60 s";
    }
    Wait(400);
    EXPECT_EQ(S()->bBlockingActive, 0) << "ended 60 s after it began";
  }
}

}  // namespace
}  // namespace hsec_test
