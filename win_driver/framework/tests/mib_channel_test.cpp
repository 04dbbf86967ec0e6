/*
 * Checks the channel table of the MIB: per-channel records indexed by band and channel number, and
 * the queries that collect them by type. Each test starts from a newly built table, writes flags
 * or EEPROM data through the setters, then reads back either through the getters and queries or
 * straight from the records. The queries hand out pointers into the table itself, so the
 * expectations compare addresses as well as counts. Output variables are often seeded with odd
 * values beforehand, so that a call which leaves them untouched shows up.
 */
#include "win_driver/framework/tests/mib_test_util.h"

namespace {

class MibChannelTest : public MibTest {
 protected:
  void SetUp() override {
    MibTest::SetUp();
    t_ = mibChTblConstruct();
    ASSERT_NE(t_, nullptr);
    ASSERT_EQ(mibChTblInitialize(t_), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    mibChTblFree(t_);
    MibTest::TearDown();
  }
  void SetFlags(LONG band, UCHAR channel, UCHAR flags) {
    UCHAR info[kMibChannelInfoSize] = {};
    info[1] = flags;
    ULONG changed = 0;
    ASSERT_EQ(mibChTlbSetChannelCurrentInfo(t_, band, channel, info, &changed), NDIS_STATUS_SUCCESS);
  }
  // Folds status and count into one number: the count on success, -1 when the query fails and has
  // zeroed the count, -2 when it fails and leaves something else there. The seed 0xEE makes an
  // unwritten count come out as -2. The local list has room for channels 0 to 254, so a query
  // matching a whole band still fits.
  int Count(LONG band, ULONG type, void** list = nullptr) {
    void* local[255];
    UCHAR count = 0xEE;
    if (mibChTlbGetChannelsByType(t_, band, type, &count, list != nullptr ? list : local) != NDIS_STATUS_SUCCESS)
      return count == 0 ? -1 : -2;
    return count;
  }
  MibChannelTable* t_ = nullptr;
};

TEST_F(MibChannelTest, QueriesByType) {
  SetFlags(0, 1, 0x29);  // valid, active, listed
  SetFlags(0, 6, 0x21);  // valid, passive, listed
  SetFlags(0, 11, 0x23); // valid, passive, listed, IBSS allowed
  SetFlags(0, 13, 0x41);
  SetFlags(0, 14, 0x49);
  t_->records[0][20].currentInfoFat[1] = CHANNEL_FLAG_VALID;  // only its 40 MHz part is valid
  // Type 2 gives 5 because channels 1, 6, 11, 13 and 14 carry bit 0x01 in their current info;
  // channel 20 does not count there, since only its 40 MHz part is valid, and it is what type 12
  // finds. Type 0 gives 2, the passive listed channels 6 and 11. A count of -1 marks a type this
  // query refuses.
  const struct {
    ULONG type;
    int count;
  } cases[] = {{0, 2}, {1, 1}, {2, 5}, {7, 1}, {8, 1}, {9, 1}, {12, 1}, {3, -1}, {10, -1}, {13, -1}};
  for (auto c : cases) EXPECT_EQ(Count(0, c.type), c.count) << c.type;

  void* list[255];
  ASSERT_EQ(Count(0, 1, list), 1);
  EXPECT_EQ(list[0], t_->records[0][1].currentInfo);
  ASSERT_EQ(Count(0, 12, list), 1);
  EXPECT_EQ(list[0], t_->records[0][20].currentInfoFat);
  ASSERT_EQ(Count(0, 0, list), 2);
  EXPECT_EQ(list[0], t_->records[0][6].currentInfo);
  EXPECT_EQ(list[1], t_->records[0][11].currentInfo);
  EXPECT_EQ(Count(1, 2), 0);

  // Band 1, channel 254 is the last record.
  SetFlags(1, 254, 0x01);
  // Set after channel 254 on purpose: the list must come back in channel order, 36 before 254, not
  // in the order of the writes.
  SetFlags(1, 36, 0x01);
  ASSERT_EQ(Count(1, 2, list), 2);
  EXPECT_EQ(list[0], t_->records[1][36].currentInfo);
  EXPECT_EQ(list[1], t_->records[1][254].currentInfo);
  // The last record must end exactly where the table ends, so band 1, channel 254 is the highest
  // place that can be addressed without leaving the structure.
  EXPECT_EQ(reinterpret_cast<UCHAR*>(&t_->records[1][254]) + sizeof(MibChannelRecord),
            reinterpret_cast<UCHAR*>(t_) + sizeof(MibChannelTable));
}

TEST_F(MibChannelTest, OpenChannelsAsWholeRecords) {
  // Channel 52 is the only one that qualifies as open: 56 has the same EEPROM flag but gets a
  // non-zero closed time below, and 60 lacks bit 0x01. The Ex query returns the address of the
  // whole record, not of its current info.
  ASSERT_EQ(mibChTlbSetChannelEepromInfo(t_, 1, 52, 0x01), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibChTlbSetChannelEepromInfo(t_, 1, 56, 0x01), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibChTlbSetChannelEepromInfo(t_, 1, 60, 0x02), NDIS_STATUS_SUCCESS);
  const ULONG64 closed = 123456789;
  ASSERT_EQ(mibChTlbSetChannelTGhInfo(t_, 1, 56, &closed), NDIS_STATUS_SUCCESS);
  void* list[255];
  UCHAR count = 0;
  ASSERT_EQ(mibChTlbGetChannelsByTypeEx(t_, 1, 10, &count, list), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(list[0], &t_->records[1][52]);
  // Type 2 is good for the plain query but refused here, and the refusal must also clear the count
  // and the first list entry left by the successful call before it.
  EXPECT_EQ(mibChTlbGetChannelsByTypeEx(t_, 1, 2, &count, list), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list[0], nullptr);
  ULONG64 time = 0;
  ASSERT_EQ(mibChTlbGetChannelTGhInfo(t_, 1, 56, &time), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(time, closed);
  // No current info was ever set for channel 56; its number got there through the EEPROM and
  // closed-time setters.
  EXPECT_EQ(t_->records[1][56].currentInfo[0], 56);  // every set names the channel
}

TEST_F(MibChannelTest, ChangeDetection) {
  // A change is reported only when the old flags had both 0x01 and 0x08 and the new ones lack
  // either. So 0x09 to 0x0B gives 0, as both bits stay, and 0x01 to 0x00 gives 0, as 0x08 was not
  // set before.
  const struct {
    UCHAR before, after;
    ULONG changed;
  } cases[] = {{0x09, 0x01, 1}, {0x09, 0x08, 1}, {0x09, 0x0B, 0}, {0x01, 0x00, 0}, {0x08, 0x00, 0}};
  for (auto c : cases) {
    SetFlags(0, 3, c.before);
    UCHAR info[kMibChannelInfoSize] = {};
    // The caller's channel byte is wrong here; the table must store 3 all the same, as checked
    // below.
    info[0] = 0;
    info[1] = c.after;
    info[1203] = 0x77;
    ULONG changed = 9;
    ASSERT_EQ(mibChTlbSetChannelCurrentInfo(t_, 0, 3, info, &changed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(changed, c.changed) << int(c.before) << "->" << int(c.after);
    EXPECT_EQ(t_->records[0][3].currentInfo[0], 3);
    EXPECT_EQ(t_->records[0][3].currentInfo[1203], 0x77);
    EXPECT_EQ(t_->records[0][3].unused[0], 0);
  }
}

// Only two bands exist: band 2 (and channel 255) is refused without touching memory.
TEST_F(MibChannelTest, BandAndChannelBounds) {
  // Seeded with a non-null value, so the null expected after the refused call proves that the
  // getter wrote the output.
  UCHAR* p = reinterpret_cast<UCHAR*>(1);
  MibChannelRecord* record = nullptr;
  EXPECT_EQ(mibChTlbGetChannelInfo(t_, 1, 254, &record), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(record, &t_->records[1][254]);
  EXPECT_EQ(mibChTlbGetChannelCurrentInfo(t_, 2, 1, &p), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(mibChTlbGetChannelEepromInfoFat(t_, 2, 1), nullptr);
  EXPECT_EQ(mibChTlbGetChannelCurrentInfoFat(t_, -1, 1), nullptr);
  EXPECT_EQ(mibChTlbGetChannelInfo(t_, 0, 255), nullptr);
  EXPECT_EQ(mibChTlbGetChannelTGdInfo(t_, 2, 0, &p), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibChTlbSetChannelEepromInfo(t_, 2, 1, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibChTlbSetChannelEepromInfoFat(t_, 0, 255, 1), STATUS_UNSUCCESSFUL);
  const ULONG64 time = 1;
  EXPECT_EQ(mibChTlbSetChannelTGhInfo(t_, 2, 1, &time), STATUS_UNSUCCESSFUL);
  UCHAR info[kMibChannelInfoSize] = {};
  ULONG changed = 0;
  EXPECT_EQ(mibChTlbSetChannelCurrentInfo(t_, 2, 1, info, &changed), STATUS_UNSUCCESSFUL);
  void* list[255];
  UCHAR count = 7;
  EXPECT_EQ(mibChTlbGetChannelsByType(t_, 2, 2, &count, list), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(dbgLogHasBreadcrumb("mibChTlbGetChannelCurrentInfo"));
  EXPECT_TRUE(dbgLogHasBreadcrumb("mibChTlbGetChannelTGdInfo"));

  // The value is stored with its low byte first, so the 0x04 of 0x04000001 ends up in byte 3.
  ASSERT_EQ(mibChTlbSetChannelEepromInfoFat(t_, 0, 9, 0x04000001), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibChTlbGetChannelEepromInfoFat(t_, 0, 9)[3], 4);
  EXPECT_EQ(mibChTlbGetChannelEepromInfo(t_, 0, 9), t_->records[0][9].eepromInfo);
}

TEST_F(MibChannelTest, WorkArrayFailure) {
  SetFlags(0, 1, 0x01);
  void* list[255];
  UCHAR count = 7;
  // One request to the pool is tried kPoolTries times, so failing that many allocations makes
  // exactly one request fail. The fault is used up by the first query and has to be armed again
  // for the second.
  platform::PoolFailAllocations(kPoolTries);
  EXPECT_EQ(mibChTlbGetChannelsByType(t_, 0, 2, &count, list), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(count, 0);
  platform::PoolFailAllocations(kPoolTries);
  EXPECT_EQ(mibChTlbGetChannelsByTypeEx(t_, 0, 10, &count, list), STATUS_UNSUCCESSFUL);
}

}  // namespace
