// What the builders compute, and that they own every byte of the fixed part.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff.h"

namespace {

// These tests call the builders that turn a generic parameter record into the bytes of a host
// command, then read the result back at fixed offsets. Two of them walk the command tables of the
// five listed generations, so a new table row is covered without a new test; the others pin down
// single layouts, length limits and rate handling. The fixture constructs the debug log before
// each test and releases it afterwards, since a builder can leave a breadcrumb there.
class MhiffBuild : public ::testing::Test {
 protected:
  void SetUp() override { dbgLogConstruct(); }
  void TearDown() override { dbgLogRelease(); }
};

// The table walks cover exactly the generations in this list, so a new generation has to be added
// here to be tested.
constexpr MhiffGeneration kGenerations[] = {MhiffGeneration::Brisel, MhiffGeneration::Tolvar,
                                            MhiffGeneration::CalvexA, MhiffGeneration::CalvexB,
                                            MhiffGeneration::CalvexC};

// Reads a little-endian word: the bytes 00 00 01 00 give 0x10000. The top byte is cast first
// because it would otherwise be shifted as a signed int, which a value of 0x80 or more would
// overflow.
uint32_t Rd32(const std::vector<uint8_t>& v, size_t o) {
  return v[o] | (v[o + 1] << 8) | (v[o + 2] << 16) | (uint32_t(v[o + 3]) << 24);
}

TEST_F(MhiffBuild, TolvarMarksCckCodesInTheRateWord) {
  const struct {
    // Marked codes gain 0x200, so 0x0A goes out as 0x20A, while 0x0D, 0x03 and 0x100 pass
    // unchanged. Flags above the code survive, as 0x4037 becoming 0x4237 shows.
    ULONG generic, wire;
  } cases[] = {{0x0D, 0x0D}, {0x03, 0x03}, {0x0A, 0x20A}, {0x6E, 0x26E}, {0x100, 0x100},
               {0x10, 0x210}, {0x0C, 0x20C}, {0x4000 | 0x37, 0x4000 | 0x237}};
  for (auto builder : {mhiffBuildTolvarTxCommand, mhiffBuildCalvexTxCommand}) {
    for (const auto& c : cases) {
      TxCommandParams t{};
      t.rateWord = c.generic;
      std::vector<uint8_t> wire(56, 0);
      ASSERT_EQ(builder(&t, wire.data(), 56), NDIS_STATUS_SUCCESS);
      EXPECT_EQ(Rd32(wire, 12), c.wire) << std::hex << c.generic;
    }
  }
}

TEST_F(MhiffBuild, BriselSendsOnlyTheRateCode) {
  TxCommandParams t{};
  // Bits 9 and 18 are set on purpose: they must not disturb the single byte that carries the code.
  t.rateWord = 0x0D | (1u << 18) | (1u << 9);
  std::vector<uint8_t> wire(52, 0);
  ASSERT_EQ(mhiffBuildBriselTxCommand(&t, wire.data(), 52), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wire[8], 0x0D);
}

// Building into a buffer full of 0xEE and into a zeroed one gives the same fixed part,
// except for the bytes a builder leaves as it finds them.
TEST_F(MhiffBuild, EveryFixedByteIsWrittenOrCleared) {
  static TxBeaconParams beacon;
  static ScanReqParams scan;
  static MeasureParams measure;
  static UCHAR generic[8192];
  memset(&beacon, 0, sizeof(beacon));
  memset(&scan, 0, sizeof(scan));
  memset(&measure, 0, sizeof(measure));
  memset(generic, 0, sizeof(generic));
  for (MhiffGeneration g : kGenerations) {
    const MhiffCardSpec* card = mhiffGetCardSpec(g);
    for (ULONG i = 0; i < card->commandCount; ++i) {
      const MhiffSourceEntry& e = card->commands[i];
      // Only command rows are compared, and entries without a builder have nothing to run.
      if (e.row != kMhiffRowCommand || e.builder == nullptr) continue;
      SCOPED_TRACE(testing::Message() << "generation " << int(g) << " id " << e.commandId);
      const void* source = generic;
      if (e.commandId == TxBeaconCommand) source = &beacon;
      if (e.commandId == ScanReqCommand) source = &scan;
      if (e.commandId == MeasureCommand) source = &measure;
      // A byte that the builder skips keeps 0xEE in one buffer and 0 in the other, so comparing
      // the two finds it without knowing the command's layout.
      std::vector<uint8_t> dirty(e.fixedLength, 0xEE), clean(e.fixedLength, 0);
      ASSERT_EQ(e.builder(source, dirty.data(), e.fixedLength), NDIS_STATUS_SUCCESS);
      ASSERT_EQ(e.builder(source, clean.data(), e.fixedLength), NDIS_STATUS_SUCCESS);
      for (size_t b = 0; b < e.fixedLength; ++b) {
        bool untouched = false;
        // For the beacon this is the last byte of the fixed part, which is 56 bytes long on Brisel
        // and 60 on the others.
        if (e.commandId == TxBeaconCommand) untouched = b == (g == MhiffGeneration::Brisel ? 55u : 59u);
        if (e.commandId == LinkQualityCommand && g == MhiffGeneration::Tolvar) untouched = b == 1 || b >= 84;
        // The exceptions are checked too: a builder that starts writing one of these bytes fails
        // here just as one that stops writing another byte does.
        EXPECT_EQ(dirty[b], untouched ? 0xEE : clean[b]) << "byte " << b;
      }
    }
  }
}

TEST_F(MhiffBuild, MissingPointersAreRefused) {
  UCHAR buffer[8192] = {};
  for (MhiffGeneration g : kGenerations) {
    const MhiffCardSpec* card = mhiffGetCardSpec(g);
    for (ULONG i = 0; i < card->commandCount; ++i) {
      const MhiffSourceEntry& e = card->commands[i];
      // Unlike the walk above, this one does not filter by row, so builders in both rows must
      // refuse a null source and a null destination.
      if (e.builder == nullptr) continue;
      EXPECT_EQ(e.builder(nullptr, buffer, e.fixedLength), WDRV_STATUS_BAD_ARGUMENT) << e.commandId;
      EXPECT_EQ(e.builder(buffer, nullptr, e.fixedLength), WDRV_STATUS_BAD_ARGUMENT) << e.commandId;
    }
  }
}

TEST_F(MhiffBuild, BriselRxOnCopiesFortyFourBytesWhateverTheLengthSays) {
  RxOnParams r;
  memset(&r, 0x3C, sizeof(r));
  std::vector<uint8_t> wire(52, 0);
  const ULONG64 before = dbgLogTotalBreadcrumbs();
  // The length passed is 40, yet bytes 40 to 43 are written as well. A destination must therefore
  // hold 44 bytes whatever length is given; the mismatch is recorded as a breadcrumb.
  ASSERT_EQ(mhiffBuildBriselRxOnCommand(&r, wire.data(), 40), NDIS_STATUS_SUCCESS);
  EXPECT_GT(dbgLogTotalBreadcrumbs(), before);
  EXPECT_EQ(wire[43], 0x3C);
  EXPECT_EQ(wire[44], 0);
}

TEST_F(MhiffBuild, BeaconFrameIsAppendedAndBounded) {
  static TxBeaconParams b;
  memset(&b, 0, sizeof(b));
  b.frameLength = 3;
  b.frame[0] = 0x80, b.frame[1] = 0x00, b.frame[2] = 0x7F;
  // The buffer holds the 60 fixed bytes, the 3 frame bytes and one guard byte, which must still be
  // 0xEE afterwards.
  std::vector<uint8_t> wire(60 + 3 + 1, 0xEE);
  ASSERT_EQ(mhiffBuildCalvexTxBeaconCommand(&b, wire.data(), 60), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rd32(wire, 4), 0x10000u);
  EXPECT_EQ(wire[60], 0x80);
  EXPECT_EQ(wire[62], 0x7F);
  EXPECT_EQ(wire[63], 0xEE);

  // A frame length beyond the record's frame is cut to the frame.
  b.frameLength = 5000;
  EXPECT_EQ(mhiffTxBeaconAppendedLength(&b), kMaxBeaconFrameLength);
  // The buffer fits the shortened frame plus one guard byte, so copying even one byte too many is
  // noticed.
  std::vector<uint8_t> big(56 + kMaxBeaconFrameLength + 1, 0xEE);
  ASSERT_EQ(mhiffBuildBriselTxBeaconCommand(&b, big.data(), 56), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(big[56 + kMaxBeaconFrameLength], 0xEE);
}

TEST_F(MhiffBuild, TransmitFieldsLandAtTheirOffsets) {
  TxCommandParams t{};
  t.stationIndex = 0x16;
  t.securityControl = 0x17;
  t.rateIndex = 0x18;
  t.tid = 0x33;
  // From offset 40 on, the values are chosen so that each byte equals its own offset in the Tolvar
  // layout: 0x31 belongs at 49 and 0x3534 at 52 and 53. A misplaced field thus shows where it came
  // from.
  t.firstRetryLimit = 0x31;
  t.secondRetryLimit = 0x32;
  t.frameClass = 0x3534;
  t.furtherWord = 0x3736;
  t.timeLimit = 0x2B2A2928;
  t.rateWord = 0x0D;
  std::vector<uint8_t> w(56, 0);
  ASSERT_EQ(mhiffBuildTolvarTxCommand(&t, w.data(), 56), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(w[16], 0x16);
  EXPECT_EQ(w[17], 0x17);
  EXPECT_EQ(w[18], 0x18);
  EXPECT_EQ(Rd32(w, 40), 0x2B2A2928u);
  EXPECT_EQ(w[49], 0x31);
  EXPECT_EQ(w[50], 0x32);
  EXPECT_EQ(w[51], 0x33);
  EXPECT_EQ(w[52] | (w[53] << 8), 0x3534);
  EXPECT_EQ(w[54] | (w[55] << 8), 0x3736);

  std::vector<uint8_t> b(52, 0);
  ASSERT_EQ(mhiffBuildBriselTxCommand(&t, b.data(), 52), NDIS_STATUS_SUCCESS);
  // Brisel puts the same fields elsewhere: the station index moves from 16 to 9 and the tid from
  // 51 to 10, while the time limit stays at 40.
  EXPECT_EQ(b[9], 0x16);
  EXPECT_EQ(b[10], 0x33);
  EXPECT_EQ(b[11], 0x17);
  EXPECT_EQ(Rd32(b, 40), 0x2B2A2928u);
  EXPECT_EQ(b[46], 0x31);
  EXPECT_EQ(b[48] | (b[49] << 8), 0x3534);
}

}  // namespace
