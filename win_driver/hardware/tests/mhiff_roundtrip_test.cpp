// Generic record -> the generation's builder -> wire bytes -> the microcode model's own
// decoder: the same fields come back. And the other way: the model's notifications ->
// the generation's converter -> the generic record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/ucode/command_model.h"
#include "win_driver/hardware/mhiff.h"

namespace {

namespace u = sim::ucode;

// Pairs the driver's name for a generation with the model's name for the same one, so a single
// loop variable picks both the table row under test and the decoder that judges it.
struct Gen {
  MhiffGeneration driver;
  u::Generation sim;
};
// Both columns of a row must name the same generation. The helpers below look at the sim member
// alone, so a mismatched row would pick expectations for one generation and driver rows for
// another.
constexpr Gen kGenerations[] = {
    {MhiffGeneration::Brisel, u::Generation::Brisel},   {MhiffGeneration::Tolvar, u::Generation::Tolvar},
    {MhiffGeneration::CalvexA, u::Generation::CalvexA}, {MhiffGeneration::CalvexB, u::Generation::CalvexB},
    {MhiffGeneration::CalvexC, u::Generation::CalvexC},
};

bool IsBrisel(const Gen& g) { return g.sim == u::Generation::Brisel; }
bool IsCalvex(const Gen& g) { return u::IsCalvex(g.sim); }

// Fills the whole record, padding and pointers included, with byte i = seed + 13 * i modulo 256.
// As 13 is odd, a value repeats only after 256 bytes, so neighbouring fields differ and a swapped
// or shifted copy shows up. With seed 0x11 the bytes start 0x11, 0x1E, 0x2B. Pointer members hold
// junk afterwards and must be set before a builder may follow them.
template <typename T>
void Pattern(T* record, UCHAR seed) {
  auto* p = reinterpret_cast<UCHAR*>(record);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<UCHAR>(seed + 13 * i);
}

// Builds through the generation's table row; the buffer holds the fixed part plus `extra`.
std::vector<uint8_t> Build(const Gen& g, UCHAR id, const void* generic, size_t extra = 0) {
  // The function returns a value, so gtest's ASSERT macros cannot be used in it. A missing row is
  // recorded as a failure and an empty vector goes back to the caller, whose decode check then has
  // to stop the test.
  const MhiffSourceEntry* e = mhiffFindSourceEntry(g.driver, id, kMhiffRowCommand);
  EXPECT_NE(e, nullptr) << u::GenerationName(g.sim) << " id " << int(id);
  if (e == nullptr) return {};
  // The driver's table and the model each state the wire length on their own; a layout change made
  // on one side alone is caught here, before any field is compared.
  EXPECT_EQ(e->fixedLength, u::WireLength(g.sim, id)) << u::GenerationName(g.sim) << " id " << int(id);
  // The zero fill matters: a byte the builder leaves untouched reads as 0, which the link quality
  // and named-zero tests count on.
  std::vector<uint8_t> wire(e->fixedLength + extra, 0);
  // A row without a builder means the generic form is already the wire form. The copy reads
  // fixedLength bytes, so the caller's record must be at least that long.
  if (e->builder != nullptr) {
    // The builder is told the fixed length, not the buffer's full size. Room for appended bytes
    // therefore depends on the caller passing the right `extra`, worked out from the same record.
    EXPECT_EQ(e->builder(generic, wire.data(), e->fixedLength), NDIS_STATUS_SUCCESS);
  } else {
    memcpy(wire.data(), generic, e->fixedLength);
  }
  return wire;
}

// Gives each transmit field a recognisable value. The seed alters the frame length, flags, station
// and key, so a nested transmit record can be told from one built with another seed; the remaining
// fields are the same for every seed.
TxCommandParams SampleTx(UCHAR seed) {
  TxCommandParams t{};
  t.frameLength = 0x1234 + seed;
  t.txFlags = 0x00A5C30F ^ seed;
  t.stationIndex = 3 + seed;
  t.tid = 5;
  t.securityControl = 0x0B;
  for (int i = 0; i < 24; ++i) t.keyMaterial[i] = static_cast<UCHAR>(0x40 + i + seed);
  t.timeLimit = 0xCAFEBABE;
  t.ofdmRateMask = 0xF1;
  t.cckRateMask = 0x0E;
  t.firstRetryLimit = 7;
  t.secondRetryLimit = 9;
  t.frameClass = 4;
  t.furtherWord = 0xBEEF;
  // The value reaches past the low byte on purpose for the comparison: Brisel is expected to carry
  // 0x0D, the other generations the full 0x400D.
  t.rateWord = 0x4000 | 0x0D;
  t.rateIndex = 0x21;
  t.nextFragmentLength = 0x0456;
  t.nextFragmentWord = 0x7A6B;
  t.nextFragmentControl = 0x0D;  // only bits 0-2 travel
  t.nextFragmentFlags = 0xF3;
  t.briselExtraByte = 0x5C;
  return t;
}

// Compares a decoded transmit command with its generic record, first the fields common to all
// generations, then those whose width or packing differs. Flags are compared here for Brisel
// alone; the transmit and beacon tests check them for the others, because the beacon form expects
// an additional bit. extraRateBits holds the bits a builder is expected to add to the rate word,
// and has no effect for Brisel.
void ExpectTx(const Gen& g, const TxCommandParams& t, const u::Tx& d, ULONG extraRateBits = 0) {
  SCOPED_TRACE(u::GenerationName(g.sim));
  EXPECT_EQ(d.frameLength, t.frameLength);
  EXPECT_EQ(d.nextFragmentLength, t.nextFragmentLength);
  EXPECT_EQ(d.station, t.stationIndex);
  EXPECT_EQ(d.tid, t.tid);
  EXPECT_EQ(d.security, t.securityControl);
  EXPECT_EQ(d.timeLimit, t.timeLimit);
  EXPECT_EQ(d.retry1, t.firstRetryLimit);
  EXPECT_EQ(d.retry2, t.secondRetryLimit);
  EXPECT_EQ(d.frameClass, t.frameClass);
  EXPECT_EQ(d.furtherWord, t.furtherWord);
  if (IsBrisel(g)) {
    EXPECT_EQ(d.flags, t.txFlags);
    EXPECT_EQ(d.rate, t.rateWord & 0xFF);
    EXPECT_EQ(d.key, std::vector<uint8_t>(t.keyMaterial, t.keyMaterial + 24));
    EXPECT_EQ(d.ofdmMask, t.ofdmRateMask);
    EXPECT_EQ(d.cckMask, t.cckRateMask);
    // The high byte of nextFragmentWord and briselExtraByte share bits 16-23 and are ORed. With
    // the sample values that is 0x7A | 0x5C = 0x7E, the control contributes 0x0D & 7 = 5, and the
    // whole word is 0x057E6BF3.
    const uint32_t packed = t.nextFragmentFlags | (uint32_t(t.nextFragmentWord) << 8) |
                            (uint32_t(t.briselExtraByte) << 16) | (uint32_t(t.nextFragmentControl & 7) << 24);
    EXPECT_EQ(d.nextFragment, packed);
  } else {
    EXPECT_EQ(d.rate, t.rateWord | extraRateBits);
    // These generations carry 16 of the 24 key bytes; the last 8 belong to the Brisel form.
    EXPECT_EQ(d.key, std::vector<uint8_t>(t.keyMaterial, t.keyMaterial + 16));
    EXPECT_EQ(d.rateIndex, t.rateIndex);
    // Flags and control share the low byte: the flags keep bits 3-7 and the control supplies bits
    // 0-2. The sample gives (0xF3 & 0xF8) | 5 = 0xF5, and the low byte of the word, 0x6B, sits
    // above it, so the result is 0x6BF5.
    EXPECT_EQ(d.nextFragment, uint32_t((t.nextFragmentFlags & 0xF8) | (t.nextFragmentControl & 7) |
                                       ((t.nextFragmentWord & 0xFF) << 8)));
  }
}

// Runs both receive-on commands from one generic record, since the PAN form is expected to decode
// to the same fields.
TEST(MhiffRoundTrip, RxOnAndPanRxOn) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    RxOnParams p;
    Pattern(&p, 0x11);
    for (UCHAR id : {UCHAR(RxOnCommand), UCHAR(HOST_CMD_PAN_RXON)}) {
      // The absence of a row is how the table says a generation lacks a command. The check has to
      // come before Build, which reports a missing row as a failure.
      if (id == HOST_CMD_PAN_RXON && !IsCalvex(g)) {
        EXPECT_EQ(mhiffFindSourceEntry(g.driver, id, kMhiffRowCommand), nullptr);
        continue;
      }
      auto wire = Build(g, id, &p);
      auto d = u::DecodeRxOn(g.sim, wire);
      // Fatal, because the lines below dereference the decoded result. A failure here ends the
      // test, so the later generations are not tried.
      ASSERT_TRUE(d);
      EXPECT_EQ(0, memcmp(d->node.data(), p.nodeAddress, 6));
      EXPECT_EQ(0, memcmp(d->bssid.data(), p.bssid, 6));
      EXPECT_EQ(0, memcmp(d->second.data(), p.secondAddress, 6));
      EXPECT_EQ(d->deviceType, p.deviceType);
      EXPECT_EQ(d->rxChain, p.rxChainWord);
      EXPECT_EQ(d->ofdmBasic, p.ofdmBasicRates);
      EXPECT_EQ(d->cckBasic, p.cckBasicRates);
      EXPECT_EQ(d->aid, p.associationId);
      EXPECT_EQ(d->flags, p.flags);
      EXPECT_EQ(d->filter, p.filterFlags);
      EXPECT_EQ(d->channel, p.channel);
      EXPECT_EQ(d->ht1, p.htSingleStreamBasicMcs);
      EXPECT_EQ(d->ht2, p.htDualStreamBasicMcs);
      // The triple-stream rates and the acquisition word are compared for Calvex alone; the older
      // layouts make no promise about them here.
      if (IsCalvex(g)) {
        EXPECT_EQ(d->ht3, p.htTripleStreamBasicMcs);
        EXPECT_EQ(d->acquisition, p.acquisitionData);
      }
    }
  }
}

// The wire form grows with the generation: Brisel is checked for flags, filter and basic rates,
// Tolvar also for the dual-stream fields and chain word, and Calvex also for the third stream and
// acquisition word.
TEST(MhiffRoundTrip, RxOnAssoc) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    RxOnAssocParams p;
    Pattern(&p, 0x21);
    auto d = u::DecodeRxOnAssoc(g.sim, Build(g, RxOnAssocCommand, &p));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->flags, p.flags);
    EXPECT_EQ(d->filter, p.filterFlags);
    EXPECT_EQ(d->ofdmBasic, p.ofdmBasicRates);
    EXPECT_EQ(d->cckBasic, p.cckBasicRates);
    if (!IsBrisel(g)) {
      EXPECT_EQ(d->ht1, p.htSingleStreamBasicMcs);
      EXPECT_EQ(d->ht2, p.htDualStreamBasicMcs);
      EXPECT_EQ(d->rxChain, p.rxChainWord);
    }
    if (IsCalvex(g)) {
      EXPECT_EQ(d->ht3, p.htTripleStreamBasicMcs);
      EXPECT_EQ(d->acquisition, p.acquisitionData);
      // The PAN variant is built from the same record. Only its last-added field is compared, on
      // top of the length check that Build makes.
      auto pan = u::DecodeRxOnAssoc(g.sim, Build(g, HOST_CMD_PAN_RXON_ASSOC, &p));
      ASSERT_TRUE(pan);
      EXPECT_EQ(pan->acquisition, p.acquisitionData);
    }
  }
}

TEST(MhiffRoundTrip, AddSta) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    AddStaParams p;
    Pattern(&p, 0x31);
    auto wire = Build(g, AddStaCommand, &p);
    auto d = u::DecodeAddSta(g.sim, wire);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mode, p.mode);
    EXPECT_EQ(0, memcmp(d->address.data(), p.stationAddress, 6));
    EXPECT_EQ(d->station, p.stationNumber);
    // Reads the generic record by raw offset, bytes 4 to 47, so moving or resizing members of
    // AddStaParams in that span changes what this line compares.
    EXPECT_EQ(0, memcmp(d->bytes4.data(), reinterpret_cast<const UCHAR*>(&p) + 4, 44));
    EXPECT_EQ(d->flags, p.stationFlags);
    EXPECT_EQ(d->flagsMask, p.flagsMask);
    EXPECT_EQ(d->word80, p.word80);
    EXPECT_EQ(d->rate, p.initialRate);
    EXPECT_EQ(d->byte84, p.byte84);
    EXPECT_EQ(d->byte85, p.byte85);
    EXPECT_EQ(d->word86, p.word86);
    if (IsCalvex(g)) {
      EXPECT_EQ(0, memcmp(d->bytes48.data(), p.stationData48, 24));
      EXPECT_EQ(0, memcmp(d->bytes88.data(), p.stationData88, 4));
    } else {
      // Body bytes 48-71 and 88-91 never reach the older generations.
      AddStaParams without = p;
      // Clearing the two areas in a copy and building again must give identical wire bytes. That
      // proves their content leaks nowhere into the command, which checking single offsets could
      // not.
      memset(without.stationData48, 0, sizeof(without.stationData48));
      memset(without.stationData88, 0, sizeof(without.stationData88));
      EXPECT_EQ(Build(g, AddStaCommand, &without), wire);
      // The OR is zero only if each of the three bytes is zero. The source record was
      // pattern-filled, so a stray copy into these bytes would be likely to show.
      EXPECT_EQ(wire[1] | wire[2] | wire[3], 0);
      if (g.sim == u::Generation::Tolvar) {
        EXPECT_EQ(wire[64] | wire[65] | wire[66] | wire[67], 0);
      }
    }
  }
}

// Checks the plain transmit command and the beacon that embeds one. The two use different seeds, 1
// and 2, so the records cannot be mistaken for each other.
TEST(MhiffRoundTrip, TxAndTxBeacon) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    const TxCommandParams t = SampleTx(1);
    auto d = u::DecodeTx(g.sim, Build(g, TxCommand, &t));
    ASSERT_TRUE(d);
    ExpectTx(g, t, *d);
    EXPECT_EQ(d->flags, t.txFlags);

    static TxBeaconParams b;
    // The record is static and survives from one generation to the next, so it is cleared on each
    // pass before being filled.
    memset(&b, 0, sizeof(b));
    b.beaconWord = 0x3344;
    b.beaconByte = 0x55;
    b.tx = SampleTx(2);
    b.frameLength = 40;
    for (int i = 0; i < 40; ++i) b.frame[i] = static_cast<UCHAR>(0x80 + i);
    // The appended length is computed from the record, so frameLength must be set first. Its
    // result sizes the space behind the fixed part that receives the 40 frame bytes.
    auto wire = Build(g, TxBeaconCommand, &b, mhiffTxBeaconAppendedLength(&b));
    auto db = u::DecodeTxBeacon(g.sim, wire);
    ASSERT_TRUE(db);
    ExpectTx(g, b.tx, db->tx);
    // For all but Brisel the expected flags include bit 16, whatever the caller put there; this is
    // why ExpectTx leaves the flags of those generations alone.
    EXPECT_EQ(db->tx.flags, IsBrisel(g) ? b.tx.txFlags : (b.tx.txFlags | 0x10000));
    EXPECT_EQ(db->beaconWord, b.beaconWord);
    EXPECT_EQ(db->beaconByte, b.beaconByte);
    EXPECT_EQ(db->frame, std::vector<uint8_t>(b.frame, b.frame + 40));
  }
}

// Brisel has no row for this command. Tolvar and Calvex share the station, parameters and 16 rate
// words, while byte1 and the tail are carried for Calvex alone.
TEST(MhiffRoundTrip, LinkQuality) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    if (IsBrisel(g)) {
      EXPECT_EQ(mhiffFindSourceEntry(g.driver, LinkQualityCommand, kMhiffRowCommand), nullptr);
      continue;
    }
    LinkQualityParams p;
    Pattern(&p, 0x41);
    auto d = u::DecodeLinkQuality(g.sim, Build(g, LinkQualityCommand, &p));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->station, p.stationIndex);
    EXPECT_EQ(d->word2, p.word2);
    EXPECT_EQ(0, memcmp(d->parameters.data(), p.parameters, 16));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(d->rates[i], p.rateWords[i]);
    if (IsCalvex(g)) {
      EXPECT_EQ(d->byte1, p.byte1);
      EXPECT_EQ(0, memcmp(d->tail.data(), p.tail, 4));
    } else {
      EXPECT_EQ(d->byte1, 0);  // left as the zero-filled buffer has it
      EXPECT_EQ(d->tail, (std::array<uint8_t, 4>{}));
    }
  }
}

// The generic record holds one power table per generation side by side, and the builder must pick
// the matching one. The pattern makes the tables differ, so a wrong choice fails the comparison.
TEST(MhiffRoundTrip, ChanSwitchCarriesTheGenerationsPowerTable) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    ChanSwitchParams p;
    Pattern(&p, 0x51);
    auto d = u::DecodeChanSwitch(g.sim, Build(g, ChanSwitchCommand, &p));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->band24, p.band24);
    EXPECT_EQ(d->radar, p.radar);
    EXPECT_EQ(d->channel, p.channel);
    EXPECT_EQ(d->flags, p.rxOnFlags);
    EXPECT_EQ(d->filter, p.filterFlags);
    EXPECT_EQ(d->switchTime, p.switchTime);
    const UCHAR* table = IsBrisel(g) ? p.briselPowerTable : IsCalvex(g) ? p.calvexPowerTable : p.tolvarPowerTable;
    EXPECT_EQ(d->powerTable, std::vector<uint8_t>(table, table + d->powerTable.size()));
    // The comparison above takes its length from the decoded table and would accept an empty or
    // short one; this line pins the size.
    EXPECT_EQ(d->powerTable.size(), IsBrisel(g) ? 48u : IsCalvex(g) ? 208u : 132u);
  }
}

TEST(MhiffRoundTrip, Measure) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    static MeasureParams p;
    Pattern(&p, 0x61);
    // Has to follow Pattern, which overwrites the entire record including the nested transmit part
    // that ExpectTx compares.
    p.tx = SampleTx(3);
    auto d = u::DecodeMeasure(g.sim, Build(g, MeasureCommand, &p));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->word0, p.word0);
    EXPECT_EQ(d->bytes2, (std::array<uint8_t, 4>{p.byte2, p.byte3, p.byte4, p.byte5}));
    EXPECT_EQ(d->word6, p.word6);
    EXPECT_EQ(d->dwords, (std::array<uint32_t, 4>{p.dword8, p.dword12, p.dword16, p.dword20}));
    EXPECT_EQ(d->word24, p.word24);
    EXPECT_EQ(0, memcmp(d->block28.data(), p.block28, 128));
    ExpectTx(g, p.tx, d->tx);
    EXPECT_EQ(0, memcmp(d->block200.data(), p.block200, 200));
  }
}

// Tries each generation with each of three antenna masks and follows the two derived values, chain
// word and antenna bit, as well as the copied fields and the bytes appended behind the fixed part.
TEST(MhiffRoundTrip, ScanWithChainWordProbeAntennaAndAppendedBytes) {
  const UCHAR probe[] = {0x40, 0x00, 1, 2, 3};
  const UCHAR extra[] = {0xDD, 0x02, 0xAA, 0xBB};
  for (const Gen& g : kGenerations) {
    for (ULONG antenna : {1u, 2u, 4u}) {
      SCOPED_TRACE(u::GenerationName(g.sim));
      static ScanReqParams p;
      memset(&p, 0, sizeof(p));
      p.firstScanWord = 0x1122;
      p.scanByte = 0x33;
      p.scanWords[0] = 4;
      p.scanWords[1] = 5;
      p.scanWords[2] = 6;
      p.scanDoubleWords[0] = 0x01020304;
      p.scanDoubleWords[1] = 0x05060708;
      for (int i = 0; i < 8; ++i) p.scanParameters[i] = static_cast<UCHAR>(0x90 + i);
      p.probeAntenna = antenna;
      p.validChainMask = 0x3;
      p.singleStreamChainMask = 0x1;
      p.mimoChainMask = 0x3;
      p.probe = SampleTx(4);
      // Replaces the sample's 0x400D, which already contains 0x4000. Starting from 0x0D, an
      // antenna bit seen in the decoded rate must have come from the builder.
      p.probe.rateWord = 0x0D;
      for (int i = 0; i < 680; ++i) p.channelList[i] = static_cast<UCHAR>(i * 3);
      p.probeFrame = probe;
      p.probeFrameLength = sizeof(probe);
      p.extraBytes = extra;
      p.extraLength = sizeof(extra);
      // Both lengths must be in the record by now: they size the buffer's tail, here 5 probe bytes
      // plus 4 extra bytes.
      auto d = u::DecodeScan(g.sim, Build(g, ScanReqCommand, &p, mhiffScanReqAppendedLength(&p)));
      ASSERT_TRUE(d);
      EXPECT_EQ(d->firstWord, p.firstScanWord);
      EXPECT_EQ(d->scanByte, p.scanByte);
      EXPECT_EQ(d->words, (std::array<uint16_t, 3>{4, 5, 6}));
      EXPECT_EQ(d->dwords, (std::array<uint32_t, 2>{0x01020304, 0x05060708}));
      EXPECT_EQ(0, memcmp(d->parameters.data(), p.scanParameters, 8));
      // The expected 0x197 is hard-coded for the chain masks 0x3, 0x1 and 0x3 set above, so the
      // two must be changed together. Brisel decodes to 0.
      EXPECT_EQ(d->rxChain, IsBrisel(g) ? 0 : 0x197);
      ULONG bit = 0;
      // Tolvar has two choices, so antenna 4 falls back to 0x4000, while Calvex has a third bit
      // for it. Antenna 2 turns the rate 0x0D into 0x800D on both; antenna 4 gives 0x1000D on
      // Calvex and 0x400D on Tolvar.
      if (g.sim == u::Generation::Tolvar) bit = antenna == 2 ? 0x8000 : 0x4000;
      if (IsCalvex(g)) bit = antenna == 2 ? 0x8000 : antenna == 4 ? 0x10000 : 0x4000;
      ExpectTx(g, p.probe, d->probe, bit);
      // The antenna bit must go into the wire bytes and not into the caller's rate word, or a
      // record built twice would collect bits from both builds.
      EXPECT_EQ(p.probe.rateWord, 0x0Du) << "the caller's record is left alone";
      EXPECT_EQ(0, memcmp(d->channels.data(), p.channelList, 680));
      std::vector<uint8_t> appended(probe, probe + sizeof(probe));
      // Order counts: the probe frame comes first and the extra bytes follow it directly, 9 bytes
      // in all.
      appended.insert(appended.end(), extra, extra + sizeof(extra));
      EXPECT_EQ(d->appended, appended);
    }
  }
}

TEST(MhiffRoundTrip, CopiedCommands) {
  // Build may copy a row's full fixed length straight out of this array, so it must be at least as
  // long as the longest command used here.
  UCHAR generic[6160];
  for (size_t i = 0; i < sizeof(generic); ++i) generic[i] = static_cast<UCHAR>(i * 5 + 1);
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    // A fresh model for each generation keeps the power vector of the previous one from satisfying
    // the check.
    u::CommandModel model;
    auto wire = Build(g, HOST_CMD_POWER_VECTOR, generic);
    EXPECT_FALSE(model.Apply(g.sim, HOST_CMD_POWER_VECTOR, wire).Refused());
    // The stored vector is 32 bytes for Brisel and 36 for the others, and must match the start of
    // the generic bytes exactly.
    EXPECT_EQ(model.PowerVector(), std::vector<uint8_t>(generic, generic + (IsBrisel(g) ? 32 : 36)));
    for (UCHAR id : {UCHAR(HOST_CMD_RESERVED_137), UCHAR(HOST_CMD_RESERVED_138)}) {
      if (!IsCalvex(g)) {
        EXPECT_EQ(mhiffFindSourceEntry(g.driver, id, kMhiffRowCommand), nullptr);
        continue;
      }
      auto copy = Build(g, id, generic);
      EXPECT_EQ(0, memcmp(copy.data(), generic, copy.size()));
    }
  }
}

// Wire bytes that the layouts name as zero stay zero whatever the generic record holds.
TEST(MhiffRoundTrip, NamedZeroBytesStayZero) {
  RxOnAssocParams assoc;
  Pattern(&assoc, 0x71);
  const TxCommandParams tx = SampleTx(5);
  static ScanReqParams scan;
  Pattern(&scan, 0x72);
  scan.probe = SampleTx(6);
  // Pattern has filled these pointers with junk. The length members keep their pattern values, so
  // the test relies on a null pointer meaning that nothing is appended; Build is given no extra
  // room here.
  scan.probeFrame = nullptr;
  scan.extraBytes = nullptr;
  static MeasureParams measure;
  Pattern(&measure, 0x73);
  measure.tx = SampleTx(7);
  // One bit per family, so a case can name several in its mask; all three Calvex generations share
  // one bit.
  enum : unsigned { B = 1, T = 2, C = 4 };
  struct Range {
    size_t from, to;  // inclusive
  };
  // The zero bytes of the 56-byte transmit form, at `base`.
  auto txZero = [](size_t base) {
    // Offsets are relative to where the transmit form starts. At base 28, as in the scan command,
    // the ranges become 36-39, 47, 66-67 and 72-76.
    return std::vector<Range>{{base + 8, base + 11}, {base + 19, base + 19}, {base + 38, base + 39},
                              {base + 44, base + 48}};
  };
  // Takes the first list by value, so it can be extended and returned without touching the
  // caller's.
  auto joined = [](std::vector<Range> a, const std::vector<Range>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Each case gives the families it applies to, the command, its source record and the byte ranges
  // that must be zero. The records are filled with non-zero data above, so a builder that copies
  // through a named gap is caught.
  const struct {
    unsigned gens;
    UCHAR id;
    const void* generic;
    std::vector<Range> zero;
  } cases[] = {
      {T, RxOnAssocCommand, &assoc, {{14, 15}}},
      {T | C, TxCommand, &tx, txZero(0)},
      {B, ScanReqCommand, &scan, {{2, 2}, {10, 11}}},
      {T | C, ScanReqCommand, &scan, joined({{2, 2}}, txZero(28))},
      {B, MeasureCommand, &measure, {{26, 27}}},
      {T | C, MeasureCommand, &measure, joined({{26, 27}}, txZero(156))},
  };
  for (const Gen& g : kGenerations) {
    const unsigned bit = IsBrisel(g) ? B : IsCalvex(g) ? C : T;
    for (const auto& c : cases) {
      if ((c.gens & bit) == 0) continue;
      SCOPED_TRACE(testing::Message() << u::GenerationName(g.sim) << " id " << int(c.id));
      const auto wire = Build(g, c.id, c.generic);
      for (const Range& r : c.zero) {
        for (size_t b = r.from; b <= r.to; ++b) EXPECT_EQ(wire[b], 0) << "byte " << b;
      }
    }
  }
}

// ---- Model notifications through the driver's converters --------------------------------

NDIS_STATUS Convert(const Gen& g, UCHAR id, const std::vector<uint8_t>& payload, void* generic) {
  // The reverse of Build: the wire bytes are the source, the generic record is the destination,
  // and the length passed is that of the payload. The row kind matters because one id, such as
  // TxCommand, has both a command and a received meaning. A missing row or converter gives
  // NDIS_STATUS_NOT_SUPPORTED, so callers can test for it.
  const MhiffSourceEntry* e = mhiffFindSourceEntry(g.driver, id, kMhiffRowReceived);
  if (e == nullptr || e->builder == nullptr) return NDIS_STATUS_NOT_SUPPORTED;
  return e->builder(payload.data(), generic, static_cast<USHORT>(payload.size()));
}

// Encodes one response per generation and checks the converted record. Inputs that differ in
// width, such as the 32-bit media value for Brisel and the 16-bit one for the rest, are chosen per
// generation.
TEST(MhiffRoundTrip, TxResponseFromModel) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    u::TxResponse r;
    r.frameCount = IsBrisel(g) ? 1 : 3;
    r.responseByte = 0x42;
    r.retryWord = 0x0203;
    r.rate = IsBrisel(g) ? 0x0D : 0x4103;
    r.media = IsBrisel(g) ? 0x11223344 : 0x5566;
    r.statuses = {0x00070001, 0x99, 0x98};
    r.value24[0] = 0x123456;
    r.value24[1] = 0x654321;
    r.value24[2] = 0xABCDEF;
    r.calvexByte = 0x77;
    r.calvexDword = 0xDEADBEEF;
    r.calvexWord = 0x1357;
    r.secondCalvexWord = 0x2468;
    r.byte28 = 0xA9;
    r.byte29 = 0x5C;
    r.extendedWord = 0xF00D;
    r.closingWord = 0x0042;
    TxResSpecifics t;
    ASSERT_EQ(Convert(g, TxCommand, u::EncodeTxResponse(g.sim, r), &t), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(t.frameCount, r.frameCount);
    EXPECT_EQ(t.responseByte, r.responseByte);
    EXPECT_EQ(t.retryWord, r.retryWord);
    EXPECT_EQ(t.rateWord, r.rate);
    EXPECT_EQ(t.mediaWord, r.media);
    if (IsBrisel(g)) {
      // Brisel keeps the status as one 32-bit word and derives the 24-bit value from its upper
      // bits: 0x00070001 >> 23 is 0.
      EXPECT_EQ(t.firstStatus, r.statuses[0]);
      EXPECT_EQ(t.firstValue24, r.statuses[0] >> 23);
      EXPECT_EQ(t.closingWord, 0);
      continue;
    }
    // The other generations split the status into halves: 0x00070001 becomes 1 in the low part and
    // 7 in the high part.
    EXPECT_EQ(t.firstStatus, 1u);
    EXPECT_EQ(t.firstStatusHigh, 7);
    EXPECT_EQ(t.firstValue24, r.value24[0]);
    EXPECT_EQ(t.secondValue24, r.value24[1]);
    EXPECT_EQ(t.closingWord, r.closingWord);
    if (IsCalvex(g)) {
      EXPECT_EQ(t.thirdValue24, r.value24[2]);
      EXPECT_EQ(t.extendedFlag, 1);
      // 0xA9 gives its low nibble, 9, and then its high nibble 0xA without the top bit, 2. 0x5C is
      // taken high nibble first, giving 5 and then 0xC.
      EXPECT_EQ(t.extendedByte1, 0x9);
      EXPECT_EQ(t.extendedByte2, 0x2);
      EXPECT_EQ(t.extendedByte3, 0x5);
      EXPECT_EQ(t.extendedByte4, 0xC);
      EXPECT_EQ(t.extendedWord, r.extendedWord);
      EXPECT_EQ(t.calvexByte, r.calvexByte);
      EXPECT_EQ(t.calvexDoubleWord, r.calvexDword);
      EXPECT_EQ(t.calvexWord, r.calvexWord);
      EXPECT_EQ(t.secondCalvexWord, r.secondCalvexWord);
    } else {
      EXPECT_EQ(t.extendedFlag, 0);
      EXPECT_EQ(t.thirdValue24, 0u);
    }
  }
}

// The beacon notification embeds a transmit response, so its size varies with the generation: 24,
// 36 or 48 bytes. The low status byte is compared, as the status width differs too.
TEST(MhiffRoundTrip, BeaconStatusFromModel) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    u::BeaconStatusNtf n;
    n.result.statuses = {0x41};
    n.result.retryWord = 9;
    n.timestamp = 0x0102030405060708ull;
    n.state = 1;
    const auto payload = u::EncodeBeaconStatus(g.sim, n);
    EXPECT_EQ(payload.size(), IsBrisel(g) ? 24u : IsCalvex(g) ? 48u : 36u);
    BeaconStatus b;
    ASSERT_EQ(Convert(g, BeaconNotification, payload, &b), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b.result.firstStatus & 0xFF, 0x41u);
    EXPECT_EQ(b.result.retryWord, 9);
    // The 64-bit timestamp is split into two 32-bit halves, with 0x05060708 as the low one.
    EXPECT_EQ(b.timestampLow, 0x05060708u);
    EXPECT_EQ(b.timestampHigh, 0x01020304u);
    EXPECT_EQ(b.beaconState, 1u);
  }
}

TEST(MhiffRoundTrip, StatisticsReplyFromModel) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    u::CommandModel model;
    std::vector<uint8_t> counters(480);
    for (size_t i = 0; i < counters.size(); ++i) counters[i] = static_cast<uint8_t>(i * 3 + 1);
    model.SetStatistics(counters);
    // The model answers the request with a body that is fed to the converter as if it were the
    // notification.
    const u::Reply reply = model.Apply(g.sim, 0x9C, std::vector<uint8_t>(4, 0));
    StatisticsParams s;
    ASSERT_EQ(Convert(g, StatisticsNotification, reply.body, &s), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(0, memcmp(s.bytes, counters.data(), 64));  // both layouts begin alike
    // For Brisel, generic byte 100 comes from counter byte 80, so its layout is shifted by 20
    // bytes at this point. The fill makes the two distinct: byte 80 is 241 and byte 100 is 301
    // modulo 256 = 45.
    EXPECT_EQ(s.bytes[100], IsBrisel(g) ? counters[80] : counters[100]);
  }
}

TEST(MhiffRoundTrip, RxFrameAndPhyFromModel) {
  for (const Gen& g : kGenerations) {
    SCOPED_TRACE(u::GenerationName(g.sim));
    u::RxHeader h;
    // Byte i holds i + 100, which is why header bytes 2 and 3 are expected as 102 and 103 below.
    for (size_t i = 0; i < 60; ++i) h.bytes[i] = static_cast<uint8_t>(i + 100);
    const std::vector<uint8_t> phy = {1, 2, 3, 4, 5, 6, 7};
    const std::vector<uint8_t> frame = {0x08, 0x01, 0, 0, 0xAA, 0xBB, 0xCC};
    const auto payload = u::EncodeRxFrame(h, phy, frame, 0xC0FFEE11);
    RxFrameInfo f{};
    RxPhyParams p;
    // Brisel is expected to refuse this notification, and the pass ends before the PHY part as
    // well.
    if (IsBrisel(g)) {
      EXPECT_EQ(Convert(g, RxFrameNotification, payload, &f), NDIS_STATUS_NOT_SUPPORTED);
      continue;
    }
    ASSERT_EQ(Convert(g, RxFrameNotification, payload, &f), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(f.phyDataLength, phy.size());
    EXPECT_EQ(0, memcmp(f.phyData, phy.data(), phy.size()));
    EXPECT_EQ(f.frameLength, frame.size());
    EXPECT_EQ(f.headerByte2, 102);
    EXPECT_EQ(f.headerByte3, 103);
    EXPECT_EQ(f.statusWord, 0xC0FFEE11u);
    // The frame follows the 60-byte header and the PHY bytes, whose count is in payload[1]: 60 + 7
    // = 67.
    EXPECT_EQ(0, memcmp(payload.data() + 60 + payload[1], frame.data(), frame.size()));

    const auto phyPayload = u::EncodeRxPhy(h, phy);
    ASSERT_EQ(Convert(g, RxPhyNotification, phyPayload, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p.phyDataLength, phy.size());
    EXPECT_EQ(0, memcmp(p.phyData, phy.data(), phy.size()));
    // Compared with the encoded payload and not with h, so header bytes that the encoder sets
    // itself are covered.
    EXPECT_EQ(0, memcmp(p.rxHeader, phyPayload.data(), 60));
  }
}

}  // namespace
