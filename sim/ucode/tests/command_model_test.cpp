// The microcode model's command side: what it keeps, what it refuses, what it answers.
#include <gtest/gtest.h>

#include <vector>

#include "platform/sched/sched.h"
#include "sim/ucode/command_model.h"

namespace sim::ucode {
namespace {

// Builds a command payload by byte offset. The buffer starts as n zero bytes, so whatever a test
// does not set goes out as zero. Each setter returns the object so calls can be chained, and none
// checks bounds: the offset plus the field's width must fit within n.
struct Wire {
  std::vector<uint8_t> b;
  explicit Wire(size_t n) : b(n, 0) {}
  Wire& u8(size_t o, uint8_t v) {
    b[o] = v;
    return *this;
  }
  Wire& u16(size_t o, uint16_t v) {
    b[o] = v & 0xFF;
    b[o + 1] = v >> 8;
    return *this;
  }
  // Two little-endian halves, low one first: 0x80000000 at offset 0 becomes the bytes 00 00 00 80.
  Wire& u32(size_t o, uint32_t v) {
    u16(o, v & 0xFFFF);
    return u16(o + 2, v >> 16);
  }
  Wire& mac(size_t o, Mac m) {
    std::copy(m.begin(), m.end(), b.begin() + o);
    return *this;
  }
};

constexpr Mac kAp = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// A valid RXON on 2.4 GHz channel 6 for any generation.
Wire RxOnWire(Generation g, uint16_t channel = 6) {
  // The last field set below ends at byte 41, so the same offsets fit both lengths; on a Calvex
  // bytes 42 to 51 stay zero.
  Wire w(IsCalvex(g) ? 52 : 44);
  w.mac(0, {0x00, 1, 2, 3, 4, 5}).mac(8, kAp).u8(24, 3);
  w.u16(26, 0x6 | (2 << 10) | (2 << 12)).u8(28, 0x15).u8(29, 0x03).u16(30, 1);
  w.u32(32, 0x5).u32(36, 0x4).u16(40, channel);
  return w;
}

// The length depends on the generation, but the address at 4 and the slot number at 12 sit in the
// same place for each. The rest stays zero.
Wire AddStaWire(Generation g, uint8_t station, Mac address) {
  Wire w(WireLength(g, cmd::kAddSta));
  w.mac(4, address).u8(12, station);
  return w;
}

TEST(CommandModel, KeepsTheRxOnOfEachContextAndRefusesABadOne) {
  CommandModel m;
  Reply r = m.Apply(Generation::CalvexA, cmd::kRxOn, RxOnWire(Generation::CalvexA).b);
  EXPECT_FALSE(r.Refused());
  EXPECT_EQ(r.id, cmd::kRxOn);
  EXPECT_EQ(m.Channel(), 6);
  EXPECT_EQ(m.RxOnOf(0)->bssid, kAp);
  EXPECT_FALSE(m.RxOnOf(1));

  // The PAN command fills context 1 while Channel() goes on following context 0, so 11 is stored
  // and 6 is still reported.
  EXPECT_FALSE(m.Apply(Generation::CalvexA, cmd::kPanRxOn, RxOnWire(Generation::CalvexA, 11).b).Refused());
  EXPECT_EQ(m.RxOnOf(1)->channel, 11);
  EXPECT_EQ(m.Channel(), 6);

  // Channel 36 goes in with the 2.4 GHz fields otherwise unchanged, which makes the channel the
  // single violation. The RXON accepted earlier has to survive the refusal.
  r = m.Apply(Generation::CalvexA, cmd::kRxOn, RxOnWire(Generation::CalvexA, 36).b);
  EXPECT_TRUE(r.Refused());
  EXPECT_EQ(r.flags, kReplyRefused);
  EXPECT_EQ(r.violations, Violations{"channel"});
  EXPECT_EQ(m.Channel(), 6);
}

TEST(CommandModel, RefusesWhatTheGenerationDoesNotTakeAndShortCommands) {
  CommandModel m;
  // The generation is an argument of each Apply rather than a property of the model, so one model
  // can be asked about several in turn. This payload has the full Calvex length, so it is not a
  // short command.
  EXPECT_TRUE(m.Apply(Generation::Tolvar, cmd::kPanRxOn, RxOnWire(Generation::CalvexA).b).Refused());
  EXPECT_TRUE(m.Apply(Generation::Brisel, cmd::kLinkQuality, Wire(88).b).Refused());
  EXPECT_TRUE(m.Apply(Generation::Brisel, cmd::kTxAntennas, Wire(4).b).Refused());
  EXPECT_TRUE(m.Apply(Generation::CalvexC, cmd::kRateScale, Wire(4).b).Refused());
  EXPECT_TRUE(m.Apply(Generation::CalvexB, cmd::kRxOn, Wire(44).b).Refused());  // Calvex needs 52
  EXPECT_FALSE(m.Apply(Generation::Tolvar, cmd::kRxOn, RxOnWire(Generation::Tolvar).b).Refused());
  // Refused commands are not counted: of the six applied here only the last was taken.
  EXPECT_EQ(m.CommandsTaken(), 1u);
}

TEST(CommandModel, RxOnAssocUpdatesTheRxOnInForce) {
  CommandModel m;
  // The command amends an RXON, so with none in force there is nothing to update and it is
  // refused.
  EXPECT_TRUE(m.Apply(Generation::Tolvar, cmd::kRxOnAssoc, Wire(16).b).Refused());
  m.Apply(Generation::Tolvar, cmd::kRxOn, RxOnWire(Generation::Tolvar).b);
  Wire a(16);
  // Flags at 0, filter at 4, CCK basic rates at 9, the first HT byte at 10 and the receive chain
  // at 12. None of the fields set here is a channel, which is why Channel() has to stay 6
  // afterwards.
  a.u32(0, 0x15).u32(4, 0x24).u8(8, 0x01).u8(9, 0x0F).u8(10, 0xFF).u16(12, 0x0197);
  EXPECT_FALSE(m.Apply(Generation::Tolvar, cmd::kRxOnAssoc, a.b).Refused());
  EXPECT_EQ(m.RxOnOf(0)->flags, 0x15u);
  EXPECT_EQ(m.RxOnOf(0)->filter, 0x24u);
  EXPECT_EQ(m.RxOnOf(0)->cckBasic, 0x0F);
  EXPECT_EQ(m.RxOnOf(0)->ht1, 0xFF);
  EXPECT_EQ(m.RxOnOf(0)->rxChain, 0x0197);
  EXPECT_EQ(m.Channel(), 6);
}

TEST(CommandModel, StationTable) {
  CommandModel m;
  const Mac peer = {0x02, 9, 9, 9, 9, 9};
  Reply r = m.Apply(Generation::CalvexA, cmd::kAddSta, AddStaWire(Generation::CalvexA, 0, kAp).b);
  ASSERT_FALSE(r.Refused());
  // The outcome for the station is in the first body byte of the reply, apart from whether the
  // command itself was refused.
  EXPECT_EQ(r.body[0], kAddStaAdded);
  m.Apply(Generation::CalvexA, cmd::kAddSta, AddStaWire(Generation::CalvexA, 15, peer).b);
  EXPECT_EQ(m.Stations().size(), 2u);
  EXPECT_EQ(m.Stations().at(15).address, peer);

  // Slot 16 does not exist on a Calvex.
  r = m.Apply(Generation::CalvexA, cmd::kAddSta, AddStaWire(Generation::CalvexA, 16, peer).b);
  EXPECT_EQ(r.body[0], kAddStaRefused);
  EXPECT_EQ(m.Stations().count(16), 0u);

  // A status set by the test is answered in place of the model's own, and the station is then not
  // stored, although slot 3 would be valid.
  m.SetAddStaStatus(4);
  r = m.Apply(Generation::CalvexA, cmd::kAddSta, AddStaWire(Generation::CalvexA, 3, peer).b);
  EXPECT_EQ(r.body[0], 4);
  EXPECT_EQ(m.Stations().count(3), 0u);

  // Removal goes by the address at offset 4, not by slot number. The peer was stored only in slot
  // 15, since the attempts at 16 and 3 left nothing behind, so slot 0 alone remains.
  Wire remove(12);
  remove.u8(0, 1).mac(4, peer);
  EXPECT_FALSE(m.Apply(Generation::CalvexA, cmd::kRemoveSta, remove.b).Refused());
  EXPECT_EQ(m.Stations().size(), 1u);
  EXPECT_EQ(m.Stations().count(0), 1u);
}

TEST(CommandModel, AnswersATransmitCommandWithItsGenerationsResponse) {
  for (Generation g : {Generation::Brisel, Generation::Tolvar, Generation::CalvexC}) {
    SCOPED_TRACE(GenerationName(g));
    CommandModel m;
    m.Apply(g, cmd::kRxOn, RxOnWire(g).b);
    const bool brisel = g == Generation::Brisel;
    // The payload is the generation's transmit command followed at once by a 24-byte 802.11
    // header, so header offsets below count from the command's length.
    Wire tx(WireLength(g, cmd::kTx) + 24);
    tx.u32(4, 1u << 3);  // acknowledged
    // Brisel carries its rate as a single byte at 8; the others use a 32-bit word at 12, where bit
    // 14 selects an antenna beside the same rate code 0x0D.
    if (brisel) {
      tx.u8(8, 0x0D);
    } else {
      tx.u32(12, (1u << 14) | 0x0D);
    }
    const size_t h = WireLength(g, cmd::kTx);
    // The 16-bit write puts 0x08 then 0x01 into frame control. Address 1 starts at h + 4, and its
    // first byte 0x02 has the group bit clear, so the frame is unicast and may ask for an
    // acknowledgement.
    tx.u16(h, 0x0108).u8(h + 4, 0x02);  // data to the access point
    Reply r = m.Apply(g, cmd::kTx, tx.b);
    ASSERT_FALSE(r.Refused()) << (r.violations.empty() ? "" : r.violations[0]);
    EXPECT_EQ(r.body.size(), brisel ? 12u : IsCalvex(g) ? 38u : 26u);
    EXPECT_EQ(r.body[brisel ? 8 : IsCalvex(g) ? 32 : 20], 1);  // first frame sent

    // 0xFF sets the group bit of address 1. Group frames are not acknowledged in 802.11, so the
    // flag left over from above is now the one violation.
    tx.u8(h + 4, 0xFF);  // broadcast, still acknowledged
    r = m.Apply(g, cmd::kTx, tx.b);
    EXPECT_TRUE(r.Refused());
    EXPECT_EQ(r.violations, Violations{"acknowledgement"});
    // Ten bytes after the command cannot hold the 24-byte header.
    EXPECT_TRUE(m.Apply(g, cmd::kTx, Wire(WireLength(g, cmd::kTx) + 10).b).Refused()) << "no header";
  }
}

TEST(CommandModel, LinkQualityTablesQuietPeriodsAntennasAndPowerSave) {
  CommandModel m;
  Wire lq(88);
  lq.u8(0, 4);
  // Sixteen 32-bit rates fill bytes 20 to 83 of the 88.
  for (int i = 0; i < 16; ++i) lq.u32(20 + 4 * i, (1u << 14) | 0x0D);
  EXPECT_FALSE(m.Apply(Generation::CalvexB, cmd::kLinkQuality, lq.b).Refused());
  // Bits 14 and 15 together select two antennas. Calvex B refuses that for a legacy rate, while
  // Tolvar takes the very same bytes, so the check depends on the generation.
  lq.u8(0, 5).u32(20, (3u << 14) | 0x0D);  // a legacy rate on two antennas
  EXPECT_TRUE(m.Apply(Generation::CalvexB, cmd::kLinkQuality, lq.b).Refused());
  EXPECT_FALSE(m.Apply(Generation::Tolvar, cmd::kLinkQuality, lq.b).Refused());
  // Tables are kept by station id: 4 from the first command and 5 from Tolvar's.
  EXPECT_EQ(m.LinkQualityTables().size(), 2u);
  EXPECT_EQ(m.LinkQualityTables().at(4).rates[0], (1u << 14) | 0x0D);

  Wire quiet(52);
  // After the count, each period takes 16 bytes from offset 4, with its start first and its
  // duration 8 bytes in. Period 1 therefore starts at 20 with 3000 and has its duration, 20, at
  // 28.
  quiet.u32(0, 2).u32(4, 1000).u32(8, 0).u32(12, 10).u32(20, 3000).u32(28, 20);
  m.Apply(Generation::Tolvar, cmd::kQuietPeriod, quiet.b);
  ASSERT_TRUE(m.Quiet());
  EXPECT_EQ(m.Quiet()->count, 2u);
  EXPECT_EQ(m.Quiet()->periods[1].start, 3000u);
  EXPECT_EQ(m.Quiet()->periods[1].duration, 20u);

  m.Apply(Generation::CalvexA, cmd::kTxAntennas, Wire(4).u32(0, 3).b);
  EXPECT_EQ(m.TxAntennas(), 3u);

  Wire apsd(28);
  // The record is kept as 32-bit words, so byte 12 is words[3].
  apsd.u32(12, 255);
  m.Apply(Generation::Brisel, cmd::kApsd, apsd.b);
  EXPECT_EQ(m.ApsdRecord()->words[3], 255u);
}

TEST(CommandModel, StatisticsReplyHasTheGenerationsLength) {
  CommandModel m;
  // Three bytes are enough: the reply is padded to the generation's length, 240 for Brisel and 480
  // for a Calvex.
  m.SetStatistics({1, 2, 3});
  Reply r = m.Apply(Generation::Brisel, cmd::kStatistics, Wire(4).b);
  ASSERT_EQ(r.body.size(), 240u);
  EXPECT_EQ(r.body[2], 3);
  EXPECT_EQ(m.Apply(Generation::CalvexA, cmd::kStatistics, Wire(4).b).body.size(), 480u);
}

// With the microcode's own statistics on, the reply is the statistics model's record,
// counting one period's false alarms; a test's own record still wins.
TEST(CommandModel, OwnStatisticsReplyIsTheModelsRecord) {
  sched::Reset();
  CommandModel m;
  m.SetOwnStatistics(true);
  m.Stats().SetFalseAlarmBase(30, 40);
  Reply r = m.Apply(Generation::CalvexB, cmd::kStatistics, Wire(4).b);
  ASSERT_EQ(r.body.size(), 480u);
  // Captures r by reference, so after r is assigned again it reads the newest reply.
  auto u32 = [&](size_t at) {
    return uint32_t(r.body[at]) | uint32_t(r.body[at + 1]) << 8 | uint32_t(r.body[at + 2]) << 16 |
           uint32_t(r.body[at + 3]) << 24;
  };
  EXPECT_EQ(u32(statsrec::kOfdmFalseAlarms), 30u);
  EXPECT_EQ(u32(statsrec::kCckFalseAlarms), 40u);
  EXPECT_EQ(u32(statsrec::kValid), 1u);
  // The second request adds the base of 30 to the 30 already reported, though no scheduler time
  // has passed between them.
  r = m.Apply(Generation::CalvexB, cmd::kStatistics, Wire(4).b);
  EXPECT_EQ(u32(statsrec::kOfdmFalseAlarms), 60u) << "cumulative";
  m.SetStatistics({9});
  EXPECT_EQ(m.Apply(Generation::CalvexB, cmd::kStatistics, Wire(4).b).body[0], 9);
}

// The system service's commands: card state, SV NIC disable, DBM, break points and the
// statistics request are kept; each can lose its reply; a boot forgets the configuration.
TEST(CommandModel, SystemCommandsAreKeptUntilTheNextBoot) {
  sched::Reset();
  CommandModel m;
  const Generation g = Generation::CalvexB;
  EXPECT_FALSE(m.Apply(g, cmd::kCardState, Wire(4).u32(0, 2).b).Refused());
  // This command has no payload, and an empty one is accepted.
  EXPECT_FALSE(m.Apply(g, cmd::kSvNicDisable, {}).Refused());
  EXPECT_FALSE(m.Apply(g, cmd::kDbmConfig, Wire(16).u32(0, 0x80000000u).u32(4, 7).b).Refused());
  EXPECT_FALSE(m.Apply(g, cmd::kBreakpoints, Wire(8).u32(0, 0x1234).u32(4, 0x5678).b).Refused());
  EXPECT_FALSE(m.Apply(g, cmd::kStatistics, Wire(4).u32(0, 1).b).Refused());
  m.Apply(g, cmd::kTxAntennas, Wire(4).u32(0, 3).b);
  m.Apply(g, cmd::kRxOn, RxOnWire(g).b);
  EXPECT_EQ(m.CardStates(), std::vector<uint32_t>{2});
  EXPECT_EQ(m.SvNicDisables(), 1u);
  EXPECT_EQ(m.Dbm(), std::make_pair(0x80000000u, 7u));
  EXPECT_EQ(m.Breakpoints(), std::make_pair(0x1234u, 0x5678u));
  EXPECT_EQ(m.StatisticsRequests(), std::vector<uint32_t>{1});
  // A short card state is refused and not logged; the check after Forget still finds one entry.
  EXPECT_TRUE(m.Apply(g, cmd::kCardState, Wire(2).b).Refused());
  EXPECT_TRUE(m.Apply(Generation::Brisel, cmd::kDbmConfig, Wire(16).b).Refused());

  // The dropped reply affects sending only. The command is still taken, and the count of 1 is used
  // up by it, so the next reply goes out again.
  m.DropReplies(cmd::kStatistics, 1);
  EXPECT_FALSE(m.Apply(g, cmd::kStatistics, Wire(4).b).send);
  EXPECT_TRUE(m.Apply(g, cmd::kStatistics, Wire(4).b).send);

  int answers = 0;
  m.Coex().SetSink([&](std::vector<uint8_t>) { answers++; });
  Wire table(68);
  m.Apply(g, cmd::kCoexPriorityTable, table.b);
  // Byte 0 opens the envelope and byte 1 is its type, which becomes bit 9 of the open mask. No
  // time is advanced before Forget, so the answer is still pending when the boot comes.
  m.Apply(g, cmd::kCoexEnvelope, Wire(4).u8(0, 1).u8(1, 9).b);
  EXPECT_EQ(m.Coex().OpenMask(), 1u << 9);
  m.Forget();
  EXPECT_FALSE(m.RxOnOf(0));
  EXPECT_FALSE(m.TxAntennas());
  EXPECT_FALSE(m.Dbm());
  EXPECT_FALSE(m.Breakpoints());
  EXPECT_EQ(m.SvNicDisables(), 0u);
  EXPECT_FALSE(m.Coex().Table());
  EXPECT_EQ(m.Coex().OpenMask(), 0u);
  EXPECT_EQ(m.Coex().Envelopes().size(), 1u);  // what was seen stays seen
  EXPECT_EQ(m.CardStates().size(), 1u);
  sched::AdvanceUs(200000);  // the grant the boot took away never comes
  EXPECT_EQ(answers, 0);
}

TEST(CommandModel, ChannelSwitchAppliesWhenCompleted) {
  CommandModel m;
  m.Apply(Generation::CalvexC, cmd::kRxOn, RxOnWire(Generation::CalvexC).b);
  // With no switch pending there is nothing to complete, and no notice is produced.
  EXPECT_FALSE(m.CompleteChannelSwitch());
  Wire cs(224);
  // Channel at 2 and flags at 4; the power table is the last 208 of the 224 bytes. The command is
  // only held as pending, so Channel() must still say 6 until it is completed.
  cs.u8(0, 0).u16(2, 40).u32(4, 0x10);
  m.Apply(Generation::CalvexC, cmd::kChanSwitch, cs.b);
  EXPECT_EQ(m.PendingChannelSwitch()->powerTable.size(), 208u);
  EXPECT_EQ(m.Channel(), 6);
  auto notice = m.CompleteChannelSwitch();
  ASSERT_TRUE(notice);
  // The notice repeats the new channel as a 16-bit value at byte 2.
  EXPECT_EQ(*notice, (std::vector<uint8_t>{0, 0, 40, 0, 0, 0, 0, 0}));
  EXPECT_EQ(m.Channel(), 40);
  EXPECT_EQ(m.RxOnOf(0)->flags, 0x10u);
  EXPECT_FALSE(m.PendingChannelSwitch());
}

}  // namespace
}  // namespace sim::ucode

namespace sim::ucode {
namespace {

TEST(CoexModel, DecodesTheTableAndAnswersEnvelopesAsTheArbiterSays) {
  sched::Reset();
  CommandModel m;
  std::vector<std::vector<uint8_t>> sent;
  m.Coex().SetSink([&](std::vector<uint8_t> body) { sent.push_back(std::move(body)); });
  Wire table(68);
  // Four bytes of header, then 16 entries of four bytes each. Entry 10 begins at 4 + 4 * 10 = 44,
  // in the order rp, wp, reserved, flags.
  table.u8(0, 0x8D).u8(4 + 4 * 10, 6).u8(5 + 4 * 10, 3).u8(6 + 4 * 10, 9).u8(7 + 4 * 10, 7);
  EXPECT_TRUE(m.Apply(Generation::CalvexB, cmd::kCoexPriorityTable, Wire(67).b).Refused());
  EXPECT_TRUE(m.Apply(Generation::Tolvar, cmd::kCoexPriorityTable, table.b).Refused());
  ASSERT_FALSE(m.Apply(Generation::CalvexB, cmd::kCoexPriorityTable, table.b).Refused());
  const CoexTable& t = *m.Coex().Table();
  EXPECT_EQ(t.flags, 0x8D);
  EXPECT_EQ(t.entries[10].rp, 6);
  EXPECT_EQ(t.entries[10].wp, 3);
  EXPECT_EQ(t.entries[10].reserved, 9);
  EXPECT_EQ(t.entries[10].flags, 7);

  m.Coex().SetDelays(1000, 100000);
  m.Coex().SetArbiter(CoexArbiter::Grant);
  // The setting for type 5 takes precedence over the general one, so type 10 is granted at once
  // while type 5 first hears busy.
  m.Coex().SetArbiter(5, CoexArbiter::BusyThenGrant);
  EXPECT_TRUE(m.Apply(Generation::Brisel, cmd::kCoexEnvelope, Wire(3).b).Refused());
  ASSERT_FALSE(m.Apply(Generation::Brisel, cmd::kCoexEnvelope, Wire(4).u8(0, 1).u8(1, 5).b).Refused());
  ASSERT_FALSE(m.Apply(Generation::Brisel, cmd::kCoexEnvelope, Wire(4).u8(0, 1).u8(1, 10).b).Refused());
  EXPECT_EQ(m.Coex().OpenMask(), (1u << 5) | (1u << 10));
  EXPECT_TRUE(sent.empty());  // answers come later, never inside the command
  sched::AdvanceUs(1000);
  // The first word is 0 for busy and 1 for active; the second is a little-endian mask of the
  // envelope answered. Type 10 gives 1 << 10 = 0x400, bytes 0 and 4. Each answer names its own
  // type only, even with both open.
  const std::vector<uint8_t> busy5 = {0, 0, 0, 0, 0x20, 0, 0, 0}, active10 = {1, 0, 0, 0, 0, 4, 0, 0};
  EXPECT_EQ(sent, (std::vector<std::vector<uint8_t>>{busy5, active10}));
  // The second delay brings the grant that follows type 5's busy answer; type 10 gets nothing
  // more.
  sched::AdvanceUs(100000);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], (std::vector<uint8_t>{1, 0, 0, 0, 0x20, 0, 0, 0}));
  // Byte 0 left at zero closes the envelope. It clears bit 5 only, and the close is logged as an
  // envelope of its own.
  ASSERT_FALSE(m.Apply(Generation::Brisel, cmd::kCoexEnvelope, Wire(4).u8(1, 5).b).Refused());
  EXPECT_EQ(m.Coex().OpenMask(), 1u << 10);
  ASSERT_EQ(m.Coex().Envelopes().size(), 3u);
  EXPECT_FALSE(m.Coex().Envelopes()[2].open);
}

TEST(CommandModelTest, AtimRequestIsKeptOrRefusedWhenItsCountRunsPastIt) {
  CommandModel m;
  const Generation g = Generation::CalvexC;
  const std::vector<uint8_t> two = {2, 0, 0, 0, 3, 7};
  EXPECT_FALSE(m.Apply(g, cmd::kAtimRequest, Bytes(two.data(), two.size())).Refused());
  EXPECT_EQ(m.Ibss().AtimStations(), (std::vector<uint8_t>{3, 7}));
  // The count says three stations but one id follows the four-byte head. The refusal leaves the
  // earlier list and the request count as they were.
  const std::vector<uint8_t> lying = {3, 0, 0, 0, 1};
  EXPECT_TRUE(m.Apply(g, cmd::kAtimRequest, Bytes(lying.data(), lying.size())).Refused());
  EXPECT_EQ(m.Ibss().AtimStations(), (std::vector<uint8_t>{3, 7}));
  EXPECT_EQ(m.Ibss().AtimRequests(), 1u);
  m.Forget();
  EXPECT_TRUE(m.Ibss().AtimStations().empty());
}

}  // namespace
}  // namespace sim::ucode
