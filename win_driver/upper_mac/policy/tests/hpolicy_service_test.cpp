// The policy service's life cycle, registry settings and connect requests through the host.
#include <unistd.h>

#include "sim/air/pcap.h"
#include "sim/air/tshark.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_ndis6_fixture.h"

namespace hpolicy_test {
namespace {

// ---- Registry settings -----------------------------------------------------------------------

void SetString(HmacPolicyService* p, ULONG index, const char* text) {
  // Finds the row in place and overwrites it, so a running service sees the text at its next
  // registry read. The tests below use row 0 for the BSSID, 1 for the SSID and 3 for the RSSI
  // shift. A failed assertion here leaves this helper but not the test that called it.
  RegStrValue* v = mibRegStrTblGet(p->regStr, index);
  ASSERT_NE(v, nullptr);
  std::memset(v->text, 0, sizeof(v->text));
  const size_t n = std::strlen(text);
  std::memcpy(v->text, text, n);
  // The length leaves out the terminator: "net" is stored as 3. An empty text therefore becomes
  // length 0.
  v->length = static_cast<ULONG>(n);
}

// Starts with no registry edits and checks both places the values end up: the service's settings
// and the desired policy that later connect requests build on.
TEST_F(PolicyTest, RegistryDefaultsReachTheContextAndTheDesiredPolicy) {
  Start();
  HmacPolicyService* p = P();
  EXPECT_EQ(p->settings.weights[MATCHING_SSID], 1000);
  EXPECT_EQ(p->settings.weights[MATCHING_EXCLUDE], 500000);
  EXPECT_EQ(p->settings.weights[MATCHING_RSSI], 10);
  EXPECT_EQ(p->settings.weights[MATCHING_ESTIMATED_THROUGHPUT], 2000);
  EXPECT_EQ(p->settings.weights[MATCHING_QOS], 184);
  EXPECT_EQ(p->settings.weights[MATCHING_PREFERRED_PROTOCOL], 0);
  EXPECT_EQ(p->settings.apSelectionMask, 0xFFFFFFFFu);
  EXPECT_EQ(p->settings.roamTriggerMask, 0xFFFFD9FFu);
  EXPECT_EQ(p->settings.maxConnectionFailures, 5u);
  EXPECT_EQ(p->settings.maxConnection1xFailures, 2u);
  EXPECT_EQ(p->settings.preferredProtocol, 3u);  // no registry value passes its row
  EXPECT_EQ(p->excludeMaxAge, 120u);
  EXPECT_EQ(p->settings.recommendedBeaconInterval, 50u);
  EXPECT_EQ(p->desired.authMode, 3u);
  EXPECT_EQ(p->desired.unicastCipher, 2u);  // "DesiredCipher" 4 is TKIP
  EXPECT_EQ(p->desired.desiredBand, 2u);
  EXPECT_EQ(p->desired.infrastructureMode, 1u);
  // Same layout as the 0x123 case in the next test: the low four bits go to bits 24 to 27 and the
  // eight bits above them to bits 16 to 23. Twelve set bits thus give 0x0FFF0000.
  EXPECT_EQ(p->capabilityRates, 0x0FFF0000u);
  EXPECT_EQ(p->settings.htRateMask, 0xFFFFFFu);
  EXPECT_EQ(p->settings.roamingRssiThreshold, -77);  // level 2
  // The ordinal holds the scan period of the level, not the level itself: level 2 has period 15,
  // as the table in AggressivenessLevels shows.
  EXPECT_EQ(Ord(MIB_ROAM_AGGRESSIVENESS), 15u);
  EXPECT_EQ(Ord(MIB_CONNECTION_PRIORITY), 2u);
  EXPECT_EQ(Ord(MIB_HIDDEN_NETWORK_ENABLED), 1u);
  EXPECT_EQ(Ord(MIB_POLICY_STATE), 0u);
  EXPECT_EQ(p->state, POLICY_MANAGER_POLICY_NOT_DEFINED);  // NIC set-up complete
}

TEST_F(PolicyTest, RegistryRowsAreReadWithinTheirRanges) {
  // The function edits the store that the service reads during start-up. The values mix accepted
  // and refused ones, and a refused value must fall back to the row's default instead of being
  // clamped to the nearest limit.
  Start([](ConfigStore& r) {
    r.SetInt("MaxConnectionFailures", 256);  // out of range: the default
    r.SetInt("RoamingRssiDelta", 499);
    r.SetInt("DisableAdHoc", 3);
    r.SetInt("DesiredAuthenticationMode", 9);
    r.SetInt("RoamMinTXRateThrA", 59);
    r.SetInt("RoamManualThresholds", 1);
    r.SetInt("FixedSupportedRates", 0x123);
    r.SetInt("FixedSupportedHtRates", 0x10203);
  });
  HmacPolicyService* p = P();
  EXPECT_EQ(p->settings.maxConnectionFailures, 5u);
  EXPECT_EQ(p->settings.rssiDelta, 499u);
  EXPECT_EQ(Ord(MIB_DISABLE_AD_HOC), 0u);
  EXPECT_EQ(p->desired.authMode, 3u);
  // 180 shows two things at once: 59 was refused, and the manual setting kept aggressiveness level
  // 2 from writing its own rate of 90.
  EXPECT_EQ(p->settings.minTxRateA, 180u);  // manual thresholds keep the registry's (default) value
  // 0x123 splits into 0x12, which lands in bits 16 to 23, and the low digit 3, which lands in bits
  // 24 to 27, giving 0x03120000.
  EXPECT_EQ(p->capabilityRates, (0x12ull << 16) | (0x3ull << 24));
  EXPECT_EQ(p->settings.htRateMask, 0x10203u);
}

// Rereads the registry on a running service after each change, so every case also has to replace
// what the case before it left in the desired policy.
TEST_F(PolicyTest, MandatoryBssidDesiredSsidAndDesiredCipherCases) {
  Start();
  HmacPolicyService* p = P();
  struct BssidCase {
    const char* text;
    UCHAR first[6];
  };
  // An empty text means any BSSID (all 0xFF), while a malformed one gives all zeros, so the two
  // must not be confused. Hexadecimal digits are taken in either case.
  const BssidCase bssids[] = {
      {"", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"0011223344aA", {0x00, 0x11, 0x22, 0x33, 0x44, 0xAA}},
      {"00112233445G", {0, 0, 0, 0, 0, 0}},  // twelfth character not hexadecimal
      {"00112233", {0, 0, 0, 0, 0, 0}},      // too short
  };
  for (const BssidCase& c : bssids) {
    SetString(p, 0, c.text);
    ASSERT_EQ(prvhPolicyGetRegistryParameters(nullptr, p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(p->desired.bssids[0], c.first, 6), 0) << c.text;
    // The count stays 1 even for refused text: the all-zero address still occupies the one entry.
    EXPECT_EQ(p->desired.bssidCount, 1u) << c.text;
  }
  struct CipherCase {
    ULONG value, unicast;
  };
  // Values 0 and 2 share cipher 0x101, 4 and 5 share 2, 6 and 7 share 4, and the rest give 0. The
  // multicast list keeps a single entry in each case.
  const CipherCase ciphers[] = {{0, 0x101}, {1, 0}, {2, 0x101}, {3, 0}, {4, 2}, {5, 2}, {6, 4}, {7, 4},
                                {8, 0},     {9, 0}, {10, 0}};
  for (const CipherCase& c : ciphers) {
    // Integer row 60 is the desired cipher. Its default, 4, gives the unicast cipher 2 expected in
    // the defaults test.
    mibRegTblSetInt(p->regInt, 60, c.value);
    prvhPolicyGetRegistryParameters(nullptr, p);
    EXPECT_EQ(p->desired.unicastCipher, c.unicast) << c.value;
    EXPECT_EQ(p->desired.multicastCipherCount, 1u);
  }
  SetString(p, 1, "net");
  prvhPolicyGetRegistryParameters(nullptr, p);
  // This 3 is also the stale length for the next step: the 33-byte text that follows must bring it
  // down to 0.
  EXPECT_EQ(p->desired.ssidLength, 3u);
  // Longer than 32 bytes: not taken, and no stale length is left behind.
  SetString(p, 1, "0123456789abcdef0123456789abcdefX");
  prvhPolicyGetRegistryParameters(nullptr, p);
  EXPECT_EQ(p->desired.ssidLength, 0u);
  // Pseudo-IBSS: the default BSSID and the recommended channel.
  SetString(p, 0, "");
  // Row 28 set to 4 selects infrastructure mode 2. Row 0 has to be emptied first, as it still
  // holds the short text of the last BSSID case.
  mibRegTblSetInt(p->regInt, 28, 4);
  prvhPolicyGetRegistryParameters(nullptr, p);
  const UCHAR pseudo[6] = {0x00, 0xCC, 0xDD, 0xCC, 0xDD, 0x00};
  EXPECT_EQ(p->desired.infrastructureMode, 2u);
  EXPECT_EQ(std::memcmp(p->desired.bssids[0], pseudo, 6), 0);
  EXPECT_EQ(p->desired.ibssChannel, 11u);
}

// Applies each level directly, without a registry reread, and compares every value the level sets.
// The cases run in order on one service, and the steps after the loop rely on level 4 having come
// last.
TEST_F(PolicyTest, AggressivenessLevels) {
  Start();
  HmacPolicyService* p = P();
  struct Case {
    ULONG level;
    const char* shift;
    LONG rssi;
    ULONG rateA, rateB, rateG, period, missed, consecutive;
  };
  // The threshold rises by 5 per level, from -87 at level 0 to -67 at level 4, and the shift text
  // is added to it: level 4 with "-3" gives -67 - 3 = -70. Higher levels also shorten the period
  // and tolerate fewer missed beacons.
  const Case cases[] = {
      {0, "0", -87, 60, 10, 10, 30, 50, 8},   {1, "0", -82, 60, 10, 60, 20, 50, 8},
      {2, "0", -77, 90, 20, 90, 15, 50, 8},   {3, "0", -72, 120, 55, 120, 10, 40, 7},
      {4, "0", -67, 180, 55, 180, 5, 30, 6},  {4, "-3", -70, 180, 55, 180, 5, 30, 6},
      {4, "x3a", -67, 180, 55, 180, 5, 30, 6},  // last character a letter: shift 0
  };
  for (const Case& c : cases) {
    SetString(p, 3, c.shift);
    ASSERT_EQ(prvhPolicyConfigureRoamAggressiveness(p, c.level), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->settings.roamingRssiThreshold, c.rssi) << c.level << " " << c.shift;
    EXPECT_EQ(p->settings.minTxRateA, c.rateA);
    EXPECT_EQ(p->settings.minTxRateB, c.rateB);
    EXPECT_EQ(p->settings.minTxRateG, c.rateG);
    EXPECT_EQ(p->settings.ratePeriod, c.period);
    EXPECT_EQ(p->settings.missedBeaconsPercent, c.missed);
    EXPECT_EQ(p->settings.consecutiveMissedBeacons, c.consecutive);
    // What is published is the period: level 3 leaves 10 here, not 3.
    EXPECT_EQ(Ord(MIB_ROAM_AGGRESSIVENESS), c.period);
  }
  // Level 5: nothing changes, the period is written again.
  SetOrd(MIB_ROAM_AGGRESSIVENESS, 0);
  // The ordinal was zeroed just before, so the 5 found below proves a write. That 5 is the period
  // kept from level 4 and only happens to equal the refused level.
  EXPECT_EQ(prvhPolicyConfigureRoamAggressiveness(p, 5), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(p->settings.roamingRssiThreshold, -67);
  EXPECT_EQ(Ord(MIB_ROAM_AGGRESSIVENESS), 5u);
  // A shift too long for 32 bits saturates instead of wrapping.
  SetString(p, 3, "-99999999999999999999");
  prvhPolicyConfigureRoamAggressiveness(p, 2);
  // In plain 32-bit arithmetic the lowest value plus level 2's -77 would wrap to 0x7FFFFFB3, a
  // large positive threshold. The result has to stay at the lowest value.
  EXPECT_EQ(p->settings.roamingRssiThreshold, static_cast<LONG>(0x80000000));
  // The second argument is the number of characters. 99999999999 is above 2147483647, so the
  // parser stops at the upper limit.
  EXPECT_EQ(prvhPolicyParseRssiShift("99999999999", 11), 0x7FFFFFFF);
}

// ---- Life cycle ----------------------------------------------------------------------------------

TEST_F(PolicyTest, LifeCycleEdgeCases) {
  // The test writes the state by hand before the events, because what a handler does depends on
  // the state it finds.
  Start();
  HmacPolicyService* p = P();
  // Suspend before NIC set-up changes nothing.
  p->state = POLICY_MANAGER_IDLE_WAIT_INIT;
  SetOrd(MIB_CONNECT_SCAN_MODE, 0);
  Post(HMAC_EV_SUSPEND);
  EXPECT_EQ(Ord(MIB_CONNECT_SCAN_MODE), 0u);
  p->state = POLICY_MANAGER_POLICY_APPLIED;
  Post(HMAC_EV_SUSPEND);
  EXPECT_EQ(Ord(MIB_CONNECT_SCAN_MODE), 1u);
  // Suspend link with wake-on-WLAN keeps the state; without it the policy is undefined.
  ULONG wow[2] = {1, 0};
  // The first word alone differs between the two posts: 1 for wake-on-WLAN, then 0.
  Post(HMAC_EV_SUSPEND_LINK, wow, sizeof(wow));
  EXPECT_EQ(p->state, POLICY_MANAGER_POLICY_APPLIED);
  wow[0] = 0;
  Post(HMAC_EV_SUSPEND_LINK, wow, sizeof(wow));
  EXPECT_EQ(p->state, POLICY_MANAGER_POLICY_NOT_DEFINED);
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 7u);
  // Reset init: only type 3 counts.
  const ULONG types[][3] = {{1, 0, 0}, {3, 0, 0}};
  for (const auto& t : types) {
    // The handler takes the reset type from this record in the MIB, not from the event, so the
    // record must be in place before the post.
    mibOrdVarLenTblSetLocked(c_->upperFp->mib, MIB_SV_RESET_REQUEST, sizeof(t), t);
    p->state = POLICY_MANAGER_POLICY_APPLIED;
    // Zeroed so that the 0 expected for type 1 means the handler left the ordinal alone.
    SetOrd(MIB_CONNECTION_STATE, 0);
    Post(HMAC_EV_RESET_INIT);
    EXPECT_EQ(p->state, t[0] == 3 ? POLICY_MANAGER_POLICY_NOT_DEFINED : POLICY_MANAGER_POLICY_APPLIED);
    EXPECT_EQ(Ord(MIB_CONNECTION_STATE), t[0] == 3 ? 0x80000006u : 0u);
  }
  // Reset complete (its handler alone: no NDIS reset is pending here).
  const EventHandler resetComplete = Handler(HMAC_EV_RESET_COMPLETE, kPolicyServiceId);
  ASSERT_NE(resetComplete, nullptr);
  struct Case {
    LONG state;
    ULONG type;
  };
  for (const Case& c : {Case{POLICY_MANAGER_MATCHING_POLICY, 3}, Case{POLICY_MANAGER_POLICY_NOT_DEFINED, 3},
                        Case{POLICY_MANAGER_POLICY_NOT_DEFINED, 1}}) {
    const ULONG record[3] = {c.type, 0, 0};
    mibOrdVarLenTblSetLocked(c_->upperFp->mib, MIB_SV_RESET_REQUEST, sizeof(record), record);
    p->state = c.state;
    // 7 is a marker: a registry read would replace it with the default 3. Of the three cases, the
    // second alone ends with 3; matching blocks the first and type 1 the third.
    p->desired.authMode = 7;
    ULONG status = 0;
    MacEvent event{HMAC_EV_RESET_COMPLETE, 0, &status, sizeof(status), nullptr};
    // Calls the policy's handler inside a flow of its own, which leaves out any other service
    // registered for the same event.
    InFlow([&](FlowContext* flow) { return resetComplete(&p->head, flow, &event); });
    // Type 3 outside matching reads the registry again.
    EXPECT_EQ(p->desired.authMode, c.state != POLICY_MANAGER_MATCHING_POLICY && c.type == 3 ? 3u : 7u);
  }
}

// The policy's own report: the count with its handler minus the count without it, for a
// reset during matching, outside matching of type 3 and of another type.
TEST_F(PolicyTest, OneSetUpReportPerReset) {
  Start();
  HmacPolicyService* p = P();
  const EventHandler policyHandler = Handler(HMAC_EV_RESET_COMPLETE, kPolicyServiceId);
  ASSERT_NE(policyHandler, nullptr);
  // Sends one reset completion through the whole upper flow and counts the set-up reports seen.
  // Clearing the record first keeps the two runs of a case apart.
  auto reports = [this] {
    Seen::upper.clear();
    const ULONG status = 0;
    fpStartFlowWithEvent(c_->upperFp, HMAC_EV_RESET_COMPLETE, 0, &status, sizeof(status));
    return Seen::Count(Seen::upper, HMAC_EV_SETUP_COMPLETE);
  };
  struct Case {
    LONG state;
    ULONG type;
  };
  for (const Case& c : {Case{POLICY_MANAGER_MATCHING_POLICY, 3}, Case{POLICY_MANAGER_POLICY_NOT_DEFINED, 3},
                        Case{POLICY_MANAGER_POLICY_NOT_DEFINED, 1}}) {
    const ULONG record[3] = {c.type, 0, 0};
    mibOrdVarLenTblSetLocked(c_->upperFp->mib, MIB_SV_RESET_REQUEST, sizeof(record), record);
    // The stub takes the policy's slot for this event, so the first run counts what the other
    // services report by themselves.
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_RESET_COMPLETE, kPolicyServiceId,
                              [](MacService*, FlowContext*, MacEvent*) { return NDIS_STATUS_SUCCESS; });
    const size_t without = reports();
    p->state = c.state;
    // The real handler must be back before the second run. The state is set after the baseline
    // run, so nothing in that run can alter what the handler sees.
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_RESET_COMPLETE, kPolicyServiceId, policyHandler);
    EXPECT_EQ(reports(), without + 1) << c.state << " " << c.type;
  }
}

TEST_F(PolicyTest, EncryptionStatusFillsTheMulticastList) {
  Start();
  HmacPolicyService* p = P();
  // A marker in the last slot: the event must rewrite the whole list, so the comparison below
  // expects 0 here.
  p->desired.multicastCiphers[9] = 0x55;
  const ULONG cipher = 4;
  Post(HMAC_EV_ACCUMULATE_ENCRYPTION_STATUS, &cipher, sizeof(cipher));
  // The posted cipher comes first, followed by the fixed entries.
  const ULONG expected[] = {4, 0x80010000, 2, 5, 1, 0x101, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(p->desired.multicastCiphers, expected, sizeof(expected)), 0);
  // Seven counts the 0 at index 6 as a real entry; the three zeros after it are unused slots.
  EXPECT_EQ(p->desired.multicastCipherCount, 7u);
  EXPECT_EQ(p->desired.unicastCipher, 4u);
}

// Gives the fields values that differ from their defaults, so each check tells a kept field from a
// reset one. The ATIM window is kept too, while the SSID and BSSID go back to their defaults.
TEST_F(PolicyTest, ReloadDefaultsKeepsRogueModeProfileAndCiphers) {
  Start();
  HmacPolicyService* p = P();
  p->desired.leapRogueMode = 3;
  p->desired.profileData[0] = 'x';
  p->desired.unicastCipher = 4;
  p->desired.atimWindow = 9;
  p->desired.ssidLength = 4;
  Post(HMAC_EV_RELOAD_DEFAULTS);
  EXPECT_EQ(p->desired.flags, POLICY_FLAG_UNDEFINED);
  EXPECT_EQ(p->desired.leapRogueMode, 3u);
  EXPECT_EQ(p->desired.profileData[0], 'x');
  EXPECT_EQ(p->desired.unicastCipher, 4u);
  EXPECT_EQ(p->desired.atimWindow, 9u);
  EXPECT_EQ(p->desired.ssidLength, 0u);
  EXPECT_EQ(p->desired.bssids[0][0], 0xFF);
}

// ---- Connect and disconnect requests ------------------------------------------------------------

TEST_F(PolicyTest, ConnectRequestEntersOpAndStartsMatching) {
  Start();
  HmacPolicyService* p = P();
  // Written straight into the desired policy; the request must carry it over to the active policy
  // and to the accumulated SSID.
  p->desired.ssidLength = 3;
  std::memcpy(p->desired.ssid, "net", 3);
  p->desired.leapRogueMode = 3;
  const OidResult r = ConnectRequest();
  EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_POLICY_STATE), 1u);
  const Posted* teardown = Seen::Last(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION);
  ASSERT_NE(teardown, nullptr);
  // The first word is the reason. 33 marks a teardown made for a new connect, unlike the 9 and 14
  // in DisconnectReasons.
  EXPECT_EQ(teardown->Word(0), 33u);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_POLICY_UPDATED), 1u);
  const ActivePolicy a = Active();
  EXPECT_EQ(a.flags, 0u);
  EXPECT_EQ(a.ssidLength, 3u);
  EXPECT_EQ(a.bssids[0][0], 0xFF);           // any BSSID
  EXPECT_EQ(a.dot1xProfile, 1u);             // TKIP and WPA from the registry, rogue mode cleared
  EXPECT_EQ(p->desired.leapRogueMode, 0u);
  EXPECT_EQ(AccumulatedSsidLength(), 3u);
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 0u);  // 7, consumed by the indications' clearing
  EXPECT_EQ(p->watchdogArmed, 1u);
  // A second request is refused and changes nothing.
  Seen::upper.clear();
  // The policy state of 1 left by the first request is what refuses this one.
  EXPECT_EQ(ConnectRequest().status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_TRUE(Seen::upper.empty());
  EXPECT_EQ(Ord(MIB_POLICY_STATE), 1u);
}

TEST_F(PolicyTest, ConnectRequestEdges) {
  Start();
  HmacPolicyService* p = P();
  // A disconnect before any connect is refused.
  EXPECT_EQ(adapter_->Set(0x0E01018E, {}).status, STATUS_INVALID_DEVICE_STATE);
  // A connect as a query is refused by the handler.
  OidEventRequest query{};
  query.oid = 0x0E010181;
  query.kind = kOidKindPublicQuery;
  // Starts the event directly on the upper flow, so the answer is the one the event's handling
  // gives to the query kind.
  EXPECT_EQ(fpStartFlowWithEvent(c_->upperFp, HMAC_EV_OID_DOT11_CONNECT_REQUEST, 1, &query, sizeof(query)),
            STATUS_UNSUCCESSFUL);
  // authMode 0: no 802.1X profile even with rogue mode set.
  p->desired.authMode = 0;
  p->desired.leapRogueMode = 3;
  // Success here also shows that the refused query did not enter the op state, since a connect in
  // that state is refused.
  EXPECT_EQ(ConnectRequest().status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Active().dot1xProfile, 0u);
}

TEST_F(PolicyTest, PlaceholderSsidInvalidatesButEntersOp) {
  Start();
  HmacPolicyService* p = P();
  static const char kNoSsid[] = "<No current ssid>";
  // sizeof counts the terminator, so the length is 18 for 17 visible characters.
  p->desired.ssidLength = sizeof(kNoSsid);
  std::memcpy(p->desired.ssid, kNoSsid, sizeof(kNoSsid));
  EXPECT_EQ(ConnectRequest().status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Ord(MIB_POLICY_STATE), 1u);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_POLICY_UPDATED), 0u);
  EXPECT_NE(p->desired.flags & POLICY_FLAG_UNDEFINED, 0u);
  // The 7 remains here, whereas a normal connect ends with 0 because its indications clear it.
  EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 7u);
}

TEST_F(PolicyTest, DisconnectReasons) {
  Start();
  HmacPolicyService* p = P();
  struct Case {
    const char* name;
    bool legacy;
    ULONG reason;
  };
  for (const Case& c : {Case{"os", false, 9}, Case{"legacy disassociate", true, 14}}) {
    ASSERT_EQ(ConnectRequest().status, NDIS_STATUS_SUCCESS) << c.name;
    p->state = POLICY_MANAGER_POLICY_APPLIED;  // as the connection manager leaves it
    // Drops the connect's own teardown, whose reason is 33, so the last one found below belongs to
    // the disconnect.
    Seen::upper.clear();
    // OID_802_11_DISASSOCIATE reaches the binding inside the private method OID.
    const OidResult r = c.legacy ? adapter_->PrivateMethod(0x0D010115, 2, {}, 32, true) : adapter_->Set(0x0E01018E, {});
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << c.name;
    const Posted* teardown = Seen::Last(Seen::upper, HMAC_EV_PREPARE_TERMINATE_CONNECTION);
    ASSERT_NE(teardown, nullptr) << c.name;
    EXPECT_EQ(teardown->Word(0), c.reason) << c.name;
    EXPECT_EQ(Ord(MIB_POLICY_STATE), 0u);
    EXPECT_EQ(Ord(MIB_CONNECTION_STATE), 0u);  // 7, consumed by the indications' clearing
    EXPECT_EQ(p->desired.flags, POLICY_FLAG_UNDEFINED);
    // Returns to the state that follows start-up, so the second case connects from the same point
    // as the first.
    p->state = POLICY_MANAGER_POLICY_NOT_DEFINED;
  }
}

TEST_F(PolicyTest, WatchdogGivesTheRequestUpAfter25Seconds) {
  Start();
  // Nobody answers the request's teardown, so it waits for the watchdog: the connection
  // manager (service 2) would end the unassociated link at once and the road go on.
  for (ULONG id : {HMAC_EV_PREPARE_TERMINATE_CONNECTION, HMAC_EV_TERMINATE_CONNECTION})
    emDisableHandlerForEvent(c_->upperFp->eventManager, id, 2);
  HmacPolicyService* p = P();
  p->desired.ssidLength = 3;
  std::memcpy(p->desired.ssid, "net", 3);
  ASSERT_EQ(ConnectRequest().status, NDIS_STATUS_SUCCESS);
  // Set by hand so that the watchdog has a radio request to give back; the release and the cleared
  // flag are checked at the end.
  p->radioRequested = 1;
  Seen::lower.clear();
  // 24990 ms and then 20 more make 25010, so the two checks lie just before and just after the 25
  // seconds.
  Run(24990);
  EXPECT_EQ(p->watchdogArmed, 1u);
  EXPECT_EQ(Seen::Count(Seen::lower, MMAC_EV_COEX_RELEASE_RF), 0u);
  Run(20);
  EXPECT_EQ(p->watchdogArmed, 0u);
  // The request ends as a connection start and a completion with status 2.
  const auto log = adapter_->status_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(static_cast<ULONG>(log[log.size() - 2].code), 0x40030004u);
  EXPECT_EQ(static_cast<ULONG>(log.back().code), 0x40030005u);
  ULONG completion = 0;
  // Guards the copy below: the completion status is the second ULONG, at offset 4 of the 8 bytes.
  ASSERT_EQ(log.back().buffer.size(), 8u);
  std::memcpy(&completion, log.back().buffer.data() + 4, 4);
  EXPECT_EQ(completion, 2u);
  EXPECT_EQ(p->state, POLICY_MANAGER_POLICY_NOT_DEFINED);
  EXPECT_NE(p->desired.flags & POLICY_FLAG_UNDEFINED, 0u);
  EXPECT_EQ(AccumulatedSsidLength(), 0u);
  EXPECT_NE(Active().flags & POLICY_FLAG_UNDEFINED, 0u);
  const Posted* release = Seen::Last(Seen::lower, MMAC_EV_COEX_RELEASE_RF);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release->data, (std::vector<uint8_t>{8, 0}));
  EXPECT_EQ(p->radioRequested, 0);
}

TEST_F(PolicyTest, Dot11ResetGetsTheDisconnectNoticeFromThePolicy) {
  Start();
  // The connect puts the service in the op state, so the reset has something to disconnect.
  ASSERT_EQ(ConnectRequest().status, NDIS_STATUS_SUCCESS);
  Seen::upper.clear();
  std::vector<uint8_t> request(12, 0);
  request[0] = 3;
  const OidResult r = adapter_->Issue(NdisRequestMethod, 0x0D010310, request, 12, 0, false);
  // The request finishes later, so the notices are gathered after the wait, when the reset has run
  // its course.
  ASSERT_TRUE(r.pended);
  const OidResult done = adapter_->WaitForPendedOid(3000);
  EXPECT_EQ(done.status, NDIS_STATUS_SUCCESS);
  std::vector<std::pair<ULONG, ULONG>> notices;
  for (const Posted& e : Seen::upper)
    if (e.id == HMAC_EV_DOT11_RESET_COMPLETED) notices.push_back({e.Word(0), e.Word(1)});
  // The policy's disconnect notice, then the scan placeholder's clear-medium answer.
  ASSERT_FALSE(notices.empty());
  // Order matters: the policy's notice, words 4 and 1, has to come before any other.
  EXPECT_EQ(notices.front(), (std::pair<ULONG, ULONG>{4, 1}));
  EXPECT_EQ(Ord(MIB_POLICY_STATE), 0u);
}

// ---- Probe requests --------------------------------------------------------------------------

TEST_F(PolicyTest, ProbeRequestFillCarriesTheWildcardSsidAndNoCckFor5GHz) {
  Start();
  // The fill handler is run alone on a descriptor built here, so the elements it adds are the
  // policy's own.
  const EventHandler fill = Handler(HMAC_EV_PROBE_REQ_FILL, kPolicyServiceId);
  ASSERT_NE(fill, nullptr);
  std::vector<std::vector<uint8_t>> frames;
  for (ULONG kind : {0x00050040u, 0x00090040u}) {  // the scan's 2.4 and 5 GHz template requests
    InFlow([&](FlowContext* flow) {
      UCHAR build[128];
      MgmtFrameDescriptor probe{};
      probe.header.frameControl = 0x0040;
      std::memset(probe.header.address1, 0xFF, 6);
      const UCHAR own[6] = {0x02, 0, 0, 0, 0, 0x01};
      std::memcpy(probe.header.address2, own, 6);
      std::memset(probe.header.address3, 0xFF, 6);
      // The handler appends its elements through this pointer into the build buffer, which must
      // stay alive until the frame is ordered into the output buffer.
      probe.writePosition = build;
      probe.requestKind = kind;
      MacEvent event{HMAC_EV_PROBE_REQ_FILL, 0, &probe, sizeof(probe), nullptr};
      EXPECT_EQ(fill(&P()->head, flow, &event), NDIS_STATUS_SUCCESS);
      UCHAR out[256];
      EXPECT_EQ(utilOrderMgmtFrame(&probe, out, sizeof(out), 1), NDIS_STATUS_SUCCESS);
      // Ordering leaves the write position at the end of the output buffer, which makes it the end
      // of the finished frame. Before that call it pointed into the build buffer and could not be
      // paired with this start.
      frames.emplace_back(out, probe.writePosition);
      return NDIS_STATUS_SUCCESS;
    });
  }
  // Placed after the loop so that the fill and ordering checks still run on machines without
  // tshark.
  if (!sim::air::Tshark::Available()) GTEST_SKIP() << "tshark not on PATH";
  // The process id keeps test runs in parallel from overwriting each other's capture.
  const std::string path = testing::TempDir() + "/hpolicy_probe_" + std::to_string(::getpid()) + ".pcap";
  ASSERT_TRUE(sim::air::WritePcap(path, frames));
  EXPECT_TRUE(sim::air::Tshark::Problems(path).empty());
  const auto rows = sim::air::Tshark::Fields(
      path, {"wlan.fc.type_subtype", "wlan.tag.number", "wlan.tag.length", "wlan.supported_rates",
             "wlan.extended_supported_rates"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "0x0004");
  // Tag 0 is the SSID, 1 the supported rates and 50 the extended supported rates.
  EXPECT_EQ(rows[0][1], "0,1,50");
  EXPECT_EQ(rows[0][2].substr(0, 2), "0,");  // the wildcard SSID
  // Rates are in units of 500 kb/s: 0x02 is 1 Mb/s and 0x0b is 5.5. The supported rates element
  // takes at most eight, so the last four of the twelve, 24 to 54 Mb/s, go into tag 50.
  EXPECT_EQ(rows[0][3], "0x02,0x04,0x0b,0x16,0x0c,0x12,0x18,0x24");
  EXPECT_EQ(rows[0][4], "0x30,0x48,0x60,0x6c");
  // A 5 GHz job's probe request: OFDM rates only.
  EXPECT_EQ(rows[1][1], "0,1");
  // Without the four CCK rates eight remain, which fit into tag 1, so tag 50 is absent.
  EXPECT_EQ(rows[1][3], "0x0c,0x12,0x18,0x24,0x30,0x48,0x60,0x6c");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace hpolicy_test
