// MAC type 0's rate scaling in a Brisel lower MAC over the simulated adapter: the
// rate-scaling table sent to the microcode for each kind of peer, the fields of each
// frame the transmit road asks for, and transmit results.
#include <gtest/gtest.h>

#include "win_driver/lower_mac/core/mmac_send.h"
#include "win_driver/lower_mac/data_path/tests/send_packet.h"
#include "win_driver/lower_mac/link_quality/tests/mlq_station_fixture.h"

namespace mmactest {
namespace {

constexpr ULONG kNoOverride = 0xFFFFFFFF;
constexpr ULONG kAntA = 1u << 14;

class BriselRatesTest : public McnctTest {
 protected:
  void Subscriptions() override {
    McnctTest::Subscriptions();
    // The connection tests' recorders stand in for link quality on these events: give
    // them back to MAC type 0's rows.
    Subscribe(MMAC_EV_NEW_STATION_ADDED, 9, mLinkQualBriselEvNewStationAdded);
    Subscribe(MMAC_EV_RXON_CMD_SENT, 9, mLinkQualBriselEvRxOnCommandSent);
  }
  LinkQualityService* Lq() { return reinterpret_cast<LinkQualityService*>(fp()->services->slots[9 - 1]); }
  TptManager* M() { return &Lq()->rateScale; }

  void Up(const ApRecord& ap) {
    Start(Family::Brisel);
    ASSERT_EQ(Lq()->macType, 0u);
    // The upper MAC's adapter rates: every OFDM and CCK rate, none basic.
    SetOrdinal(MIB_SUPPORTED_RATES, 0x0FFF0000);
    Connect(kConnectionKindInfrastructure, ap, false);
    Run(5000);
  }
  // The commands 71 the adapter took, in order.
  std::vector<std::vector<uint8_t>> RateScaleCommands() {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& c : nic().dma.Commands())
      if (c.id == HOST_CMD_RATE_SCALE) out.push_back(c.payload);
    return out;
  }
  static std::vector<UCHAR> NextIndices(const std::vector<uint8_t>& command) {
    std::vector<UCHAR> next;
    for (size_t i = 0; i < 12; i++) next.push_back(command[7 + 4 * i]);
    return next;
  }
  PeerTptCalculator* CalculatorOf(const Mac& address) {
    void* record = nullptr;
    void* field = nullptr;
    if (mibStaTblGet(mib()->staTable, address.data(), 1, &record) != NDIS_STATUS_SUCCESS ||
        mibStaTblGetFld(mib()->staTable, kMmacStaFieldTpt, record, &field) != NDIS_STATUS_SUCCESS || !field)
      return nullptr;
    // The RXON left it to be recomputed at its first use: done here, so that the rate a
    // test sets stays.
    PeerTptCalculator* c = *static_cast<PeerTptCalculator**>(field);
    if (c) c->recomputePending = 0;
    return c;
  }
  // A frame of `fc` to `receiver` (a QoS header when `qos`) whose rates the road asks for.
  NDIS_STATUS Select(Completion& frame) {
    MmacFragDesc* d = &frame.descriptor;
    return Raise(MMAC_EV_TX_RATE_SELECTION, &d, sizeof(d));
  }
  NDIS_STATUS SetPower(ULONG state) {
    ULONG buffer = state, written = 0, needed = 0;
    OidEventRequest request{};
    request.oid = 0xFD010101;  // OID_PNP_SET_POWER
    request.buffer = &buffer;
    request.bufferLength = sizeof(buffer);
    request.bytesWritten = &written;
    request.bytesNeeded = &needed;
    request.kind = kOidKindPublicSet;
    return InFlow([&](FlowContext* flow) {
      MacEvent event{MMAC_EV_OID_PNP_SET_POWER, 1, &request, sizeof(request), nullptr};
      return mLinkQualBriselEvOidPnpSetPower(&Lq()->head, flow, &event);
    });
  }
  NDIS_STATUS Complete(Completion& frame) {
    return InFlow([&](FlowContext* flow) {
      MacEvent event{MMAC_EV_TX_COMPLETE, 0, &frame.record, sizeof(frame.record), nullptr};
      return mLinkQualBriselEvTxComplete(&Lq()->head, flow, &event);
    });
  }
  static ULONG WindowSamples(const PeerTptCalculator* c) {
    ULONG n = 0;
    for (const SlidingWindow& w : c->windows) n += w.header->samples;
    return n;
  }
};

ApRecord CckOnlyAp() {
  ApRecord ap;
  ap.rates = {0x82, 0x84, 0x0B, 0x16};  // 1 and 2 basic, 5.5 and 11
  ap.extendedRates = {};
  return ap;
}

ApRecord FiveGhzAp() {
  ApRecord ap;
  ap.band = 1;
  ap.channel = 36;
  ap.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};  // 6, 12, 24 basic
  ap.extendedRates = {};
  return ap;
}

struct TableCase {
  const char* name;
  ApRecord ap;
  std::vector<UCHAR> next;  // by rate index: 6 .. 54 Mbit/s, then 1, 2, 5.5, 11
};

class BriselTableTest : public BriselRatesTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(BriselTableTest, GoesOutTwiceWithTheNextRatesOfThePeersKind) {
  Up(GetParam().ap);
  const auto commands = RateScaleCommands();
  ASSERT_GE(commands.size(), 2u);
  const auto& first = commands[commands.size() - 2];
  const auto& second = commands.back();
  ASSERT_EQ(first.size(), 52u);
  ASSERT_EQ(second.size(), 52u);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(second[0], 1);
  EXPECT_EQ(NextIndices(second), GetParam().next);
  EXPECT_TRUE(std::equal(first.begin() + 1, first.end(), second.begin() + 1));
  for (size_t i = 0; i < 12; i++) EXPECT_EQ(second[6 + 4 * i], 1) << "one try per rate";
  EXPECT_EQ(second[4], 13) << "6 Mbit/s";
  EXPECT_EQ(second[4 + 4 * 11], 110) << "11 Mbit/s";
  UCHAR sent[48] = {};
  ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_RATE_SCALE_SENT, sizeof(sent), sent), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(std::equal(second.begin() + 4, second.end(), sent));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, BriselTableTest,
    ::testing::Values(TableCase{"mixed", ApRecord{}, {9, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10}},
                      TableCase{"cck_only", CckOnlyAp(), {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 10}},
                      TableCase{"ofdm_5ghz", FiveGhzAp(), {0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

TEST_F(BriselRatesTest, EachSendRewritesTheChainFromTheTableAsBuilt) {
  Up(CckOnlyAp());
  // From CCK only to OFDM only: the OFDM rates other than 6, 9 and 12 fall as built again.
  M()->neighbourKind = kTptNeighboursOfdm;
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return prvmTptMgrSendRateScalingCommand(M(), flow); }),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(NextIndices(RateScaleCommands().back()), (std::vector<UCHAR>{0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
  // While suspended nothing goes out; the change waits for the first frame after it.
  const size_t sent = RateScaleCommands().size();
  InterlockedExchange(&Lq()->txRxStats.suspended, 1);
  M()->neighbourKind = kTptNeighboursMixed;
  InterlockedExchange(&M()->commandPending, 1);
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return mTptMgrSendPendingCommand(M(), flow); }), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(RateScaleCommands().size(), sent);
  InterlockedExchange(&Lq()->txRxStats.suspended, 0);
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return mTptMgrSendPendingCommand(M(), flow); }), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(RateScaleCommands().size(), sent + 2);
  EXPECT_EQ(NextIndices(RateScaleCommands().back()), (std::vector<UCHAR>{9, 0, 1, 2, 3, 4, 5, 6, 8, 8, 9, 10}));
}

// A command 71 that cannot be sent stays pending, and the completions keep walking the chain
// the microcode holds until the new one went out.
TEST_F(BriselRatesTest, ACommandNotSentStaysPendingAndTheTableKeepsTheChainSent) {
  Up(CckOnlyAp());
  const auto chain = [&] {
    MacType0RateScalingTable table{};
    EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_RATE_SCALE_TABLE, sizeof(table), &table), NDIS_STATUS_SUCCESS);
    std::vector<UCHAR> next;
    for (const MacType0RateScalingEntry& e : table.entries) next.push_back(e.nextIndex);
    return next;
  };
  const std::vector<UCHAR> cck{8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 10};
  const std::vector<UCHAR> ofdm{0, 0, 1, 2, 3, 4, 5, 6, 0, 0, 0, 0};
  ASSERT_EQ(chain(), cck);
  const size_t sent = RateScaleCommands().size();
  M()->neighbourKind = kTptNeighboursOfdm;
  InterlockedExchange(&M()->commandPending, 1);
  // The flow's arena is spent: the command cannot be built.
  EXPECT_NE(InFlow([&](FlowContext* flow) {
              sendtest::SpendFlowArena(flow);
              return mTptMgrSendPendingCommand(M(), flow);
            }),
            NDIS_STATUS_SUCCESS);
  platform::PoolClearFaults();
  EXPECT_EQ(RateScaleCommands().size(), sent);
  EXPECT_EQ(M()->commandPending, 1);
  EXPECT_EQ(chain(), cck) << "the microcode still holds the old chain";
  // Another caller sending: this one leaves the command to it.
  InterlockedExchange(&M()->commandSending, 1);
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return mTptMgrSendPendingCommand(M(), flow); }), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(RateScaleCommands().size(), sent);
  EXPECT_EQ(M()->commandPending, 1);
  InterlockedExchange(&M()->commandSending, 0);
  // The next caller sends it.
  ASSERT_EQ(InFlow([&](FlowContext* flow) { return mTptMgrSendPendingCommand(M(), flow); }), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(RateScaleCommands().size(), sent + 2);
  EXPECT_EQ(NextIndices(RateScaleCommands().back()), ofdm);
  EXPECT_EQ(M()->commandPending, 0);
  EXPECT_EQ(M()->commandSending, 0);
  EXPECT_EQ(chain(), ofdm);
}

TEST_F(BriselRatesTest, EachFrameGetsRatesRetriesAndProtectionFromItsPeer) {
  ApRecord ap;
  Up(ap);
  PeerTptCalculator* c = CalculatorOf(ap.bssid);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->rateIndex, kTptUnset);
  c->rateIndex = 7;  // 54 Mbit/s
  c->antennaMode = 0;

  Completion data(ap.bssid);
  ASSERT_EQ(Select(data), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(data.descriptor.params.rateWord, 3u | kAntA);
  EXPECT_EQ(data.descriptor.rateWordCopy, data.descriptor.params.rateWord);
  EXPECT_EQ(data.descriptor.params.firstRetryLimit, 60);
  EXPECT_EQ(data.descriptor.params.secondRetryLimit, 15);
  EXPECT_EQ(Ordinal(MIB_LINK_TX_RATE), 3u | kAntA);
  EXPECT_NE(data.descriptor.responseRateCode, 0);
  EXPECT_EQ(c->lastRateWord, 3u | kAntA);

  // A group frame: basic rates only (the BSS's 1, 2, 5.5 and 11).
  Completion group(Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false);
  ASSERT_EQ(Select(group), NDIS_STATUS_SUCCESS);
  const UCHAR code = static_cast<UCHAR>(group.descriptor.params.rateWord & 0xFF);
  EXPECT_TRUE(code == 10 || code == 20 || code == 55 || code == 110) << int(code);
  EXPECT_EQ(group.descriptor.params.ofdmRateMask, 0) << "no OFDM rate is basic";

  // A fixed diagnostic rate goes on every frame.
  SetOrdinal(MIB_SV_FIXED_RATE, 11);
  Completion fixed(ap.bssid);
  ASSERT_EQ(Select(fixed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(fixed.descriptor.params.rateWord, 11u);
  EXPECT_EQ(fixed.descriptor.rateWordCopy, 11u);
  SetOrdinal(MIB_SV_FIXED_RATE, kNoOverride);

  // Diagnostic transmit flags, the broadcast-rate bits and the control retry limit.
  SetOrdinal(MIB_SV_TX_FLAGS, 2);
  SetOrdinal(MIB_SV_BCAST_RATE, 3);
  SetOrdinal(MIB_SV_TX_ANTENNA_FLAGS, 40);
  Completion diag(ap.bssid);
  ASSERT_EQ(Select(diag), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(diag.descriptor.params.txFlags & 0x306, 0x304u);
  EXPECT_EQ(diag.descriptor.params.secondRetryLimit, 16) << "capped";
  SetOrdinal(MIB_SV_TX_FLAGS, 7);
  Completion bad(ap.bssid);
  EXPECT_EQ(Select(bad), NDIS_STATUS_INVALID_DATA);
  SetOrdinal(MIB_SV_TX_FLAGS, kNoOverride);
  SetOrdinal(MIB_SV_BCAST_RATE, kNoOverride);
  SetOrdinal(MIB_SV_TX_ANTENNA_FLAGS, kNoOverride);

  // In the low-rate mode (D3) both control rates are the data rate and both limits 7.
  ASSERT_EQ(SetPower(4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(M()->lowRateMode, 1u);
  Completion low(ap.bssid);
  ASSERT_EQ(Select(low), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(low.descriptor.params.firstRetryLimit, 7);
  EXPECT_EQ(low.descriptor.params.secondRetryLimit, 7);
  EXPECT_EQ(low.descriptor.responseRateCode, low.descriptor.params.rateWord & 0xFF);
  EXPECT_EQ(low.descriptor.protectionRateWord, low.descriptor.params.rateWord);
  // ... and transmit results change nothing.
  const ULONG before = WindowSamples(c);
  Completion result(ap.bssid);
  result.result.rateWord = 3;
  ASSERT_EQ(Complete(result), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(WindowSamples(c), before);
  ASSERT_EQ(SetPower(1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(M()->lowRateMode, 0u);
}

// With RXON flag bit 3 a unicast OFDM frame is protected: CTS-to-self when the protection
// mode is set, else RTS/CTS; management frames of subtypes 0, 2, 11 and 12 never take RTS.
TEST_F(BriselRatesTest, ProtectionFollowsTheRxOnFlagAndTheFrameKind) {
  const ApRecord ap = FiveGhzAp();
  Up(ap);
  PeerTptCalculator* c = CalculatorOf(ap.bssid);
  ASSERT_NE(c, nullptr);
  const auto protect = [&](bool on) {
    RxOnParams rxOn{};
    ASSERT_EQ(mibOrdVarLenTblGetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn), NDIS_STATUS_SUCCESS);
    rxOn.flags = on ? rxOn.flags | 0x08 : rxOn.flags & ~0x08u;
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, sizeof(rxOn), &rxOn), NDIS_STATUS_SUCCESS);
  };
  constexpr ULONG kRts = 0x2, kCts = 0x4;
  constexpr USHORT kQosData = 0x0088;
  const Mac broadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const struct {
    const char* name;
    bool rxOnProtection;
    ULONG protectionMode;
    USHORT fc;
    bool group;
    ULONG flags;
  } cases[] = {
      {"no RXON protection", false, 0, kQosData, false, 0},
      {"RTS/CTS", true, 0, kQosData, false, kRts},
      {"CTS-to-self by the protection mode", true, 1, kQosData, false, kCts},
      {"group frame", true, 0, kQosData, true, 0},
      {"association request", true, 0, 0x0000, false, kCts},
      {"reassociation request", true, 0, 0x0020, false, kCts},
      {"authentication", true, 0, 0x00B0, false, kCts},
      {"deauthentication", true, 0, 0x00C0, false, kCts},
      {"disassociation keeps RTS", true, 0, 0x00A0, false, kRts},
      {"action keeps RTS", true, 0, 0x00D0, false, kRts},
  };
  for (const auto& k : cases) {
    protect(k.rxOnProtection);
    SetOrdinal(MIB_PROTECTION_MODE, k.protectionMode);
    c->rateIndex = k.fc == kQosData ? 7 : 4;  // 54 Mbit/s, or 24 (basic) for management frames
    c->antennaMode = 0;
    Completion frame(k.group ? broadcast : ap.bssid, k.fc == kQosData);
    frame.SetFrameControl(k.fc);
    ASSERT_EQ(Select(frame), NDIS_STATUS_SUCCESS) << k.name;
    const UCHAR code = static_cast<UCHAR>(frame.descriptor.params.rateWord & 0xFF);
    EXPECT_TRUE(code != 10 && code != 20 && code != 55 && code != 110) << k.name << ": an OFDM rate";
    EXPECT_EQ(frame.descriptor.params.txFlags & (kRts | kCts), k.flags) << k.name;
  }
}

class BriselNoAckTest : public BriselRatesTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(BriselNoAckTest, QosDataAt54KeepsItsAcknowledgementUnlessTheSwitchIsOn) {
  const ULONG enabled = GetParam();
  if (enabled) registry().SetInt("TGeNoAckEnabled", 1);
  ApRecord ap;
  Up(ap);
  EXPECT_EQ(M()->noAckEnabled, enabled);
  PeerTptCalculator* c = CalculatorOf(ap.bssid);
  ASSERT_NE(c, nullptr);
  int withoutAck = 0;
  for (int i = 0; i < 20; i++) {
    c->rateIndex = 7;
    c->antennaMode = 0;
    Completion frame(ap.bssid);
    frame.header()[24] = 5;  // TID 5, normal acknowledgement
    ASSERT_EQ(Select(frame), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(frame.descriptor.params.rateWord & 0xFF, 3u);
    const bool noAck = !(frame.descriptor.params.txFlags & kTxFlagAck);
    EXPECT_EQ(frame.header()[24] & 0x0F, 5) << "the TID stays";
    EXPECT_EQ(noAck, (frame.header()[24] & 0x60) == 0x20);
    withoutAck += noAck ? 1 : 0;
    Run(16000);
  }
  if (enabled)
    EXPECT_GT(withoutAck, 10);
  else
    EXPECT_EQ(withoutAck, 0) << "off by default: no frame loses its acknowledgement";
}

INSTANTIATE_TEST_SUITE_P(Switch, BriselNoAckTest, ::testing::Values(0u, 1u));

TEST_F(BriselRatesTest, ACompletionOfASniffedPairReachesTheSniffer) {
  ApRecord ap;
  Up(ap);
  const Mac own = OwnAddress();
  std::vector<UCHAR> add(16, 0);
  std::memcpy(&add[4], ap.bssid.data(), 6);
  std::memcpy(&add[10], own.data(), 6);
  ASSERT_EQ(Command(MMAC_CMD_SNIFFER_LINKS_ADD, add.data(), static_cast<ULONG>(add.size())), NDIS_STATUS_SUCCESS);
  Completion frame(ap.bssid);
  std::memcpy(frame.header() + 10, own.data(), 6);
  frame.descriptor.params.rateWord = 3 | kAntA;
  frame.result.rateWord = 3;
  ASSERT_EQ(Complete(frame), NDIS_STATUS_SUCCESS);
  const SnifferLinkStatistics& s = Lq()->sniffer.records[0].stats;  // F the AP: to F
  EXPECT_EQ(s.framesToF, 1u);
  EXPECT_EQ(s.retriesToF, 2u);
  EXPECT_EQ(s.avgRateToF, 54u);
  EXPECT_EQ(s.framesToS, 0u);
}

TEST_F(BriselRatesTest, ResultsMoveTheRateAndUnknownRatesChangeNothing) {
  ApRecord ap;
  Up(ap);
  PeerTptCalculator* c = CalculatorOf(ap.bssid);
  ASSERT_NE(c, nullptr);
  c->rateIndex = 7;
  c->antennaMode = 0;
  // Responses naming no legacy rate (an index above 11) are refused whole.
  for (ULONG rate : {0x33u, 0x100u | 5u, 0xFFu}) {
    Completion frame(ap.bssid);
    frame.descriptor.params.rateWord = 3 | kAntA;
    frame.result.rateWord = rate;
    ASSERT_EQ(Complete(frame), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(WindowSamples(c), 0u) << rate;
  }
  // The chain starts at the rate the command carried, whatever rate the response names:
  // 54 sent, 24 reported after four attempts (one try per rate).
  {
    Completion frame(ap.bssid);
    frame.descriptor.params.rateWord = 3 | kAntA;
    frame.result.rateWord = 9;
    frame.result.retryWord = 3;
    ASSERT_EQ(Complete(frame), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c->windows[7].header->samples, 1u);
    EXPECT_EQ(c->windows[7].successes, 0);
    EXPECT_EQ(c->windows[4].successes, 1) << "24 Mbit/s took the last attempt";
    EXPECT_EQ(c->windows[1].header->samples, 0u);
    for (SlidingWindow& w : c->windows) slidingWindowClear(&w);
  }
  // 54 Mbit/s failing after 16 attempts: the rate falls.
  for (int i = 0; i < 4; i++) {
    Completion frame(ap.bssid);
    frame.descriptor.params.rateWord = 3 | kAntA;
    frame.result.rateWord = 3;
    frame.result.firstStatus = 0x83;
    frame.result.retryWord = 15;
    ASSERT_EQ(Complete(frame), NDIS_STATUS_SUCCESS);
  }
  EXPECT_LT(c->rateIndex, 7);
  EXPECT_GT(WindowSamples(c), 0u);
}

}  // namespace
}  // namespace mmactest
