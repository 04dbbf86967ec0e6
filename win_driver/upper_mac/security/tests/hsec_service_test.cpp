// The service's own OIDs through the host (capability, statistics, safe mode) and its
// internal query of whether the active BSS has a security association.
#include "win_driver/upper_mac/security/tests/hsec_fixture.h"

namespace hsec_test {
namespace {

constexpr ULONG kFipsSafeMode = 1, kFipsGso = 2;

TEST_F(SecurityTest, CapabilityNeeds112Bytes) {
  Start();
  // A management tool's request, inside the private method OID.
  auto ask = [&](ULONG length) {
    return adapter_->PrivateMethod(dot11::kOid80211Capability, kOidKindPrivateQuery, {}, length, false);
  };
  const OidResult shortBuffer = ask(111);
  EXPECT_EQ(shortBuffer.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(shortBuffer.bytes_needed, 8u + 112u);  // with the private method's header
  OidResult r = ask(112);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // The answer follows the 8-byte header {inner OID, kind}.
  ASSERT_EQ(r.bytes_written, 8u + 112u);
  const Bytes answer(r.buffer.begin() + 8, r.buffer.end());
  dot11::Capability c;
  std::string error;
  ASSERT_TRUE(dot11::DecodeCapability(answer, 112, &c, &error)) << error;
  EXPECT_EQ(c.length, 112u);
  EXPECT_EQ(c.version, 2u);
  EXPECT_EQ(c.pmkids, 16u);
  // (authentication mode, encryption status): open and shared with none or WEP, the WPA
  // modes with TKIP or AES.
  const std::vector<std::pair<uint32_t, uint32_t>> pairs = {{0, 1}, {0, 0}, {1, 1}, {1, 0}, {3, 4}, {3, 6},
                                                            {4, 4}, {4, 6}, {6, 4}, {6, 6}, {7, 4}, {7, 6}};
  EXPECT_EQ(c.pairs, pairs);
}

// Reloading the default keys is a set: a management tool's query of it (inside the private
// method OID) is refused and answered with nothing written.
TEST_F(SecurityTest, ReloadDefaultsIsASetOnly) {
  Start();
  constexpr NDIS_OID kOidReloadDefaults = 0x0D01011C;
  const OidResult q = adapter_->PrivateMethod(kOidReloadDefaults, kOidKindPrivateQuery, {}, 42, false);
  EXPECT_NE(q.status, NDIS_STATUS_SUCCESS);
  EXPECT_LE(q.bytes_written, 8u);  // at most the method's own header
  const OidResult shortQuery = adapter_->PrivateMethod(kOidReloadDefaults, kOidKindPrivateQuery, {}, 2, false);
  EXPECT_EQ(shortQuery.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(shortQuery.bytes_needed, 8u + 4u);
  const OidResult set = adapter_->PrivateMethod(kOidReloadDefaults, kOidKindPrivateSet, Word(0), 4, false);
  EXPECT_EQ(set.status, NDIS_STATUS_SUCCESS);
  for (const auto& v : platform::ndis::Violations()) ADD_FAILURE() << v.call << ": " << v.what;
  platform::ndis::ClearViolations();
}

// The two SV dumps answer at their OID numbers through the private method road.
TEST_F(SecurityTest, SvDumpsAnswerAtTheirOids) {
  Start([](ConfigStore& r) { r.SetInt("DiagnosticsEnabled", 1); });
  const struct {
    NDIS_OID oid;
    USHORT kind;
  } dumps[] = {{0xFF400103, 2}, {0xFF400104, 1}};
  for (const auto& d : dumps) {
    SCOPED_TRACE(d.oid);
    const OidResult r = adapter_->PrivateMethod(d.oid, kOidKindPrivateQuery, {}, 4096, false);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    ASSERT_GE(r.buffer.size(), 16u);
    USHORT kind = 0;
    std::memcpy(&kind, r.buffer.data() + 8 + 4, 2);  // behind the method's header, the dump's kind
    EXPECT_EQ(kind, d.kind);
  }
}

TEST_F(SecurityTest, StatisticsCarryTheSecurityCounters) {
  Start();
  ULONG types[8], phys = 0;
  ASSERT_EQ(utilGetPhyTypes(c_->upperFp, types, 8, &phys), NDIS_STATUS_SUCCESS);
  const ULONG needed = 256 + 144 * phys;
  const OidResult shortBuffer = Query(dot11::kOidStatistics, needed - 1);
  EXPECT_EQ(shortBuffer.status, NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(shortBuffer.bytes_needed, needed);
  S()->ullTKIPCounterMeasuresInvoked = 3;
  S()->ullWEPExcludedUcastCount = 5;
  S()->ullWEPExcludedMcastCount = 7;
  OidResult r = Query(dot11::kOidStatistics, needed);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_written, needed);
  EXPECT_EQ(At64(r.buffer, offsetof(DOT11_STATISTICS, ullFourWayHandshakeFailures)), ~0ull);
  EXPECT_EQ(At64(r.buffer, offsetof(DOT11_STATISTICS, ullTKIPCounterMeasuresInvoked)), 3u);
  constexpr size_t kExcluded = offsetof(DOT11_MAC_FRAME_STATISTICS, ullWEPExcludedCount);
  EXPECT_EQ(At64(r.buffer, offsetof(DOT11_STATISTICS, MacUcastCounters) + kExcluded), 5u);
  EXPECT_EQ(At64(r.buffer, offsetof(DOT11_STATISTICS, MacMcastCounters) + kExcluded), 7u);
  ASSERT_EQ(Post(HMAC_EV_DOT11_STATISTICS_RESET), NDIS_STATUS_SUCCESS);
  r = Query(dot11::kOidStatistics, needed);
  EXPECT_EQ(At64(r.buffer, offsetof(DOT11_STATISTICS, ullTKIPCounterMeasuresInvoked)), 0u);
  EXPECT_EQ(At64(r.buffer, offsetof(DOT11_STATISTICS, MacUcastCounters) + kExcluded), 0u);
  EXPECT_EQ(At64(r.buffer, offsetof(DOT11_STATISTICS, MacMcastCounters) + kExcluded), 0u);
}

TEST_F(SecurityTest, SafeModeFollowsTheRegistryAndTheGsoBit) {
  Start([](ConfigStore& r) { r.SetInt("VistaSafeModePacketProc", 1); });
  const OidResult none = Query(dot11::kOidSafeModeEnabled, 0);
  EXPECT_EQ(none.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(none.bytes_needed, 1u);
  EXPECT_EQ(Query(dot11::kOidSafeModeEnabled, 1).buffer[0], 0);
  ASSERT_EQ(Set(dot11::kOidSafeModeEnabled, {1}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_FIPS_MODE), kFipsSafeMode);
  EXPECT_EQ(Query(dot11::kOidSafeModeEnabled, 1).buffer[0], 1);
  ASSERT_EQ(Set(dot11::kOidSafeModeEnabled, {0}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_FIPS_MODE), 0u);
  // With GSO on the value is not stored, and the set succeeds.
  SetOrd(MIB_FIPS_MODE, kFipsGso);
  EXPECT_EQ(Set(dot11::kOidSafeModeEnabled, {1}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_FIPS_MODE), kFipsGso);
}

TEST_F(SecurityTest, SafeModeSetIgnoredWithoutTheRegistrySwitch) {
  Start();
  EXPECT_EQ(Set(dot11::kOidSafeModeEnabled, {1}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_FIPS_MODE) & kFipsSafeMode, 0u);
}

TEST_F(SecurityTest, IsSecurityDefinedReadsTheActiveBss) {
  Start();
  EventHandler h = Handler(HMAC_EV_IS_SECURITY_DEFINED, kSecurityServiceId);
  ASSERT_NE(h, nullptr);
  auto ask = [&](USHORT kind, ULONG length, UCHAR* answer, ULONG* needed) {
    ULONG written = 0;
    OidEventRequest r{};
    r.oid = 0xFF000D04;
    r.buffer = answer;
    r.bufferLength = length;
    r.bytesWritten = &written;
    r.bytesNeeded = needed;
    r.kind = kind;
    return InFlow([&](FlowContext* flow) {
      MacEvent e{HMAC_EV_IS_SECURITY_DEFINED, 1, &r, sizeof(r), nullptr};
      return h(&S()->head, flow, &e);
    });
  };
  UCHAR answer = 0xAA;
  ULONG needed = 0;
  EXPECT_EQ(ask(kOidKindPrivateQuery, 0, &answer, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 1u);
  EXPECT_EQ(ask(kOidKindPrivateSet, 1, &answer, &needed), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ask(kOidKindPrivateMethod, 1, &answer, &needed), NDIS_STATUS_INVALID_DATA);
  // No active BSS, then an active BSS without and with a security association.
  ASSERT_EQ(ask(kOidKindPrivateQuery, 1, &answer, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(answer, 0);
  BssDescription* e = Entry(1);
  ASSERT_NE(e, nullptr);
  MakeActive(e);
  ASSERT_EQ(ask(kOidKindPrivateQuery, 1, &answer, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(answer, 0);
  reinterpret_cast<BssSecurityRecord*>(Security(e))->saMode = SA_MODE_RSNA;
  ASSERT_EQ(ask(kOidKindPrivateQuery, 1, &answer, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(answer, 1);
}


TEST_F(SecurityTest, ResumeRestartsTheCountermeasureBlockAndHaltCancelsIt) {
  Start();
  emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_TKIP_COUNTERMEASURE_BLOCK_TIMER, kDoubleService,
                            RecordUpper);
  auto fired = [] { return Seen::Count(Seen::upper, HMAC_EV_TKIP_COUNTERMEASURE_BLOCK_TIMER); };
  // The service's own handler alone (the other services' suspend and halt stay out).
  auto run = [&](ULONG id) {
    EventHandler h = Handler(id, kSecurityServiceId);
    return InFlow([&](FlowContext* flow) {
      MacEvent e{id, 0, nullptr, 0, nullptr};
      return h(&S()->head, flow, &e);
    });
  };
  const auto wait = [](uint64_t ms) {
    for (uint64_t i = 0; i < ms / 10; i++) {
      sched::AdvanceMs(10);
      sched::RunPending();
    }
  };
  ASSERT_EQ(run(HMAC_EV_RESUME), NDIS_STATUS_SUCCESS);  // not blocking: nothing armed
  Settle(100);
  EXPECT_EQ(fired(), 0u);
  // Blocking whose 60 s began 20 s ago: the resume arms the 40 s left.
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  S()->bBlockingActive = 1;
  S()->blockingStartTime = static_cast<ULONG64>(now.QuadPart) - 20000ull * 10000;
  ASSERT_EQ(run(HMAC_EV_RESUME), NDIS_STATUS_SUCCESS);
  wait(39900);
  EXPECT_EQ(fired(), 0u);
  wait(200);
  EXPECT_EQ(fired(), 1u);
  // Past the 60 s the block ends at once.
  ASSERT_EQ(run(HMAC_EV_RESUME), NDIS_STATUS_SUCCESS);
  Settle(2);
  EXPECT_EQ(fired(), 2u);
  ASSERT_EQ(run(HMAC_EV_RESUME), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(run(HMAC_EV_HALT), NDIS_STATUS_SUCCESS);
  Settle(100);
  EXPECT_EQ(fired(), 2u);
  ASSERT_EQ(run(HMAC_EV_RESUME), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(run(HMAC_EV_SUSPEND), NDIS_STATUS_SUCCESS);
  Settle(100);
  EXPECT_EQ(fired(), 2u);
  // Before the disassociation timer armed the block there is nothing to re-arm.
  S()->blockingStartTime = 0;
  ASSERT_EQ(run(HMAC_EV_RESUME), NDIS_STATUS_SUCCESS);
  wait(61000);
  EXPECT_EQ(fired(), 2u);
  S()->bBlockingActive = 0;
}

}  // namespace
}  // namespace hsec_test
