// The microcode's calibration commands: their wire forms, what is kept, and the replies.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sim/ucode/command_model.h"

namespace sim::ucode {
namespace {

using V = std::vector<uint8_t>;

// Four bytes: the count in little-endian order, the bank with bit 3 set, and a zero. Header(3, 2)
// gives 03 00 0A 00. The set bit is the header flag the model insists on; the refusal test below
// clears it to show that.
V Header(uint16_t n, uint8_t bank) { return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(bank | 8), 0}; }
void Put16(V& v, uint16_t x) { v.insert(v.end(), {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8)}); }
void Put32(V& v, uint32_t x) {
  Put16(v, static_cast<uint16_t>(x));
  Put16(v, static_cast<uint16_t>(x >> 16));
}
// Rounds the length up to the next multiple of four with zero bytes: 10 becomes 12, while 12 stays
// as it is.
void Pad4(V& v) { v.resize((v.size() + 3) & ~size_t{3}, 0); }

// Needs no Pad4: a 4-byte header and 4-byte entries already end on a multiple of four.
V Write16(uint8_t bank, std::vector<std::pair<uint16_t, uint16_t>> words) {
  V v = Header(static_cast<uint16_t>(words.size()), bank);
  for (auto [a, x] : words) {
    Put16(v, a);
    Put16(v, x);
  }
  return v;
}
// Each entry takes 6 bytes, so an odd count ends two bytes short of a multiple of four. Three
// words make 4 + 18 = 22, padded to 24; two make 16 and get no padding.
V Write32(uint8_t bank, std::vector<std::pair<uint16_t, uint32_t>> words) {
  V v = Header(static_cast<uint16_t>(words.size()), bank);
  for (auto [a, x] : words) {
    Put16(v, a);
    Put32(v, x);
  }
  Pad4(v);
  return v;
}
// Addresses take two bytes each, so an odd count needs the padding: three give 4 + 6 = 10, padded
// to 12. The count in the header still says three, which is how the model tells padding from a
// fourth address.
V Read(uint8_t bank, std::vector<uint16_t> addresses) {
  V v = Header(static_cast<uint16_t>(addresses.size()), bank);
  for (uint16_t a : addresses) Put16(v, a);
  Pad4(v);
  return v;
}

TEST(CalibModel, MibWordsAreKeptPerBankAndReadBackInTheGenerationsWidth) {
  CommandModel m;
  // Tolvar: 16-bit words; a read of three words is 12 bytes.
  const V w = Write16(2, {{0x106D, 0x1234}, {0x1081, 0xFF}});
  ASSERT_EQ(w.size(), 12u);
  EXPECT_FALSE(m.Apply(Generation::Tolvar, cmd::kUcodeMibWrite, w).Refused());
  const V r = Read(2, {0x106D, 0x1081, 0x0001});
  ASSERT_EQ(r.size(), 12u);
  // The reply is the count in two bytes, the words in the order asked for, and a status byte that
  // is 1 on success. Address 0x0001 was not written and reads as zero instead of failing the
  // command.
  Reply reply = m.Apply(Generation::Tolvar, cmd::kUcodeMibRead, r);
  EXPECT_FALSE(reply.Refused());
  EXPECT_EQ(reply.body, (V{3, 0, 0x34, 0x12, 0xFF, 0, 0, 0, 1}));
  // The same address was written in bank 2 alone, so bank 0 must still hold zero there.
  EXPECT_EQ(m.Calib().MibWord(0, 0x106D), 0u) << "another bank";

  // Calvex: 32-bit writes (three words 24 bytes, two 16) and 4-byte words in the reply.
  const V w3 = Write32(0, {{0x10, 0xA1B2C3D4}, {0x11, 7}, {0x12, 0x80000000}});
  ASSERT_EQ(w3.size(), 24u);
  ASSERT_EQ(Write32(0, {{1, 1}, {2, 2}}).size(), 16u);
  EXPECT_FALSE(m.Apply(Generation::CalvexB, cmd::kUcodeMibWrite, w3).Refused());
  EXPECT_TRUE(m.Calib().MibAccesses().back().wide);
  // The request looks the same as Tolvar's; the generation passed to Apply sets the width of the
  // answer. Here 0xA1B2C3D4 comes back as D4 C3 B2 A1, the full 32 bits.
  reply = m.Apply(Generation::CalvexB, cmd::kUcodeMibRead, Read(0, {0x10, 0x12}));
  EXPECT_EQ(reply.body, (V{2, 0, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0x80, 1}));
}

TEST(CalibModel, RefusesMibCommandsWhoseLengthOrHeaderLies) {
  CommandModel m;
  V noFlag = Write16(0, {{1, 1}});
  // Byte 2 held the bank with bit 3 set; zeroing it leaves a well-formed bank 0 write that lacks
  // just the flag.
  noFlag[2] = 0;
  V longer = Read(0, {1});
  // One address pads to 8 bytes, so 12 is one whole padding word too many. A length that is merely
  // long enough does not pass.
  longer.resize(12, 0);
  V cut = Write32(0, {{1, 1}, {2, 2}});
  // Two 32-bit entries fill 16 bytes exactly; at 14 the upper half of the second value is gone.
  cut.resize(14);
  const struct {
    Generation g;
    uint8_t id;
    V bytes;
  } cases[] = {
      {Generation::Tolvar, cmd::kUcodeMibWrite, Write32(0, {{1, 1}})},  // 32-bit words on a 16-bit microcode
      {Generation::CalvexA, cmd::kUcodeMibWrite, cut},
      {Generation::Brisel, cmd::kUcodeMibWrite, noFlag},
      {Generation::Brisel, cmd::kUcodeMibRead, longer},
      {Generation::Brisel, cmd::kUcodeMibRead, Header(0, 0)},
      {Generation::Brisel, cmd::kUcodeMibRead, V{1, 0}},
  };
  // The remaining cases are a 12-byte write where one 16-bit word needs 8, a read that asks for
  // zero words, and a body that ends inside the header.
  for (const auto& c : cases) EXPECT_TRUE(m.Apply(c.g, c.id, c.bytes).Refused()) << c.bytes.size();
  // A refused command must not enter the access log, so tests may count log entries as commands
  // taken.
  EXPECT_TRUE(m.Calib().MibAccesses().empty());
}

// Entries of four bytes: the type, the register, then two bytes whose use depends on the type. A
// plain write has its value in the third byte, a masked write its mask in the third and its value
// in the fourth. The count is a single byte, so lists must stay below 256 entries.
V Radio8(uint8_t op, std::vector<std::array<uint8_t, 4>> entries) {
  V v{op, static_cast<uint8_t>(entries.size()), 0, 0};
  for (auto& e : entries) v.insert(v.end(), e.begin(), e.end());
  return v;
}
// Entries of eight bytes with no type byte: register, value and four zero bytes. Read requests use
// the same form with a value of 0.
V Radio16(uint8_t op, std::vector<std::pair<uint16_t, uint16_t>> entries) {
  V v{op, static_cast<uint8_t>(entries.size()), 0, 0};
  for (auto [r, x] : entries) {
    Put16(v, r);
    Put16(v, x);
    Put32(v, 0);
  }
  return v;
}

TEST(CalibModel, RadioEntryTypesFollowTheRadio) {
  CommandModel m;
  // Brisel: 0x0A write, 0x0B read, 0x0E masked write without a mask (the value whole).
  EXPECT_FALSE(m.Apply(Generation::Brisel, cmd::kRadioReg, Radio8(kRadioWrite, {{0x0A, 0x21, 0x5A, 0}})).Refused());
  // A mask of 0 would change no bits if it were applied; here the whole of 0x77 is stored, as the
  // read below shows.
  EXPECT_FALSE(m.Apply(Generation::Brisel, cmd::kRadioReg, Radio8(kRadioMaskedWrite, {{0x0E, 0x22, 0, 0x77}})).Refused());
  Reply r = m.Apply(Generation::Brisel, cmd::kRadioReg, Radio8(kRadioRead, {{0x0B, 0x21, 0, 0}, {0x0B, 0x22, 0, 0}}));
  EXPECT_EQ(r.body, (V{kRadioRead, 2, 0x5A, 0x77, 1}));
  // Type 0x02 is Tolvar's write, which Brisel does not accept. The line after it gives Brisel's
  // masked write a real mask, 0x0F, and that is refused too.
  EXPECT_TRUE(m.Apply(Generation::Brisel, cmd::kRadioReg, Radio8(kRadioWrite, {{0x02, 0x21, 1, 0}})).Refused());
  EXPECT_TRUE(m.Apply(Generation::Brisel, cmd::kRadioReg, Radio8(kRadioMaskedWrite, {{0x0E, 0x22, 0x0F, 1}})).Refused());

  // Tolvar: 2, 3, 0; the masked write keeps the bits outside its mask.
  m.Calib().PresetRadioRegister(0x30, 0xF0);
  // (0xF0 & ~0x0F) | 0x05 = 0xF5: the preset upper half survives and the lower half is replaced.
  EXPECT_FALSE(m.Apply(Generation::Tolvar, cmd::kRadioReg, Radio8(kRadioMaskedWrite, {{0, 0x30, 0x0F, 0x05}})).Refused());
  r = m.Apply(Generation::Tolvar, cmd::kRadioReg, Radio8(kRadioRead, {{3, 0x30, 0, 0}}));
  EXPECT_EQ(r.body, (V{kRadioRead, 1, 0xF5, 1}));
  EXPECT_TRUE(m.Apply(Generation::Tolvar, cmd::kRadioReg, Radio8(kRadioRead, {{0x0B, 0x30, 0, 0}})).Refused());
  // One entry here makes 12 bytes, where a count of one with 4-byte entries calls for 8.
  EXPECT_TRUE(m.Apply(Generation::Tolvar, cmd::kRadioReg, Radio16(kRadioWrite, {{0x30, 1}})).Refused()) << "8-byte entries";

  // Calvex: 16-bit registers, 12 bytes for one entry, 2-byte values in the reply.
  m.Calib().PresetRadioRegister(0x1A0, 0x8001);
  const V w = Radio16(kRadioWrite, {{0x1A1, 0xBEEF}});
  ASSERT_EQ(w.size(), 12u);
  EXPECT_FALSE(m.Apply(Generation::CalvexA, cmd::kRadioReg, w).Refused());
  r = m.Apply(Generation::CalvexA, cmd::kRadioReg, Radio16(kRadioRead, {{0x1A0, 0}, {0x1A1, 0}}));
  EXPECT_EQ(r.body, (V{kRadioRead, 2, 0x01, 0x80, 0xEF, 0xBE, 1}));
  // Two 4-byte entries also come to 12 bytes, the length of one 8-byte entry. The count of two
  // gives it away, since that would need 4 + 16 = 20 bytes.
  EXPECT_TRUE(m.Apply(Generation::CalvexA, cmd::kRadioReg, Radio8(kRadioWrite, {{2, 0x30, 1, 0}, {2, 0x31, 1, 0}})).Refused());

  // Front-end direct control: one 8-byte entry, 12 bytes, on any generation.
  V fe{kRadioFrontEnd, 1, 0, 0};
  Put32(fe, 0x00C0FFEE);
  Put32(fe, 0);
  EXPECT_FALSE(m.Apply(Generation::CalvexC, cmd::kRadioReg, fe).Refused());
  EXPECT_EQ(m.Calib().RadioAccesses().back().frontEnd, 0x00C0FFEEu);
  // One byte beyond the twelve is enough for a refusal: the length must match exactly.
  fe.push_back(0);
  EXPECT_TRUE(m.Apply(Generation::CalvexC, cmd::kRadioReg, fe).Refused());
}

// A 92-byte body whose bytes 20 and 44 are the same in both forms, while bytes 24 and 48 tell them
// apart: 0 and 8 for a start, 0xFF and 0 for an end. The two must agree, and the other bytes stay
// zero.
V StartOrEnd(bool start) {
  V v(92, 0);
  v[20] = 0xFF;
  v[24] = start ? 0 : 0xFF;
  v[44] = 8;
  v[48] = start ? 8 : 0;
  return v;
}

TEST(CalibModel, TuneStartEndAssertOverrideAndCrystalAreRecorded) {
  CommandModel m;
  const Generation g = Generation::CalvexB;
  // Byte 0 carries the bits behind band24() and flag(), byte 2 the channel. 0x09 sets both, 0x00
  // neither, and 0x02 is a bit the model refuses, so two tunes are logged out of three commands.
  EXPECT_FALSE(m.Apply(g, cmd::kTune, V{0x09, 0, 7, 0, 0, 0, 0, 0}).Refused());
  EXPECT_FALSE(m.Apply(g, cmd::kTune, V{0x00, 0, 40, 0, 0, 0, 0, 0}).Refused());
  EXPECT_TRUE(m.Apply(g, cmd::kTune, V{0x02, 0, 40, 0, 0, 0, 0, 0}).Refused());
  ASSERT_EQ(m.Calib().Tunes().size(), 2u);
  EXPECT_TRUE(m.Calib().Tunes()[0].band24());
  EXPECT_TRUE(m.Calib().Tunes()[0].flag());
  EXPECT_EQ(m.Calib().Tunes()[0].channel, 7);
  EXPECT_FALSE(m.Calib().Tunes()[1].band24());

  EXPECT_FALSE(m.Apply(g, cmd::kCalibStartOrEnd, StartOrEnd(true)).Refused());
  EXPECT_FALSE(m.Apply(g, cmd::kCalibStartOrEnd, StartOrEnd(false)).Refused());
  V mixed = StartOrEnd(true);
  // Byte 24 now says start while byte 48 says end.
  mixed[48] = 0;
  EXPECT_TRUE(m.Apply(g, cmd::kCalibStartOrEnd, mixed).Refused());
  V stray = StartOrEnd(true);
  // Byte 60 is zero in both forms, so any other value there is refused.
  stray[60] = 1;
  EXPECT_TRUE(m.Apply(g, cmd::kCalibStartOrEnd, stray).Refused());
  // Just the two well-formed commands are logged, in order, true standing for a start.
  EXPECT_EQ(m.Calib().StartsAndEnds(), (std::vector<bool>{true, false}));

  EXPECT_FALSE(m.Apply(g, cmd::kSysAssert, V{}).Refused());
  EXPECT_EQ(m.Calib().Asserts(), 1u);

  // A 16-bit count followed by that many 16-bit entries, little-endian: 05 21 is kept as 0x2105.
  // Two entries need 2 + 4 = 6 bytes, so the 4-byte body on the next line is refused.
  EXPECT_FALSE(m.Apply(g, cmd::kOverrideAnalogMib, V{2, 0, 0x05, 0x21, 0x1A, 0x4C}).Refused());
  EXPECT_TRUE(m.Apply(g, cmd::kOverrideAnalogMib, V{2, 0, 0x05, 0x21}).Refused());
  V tooMany(52, 0);
  // The length agrees with the count, 2 + 25 * 2 = 52, which leaves the number of entries as the
  // one reason to refuse.
  tooMany[0] = 25;
  EXPECT_TRUE(m.Apply(g, cmd::kOverrideAnalogMib, tooMany).Refused());
  ASSERT_EQ(m.Calib().Overrides().size(), 1u);
  EXPECT_EQ(m.Calib().Overrides()[0].entries, (std::vector<uint16_t>{0x2105, 0x4C1A}));

  // The last two bytes of the six are kept as a pair, in the order sent.
  EXPECT_FALSE(m.Apply(g, cmd::kCalibration, V{15, 0, 0, 0, 0x3C, 0x41}).Refused());
  EXPECT_TRUE(m.Apply(g, cmd::kCalibration, V{15, 0, 0, 0, 0x3C}).Refused());
  ASSERT_EQ(m.Calib().Crystals().size(), 1u);
  EXPECT_EQ(m.Calib().Crystals()[0].first, 0x3C);
  EXPECT_EQ(m.Calib().Crystals()[0].second, 0x41);
}

TEST(CalibModel, FailedShortAndDroppedRepliesAsTheTestAsks) {
  CommandModel m;
  const Generation g = Generation::CalvexA;
  // Applies to one command of this id. The identical write further down succeeds, so the refusal
  // came from here and not from the bytes.
  m.Calib().FailNext(cmd::kUcodeMibWrite, 1);
  Reply r = m.Apply(g, cmd::kUcodeMibWrite, Write32(0, {{5, 9}}));
  EXPECT_EQ(r.flags & kReplyRefused, kReplyRefused);
  EXPECT_EQ(r.body.back(), 0) << "status 0";
  EXPECT_EQ(m.Calib().MibWord(0, 5), 0u) << "a failed command changes nothing";
  EXPECT_FALSE(m.Apply(g, cmd::kUcodeMibWrite, Write32(0, {{5, 9}})).Refused());
  EXPECT_EQ(m.Calib().MibWord(0, 5), 9u);

  // Unlike FailNext, this leaves the refused flag clear and the data right: the word 9 is there,
  // but the last byte is 0. A caller that checks the flag alone would take this reply for a good
  // one.
  m.Calib().BadStatusNext(cmd::kUcodeMibRead, 1);
  r = m.Apply(g, cmd::kUcodeMibRead, Read(0, {5}));
  EXPECT_FALSE(r.Refused());
  EXPECT_EQ(r.body, (V{1, 0, 9, 0, 0, 0, 0}));

  // A full reply is op, count, two 2-byte values and the status, 7 bytes in all. Cut to 3, it ends
  // inside the first value; the next reply is whole again.
  m.Calib().CutNextReply(cmd::kRadioReg, 3);
  r = m.Apply(g, cmd::kRadioReg, Radio16(kRadioRead, {{1, 0}, {2, 0}}));
  EXPECT_EQ(r.body.size(), 3u);
  EXPECT_EQ(m.Apply(g, cmd::kRadioReg, Radio16(kRadioRead, {{1, 0}, {2, 0}})).body.size(), 7u);

  // Dropping is set on the command model itself, not on Calib(), and shows in the reply's send
  // member. It too lasts for one command.
  m.DropReplies(cmd::kUcodeMibRead, 1);
  EXPECT_FALSE(m.Apply(g, cmd::kUcodeMibRead, Read(0, {5})).send);
  EXPECT_TRUE(m.Apply(g, cmd::kUcodeMibRead, Read(0, {5})).send);

  // A boot forgets what was written; what the test preset stays.
  m.Calib().PresetRadioRegister(1, 0x1234);
  // The write goes over the preset register on purpose: after Forget() the register must read
  // 0x1234 again, neither 0x5555 nor zero.
  m.Apply(g, cmd::kRadioReg, Radio16(kRadioWrite, {{1, 0x5555}}));
  m.Forget();
  EXPECT_EQ(m.Calib().MibWord(0, 5), 0u);
  EXPECT_EQ(m.Calib().RadioRegister(1), 0x1234);
}

// The Brisel measurement block: a write of 0xD200 measures; the result words are packed
// as 24-bit values, DC's Q across the high byte of 0x9005 and the word 0x9006.
TEST(CalibModel, BriselMeasurementsArePackedInTheResultWords) {
  CommandModel m;
  CalibModel& c = m.Calib();
  BriselTruth& t = c.Brisel().Truth();
  t.digital[0][0] = -3;
  t.digital[0][1] = 2;
  // The return type is void, as ASSERT_FALSE requires. A failed assertion leaves this lambda, not
  // the test around it.
  auto write = [&](std::vector<std::pair<uint16_t, uint16_t>> words) {
    ASSERT_FALSE(m.Apply(Generation::Brisel, cmd::kUcodeMibWrite, Write16(0, words)).Refused());
  };
  // Shifting left by 8 puts bit 23 in the sign position and drops anything above it; the
  // arithmetic shift back then spreads the sign. 0xFFFEA8 becomes -344.
  auto sign24 = [](uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; };
  // DC, stage 0 (registers 51 and 81 not 8), 0x9019 = 128: raw values are the outputs.
  write({{0x9019, 128}, {0xD200, 1}});
  // The first result word is read from bank 4, the others from bank 0. The expected values are
  // -344 = 0xFFFEA8 and 296 = 0x000128, so 0x9004 holds 0xFEA8, 0x9005 holds 0x28FF and 0x9006
  // holds 0x0001.
  const uint32_t w4 = c.MibWord(4, 0x9004), w5 = c.MibWord(0, 0x9005), w6 = c.MibWord(0, 0x9006);
  EXPECT_EQ(sign24(w4 | (w5 & 0xFF) << 16), -3 * 128 + 40);
  EXPECT_EQ(sign24(w6 << 8 | w5 >> 8), 2 * 128 + 40);
  // Filter: the reference level, both parts negative.
  write({{0x9019, 8000}, {0xD203, 1}, {0xD200, 25}});
  // Packed differently from DC: 0x9003 holds both high bytes, A's in its low half and B's in its
  // high half.
  const uint32_t a = c.MibWord(4, 0x9001), b = c.MibWord(0, 0x9002), h = c.MibWord(0, 0x9003);
  const int32_t A = sign24(a | (h & 0xFF) << 16), B = sign24(b | (h >> 8) << 16);
  EXPECT_LT(A, 0);
  EXPECT_LT(B, 0);
  // With both parts negative, the negated sum is the sum of their magnitudes.
  EXPECT_EQ(-(A + B), t.filterReference);
  // TX IQ: kind 1 above kind 2 when A is above its truth.
  auto level = [&](uint16_t start) {
    // Puts the setting five steps above the truth, so that the two kinds of measurement differ by
    // a known amount. The function returns the magnitude of the result, free of its phase.
    write({{0x9019, 40000}, {0xD206, static_cast<uint16_t>(t.txA[0] + 5)}, {0xD200, start}});
    const int32_t i = sign24(c.MibWord(4, 0x9001) | (c.MibWord(0, 0x9003) & 0xFF) << 16);
    const int32_t q = sign24(c.MibWord(0, 0x9002) | (c.MibWord(0, 0x9003) >> 8) << 16);
    return std::sqrt(double(i) * i + double(q) * q);
  };
  // Five steps at txSlope each; the margin of 4 allows for i and q being whole numbers. Each call
  // writes its setup again before measuring, so it does not matter which of the two runs first.
  EXPECT_NEAR(level(3) - level(5), t.txSlope * 5, 4);
  // One for each write of 0xD200: DC, filter and the two levels.
  EXPECT_EQ(c.Measurements(), 4u);
}

}  // namespace
}  // namespace sim::ucode
