// The card set-up on a lower-MAC-shaped MIB, and translation, checking and the queries
// through the MIB's host-command table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_card.h"

namespace {

// These tests run the card set-up on a MIB built in memory and check what it writes: the ordinals,
// the pool of free station indexes and the host-command table. Later tests use that table to
// translate commands, check them and query lengths, so they run the set-up first; before it, the
// entries are empty. Ordinals start out filled with this sentinel, which lets a test tell an
// ordinal that was never written from one set to 0.
constexpr ULONG kSentinel = 0xA5A5A5A5;
constexpr ULONG kHighestOrdinal = 1527;

class MhiffCard : public ::testing::Test {
 protected:
  void SetUp() override {
    dbgLogConstruct();
    // The baseline is taken after the log is constructed and before the MIB is built. TearDown
    // compares after mibFree but before dbgLogRelease, so the log's own memory does not enter the
    // difference.
    poolBefore_ = platform::PoolOutstandingBytesAllTags();
    mib_ = Build(255);
  }
  void TearDown() override {
    mibFree(mib_);
    EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), poolBefore_);
    dbgLogRelease();
  }

  // The argument is the highest command id the table accepts, which lets a test build a table too
  // small for a card.
  static Mib* Build(ULONG highestCommandId) {
    Mib* mib = mibConstruct();
    MibDescriptor d{};
    strcpy(d.name, "MMAC MIB");
    d.ordinals = kHighestOrdinal;
    d.hostCommands = highestCommandId;
    d.stationRecordSize = 128;
    // A function that returns a value cannot use ASSERT_EQ, which returns without one, so a
    // failure is recorded and the build goes on.
    EXPECT_EQ(mibInitialize(mib, &d), NDIS_STATUS_SUCCESS);
    for (ULONG i = 0; i <= kHighestOrdinal; ++i) mibOrdTblSet(mibGetOrdTbl(mib), i, kSentinel);
    return mib;
  }

  // The lower MAC's registry integers, with `SystemAllowedAntennas` set.
  void SetAllowedAntennas(ULONG value) {
    // The table is handed to the MIB and not freed here; the pool check in TearDown passes only if
    // mibFree releases it.
    MibRegIntTable* t = mibRegTblConstruct();
    t->highestIndex = 175;
    // The highest index is inclusive, so 175 needs 176 values. The rows not set here stay 0.
    t->values = static_cast<ULONG*>(OsAllocateZeroedMemory(sizeof(ULONG) * 176));
    t->values[kRegRowSystemAllowedAntennas] = value;
    mib_->regIntTable = t;
  }

  ULONG Ord(ULONG ordinal) { return mibOrdTblGet(mibGetOrdTbl(mib_), ordinal); }

  // Counts the free indexes by allocating until the pool is empty and then giving them all back,
  // so the pool can be used again afterwards. The first index handed out must be 1.
  ULONG FreeStationIndexes() {
    ResourceManager* ring = mibGetStaTbl(mib_)->freeIndexes;
    std::vector<ULONG> taken;
    ULONG index;
    while (resourceMgrAllocate(ring, &index) == NDIS_STATUS_SUCCESS) taken.push_back(index);
    for (ULONG i : taken) resourceMgrFree(ring, i);
    if (!taken.empty()) {
      EXPECT_EQ(taken.front(), 1u);
    }
    return static_cast<ULONG>(taken.size());
  }

  Mib* mib_ = nullptr;
  uint64_t poolBefore_ = 0;
};

TEST(MhiffGenerationChoice, ByRevisionClass) {
  const struct {
    // The cases include near misses: 0xA4 and 0xAD select CalvexA but 0xA0 selects nothing, and
    // 0x06 is refused although 0x04 is known.
    ULONG revision;
    MhiffGeneration generation;
  } cases[] = {
      {0x02, MhiffGeneration::Brisel},  {0x0B, MhiffGeneration::Brisel},  {0x04, MhiffGeneration::Tolvar},
      {0xA4, MhiffGeneration::CalvexA}, {0xAD, MhiffGeneration::CalvexA}, {0x80, MhiffGeneration::CalvexB},
      {0x84, MhiffGeneration::CalvexB}, {0x89, MhiffGeneration::CalvexB}, {0x10, MhiffGeneration::CalvexC},
      {0x94, MhiffGeneration::CalvexC}, {0xC4, MhiffGeneration::CalvexC}, {0x66, MhiffGeneration::None},
      {0x00, MhiffGeneration::None},    {0x06, MhiffGeneration::None},    {0xA0, MhiffGeneration::None},
  };
  for (const auto& c : cases) EXPECT_EQ(mhiffGenerationFromRevision(c.revision), c.generation) << c.revision;
}

TEST(MhiffAntennaWord, ValidityPerRevisionClass) {
  const struct {
    // The low byte holds the transmit antennas and the high byte the receive antennas. For class
    // 2, 0x0300 is valid without a transmit antenna, but 0x0003 is not, as it has no receive
    // antenna. The same word can differ by class: 0x0301 is valid for 148 and refused for 164.
    ULONG revisionClass, word;
    bool valid;
  } cases[] = {
      {2, 0x0303, true},   {2, 0, false},      {2, 0x0300, true},   {2, 0x0003, false},  {2, 0x0807, false},
      {2, 0x0708, false},  {2, 0x0304, false}, {148, 0x0301, true}, {148, 0x0302, false}, {148, 0x0701, false},
      {164, 0x0302, true}, {164, 0x0301, false}, {164, 0x0303, false}, {164, 0x0702, false}, {4, 0x0703, true},
      {4, 0x0707, false},  {128, 0x0707, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mhiffIsValidAntennaWord(c.revisionClass, c.word), c.valid) << c.revisionClass << " " << c.word;
  }
}

TEST_F(MhiffCard, EachGenerationWritesItsCardAndCommandTable) {
  const struct {
    ULONG revision;
    MhiffGeneration generation;
    // A threshold of kSentinel means that the set-up must leave that ordinal unwritten, as it does
    // for Brisel.
    ULONG macType, slots, commandQueue, antennas, blink, ctKill;
    bool measureOrdinals;
  } cases[] = {
      {0x02, MhiffGeneration::Brisel, 0, 25, 4, 0x03030303, 64, kSentinel, true},
      {0x04, MhiffGeneration::Tolvar, 1, 32, 4, 0x07030703, 61, 0, true},
      {0xA4, MhiffGeneration::CalvexA, 2, 16, 9, 0x03020302, 51, 400, false},
      {0x84, MhiffGeneration::CalvexB, 2, 16, 9, 0x07070707, 51, 400, false},
      {0x94, MhiffGeneration::CalvexC, 3, 16, 9, 0x03010301, 51, 0x80000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.revision);
    mibFree(mib_);
    // A new MIB for each case restores the sentinels; otherwise an ordinal written by the previous
    // generation could pass as written by this one.
    mib_ = Build(255);
    ASSERT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, c.revision), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Ord(MIB_MAC_TYPE), c.macType);
    EXPECT_EQ(Ord(MIB_PHY_TYPE), c.macType);
    EXPECT_EQ(Ord(MIB_STATION_SLOTS), c.slots);
    EXPECT_EQ(Ord(MIB_COMMAND_QUEUE), c.commandQueue);
    EXPECT_EQ(Ord(MIB_VALID_ANTENNAS), c.antennas);  // the default 0x707 narrows nothing
    EXPECT_EQ(Ord(MIB_LED_BLINK_BASE), c.blink);
    EXPECT_EQ(Ord(MIB_CT_KILL_THRESHOLD), c.ctKill);
    EXPECT_EQ(Ord(MIB_MEASURE_CMD_FLAGS) != kSentinel, c.measureOrdinals);
    EXPECT_EQ(Ord(MIB_MEASURE_CMD_MODE) != kSentinel, c.measureOrdinals);
    // Three slots are kept out of the pool, so 25 slots leave 22 free indexes, 32 leave 29 and 16
    // leave 13.
    EXPECT_EQ(FreeStationIndexes(), c.slots - 3);
    ULONG macType = 99;
    EXPECT_EQ(mhiffGetMacType(mib_, &macType), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(macType, c.macType);

    // Every static row is in the MIB's table; everything else stays empty.
    const MhiffCardSpec* card = mhiffGetCardSpec(c.generation);
    ASSERT_NE(card, nullptr);
    ULONG filled = 0;
    for (ULONG row = 0; row < 2; ++row) {
      for (ULONG id = 0; id <= 255; ++id) {
        const MhiffCommandEntry* e = mibMhiffTblGetEntry(mibGetMhiffTbl(mib_), id, row);
        const MhiffSourceEntry* s = mhiffFindSourceEntry(c.generation, static_cast<UCHAR>(id), row);
        // An id and row without a static entry must be completely empty, so nothing may be
        // registered beyond the static table.
        if (s == nullptr) {
          EXPECT_EQ(e->fixedLength, 0) << id;
          EXPECT_EQ(e->builder, nullptr) << id;
          EXPECT_EQ(e->checker, nullptr) << id;
          continue;
        }
        ++filled;
        EXPECT_EQ(e->fixedLength, s->fixedLength) << id;
        EXPECT_EQ(e->builder, s->builder) << id;
        EXPECT_EQ(e->checker, s->checker) << id;
      }
    }
    // The count also catches two static rows with the same id and row: they would fill one entry,
    // and the total would fall short of commandCount.
    EXPECT_EQ(filled, card->commandCount);
  }
}

TEST_F(MhiffCard, CommandLengthsOfTheTable) {
  ASSERT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, 0xA4), NDIS_STATUS_SUCCESS);
  const struct {
    UCHAR id;
    ULONG row;
    USHORT length;
  } cases[] = {{TxCommand, 0, 56}, {TxCommand, 1, 36}, {RxOnCommand, 0, 52}, {HOST_CMD_RESERVED_138, 0, 6160},
               {HOST_NTF_BF, 1, 0}, {0x4B, 0, 0}};
  for (const auto& c : cases) {
    // The preset value shows whether the call really wrote a length, which matters most where 0 is
    // expected.
    USHORT length = 0xFFFF;
    EXPECT_EQ(mhiffGetCmdLen(mib_, c.id, c.row, &length), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(length, c.length) << int(c.id);
  }
  // Without a MIB or a row there is no entry: length 0 and a failure.
  USHORT length = 9;
  EXPECT_EQ(mhiffGetCmdLen(nullptr, TxCommand, 0, &length), NDIS_STATUS_FAILURE);
  EXPECT_EQ(length, 0);
  length = 9;
  EXPECT_EQ(mhiffGetCmdLen(mib_, TxCommand, 2, &length), NDIS_STATUS_FAILURE);
  EXPECT_EQ(length, 0);
}

TEST_F(MhiffCard, UnknownRevisionWritesMacTypeFourOnly) {
  // The set-up reports failure but still marks the MAC type as invalid, so later readers do not
  // take the old value for a real type. The other ordinals and the command table stay untouched.
  EXPECT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, 0x66), NDIS_STATUS_FAILURE);
  EXPECT_EQ(Ord(MIB_MAC_TYPE), kMhiffMacTypeInvalid);
  EXPECT_EQ(Ord(MIB_PHY_TYPE), kSentinel);
  EXPECT_EQ(Ord(MIB_STATION_SLOTS), kSentinel);
  EXPECT_EQ(mibMhiffTblGetEntry(mibGetMhiffTbl(mib_), RxOnCommand, 0)->builder, nullptr);
}

TEST_F(MhiffCard, AllowedAntennasNarrowTheCardWord) {
  SetAllowedAntennas(0x101);
  ASSERT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, 0x04), NDIS_STATUS_SUCCESS);
  // The card word 0x0703 is narrowed by 0x101 to 0x0101, and the ordinal holds that word in both
  // halves.
  EXPECT_EQ(Ord(MIB_VALID_ANTENNAS), 0x01010101u);

  mibFree(mib_);
  mib_ = Build(255);
  SetAllowedAntennas(0x7);  // transmit antennas without a receive antenna
  // Here 0x0703 and 0x7 leave 0x0003, which has no receive antenna. The set-up fails, but the
  // ordinal already holds the card's full word and keeps it, so its value alone does not show
  // success.
  EXPECT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, 0x04), NDIS_STATUS_FAILURE);
  EXPECT_EQ(Ord(MIB_VALID_ANTENNAS), 0x07030703u);
}

TEST_F(MhiffCard, ATableTooSmallForTheCardFailsTheSetUp) {
  mibFree(mib_);
  mib_ = Build(0x80);  // the Brisel rows above 0x80 are refused
  EXPECT_NE(mhiffInitializeCardSpecificsForRevision(mib_, 0x02), NDIS_STATUS_SUCCESS);
}

TEST_F(MhiffCard, TranslateThroughTheTable) {
  ASSERT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, 0x04), NDIS_STATUS_SUCCESS);
  RxOnParams rxOn;
  memset(&rxOn, 0x5C, sizeof(rxOn));
  std::vector<uint8_t> wire(64, 0);
  // A row 0 command is accepted with a length argument of 0. RxOn then copies 44 bytes, and byte
  // 44 stays as it was.
  ASSERT_EQ(mhiffTranslateCmd(mib_, RxOnCommand, 0, &rxOn, wire.data(), 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(0, memcmp(wire.data(), &rxOn, 44));
  EXPECT_EQ(wire[44], 0);

  // Power vector: no builder, copied at its length.
  std::vector<uint8_t> generic(64, 0x77);
  std::fill(wire.begin(), wire.end(), 0);
  // Without a builder the bytes are copied unchanged for the entry's length, here 36, so byte 35
  // is the last one written.
  ASSERT_EQ(mhiffTranslateCmd(mib_, HOST_CMD_POWER_VECTOR, 0, generic.data(), wire.data(), 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wire[35], 0x77);
  EXPECT_EQ(wire[36], 0);

  // HOST_NTF_RX_MPDU: length 0, nothing is copied.
  std::vector<uint8_t> received(100, 0x11), record(100, 0);
  // Success does not mean that a record was filled: with an entry length of 0 the destination is
  // left as it was, even though 100 bytes were received.
  ASSERT_EQ(mhiffTranslateCmd(mib_, HOST_NTF_RX_MPDU, 1, received.data(), record.data(), 100), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(record[0], 0);

  // A received transmit response is refused when the packet is short.
  TxResSpecifics result;
  // For row 1 the received length does matter: 23 bytes are refused and 26 are accepted.
  EXPECT_EQ(mhiffTranslateCmd(mib_, TxCommand, 1, received.data(), &result, 23), NDIS_STATUS_INVALID_LENGTH);
  received[0] = 1;
  EXPECT_EQ(mhiffTranslateCmd(mib_, TxCommand, 1, received.data(), &result, 26), NDIS_STATUS_SUCCESS);

  EXPECT_EQ(mhiffTranslateCmd(nullptr, RxOnCommand, 0, &rxOn, wire.data(), 0), NDIS_STATUS_FAILURE);
  EXPECT_EQ(mhiffTranslateCmd(mib_, RxOnCommand, 0, nullptr, wire.data(), 0), NDIS_STATUS_FAILURE);
  EXPECT_EQ(mhiffTranslateCmd(mib_, RxOnCommand, 2, &rxOn, wire.data(), 0), NDIS_STATUS_FAILURE);
}

TEST_F(MhiffCard, BriselHasEmptyEntriesForNewerCommands) {
  ASSERT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, 0x02), NDIS_STATUS_SUCCESS);
  std::vector<uint8_t> source(100, 0x33), destination(100, 0);
  // An empty entry translates successfully and writes nothing, so a caller cannot learn from the
  // status that the card lacks the command. The length query below, which gives 0, does tell.
  EXPECT_EQ(mhiffTranslateCmd(mib_, LinkQualityCommand, 0, source.data(), destination.data(), 0),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mhiffTranslateCmd(mib_, RxFrameNotification, 1, source.data(), destination.data(), 100),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(destination, std::vector<uint8_t>(100, 0));
  USHORT length = 9;
  mhiffGetCmdLen(mib_, LinkQualityCommand, 0, &length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(mhiffGetFrameDataOffset(mib_, source.data()), 0);
}

TEST_F(MhiffCard, PncNotificationIsCopiedAtItsLength) {
  ASSERT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, 0xC4), NDIS_STATUS_SUCCESS);
  std::vector<uint8_t> received(20, 0x44), record(20, 0);
  // The entry is 16 bytes long. One byte fewer is refused, and of a longer buffer just the first
  // 16 are copied.
  EXPECT_EQ(mhiffTranslateCmd(mib_, HOST_NTF_PNC, 1, received.data(), record.data(), 15), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(mhiffTranslateCmd(mib_, HOST_NTF_PNC, 1, received.data(), record.data(), 16), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(record[15], 0x44);
  EXPECT_EQ(record[16], 0);
}

TEST_F(MhiffCard, CheckThroughTheTable) {
  ASSERT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, 0x84), NDIS_STATUS_SUCCESS);
  RxOnParams rxOn{};
  rxOn.flags = 1;
  rxOn.channel = 36;  // not a 2.4 GHz channel
  ULONG send = 1;
  EXPECT_EQ(mhiffCheckCommand(mib_, RxOnCommand, &rxOn, nullptr, nullptr, &send), NDIS_STATUS_INVALID_DATA);
  // The same record is refused under both ids, so the channel check covers the PAN variant as
  // well.
  EXPECT_EQ(mhiffCheckCommand(mib_, HOST_CMD_PAN_RXON, &rxOn, nullptr, nullptr, &send), NDIS_STATUS_INVALID_DATA);
  // No checker: passes, the send flag as preset.
  send = 7;
  EXPECT_EQ(mhiffCheckCommand(mib_, AddStaCommand, &rxOn, nullptr, nullptr, &send), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(send, 7u);
  // A null command is refused even when the entry has no checker to look at it.
  EXPECT_EQ(mhiffCheckCommand(mib_, AddStaCommand, nullptr, nullptr, nullptr, &send), NDIS_STATUS_FAILURE);
}

TEST_F(MhiffCard, FrameDataOffset) {
  ASSERT_EQ(mhiffInitializeCardSpecificsForRevision(mib_, 0x04), NDIS_STATUS_SUCCESS);
  UCHAR payload[2] = {0, 20};
  // The offset is 60 plus the payload's second byte: 20 gives 80 and 255 gives 315, so the result
  // does not fit in one byte.
  EXPECT_EQ(mhiffGetFrameDataOffset(mib_, payload), 80);
  payload[1] = 255;
  EXPECT_EQ(mhiffGetFrameDataOffset(mib_, payload), 315);
  EXPECT_EQ(mhiffGetFrameDataOffset(nullptr, payload), 0);
  ULONG macType = 0;
  // On failure the output is still overwritten, here from 0, which is a real MAC type, to the
  // invalid one.
  EXPECT_EQ(mhiffGetMacType(nullptr, &macType), NDIS_STATUS_FAILURE);
  EXPECT_EQ(macType, kMhiffMacTypeInvalid);
}

}  // namespace
