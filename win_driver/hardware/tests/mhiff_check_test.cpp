// The checkers, one broken rule at a time against a command that passes. Every case also
// goes through the microcode model's own checks, which must agree.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "sim/ucode/command_model.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"

namespace {

namespace u = sim::ucode;

// One bit per generation, so a case can name several. kTC is 2 | 4 = 6, and a case marked kTC is
// skipped for Brisel because 6 & 1 is 0.
enum Gens : unsigned { kB = 1, kT = 2, kC = 4, kTC = kT | kC, kAll = kB | kT | kC };

// Ties a mask bit to the driver's enumerator and the model's enumerator for the same generation. A
// wrong pairing would hold the driver to another generation's rules.
struct Gen {
  unsigned bit;
  MhiffGeneration driver;
  u::Generation sim;
};
constexpr Gen kGenerations[] = {
    {kB, MhiffGeneration::Brisel, u::Generation::Brisel},
    {kT, MhiffGeneration::Tolvar, u::Generation::Tolvar},
    {kC, MhiffGeneration::CalvexB, u::Generation::CalvexB},
};

// The QJD mode is state that outlives a test, so it is cleared on the way in and on the way out.
// Without that, a test that sets it to 1 could make a later Calvex link quality check accept a bad
// table.
class MhiffCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dbgLogConstruct();
    mhiffSetQJDModeEnabled(0);
  }
  void TearDown() override {
    mhiffSetQJDModeEnabled(0);
    dbgLogRelease();
  }
};

// The starting point has to pass on each generation, because a case proves its rule only if its
// own change is the sole thing wrong. Bit 0 of flags selects 2.4 GHz, so channel 6 fits. Both
// addresses have bit 0 of their first byte clear, which makes them individual addresses.
RxOnParams ValidRxOn() {
  RxOnParams r{};
  const UCHAR node[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const UCHAR bssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  memcpy(r.nodeAddress, node, 6);
  memcpy(r.bssid, bssid, 6);
  r.deviceType = 3;
  r.rxChainWord = 0x6 | (2 << 10) | (2 << 12);  // chains A and B, two of them, two for MIMO
  // Bit 0 stands for 6 Mbit/s here and for 1 Mbit/s in the CCK mask below. Tolvar and Calvex want
  // both on 2.4 GHz, while Brisel is content with either one.
  r.ofdmBasicRates = 0x15;
  r.cckBasicRates = 0x03;
  r.associationId = 1;
  r.flags = 0x5;
  r.filterFlags = 0x4;
  r.channel = 6;
  return r;
}

// One change to a fresh valid command. The passes field is the verdict expected from the driver's
// checker and from the model alike, for each generation in gens.
struct RxOnCase {
  const char* name;
  unsigned gens;
  std::function<void(RxOnParams&)> change;
  bool passes;
};

TEST_F(MhiffCheck, RxOnRules) {
  // Bit 0 of the chain word switches to explicit chains. 0x197 then splits into 0x6 in bits 1 to 3
  // (A and B may receive), 0x10 in bits 4 to 6 (A for a single stream) and 0x180 in bits 7 to 9 (A
  // and B for MIMO). The failing variants make one of these sets empty or let it leave the set it
  // must lie in. With bit 0 clear, the counts at bits 10 and 12 matter instead.
  const RxOnCase cases[] = {
      {"valid", kAll, [](RxOnParams&) {}, true},
      {"channel 36 on 2.4 GHz", kAll, [](RxOnParams& r) { r.channel = 36; }, false},
      {"channel 14 on 2.4 GHz", kAll, [](RxOnParams& r) { r.channel = 14; }, true},
      {"channel 0 on 2.4 GHz", kAll, [](RxOnParams& r) { r.channel = 0; }, false},
      {"channel 6 on 5 GHz", kTC, [](RxOnParams& r) { r.flags = 0; r.channel = 6; }, false},
      {"channel 36 on 5 GHz", kTC, [](RxOnParams& r) { r.flags = 0; r.channel = 36; }, true},
      {"channel 253 on 5 GHz", kTC, [](RxOnParams& r) { r.flags = 0; r.channel = 253; }, false},
      {"aid 2007", kAll, [](RxOnParams& r) { r.associationId = 2007; }, true},
      {"aid 2008", kAll, [](RxOnParams& r) { r.associationId = 2008; }, false},
      {"group node address", kAll, [](RxOnParams& r) { r.nodeAddress[0] |= 1; }, false},
      {"group BSSID", kAll, [](RxOnParams& r) { r.bssid[0] |= 1; }, false},
      {"group second address", kAll, [](RxOnParams& r) { r.secondAddress[0] = 1; }, false},
      {"2.4 GHz without 1 Mbit/s basic", kTC, [](RxOnParams& r) { r.cckBasicRates = 2; }, false},
      {"2.4 GHz without 6 Mbit/s basic", kTC, [](RxOnParams& r) { r.ofdmBasicRates = 4; }, false},
      {"5 GHz without CCK basic", kTC, [](RxOnParams& r) { r.flags = 0; r.channel = 36; r.cckBasicRates = 0; }, true},
      {"5 GHz without 6 Mbit/s basic", kTC, [](RxOnParams& r) { r.flags = 0; r.channel = 36; r.ofdmBasicRates = 2; },
       false},
      {"no receive chain", kTC, [](RxOnParams& r) { r.rxChainWord &= ~0xE; }, false},
      {"explicit chains", kTC, [](RxOnParams& r) { r.rxChainWord = 0x197; }, true},
      {"explicit without single-stream chain", kTC, [](RxOnParams& r) { r.rxChainWord = 0x1 | 0x6 | 0x180; },
       false},
      {"single-stream chain outside MIMO chains", kTC,
       [](RxOnParams& r) { r.rxChainWord = 0x1 | 0x6 | (2 << 4) | (1 << 7); }, false},
      {"MIMO chain that may not receive", kTC, [](RxOnParams& r) { r.rxChainWord = 0x1 | 0x2 | 0x10 | 0x180; },
       false},
      {"no chain count", kTC, [](RxOnParams& r) { r.rxChainWord = 0x6 | (2 << 12); }, false},
      {"count above MIMO count", kTC, [](RxOnParams& r) { r.rxChainWord = 0x6 | (3 << 10) | (2 << 12); }, false},
      {"Brisel ignores the chain word", kB, [](RxOnParams& r) { r.rxChainWord = 0; }, true},
      {"Brisel flags 1 and 2", kB, [](RxOnParams& r) { r.flags = 0x7; }, false},
      {"Brisel flag 3 without 2", kB, [](RxOnParams& r) { r.flags = 0x9; }, false},
      {"Brisel flag 3 with 2", kB, [](RxOnParams& r) { r.flags = 0xD; }, true},
      {"Brisel 5 GHz without short slot", kB, [](RxOnParams& r) { r.flags = 0; r.channel = 36; }, false},
      {"Brisel 5 GHz with short slot", kB, [](RxOnParams& r) { r.flags = 0x10; r.channel = 36; }, true},
      {"Brisel 5 GHz CCK only", kB, [](RxOnParams& r) { r.flags = 0x12; r.channel = 36; }, false},
      {"Brisel CCK only with short slot", kB, [](RxOnParams& r) { r.flags = 0x13; }, false},
      {"Brisel no basic rate at all", kB, [](RxOnParams& r) { r.ofdmBasicRates = 2; r.cckBasicRates = 2; }, false},
      {"Brisel one basic rate", kB, [](RxOnParams& r) { r.ofdmBasicRates = 2; }, true},
      {"Brisel fixed antenna without antenna", kB, [](RxOnParams& r) { r.flags |= 0x80; }, false},
      {"Brisel fixed antenna B", kB, [](RxOnParams& r) { r.flags |= 0x280; }, true},
  };
  for (const Gen& g : kGenerations) {
    for (const RxOnCase& c : cases) {
      if ((c.gens & g.bit) == 0) continue;
      SCOPED_TRACE(std::string(u::GenerationName(g.sim)) + ": " + c.name);
      // Built anew for each case, so that one case's change cannot leak into the next.
      RxOnParams r = ValidRxOn();
      c.change(r);
      // Builder, checker and length come from the same table row, so the test also covers which
      // functions the table assigns to each generation.
      const MhiffSourceEntry* e = mhiffFindSourceEntry(g.driver, RxOnCommand, kMhiffRowCommand);
      ASSERT_NE(e, nullptr);
      std::vector<uint8_t> wire(e->fixedLength, 0);
      // The builder must succeed even for a command that breaks a rule. It only lays out the
      // bytes, and judging them is left to the checker.
      ASSERT_EQ(e->builder(&r, wire.data(), e->fixedLength), NDIS_STATUS_SUCCESS);
      ULONG send = 1;
      EXPECT_EQ(e->checker(wire.data(), nullptr, &send), c.passes ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA);
      // A refusal shows in the status alone. This checker leaves the send flag as it was, unlike
      // the Calvex link quality checker further down.
      EXPECT_EQ(send, 1u);
      // The model decodes the built bytes rather than the parameter struct, so a field the builder
      // puts in the wrong place can show up here as a disagreement.
      EXPECT_EQ(u::RxOnViolations(g.sim, *u::DecodeRxOn(g.sim, wire)).empty(), c.passes);
    }
  }
}

// A unicast data frame to the access point, acknowledged, no QoS, no cipher.
struct TxScenario {
  // Travels with the frame because some transmit rules depend on it: the band, CCK only and
  // whether 40 MHz is allowed.
  RxOnParams rxOn = ValidRxOn();
  // Zero already means station 0, TID 0, no cipher and an empty key. Station 0 counts as the
  // access point, the one destination accepted for a ToDS frame.
  TxCommandParams tx{};
  // 24 bytes of 802.11 header plus two for QoS control. The last two are there for non-QoS frames
  // too, so SetQos needs no resizing.
  std::vector<uint8_t> header = std::vector<uint8_t>(26, 0);
  TxScenario() {
    // Needed because address 1 is individual: a unicast frame without this flag is refused, and so
    // is a broadcast frame with it.
    tx.txFlags = kTxFlagAckBit;
    tx.rateWord = 0x4000 | 0x0D;  // 6 Mbit/s on antenna A
    SetFrameControl(0x0108);      // data, ToDS
    header[4] = 0x02;             // individual address 1
  }
  // The low byte goes first, as 802.11 sends it. 0x0508 becomes 0x08, a data frame, then 0x05,
  // which is ToDS (1) plus more fragments (4).
  void SetFrameControl(uint16_t fc) {
    header[0] = fc & 0xFF;
    header[1] = fc >> 8;
  }
  // Counts only when frame control names a QoS frame such as 0x0188. The TID sits in the low four
  // bits and the acknowledgement policy in bits 5 and 6, so 0x20 asks for no acknowledgement.
  void SetQos(uint16_t qos) {
    header[24] = qos & 0xFF;
    header[25] = qos >> 8;
  }
  static constexpr ULONG kTxFlagAckBit = 1u << 3;
};

// Like RxOnCase, but the change may touch the frame header and the RXON as well as the transmit
// parameters.
struct TxCase {
  const char* name;
  unsigned gens;
  std::function<void(TxScenario&)> change;
  bool passes;
};

// Antenna bits of the rate word. kB and kC already name generations in the enum above, so antennas
// B and C need names of their own.
const ULONG kA = 1u << 14, kBant = 1u << 15, kCant = 1u << 16;

TEST_F(MhiffCheck, TxRules) {
  // A rate word holds the rate code or MCS in its low byte, with 0x100 marking HT and 0x800
  // marking 40 MHz. kA | kBant | 0x109 is therefore MCS 9 on two antennas, which suits its two
  // streams, while kA | 0x109 has one antenna too few for Tolvar. CCK codes count in 100 kbit/s,
  // so 110 is 11 Mbit/s.
  const TxCase cases[] = {
      {"valid", kAll, [](TxScenario&) {}, true},
      {"RTS and CTS-to-self", kAll, [](TxScenario& s) { s.tx.txFlags |= 0x6; }, false},
      {"CTS-to-self alone", kAll, [](TxScenario& s) { s.tx.txFlags |= 0x4; }, true},
      {"broadcast with acknowledgement", kAll, [](TxScenario& s) { s.header[4] = 0xFF; }, false},
      {"broadcast without acknowledgement", kAll,
       [](TxScenario& s) {
         s.header[4] = 0xFF;
         // Both lines are needed. 0xFF sets the group bit of address 1, and a group frame passes
         // only once the acknowledgement flag is gone.
         s.tx.txFlags = 0;
       },
       true},
      {"unicast without acknowledgement", kAll, [](TxScenario& s) { s.tx.txFlags = 0; }, false},
      {"block-ack request flag on data", kAll, [](TxScenario& s) { s.tx.txFlags |= 0x40; }, false},
      {"block-ack request flag on a request", kAll,
       [](TxScenario& s) {
         s.tx.txFlags |= 0x40;
         // 0x84 is a block-ack request, the frame type that flag 0x40 belongs to. On the data
         // frame of the case before, the same flag is refused.
         s.SetFrameControl(0x0084);
       },
       true},
      {"ToDS and FromDS", kAll, [](TxScenario& s) { s.SetFrameControl(0x0308); }, false},
      {"ToDS to another station", kAll, [](TxScenario& s) { s.tx.stationIndex = 3; }, false},
      {"FromDS to another station", kAll,
       [](TxScenario& s) {
         s.tx.stationIndex = 3;
         // 0x02 in the second byte is FromDS without ToDS. That lifts the tie to the access point,
         // so station 3 becomes a valid destination.
         s.SetFrameControl(0x0208);
       },
       true},
      {"TID of a non-QoS frame", kAll, [](TxScenario& s) { s.tx.tid = 5; }, false},
      {"TID high bits ignored", kAll, [](TxScenario& s) { s.tx.tid = 0x30; }, true},
      {"no cipher with a key", kAll, [](TxScenario& s) { s.tx.keyMaterial[5] = 1; }, false},
      {"cipher without a key", kAll, [](TxScenario& s) { s.tx.securityControl = 2; }, false},
      {"cipher 2 with a key", kAll,
       [](TxScenario& s) {
         s.tx.securityControl = 2;
         s.tx.keyMaterial[0] = 9;
       },
       true},
      {"cipher 1 with key bits below 24", kAll,
       [](TxScenario& s) {
         s.tx.securityControl = 1;
         // Cipher 1 keeps its key from byte 3 on, so bytes 0 to 2, the bits below 24, must stay
         // zero.
         s.tx.keyMaterial[0] = 9;
       },
       false},
      {"cipher 1 with a short key", kAll,
       [](TxScenario& s) {
         s.tx.securityControl = 1;
         s.tx.keyMaterial[3] = 9;
       },
       true},
      {"cipher 1 short key with a long tail", kAll,
       [](TxScenario& s) {
         s.tx.securityControl = 1;
         s.tx.keyMaterial[3] = 9;
         // Byte 8 lies behind the end of a short key, so this nonzero value breaks the rule
         // although the key itself is present.
         s.tx.keyMaterial[8] = 1;
       },
       false},
      {"cipher 1 long key", kAll,
       [](TxScenario& s) {
         // 9 is cipher 1 plus bit 3, which selects the long key. Byte 12 now belongs to the key
         // and may be nonzero.
         s.tx.securityControl = 9;
         s.tx.keyMaterial[3] = 9;
         s.tx.keyMaterial[12] = 1;
       },
       true},
      {"cipher 4", kAll,
       [](TxScenario& s) {
         s.tx.securityControl = 4;
         // The key is filled in so that the refusal comes from the cipher number and not from the
         // rule against an empty key. The cipher 7 case does the same.
         s.tx.keyMaterial[0] = 9;
       },
       false},
      {"cipher 7", kAll,
       [](TxScenario& s) {
         s.tx.securityControl = 7;
         s.tx.keyMaterial[0] = 9;
       },
       false},
      // Tolvar and Calvex.
      {"QoS flag on a non-QoS frame", kTC, [](TxScenario& s) { s.tx.txFlags |= 1u << 20; }, false},
      {"QoS frame without the QoS flag", kTC, [](TxScenario& s) { s.SetFrameControl(0x0188); }, false},
      {"QoS frame", kTC,
       [](TxScenario& s) {
         // Four places have to agree on a QoS frame: the subtype in frame control, the TID in the
         // header, the TID in the parameters and flag bit 20.
         s.SetFrameControl(0x0188);
         s.SetQos(6);
         s.tx.tid = 6;
         s.tx.txFlags |= 1u << 20;
       },
       true},
      {"QoS frame without acknowledgement policy 0", kTC,
       [](TxScenario& s) {
         s.SetFrameControl(0x0188);
         s.SetQos(0x20);
         // The or keeps the acknowledgement flag from the constructor, which contradicts the
         // no-acknowledgement policy in the header.
         s.tx.txFlags |= 1u << 20;
       },
       false},
      {"QoS no-ack frame without the flag", kTC,
       [](TxScenario& s) {
         s.SetFrameControl(0x0188);
         s.SetQos(0x20);
         // A plain assignment, unlike the case before: it sets the QoS flag and drops the
         // acknowledgement flag in one step, so flags and policy agree.
         s.tx.txFlags = 1u << 20;
       },
       true},
      {"HT-needed flag with a legacy rate", kTC, [](TxScenario& s) { s.tx.txFlags |= 1u << 19; }, false},
      {"HT-needed flag with an HT rate", kTC,
       [](TxScenario& s) {
         s.tx.txFlags |= 1u << 19;
         // 0x100 makes this HT MCS 0. The flag above is refused with the legacy rate that the
         // scenario starts with.
         s.tx.rateWord = kA | 0x100;
       },
       true},
      {"HT-needed flag on a cipher with bit 0", kTC,
       [](TxScenario& s) {
         s.tx.txFlags |= 1u << 19;
         s.tx.rateWord = kA | 0x100;
         s.tx.securityControl = 3;
         // A nonzero key keeps the empty-key rule out of the way, leaving bit 0 of cipher 3 as the
         // reason for the refusal.
         s.tx.keyMaterial[0] = 1;
       },
       false},
      {"HT-needed flag on a management frame", kTC,
       [](TxScenario& s) {
         s.tx.txFlags |= 1u << 19;
         s.tx.rateWord = kA | 0x100;
         // 0xD0 is an action frame, which is management. The rate is still HT, so the frame type
         // alone decides.
         s.SetFrameControl(0x00D0);
       },
       false},
      {"frame class 6", kTC, [](TxScenario& s) { s.tx.frameClass = 6; }, true},
      {"frame class 7", kTC, [](TxScenario& s) { s.tx.frameClass = 7; }, false},
      {"OFDM on two antennas", kTC, [](TxScenario& s) { s.tx.rateWord = kA | kBant | 0x0D; }, false},
      {"40 MHz while the RXON forbids it", kTC, [](TxScenario& s) { s.tx.rateWord = kA | 0x100 | 0x800; }, false},
      {"40 MHz HT while the RXON allows it", kTC,
       [](TxScenario& s) {
         s.tx.rateWord = kA | 0x100 | 0x800;
         // Bit 26 of the RXON flags allows 40 MHz. The same rate word is refused in the case
         // before, where this bit is clear.
         s.rxOn.flags |= 0x4000000;
       },
       true},
      {"CCK 11 Mbit/s on 2.4 GHz", kTC, [](TxScenario& s) { s.tx.rateWord = kA | 110; }, true},
      {"CCK on 5 GHz", kTC,
       [](TxScenario& s) {
         // Clears the 2.4 GHz bit but leaves channel 6 in place. The transmit check does not hold
         // that against the command, as the passing Tolvar 5 GHz case shows.
         s.rxOn.flags = 0;
         s.tx.rateWord = kA | 10;
       },
       false},
      {"not a rate code", kTC, [](TxScenario& s) { s.tx.rateWord = kA | 0x0C; }, false},
      {"unchecked rate", kTC,
       [](TxScenario& s) {
         s.tx.rateWord = kA | kBant | 0x0C;
         // Bit 4 turns the rate check off. The rate above breaks two rules, since 0x0C is no rate
         // code and two antennas are too many for a legacy rate, yet the command passes.
         s.tx.txFlags |= 1u << 4;
       },
       true},
      // Tolvar rates.
      {"Tolvar MCS 9 on A and B", kT, [](TxScenario& s) { s.tx.rateWord = kA | kBant | 0x109; }, true},
      {"Tolvar MCS 9 on A only", kT, [](TxScenario& s) { s.tx.rateWord = kA | 0x109; }, false},
      {"Tolvar MCS 32 on A", kT, [](TxScenario& s) { s.tx.rateWord = kA | 0x120; }, true},
      {"Tolvar MCS 32 on B", kT, [](TxScenario& s) { s.tx.rateWord = kBant | 0x120; }, true},
      {"Tolvar MCS 32 on A and B", kT, [](TxScenario& s) { s.tx.rateWord = kA | kBant | 0x120; }, false},
      {"Tolvar MCS 24 on A and B", kT, [](TxScenario& s) { s.tx.rateWord = kA | kBant | 0x118; }, false},
      {"Tolvar MCS 0 greenfield with short GI", kT, [](TxScenario& s) { s.tx.rateWord = kA | 0x2500; }, false},
      {"Tolvar legacy without antenna", kT, [](TxScenario& s) { s.tx.rateWord = 0x0D; }, false},
      {"Tolvar legacy on C only", kT, [](TxScenario& s) { s.tx.rateWord = kCant | 0x0D; }, false},
      {"Tolvar legacy C is not examined", kT, [](TxScenario& s) { s.tx.rateWord = kA | kCant | 0x0D; }, true},
      {"Tolvar 5 GHz HT", kT,
       [](TxScenario& s) {
         s.rxOn.flags = 0;
         s.tx.rateWord = kA | 0x100;
       },
       true},
      // Calvex rates.
      {"Calvex MCS 0 on A and C", kC, [](TxScenario& s) { s.tx.rateWord = kA | kCant | 0x100; }, false},
      {"Calvex MCS 8 on A and C", kC, [](TxScenario& s) { s.tx.rateWord = kA | kCant | 0x108; }, true},
      {"Calvex MCS 16 on A and C", kC, [](TxScenario& s) { s.tx.rateWord = kA | kCant | 0x110; }, true},
      {"Calvex MCS 8 on C", kC, [](TxScenario& s) { s.tx.rateWord = kCant | 0x108; }, false},
      {"Calvex MCS 53", kC, [](TxScenario& s) { s.tx.rateWord = kA | kBant | kCant | 0x135; }, false},
      {"Calvex CCK on three antennas", kC, [](TxScenario& s) { s.tx.rateWord = kA | kBant | kCant | 20; }, false},
      {"Calvex OFDM on C", kC, [](TxScenario& s) { s.tx.rateWord = kCant | 0x0D; }, true},
      {"Calvex without antenna", kC, [](TxScenario& s) { s.tx.rateWord = 0x0D; }, false},
      {"Calvex more fragments without the flag", kC, [](TxScenario& s) { s.SetFrameControl(0x0508); }, false},
      {"Calvex more fragments with the flag", kC,
       [](TxScenario& s) {
         s.SetFrameControl(0x0508);
         // Flag bit 14 and the more-fragments bit of the header have to match in both directions;
         // either one without the other is refused.
         s.tx.txFlags |= 1u << 14;
       },
       true},
      {"Calvex fragment flag on the last fragment", kC, [](TxScenario& s) { s.tx.txFlags |= 1u << 14; }, false},
      // Brisel.
      {"Brisel CCK on 5 GHz", kB,
       [](TxScenario& s) {
         // 0x10 clears the 2.4 GHz bit and sets short slot, without which Brisel refuses a 5 GHz
         // RXON.
         s.rxOn.flags = 0x10;
         // No antenna bit is needed, because Brisel looks at the low byte of the rate word only.
         s.tx.rateWord = 10;
       },
       false},
      {"Brisel OFDM on 5 GHz", kB, [](TxScenario& s) { s.rxOn.flags = 0x10; }, true},
      {"Brisel OFDM on CCK only", kB, [](TxScenario& s) { s.rxOn.flags |= 0x2; }, false},
      {"Brisel CCK on CCK only", kB,
       [](TxScenario& s) {
         s.rxOn.flags |= 0x2;
         s.tx.rateWord = 55;
       },
       true},
      {"Brisel takes the rate byte only", kB, [](TxScenario& s) { s.tx.rateWord = 0x0D | (1u << 18); }, true},
      {"Brisel not a rate code", kB, [](TxScenario& s) { s.tx.rateWord = 0x0C; }, false},
      {"Brisel more fragments without a next length", kB,
       [](TxScenario& s) {
         s.SetFrameControl(0x0508);
         s.tx.txFlags |= 1u << 14;
       },
       false},
      {"Brisel more fragments", kB,
       [](TxScenario& s) {
         s.SetFrameControl(0x0508);
         s.tx.txFlags |= 1u << 14;
         // For Brisel the flag is not enough: the length of the next fragment must be given too,
         // and zero counts as missing.
         s.tx.nextFragmentLength = 100;
       },
       true},
      {"Brisel fragment flag on the last fragment", kB, [](TxScenario& s) { s.tx.txFlags |= 1u << 14; }, false},
      {"Brisel key tail without cipher 3", kB, [](TxScenario& s) { s.tx.keyMaterial[20] = 1; }, false},
      {"Brisel cipher 3 without key tail", kB,
       [](TxScenario& s) {
         s.tx.securityControl = 3;
         s.tx.keyMaterial[0] = 1;
       },
       false},
      {"Brisel cipher 3 with key tail", kB,
       [](TxScenario& s) {
         s.tx.securityControl = 3;
         s.tx.keyMaterial[0] = 1;
         // Byte 17 lies in the key tail, which Brisel requires to be filled for cipher 3 and to be
         // zero otherwise.
         s.tx.keyMaterial[17] = 1;
       },
       true},
  };
  for (const Gen& g : kGenerations) {
    for (const TxCase& c : cases) {
      if ((c.gens & g.bit) == 0) continue;
      SCOPED_TRACE(std::string(u::GenerationName(g.sim)) + ": " + c.name);
      TxScenario s;
      c.change(s);
      // The beacon command carries a transmit command inside it and must obey the same rules, so
      // each case runs through both rows.
      for (UCHAR id : {UCHAR(TxCommand), UCHAR(TxBeaconCommand)}) {
        const MhiffSourceEntry* e = mhiffFindSourceEntry(g.driver, id, kMhiffRowCommand);
        ASSERT_NE(e, nullptr);
        std::vector<uint8_t> wire(e->fixedLength, 0);
        if (id == TxCommand) {
          ASSERT_EQ(e->builder(&s.tx, wire.data(), e->fixedLength), NDIS_STATUS_SUCCESS);
        } else {
          static TxBeaconParams beacon;
          // The object is static and still holds the previous case, so it is cleared before the
          // new transmit parameters go in.
          memset(&beacon, 0, sizeof(beacon));
          beacon.tx = s.tx;
          ASSERT_EQ(e->builder(&beacon, wire.data(), e->fixedLength), NDIS_STATUS_SUCCESS);
        }
        // Holds pointers into s, which therefore has to outlive the checker call.
        MhiffTxCheckArgument argument = {&s.rxOn, s.header.data()};
        ULONG send = 1;
        EXPECT_EQ(e->checker(wire.data(), &argument, &send), c.passes ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA)
            << "id " << int(id);
        EXPECT_EQ(send, 1u);
        if (id == TxCommand) {
          // Reads the first 52 bytes of the parameter struct as a CalvexB RXON, whichever
          // generation is being tested. This depends on RxOnParams keeping its fields in that wire
          // order, so moving a field there breaks the comparison.
          const auto rxOn = u::DecodeRxOn(u::Generation::CalvexB, std::span(reinterpret_cast<const uint8_t*>(&s.rxOn), 52));
          EXPECT_EQ(u::TxViolations(g.sim, *rxOn, *u::DecodeTx(g.sim, wire), s.header).empty(), c.passes);
        }
      }
    }
  }
}

// Missing context gives NDIS_STATUS_FAILURE, not the NDIS_STATUS_INVALID_DATA of a broken rule, so
// a caller can tell the two apart. Both the argument itself and the header pointer inside it are
// tried.
TEST_F(MhiffCheck, TxCheckerNeedsItsArgument) {
  TxScenario s;
  std::vector<uint8_t> wire(56, 0);
  ASSERT_EQ(mhiffBuildTolvarTxCommand(&s.tx, wire.data(), 56), NDIS_STATUS_SUCCESS);
  ULONG send = 1;
  EXPECT_EQ(mhiffCheckTolvarTxCommand(wire.data(), nullptr, &send), NDIS_STATUS_FAILURE);
  MhiffTxCheckArgument noHeader = {&s.rxOn, nullptr};
  EXPECT_EQ(mhiffCheckCalvexTxCommand(wire.data(), &noHeader, &send), NDIS_STATUS_FAILURE);
}

// Fills the table with a valid legacy rate and puts the rate under test in entry 7. A checker that
// stopped after the first few entries would miss it.
LinkQualityParams TableOf(ULONG rate) {
  LinkQualityParams q{};
  for (ULONG& r : q.rateWords) r = kA | 0x0D;
  q.rateWords[7] = rate;
  return q;
}

TEST_F(MhiffCheck, CalvexLinkQualityRules) {
  // Values of the two-bit field at bit 17, the number of antennas beyond the streams. MCS 8 has
  // two streams, so with e1 it needs 2 + 1 = 3 antennas: A, B and C pass, A and B alone do not.
  // Two extra antennas are refused even when three are given for one stream.
  const ULONG e1 = 1u << 17, e2 = 2u << 17, e3 = 3u << 17;
  const struct {
    const char* name;
    ULONG rate;
    bool passes;
  } cases[] = {
      {"legacy on one antenna", kA | 0x0D, true},
      {"legacy on two antennas", kA | kBant | 0x0D, false},
      {"MCS 8 plus one on three antennas", kA | kBant | kCant | 0x108 | e1, true},
      {"MCS 8 plus one on two antennas", kA | kBant | 0x108 | e1, false},
      {"MCS 0 on one antenna", kCant | 0x100, true},
      {"MCS 0 greenfield with short GI", kA | 0x100 | 0x2400, false},
      {"MCS 32 at 20 MHz", kA | 0x120, false},
      {"MCS 32 at 40 MHz", kA | 0x120 | 0x800, true},
      {"three extra antennas", kA | 0x100 | e3, false},
      {"two extra with one stream", kA | kBant | kCant | 0x100 | e2, false},
      {"two extra with two streams", kA | kBant | kCant | 0x108 | e2, false},
      {"MCS 76", kA | kBant | kCant | 0x14C, false},
      {"MCS 77", kA | 0x14D, false},
      {"MCS 16 on three antennas", kA | kBant | kCant | 0x110, true},
      {"no antenna", 0x0D, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkQualityParams q = TableOf(c.rate);
    std::vector<uint8_t> wire(88, 0);
    ASSERT_EQ(mhiffBuildCalvexLinkQualityCommand(&q, wire.data(), 88), NDIS_STATUS_SUCCESS);
    ULONG send = 1;
    const NDIS_STATUS status = mhiffCheckCalvexLinkQualityCommand(wire.data(), nullptr, &send);
    EXPECT_EQ(status, c.passes ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DATA);
    // This checker also clears the send flag when it refuses a table, so a refused command is
    // marked as not to be sent.
    EXPECT_EQ(send, c.passes ? 1u : 0u);
    EXPECT_EQ(u::LinkQualityViolations(u::Generation::CalvexA, *u::DecodeLinkQuality(u::Generation::CalvexA, wire))
                  .empty(),
              c.passes);
  }
}

TEST_F(MhiffCheck, ValidationToolModeSendsABadCalvexTableAndTolvarAlwaysSends) {
  // Entry 7 has a rate but no antenna, the same table as the "no antenna" case above.
  LinkQualityParams bad = TableOf(0x0D);
  std::vector<uint8_t> wire(88, 0);
  ASSERT_EQ(mhiffBuildCalvexLinkQualityCommand(&bad, wire.data(), 88), NDIS_STATUS_SUCCESS);
  ULONG send = 1;
  EXPECT_EQ(mhiffCheckCalvexLinkQualityCommand(wire.data(), nullptr, &send), NDIS_STATUS_INVALID_DATA);
  mhiffSetQJDModeEnabled(2);  // only 1 switches the mode on
  EXPECT_EQ(mhiffCheckCalvexLinkQualityCommand(wire.data(), nullptr, &send), NDIS_STATUS_INVALID_DATA);
  mhiffSetQJDModeEnabled(1);
  EXPECT_EQ(mhiffCheckCalvexLinkQualityCommand(wire.data(), nullptr, &send), NDIS_STATUS_SUCCESS);
  // The first refusal had set the flag to 0, so a 1 here means the checker itself wrote it back.
  EXPECT_EQ(send, 1u);

  const MhiffSourceEntry* tolvar = mhiffFindSourceEntry(MhiffGeneration::Tolvar, LinkQualityCommand, 0);
  ASSERT_NE(tolvar, nullptr);
  // Switched off again, so that the Tolvar result below cannot be put down to the mode.
  mhiffSetQJDModeEnabled(0);
  // Starts at 0 to show that the Tolvar checker sets the flag itself, on the same bytes that
  // Calvex refuses.
  send = 0;
  EXPECT_EQ(tolvar->checker(wire.data(), nullptr, &send), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(send, 1u);
  EXPECT_TRUE(u::LinkQualityViolations(u::Generation::Tolvar, *u::DecodeLinkQuality(u::Generation::Tolvar, wire))
                  .empty());
}

TEST(MhiffNss, MatchesTheMcsTables) {
  // The pairs sit on both sides of each step. Up to MCS 31 the count is mcs / 8 + 1, so 15 gives 2
  // and 16 gives 3. MCS 32 drops back to one stream, the ranges above it end at 38, 52 and 76, and
  // from 77 on the answer is 0, meaning no such MCS.
  const struct {
    ULONG mcs, nss;
  } cases[] = {{0, 1}, {7, 1}, {8, 2}, {15, 2}, {16, 3}, {23, 3}, {24, 4}, {31, 4}, {32, 1},
               {33, 2}, {38, 2}, {39, 3}, {52, 3}, {53, 4}, {76, 4}, {77, 0}, {255, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(mhiffNss(c.mcs), c.nss) << c.mcs;
    EXPECT_EQ(u::SpatialStreams(static_cast<int>(c.mcs)), static_cast<int>(c.nss)) << c.mcs;
  }
}

}  // namespace
