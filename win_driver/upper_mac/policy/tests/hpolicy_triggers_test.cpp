// Roam triggers and link monitoring: the 200 ms tick's measurements, the missed-beacon
// drop, trigger bits from other services, roaming prevent, the two Dot11 OIDs and the
// policy's BSS-table view.
#include "win_driver/upper_mac/policy/hpolicy_triggers.h"

#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/policy/tests/hpolicy_machines_fixture.h"

namespace hpolicy_test {
namespace {

// Calls the policy service's trigger, missed-beacon and OID handlers with hand-built events, then
// checks trigger flags, posted events and output buffers. The base fixture sets up one active AP
// whose measurements raise no trigger, so a test can change one value and watch one bit. Two
// derived fixtures wrap the same call for OIDs that carry a value and for the packed table dump.
// Flags and baselines live in the service and outlast a call, so the table-driven tests set them
// again for each row. The last test goes through association instead and lets the virtual clock
// run the tick.
constexpr ULONG64 kSecond = 10000000;

// Starts from an applied policy with an active AP at -50 dBm and 54 Mbit/s, well clear of the -77
// threshold. The trigger mask has all bits set, so a trigger is hidden only where a test narrows
// it.
class TriggersTest : public MachinesTest {
 public:
  void SetUp() override {
    MachinesTest::SetUp();
    // A recording double listens for the drop event, which lets the tests count drops in
    // Seen::upper.
    emRegisterHandlerForEvent(c_->upperFp->eventManager, HMAC_EV_DISCONNECT_MISSED_BEACONS, kDoubleService,
                              RecordUpper);
    ap = Ap(1, -50);
    ap->criterion[MATCHING_ESTIMATED_TX_RATE] = 54;
    MakeCandidate(ap);
    MakeActive(ap);
    p->state = POLICY_MANAGER_POLICY_APPLIED;
    p->settings.roamingRssiThreshold = -77;
    p->settings.missedBeaconsPercent = 50;
    p->settings.roamTriggerMask = 0xFFFFFFFF;
    // A first tick just takes baselines for the packet error rate. Clearing the flag makes the
    // ticks of these tests measure straight away.
    p->m.perFirstTick = 0;
    SetOrd(MIB_CONSECUTIVE_MISSED_BEACONS, 0);
  }
  // Runs one handler inside a flow with an event built on the stack. The event points at the
  // caller's data without copying it, so that data has to live until the call returns.
  NDIS_STATUS Call(EventHandler h, ULONG id, void* data = nullptr, ULONG length = 0) {
    return InFlow([&](FlowContext* flow) {
      MacEvent e{id, 0, data, length, nullptr};
      return h(&p->head, flow, &e);
    });
  }
  NDIS_STATUS Tick() { return Call(hPolicyRoamTriggerTimerEvent, HMAC_EV_ROAM_TRIGGER_TIMER); }
  // Builds a missed-beacon status whose second word, bytes 4 to 7, is the count. The length is
  // what the record claims; the note itself is 16 bytes long even when a test claims fewer.
  NDIS_STATUS Missed(ULONG consecutive, ULONG length = 16) {
    ULONG note[4] = {0x600400A2, consecutive, 0, 0};
    StatusEventRecord r{0x600400A2, note, length};
    return Call(hPolicyConsecMissedBcons, HMAC_EV_MISSED_BEACONS, &r, sizeof(r));
  }
  // The service's handler of an event while its subscription is enabled.
  EventHandler Subscribed(ULONG event) {
    // The list holds the subscriptions of other services too, so it is searched by service id. A
    // disabled subscription and a missing one both give null.
    for (EventSubscription* s = c_->upperFp->eventManager->subscriptions[event]; s; s = s->next)
      if (s->serviceId == kPolicyServiceId) return s->enabled ? s->handler : nullptr;
    return nullptr;
  }
  static ULONG64 Now() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return static_cast<ULONG64>(t.QuadPart);
  }
  BssDescription* ap = nullptr;
};

// A trigger fires at its threshold and not just past it: -77 raises bit 0x20 and -76 does not. The
// narrower mask 0xFFFFD9FF lacks 0x200, 0x400 and 0x2000, so bad values for missed beacons and
// rate leave no mark there.
TEST_F(TriggersTest, TickRaisesTheBitsAtTheirThresholds) {
  struct Case {
    const char* name;
    ULONG mask;
    LONG rssi;
    ULONG missed;
    LONG txRate;  // Mbit/s
    ULONG expected;
  };
  const Case cases[] = {
      {"quiet", 0xFFFFFFFF, -50, 0, 54, 0},
      {"rssi at the threshold", 0xFFFFFFFF, -77, 0, 54, 0x20},
      {"rssi one above", 0xFFFFFFFF, -76, 0, 54, 0},
      {"missed at the threshold", 0xFFFFFFFF, -50, 50, 54, 0x200},
      // No rate elements: the mandatory 1 and 2 Mbit/s cap the threshold at 20.
      {"tx rate at 2 Mbit/s", 0xFFFFFFFF, -50, 0, 2, 0x400},
      {"tx rate at 3 Mbit/s", 0xFFFFFFFF, -50, 0, 3, 0},
      {"default mask keeps rssi only", 0xFFFFD9FF, -80, 60, 1, 0x20},
      {"default mask, no rssi", 0xFFFFD9FF, -50, 60, 1, 0},
  };
  // In tenths of a Mbit/s this is 9, which both rate rows would be under. The cap lowers it to 20,
  // so 2 Mbit/s (20) fires and 3 Mbit/s (30) does not.
  p->settings.minTxRateG = 90;
  for (const Case& c : cases) {
    p->roamTriggerFlags = 0;
    p->settings.roamTriggerMask = c.mask;
    ap->rssi = c.rssi;
    ap->criterion[MATCHING_ESTIMATED_TX_RATE] = c.txRate;
    SetOrd(MIB_CONSECUTIVE_MISSED_BEACONS, c.missed);
    EXPECT_EQ(Tick(), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(p->roamTriggerFlags, c.expected) << c.name;
  }
}

// At -60 the AP is far above the general threshold of -77 but right at the neighbour entry's own.
// When the entry is no longer active, the next tick falls back to -77 and takes the bit away
// again.
TEST_F(TriggersTest, NeighbourEntryReplacesTheRssiThreshold) {
  NeighborList* list = policyNeighborList(p);
  list->entries[0].rf[4] = -60;
  list->active = &list->entries[0];
  ap->rssi = -60;
  Tick();
  EXPECT_EQ(p->roamTriggerFlags & 0x20, 0x20u);
  list->active = nullptr;
  Tick();
  EXPECT_EQ(p->roamTriggerFlags & 0x20, 0u);
}

TEST_F(TriggersTest, FirstTickTakesBaselinesFromTheSampledCounters) {
  SetLower(5, 1000);
  SetLower(static_cast<USHORT>(MIB_TX_ERROR_COUNT), 70);
  p->m.perFirstTick = 1;
  // Set beforehand to show that the first tick clears an old packet-error bit instead of leaving a
  // verdict that rests on earlier counters.
  p->roamTriggerFlags = 0x2000;
  Tick();
  EXPECT_EQ(p->m.perFirstTick, 0);
  // Compared with what the ordinal reads back, not with 1000, so the check holds even where the
  // counter does not accept the write.
  EXPECT_EQ(p->triggers.perFrameBaseline, Lower(5));
  EXPECT_EQ(p->triggers.perErrorBaseline, Lower(static_cast<USHORT>(MIB_TX_ERROR_COUNT)));
  EXPECT_EQ(p->roamTriggerFlags & 0x2000, 0u);
}

// The rate is errors per frames since the baselines, and it needs at least ten frames. Nine frames
// with nine errors raise nothing but still move the baselines, while ten frames with three errors
// are 30 % and fire.
TEST_F(TriggersTest, PacketErrorRateSamples) {
  struct Case {
    const char* name;
    ULONG frameBase, errorBase, frames, errors;
    ULONG expectedBit;
    bool baselinesMove;
  };
  // In the wrap row the unsigned differences stay right: 0x10 - 0xFFFFFFF0 is 32 frames and 9 -
  // 0xFFFFFFFF is 10 errors, about 31 %, which fires. Without new frames there is nothing to
  // divide by, and the baselines stay.
  const Case cases[] = {
      {"nine frames all retried", 100, 0, 109, 9, 0, true},
      {"ten frames at the threshold", 100, 0, 110, 3, 0x2000, true},
      {"below the threshold", 100, 0, 200, 29, 0, true},
      {"no frames", 100, 5, 100, 50, 0, false},
      {"counter wrap", 0xFFFFFFF0, 0xFFFFFFFF, 0x10, 9, 0x2000, true},
  };
  p->settings.packetErrorRateThreshold = 30;
  const USHORT kErrors = static_cast<USHORT>(MIB_TX_ERROR_COUNT);
  for (const Case& c : cases) {
    p->roamTriggerFlags = 0;
    p->triggers.perFrameBaseline = c.frameBase;
    p->triggers.perErrorBaseline = c.errorBase;
    SetLower(5, c.frames);
    SetLower(kErrors, c.errors);
    if (Lower(5) != c.frames) GTEST_SKIP() << "statistics ordinals are read-only here";
    // System time counts in 100 ns units, so this puts the last sample 20 s back and makes a new
    // one due on the next tick.
    p->triggers.perSampleTime = Now() - 20 * kSecond;
    EXPECT_EQ(Tick(), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(p->roamTriggerFlags & 0x2000, c.expectedBit) << c.name;
    EXPECT_EQ(p->triggers.perFrameBaseline, c.baselinesMove ? c.frames : c.frameBase) << c.name;
  }
  // Between samples the bit keeps its value.
  p->roamTriggerFlags = 0x2000;
  // With the last sample just taken, the tick must not look at the counters, although the frame
  // counter has been changed.
  p->triggers.perSampleTime = Now();
  SetLower(5, 0);
  Tick();
  EXPECT_EQ(p->roamTriggerFlags & 0x2000, 0x2000u);
}

// Other services set and clear bits by number through two events that share a handler; the event
// id decides between set and clear. The tick recomputes its own bits and has to leave a foreign
// bit such as 3 alone.
TEST_F(TriggersTest, TriggerBitsFromOtherServices) {
  ULONG bit = 3;
  EXPECT_EQ(Call(hPolicySetRoamingTriggerEv, HMAC_EV_SET_ROAMING_TRIGGER, &bit, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->roamTriggerFlags, 0x8u);
  Tick();
  EXPECT_EQ(p->roamTriggerFlags, 0x8u) << "a service's bit survives the tick";
  // 35 modulo 32 is 3, so this clears the bit that the first call set.
  bit = 3 + 32;  // the bit number is taken modulo 32
  EXPECT_EQ(Call(hPolicySetRoamingTriggerEv, HMAC_EV_SET_ROAMING_TRIGGER_ADDTS, &bit, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p->roamTriggerFlags, 0u) << "the ADDTS event clears it";
  bit = 17;  // the scan-failure bit is cleared by every tick
  Call(hPolicySetRoamingTriggerEv, HMAC_EV_SET_ROAMING_TRIGGER, &bit, 4);
  Tick();
  EXPECT_EQ(p->roamTriggerFlags, 0u);
  // An event id that is neither of the two is refused even with a valid bit number.
  EXPECT_EQ(Call(hPolicySetRoamingTriggerEv, HMAC_EV_ROAM_SCAN_TIMER, &bit, 4), NDIS_STATUS_INVALID_DATA);
  // Without an active AP there is no link to roam from, and the handler fails.
  WithTable([](MibBssTable* t) { mibBssTblUnSetActive(t); });
  EXPECT_EQ(Call(hPolicySetRoamingTriggerEv, HMAC_EV_SET_ROAMING_TRIGGER, &bit, 4), STATUS_UNSUCCESSFUL);
}

TEST_F(TriggersTest, RoamingPreventCountsAndNeverGoesNegative) {
  struct Step {
    UCHAR block;
    ULONG count;
  };
  // The extra release at 0 leaves the count at 0. The block after it gives 1, which shows that the
  // surplus release was not remembered as a debt.
  for (const Step& s : {Step{1, 1}, Step{1, 2}, Step{0, 1}, Step{0, 0}, Step{0, 0}, Step{1, 1}}) {
    UCHAR data[8] = {s.block};
    EXPECT_EQ(Call(hPolicyRoamingPreventEvent, HMAC_EV_ROAMING_PREVENT, data, 8), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->roamingPreventCount, s.count);
  }
}

// Two limits are at work and the lower one drops the link. Limit A comes from the time threshold
// and the beacon interval: with 300 ms and 100, three misses are tolerated and four are not. Limit
// B is the loss count times the beacon units, 8 * 3 = 24, capped at 19.
TEST_F(TriggersTest, MissedBeaconLimits) {
  struct Case {
    const char* name;
    ULONG thresholdMs;
    USHORT interval;
    USHORT units;
    ULONG lossCount;
    ULONG missed;
    bool drops;
  };
  const Case cases[] = {
      {"defaults, seven", 2000, 100, 1, 8, 7, false},
      {"defaults, eight", 2000, 100, 1, 8, 8, true},
      {"limit A below B", 300, 100, 1, 8, 4, true},
      {"limit A below B, one short", 300, 100, 1, 8, 3, false},
      {"threshold 0: no limit A", 0, 100, 1, 8, 7, false},
      {"interval 0: no limit A", 2000, 0, 1, 8, 7, false},
      {"interval 0, limit B met", 2000, 0, 1, 8, 8, true},
      {"limit B capped at 19", 0, 100, 3, 8, 19, true},
      {"limit B capped, one short", 0, 100, 3, 8, 18, false},
  };
  for (const Case& c : cases) {
    Seen::upper.clear();
    // A drop changes both fields of the AP, so they are set again for each row.
    ap->priority = 5;
    ap->noMatch = 0;
    p->unreachableThresholdMs = c.thresholdMs;
    p->triggers.beaconInterval = c.interval;
    p->m.beaconUnits = c.units;
    p->settings.consecutiveMissedBeacons = c.lossCount;
    EXPECT_EQ(Missed(c.missed), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_DISCONNECT_MISSED_BEACONS), c.drops ? 1u : 0u) << c.name;
    EXPECT_EQ(ap->priority, c.drops ? -1 : 5) << c.name;
    // 0x200 is the same bit value that the tick raises for missed beacons; here it marks the AP as
    // one not to match.
    EXPECT_EQ(ap->noMatch, c.drops ? 0x200u : 0u) << c.name;
  }
}

TEST_F(TriggersTest, MissedBeaconRecordIsReadWithinItsLength) {
  p->settings.consecutiveMissedBeacons = 8;
  p->triggers.beaconInterval = 100;
  p->m.beaconUnits = 1;
  Seen::upper.clear();
  // Four bytes do not reach the count at bytes 4 to 7, so the record is refused. Eight bytes are
  // enough, and the drop counted below comes from that second call.
  EXPECT_EQ(Missed(30, 4), WDRV_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(Missed(30, 8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_DISCONNECT_MISSED_BEACONS), 1u);
}

struct OidCall {
  NDIS_STATUS status;
  ULONG written, needed, value;
};

class TriggerOidTest : public TriggersTest {
 public:
  // Calls a value OID the way a request would. The buffer has four bytes more than it claims, so
  // the value can be copied in and out even when a short length is tested.
  OidCall Oid(EventHandler h, ULONG id, USHORT kind, ULONG length, ULONG value = 0, ULONG outputLength = 4) {
    std::vector<UCHAR> buffer(length + 4, 0);
    std::memcpy(buffer.data(), &value, 4);
    // 0xAA marks an output that the handler left untouched, which the expected rows rely on.
    ULONG written = 0xAA, needed = 0xAA, read = 0;
    OidEventRequest r{};
    r.buffer = buffer.data();
    r.bufferLength = length;
    r.outputLength = outputLength;
    r.bytesWritten = &written;
    r.methodBytesRead = &read;
    r.bytesNeeded = &needed;
    r.kind = kind;
    // Members of a braced list are evaluated from left to right, so the handler has run before
    // written and needed are read.
    OidCall out{Call(h, id, &r, sizeof(r)), written, needed, 0};
    std::memcpy(&out.value, buffer.data(), 4);
    return out;
  }
};

TEST_F(TriggerOidTest, ValueOidsValidateAlike) {
  struct Case {
    const char* name;
    USHORT kind;
    ULONG length, outputLength;
    NDIS_STATUS status;
    ULONG written, needed;
  };
  // Kinds 1 and 4 behave as queries, 2 and 5 as sets, 6 and 7 as methods. A method is refused even
  // with good lengths, but its lengths are checked first and the needed size is filled in. Kind 3
  // is refused before either output is written.
  const Case cases[] = {
      {"query", 1, 4, 4, NDIS_STATUS_SUCCESS, 4, 4},  {"query 4", 4, 8, 4, NDIS_STATUS_SUCCESS, 4, 4},
      {"set", 2, 4, 4, NDIS_STATUS_SUCCESS, 4, 4},    {"set 5", 5, 4, 4, NDIS_STATUS_SUCCESS, 4, 4},
      {"short query", 1, 3, 4, NDIS_STATUS_BUFFER_OVERFLOW, 0, 4},      {"short set", 2, 3, 4, NDIS_STATUS_INVALID_LENGTH, 0, 4},
      {"method", 6, 4, 4, STATUS_UNSUCCESSFUL, 0xAA, 4}, {"method, short input", 7, 3, 4, NDIS_STATUS_BUFFER_OVERFLOW, 0xAA, 4},
      {"method, short output", 6, 4, 3, NDIS_STATUS_INVALID_LENGTH, 0xAA, 4}, {"other kind", 3, 4, 4, NDIS_STATUS_INVALID_DATA, 0xAA, 0xAA},
  };
  // Sets are refused in the op state, so the policy state is put to 0 before the rows that expect
  // a set to succeed.
  SetOrd(MIB_POLICY_STATE, 0);
  for (auto [h, id] : {std::pair<EventHandler, ULONG>{hPolicyBeaconPeriodEvent, HMAC_EV_OID_DOT11_BEACON_PERIOD},
                       std::pair<EventHandler, ULONG>{hPolicyDetectionThreshold, HMAC_EV_OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD}}) {
    for (const Case& c : cases) {
      const OidCall r = Oid(h, id, c.kind, c.length, 100, c.outputLength);
      EXPECT_EQ(r.status, c.status) << id << " " << c.name;
      EXPECT_EQ(r.written, c.written) << id << " " << c.name;
      EXPECT_EQ(r.needed, c.needed) << id << " " << c.name;
    }
  }
}

TEST_F(TriggerOidTest, BeaconPeriodRefusedInOpState) {
  SetOrd(MIB_POLICY_STATE, 0);
  EXPECT_EQ(Oid(hPolicyBeaconPeriodEvent, HMAC_EV_OID_DOT11_BEACON_PERIOD, 1, 4).value, 0u);
  // 0x10064 has a bit above the low 16, and the query after it returns 0x64.
  EXPECT_EQ(Oid(hPolicyBeaconPeriodEvent, HMAC_EV_OID_DOT11_BEACON_PERIOD, 2, 4, 0x10064).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Oid(hPolicyBeaconPeriodEvent, HMAC_EV_OID_DOT11_BEACON_PERIOD, 1, 4).value, 0x64u) << "low 16 bits kept";
  SetOrd(MIB_POLICY_STATE, 1);
  const OidCall refused = Oid(hPolicyBeaconPeriodEvent, HMAC_EV_OID_DOT11_BEACON_PERIOD, 2, 4, 200);
  EXPECT_EQ(refused.status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(refused.written, 0u);
  EXPECT_EQ(Oid(hPolicyBeaconPeriodEvent, HMAC_EV_OID_DOT11_BEACON_PERIOD, 1, 4).value, 0x64u);
  // The policy lock was released on the refusal.
  PolicyLocks locks(p, true, false, false);
  EXPECT_TRUE(locks.held);
}

TEST_F(TriggerOidTest, DetectionThresholdZeroSwitchesLimitAOff) {
  EXPECT_EQ(Oid(hPolicyDetectionThreshold, HMAC_EV_OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 1, 4).value, 2000u);
  Oid(hPolicyDetectionThreshold, HMAC_EV_OID_DOT11_UNREACHABLE_DETECTION_THRESHOLD, 2, 4, 0);
  EXPECT_EQ(p->unreachableThresholdMs, 0u);
  p->triggers.beaconInterval = 100;
  p->m.beaconUnits = 1;
  p->settings.consecutiveMissedBeacons = 8;
  Seen::upper.clear();
  // Seven misses are one short of limit B, which is 8. With the threshold at 0 no other limit
  // applies, so a 0 taken as a limit of zero time would show up here as a drop.
  Missed(7);
  EXPECT_EQ(Seen::Count(Seen::upper, HMAC_EV_DISCONNECT_MISSED_BEACONS), 0u);
}

class SvDumpTest : public TriggersTest {
 public:
  OidCall Dump(std::vector<UCHAR>& buffer) {
    ULONG written = 0xAA, needed = 0xAA;
    OidEventRequest r{};
    r.buffer = buffer.empty() ? nullptr : buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &written;
    r.bytesNeeded = &needed;
    r.kind = 1;
    return {Call(hPolicyOidSvBssTblEvent, HMAC_EV_OID_SV_BSS_TBL_FLD_POLICY, &r, sizeof(r)), written, needed, 0};
  }
  // Copies the value out because rows are packed: with a stride of 243 bytes their fields fall on
  // unaligned offsets.
  template <typename T>
  static T At(const std::vector<UCHAR>& b, size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof(v));
    return v;
  }
};

TEST_F(SvDumpTest, ShortBufferAsksForHeaderAndOneRow) {
  std::vector<UCHAR> buffer(2216);
  const OidCall r = Dump(buffer);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  // The header takes 1974 bytes and a row 243, together 2217; the buffer is one byte short.
  EXPECT_EQ(r.needed, 2217u);
}

TEST_F(SvDumpTest, RowsCarryThePolicyView) {
  BssDescription* other = Ap(2, -70, 36, 1, "other");
  other->priority = -1;
  other->criterion[MATCHING_ESTIMATED_THROUGHPUT] = 33;
  p->roamTriggerFlags = 0x20;
  p->settings.weights[MATCHING_RSSI] = 7;
  ap->criterion[MATCHING_RSSI] = 11;
  SetOrd(MIB_CONSECUTIVE_MISSED_BEACONS, 3);
  // 2460 bytes would hold the header and both rows, 1974 + 2 * 243. It is still refused, because
  // the needed size counts one spare row more.
  std::vector<UCHAR> small(2217 + 243);
  const OidCall tight = Dump(small);
  EXPECT_EQ(tight.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(tight.needed, 2217u + 243 * 2);

  std::vector<UCHAR> buffer(2217 + 243 * 2, 0xEE);
  const OidCall r = Dump(buffer);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.written, 2217u + 243 * 2);
  EXPECT_EQ(At<ULONG>(buffer, 0), 2u);
  EXPECT_EQ(At<USHORT>(buffer, 4), 4);
  bool sawActive = false, sawOther = false;
  // A row begins with the active mark, then the BSSID in bytes 1 to 6, whose last byte tells the
  // two APs apart. Missed beacons, trigger flags and weights belong to the policy and repeat in
  // both rows.
  for (size_t row = 1974; row < 1974 + 243 * 2; row += 243) {
    const UCHAR last = buffer[row + 6];
    EXPECT_EQ(At<ULONG>(buffer, row + 67), 3u);
    EXPECT_EQ(At<ULONG>(buffer, row + 75), 0x20u);
    // From offset 83 each criterion takes 8 bytes, the AP's value first and the policy's weight 4
    // bytes after it.
    EXPECT_EQ(At<LONG>(buffer, row + 83 + 8 * MATCHING_RSSI + 4), 7);
    if (last == 1) {
      sawActive = true;
      EXPECT_EQ(buffer[row], 1);
      EXPECT_EQ(At<ULONG>(buffer, row + 7), 3u);
      EXPECT_EQ(std::memcmp(buffer.data() + row + 11, "net", 3), 0);
      EXPECT_EQ(buffer[row + 14], 0) << "the SSID's unused bytes are zeros";
      EXPECT_EQ(At<LONG>(buffer, row + 43), -50);
      EXPECT_EQ(At<LONG>(buffer, row + 47), 54);
      EXPECT_EQ(At<LONG>(buffer, row + 83 + 8 * MATCHING_RSSI), 11);
      EXPECT_EQ(At<ULONG>(buffer, row + 235), 2u);  // 2.4 GHz, OFDM class 1
      EXPECT_EQ(At<ULONG>(buffer, row + 239), 6u);
    } else {
      sawOther = true;
      EXPECT_EQ(buffer[row], 0);
      EXPECT_EQ(At<LONG>(buffer, row + 79), -1);
      EXPECT_EQ(At<LONG>(buffer, row + 51), 33);
      EXPECT_EQ(At<ULONG>(buffer, row + 235), 0u);  // 5 GHz
      EXPECT_EQ(At<ULONG>(buffer, row + 239), 36u);
    }
  }
  EXPECT_TRUE(sawActive && sawOther);
  // The spare row has to be written as zeros. The 0xEE fill would show through if it were just
  // counted.
  for (size_t i = 1974 + 243 * 2; i < 2217 + 243 * 2; i++) ASSERT_EQ(buffer[i], 0) << "the counted spare row at " << i;
}

TEST_F(SvDumpTest, EmptyTableWritesTheHeaderOnly) {
  // The active and candidate marks are taken off before the records are deleted, so that neither
  // refers to a record that is gone.
  WithTable([](MibBssTable* t) {
    mibBssTblUnSetActive(t);
    mibBssTblUnSetCandidate(t);
  });
  WithTable([](MibBssTable* t) { mibBssTblDeleteAllRecords(t, kMibTypeStationPort); });
  std::vector<UCHAR> buffer(2217, 0xEE);
  const OidCall r = Dump(buffer);
  // The call fails for want of a record, yet the header is filled in and the written size is
  // valid, including the spare row.
  EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(r.written, 2217u);
  EXPECT_EQ(At<ULONG>(buffer, 0), 0u);
  EXPECT_EQ(At<USHORT>(buffer, 4), 4);
  for (size_t i = 6; i < 2217; i++) ASSERT_EQ(buffer[i], 0) << "no list images without a record: zeros at " << i;
}

TEST_F(TriggersTest, AssociationAndEncryptionSubscribeTheTicks) {
  for (ULONG id : {HMAC_EV_MISSED_BEACONS, HMAC_EV_ROAM_TRIGGER_TIMER, HMAC_EV_SET_ROAMING_TRIGGER,
                   HMAC_EV_SET_ROAMING_TRIGGER_ADDTS, HMAC_EV_ROAM_SCAN_TIMER})
    EXPECT_EQ(Subscribed(id), nullptr) << id;
  // Puts the machine at the point where it waits for the result of an association, so that
  // Success() takes the path that enables the subscriptions.
  p->state = POLICY_MANAGER_MATCHING_POLICY;
  p->subState = POLICY_MANAGER_MATCHING_SEND_ATC;
  p->m.cradState = CradState::ASSOC_BLOCK;
  // Set before the association succeeds, because the interval is taken over from the lower MAC at
  // that moment.
  SetLower(static_cast<USHORT>(MIB_BEACON_INTERVAL), 100);
  SetLower(static_cast<USHORT>(MIB_BEACON_TIMER_UNIT), 1024);
  Success();
  EXPECT_EQ(p->triggers.beaconInterval, 100);
  EXPECT_EQ(p->m.perFirstTick, 1);
  EXPECT_EQ(Subscribed(HMAC_EV_MISSED_BEACONS), hPolicyConsecMissedBcons);
  EXPECT_EQ(Subscribed(HMAC_EV_ROAM_TRIGGER_TIMER), hPolicyRoamTriggerTimerEvent);
  EXPECT_EQ(Subscribed(HMAC_EV_SET_ROAMING_TRIGGER), hPolicySetRoamingTriggerEv);
  // The 200 ms tick runs: an RSSI at the threshold raises the trigger on the virtual clock.
  ap->rssi = -80;
  Run(250);
  EXPECT_EQ(p->roamTriggerFlags & 0x20, 0x20u);
  // The roam-scan timer is enabled once encryption is ready, later than the other handlers. Losing
  // the connection has to disable it along with them.
  Post(HMAC_EV_ENCRYPTION_READY);
  EXPECT_EQ(Subscribed(HMAC_EV_ROAM_SCAN_TIMER), hPolicyRoamScanTimerEvent);
  Terminated(11, &ap->key);
  for (ULONG id : {HMAC_EV_MISSED_BEACONS, HMAC_EV_ROAM_TRIGGER_TIMER, HMAC_EV_SET_ROAMING_TRIGGER,
                   HMAC_EV_ROAM_SCAN_TIMER})
    EXPECT_EQ(Subscribed(id), nullptr) << id;
}

}  // namespace
}  // namespace hpolicy_test
