/*
 * Exercises the value tables of a Mib: numeric ordinals with counters kept per processor,
 * variable-length values, the host command table and the registry tables. The fixture initializes
 * one Mib from a descriptor and borrows pointers to its tables, so most tests call the table
 * functions directly and then check the raw words, slots and capacities behind them. The locked
 * calls take the Mib itself and must leave its lock free and the interrupt level back at passive.
 * Refusals are tested by filling outputs with a marker first and checking what became of it.
 */
#include <algorithm>
#include <iterator>
#include <thread>

#include "win_driver/framework/tests/mib_test_util.h"

namespace {

class MibValuesTest : public MibTest {
 protected:
  void SetUp() override {
    MibTest::SetUp();
    MibDescriptor d{};
    std::strcpy(d.name, "HMAC MIB");
    // These numbers are the highest valid index, not a count: ordinal 75, slot 14 and command 10
    // are accepted below, while 76, 15 and 11 are refused.
    d.ordinals = 75;
    d.varLenOrdinals = 14;
    d.hostCommands = 10;
    mib_ = mibConstruct();
    ASSERT_EQ(mibInitialize(mib_, &d), NDIS_STATUS_SUCCESS);
    // Borrowed pointers: the tables belong to the Mib and are gone after mibFree.
    ord_ = mib_->ordTable;
    vl_ = mib_->varLenTable;
  }
  void TearDown() override {
    mibFree(mib_);
    MibTest::TearDown();
  }
  Mib* mib_ = nullptr;
  MibOrdinalTable* ord_ = nullptr;
  MibVarLenOrdinalTable* vl_ = nullptr;
};

TEST_F(MibValuesTest, OrdinalOperations) {
  ULONG v = 0;
  EXPECT_EQ(mibOrdTblSet(ord_, 10, 100), NDIS_STATUS_SUCCESS);
  // The step is signed, so adding -30 to 100 gives 70. The form with an output pointer returns a
  // status; the shorter one returns the new value itself.
  EXPECT_EQ(mibOrdTblInterlockedIncrement(ord_, 10, -30, &v), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(v, 70u);
  EXPECT_EQ(mibOrdTblInterlockedIncrement(ord_, 10, 5), 75u);
  EXPECT_EQ(mibOrdTblInterlockedDecrement(ord_, 10, 0, &v), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(v, 74u);
  EXPECT_EQ(mibOrdTblInterlockedDecrement(ord_, 10), 73u);
  EXPECT_EQ(mibOrdTblUnlockedIncrement(ord_, 10, 7, &v), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(v, 80u);
  EXPECT_EQ(mibOrdTblUnlockedDecrement(ord_, 10), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(ord_, 10), 79u);
  // Ordinal 11 was never set and starts at 0, so adding -1 gives all ones, which the signed read
  // below returns as -1.
  EXPECT_EQ(mibOrdTblInterlockedIncrement(ord_, 11, -1), 0xFFFFFFFFu);

  // Bits add up over calls: 0x8001 and 0x20 make 0x8021, and clearing 0x8000 leaves 0x21.
  EXPECT_EQ(mibOrdTblInterlockedBitSet(ord_, 12, 0x8001), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblInterlockedBitSet(ord_, 12, 0x20), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblInterlockedBitClear(ord_, 12, 0x8000), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdTblGet(ord_, 12), 0x21u);
  LONG signedValue = 0;
  EXPECT_EQ(mibOrdTblGet(ord_, 11, &signedValue), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(signedValue, -1);
}

// Ordinals 0..75 exist (76 values); every operation on 76 is refused and touches nothing.
TEST_F(MibValuesTest, OrdinalAboveHighestIsRefused) {
  // Written straight into the array to show that word 75 exists and is the one the getter reads.
  ord_->values[75] = 5;
  ULONG v = 0xAB;
  EXPECT_EQ(mibOrdTblGet(ord_, 75, &v), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(v, 5u);
  // The marker must survive every refused call below, so a refusal may not write its output.
  v = 0xAB;
  const NDIS_STATUS results[] = {
      mibOrdTblGet(ord_, 76, &v),
      mibOrdTblSet(ord_, 76, 1),
      mibOrdTblInterlockedIncrement(ord_, 76, 1, &v),
      mibOrdTblUnlockedIncrement(ord_, 76, 1, &v),
      mibOrdTblInterlockedDecrement(ord_, 76, 0, &v),
      mibOrdTblUnlockedDecrement(ord_, 76),
      mibOrdTblInterlockedBitSet(ord_, 0xFFFFFFFF, 1),
      mibOrdTblInterlockedBitClear(ord_, 76, 1),
  };
  for (NDIS_STATUS s : results) EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(v, 0xABu);
  // The forms that return the value have no status to give, so a refusal reads as 0.
  EXPECT_EQ(mibOrdTblGet(ord_, 76), 0u);
  EXPECT_EQ(mibOrdTblInterlockedIncrement(ord_, 76, 1), 0u);
  EXPECT_EQ(mibOrdTblGet(nullptr, 1, &v), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(dbgLogHasBreadcrumb("mibOrdTblSet"));
}

// Statistics counters kept per processor: adders on their own processors write their own
// blocks (the word stays as it was), and every read, reset and read-back sees the sum.
TEST_F(MibValuesTest, CountersKeptPerProcessorAreSummedAndResetWhole) {
  constexpr ULONG kCounter = 20, kBytes = 21;
  mibOrdTblSet(ord_, kCounter, 7);
  ULONG processors[3] = {};
  for (ULONG t = 0; t < 3; t++) {
    // Each thread is joined before the next one starts, so the unlocked adds to kBytes never run
    // at the same time.
    std::thread([&, t] {
      processors[t] = KeGetCurrentProcessorNumber();
      for (int i = 0; i < 100; i++) {
        mibOrdTblCounterAdd(ord_, kCounter, 1);
        mibOrdTblCounterUnlockedAdd(ord_, kBytes, 1500);
      }
    }).join();
  }
  EXPECT_EQ(ord_->values[kCounter], 7);  // the adds went to the processors' slots
  // An ordinal has a slot once it has been added to; a negative number would mean it has none.
  const LONG slot = mibOrdTblCounterSlot(ord_, kCounter);
  ASSERT_GE(slot, 0);
  for (ULONG p : processors) {  // numbers repeat past MAXIMUM_PROCESSORS threads
    // Threads that ran on the same processor share one block, so two of them leave 200 in it
    // rather than 100.
    const LONG adders = static_cast<LONG>(std::count(std::begin(processors), std::end(processors), p));
    EXPECT_EQ(ord_->perProcessor[p * kMibCounterSlots + slot], 100 * adders) << "processor " << p;
  }
  // The word's 7 plus three threads of 100 adds gives 307; for the bytes, 300 adds of 1500 give
  // 450000.
  EXPECT_EQ(mibOrdTblGet(ord_, kCounter), 307u);
  EXPECT_EQ(mibOrdTblGet(ord_, kBytes), 450000u);
  // The other forms on a counter: on its word, each read back as the sum.
  EXPECT_EQ(mibOrdTblInterlockedIncrement(ord_, kCounter, 3), 310u);
  ULONG v = 0;
  EXPECT_EQ(mibOrdTblUnlockedIncrement(ord_, kCounter, 1, &v), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(v, 311u);
  EXPECT_EQ(mibOrdTblInterlockedDecrement(ord_, kCounter), 310u);
  // A reset clears every processor's slot; adds after it count from the new value.
  EXPECT_EQ(mibOrdTblSet(ord_, kCounter, 0), NDIS_STATUS_SUCCESS);
  for (ULONG p : processors) EXPECT_EQ(ord_->perProcessor[p * kMibCounterSlots + slot], 0);
  EXPECT_EQ(mibOrdTblGet(ord_, kCounter), 0u);
  mibOrdTblCounterAdd(ord_, kCounter, 2);
  EXPECT_EQ(mibOrdTblGet(ord_, kCounter), 2u);
  // The sum wraps as the single word did.
  mibOrdTblSet(ord_, kBytes, 0xFFFFFFFF);
  // 0xFFFFFFFF plus 2 wraps at 32 bits to 1, though one part sits in the word and the other in a
  // processor's slot.
  mibOrdTblCounterAdd(ord_, kBytes, 2);
  EXPECT_EQ(mibOrdTblGet(ord_, kBytes), 1u);
  // A refused ordinal touches nothing and leaves its breadcrumb.
  EXPECT_EQ(mibOrdTblCounterAdd(ord_, 76, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibOrdTblCounterUnlockedAdd(nullptr, 1, 1), STATUS_UNSUCCESSFUL);
  // The breadcrumb carries the interlocked increment's name because a refused counter add falls
  // through to that plain form.
  EXPECT_TRUE(dbgLogHasBreadcrumb("mibOrdTblInterlockedIncrement"));
}

// A run of adds through the processor's block fetched once: the first add of an ordinal
// gives it its slot, later ones land in that processor's slot, and refusals go the way of
// the plain forms.
TEST_F(MibValuesTest, CounterAddsThroughAFetchedBlockReadWhole) {
  constexpr ULONG kCounter = 30, kBytes = 31;
  mibOrdTblSet(ord_, kCounter, 5);
  ULONG processors[2] = {};
  for (ULONG t = 0; t < 2; t++) {
    std::thread([&, t] {
      processors[t] = KeGetCurrentProcessorNumber();
      // Fetched on the adding thread, since the block belongs to the processor the call runs on.
      volatile LONG* block = mibOrdTblCounterBlock(ord_);
      // The processor number is taken modulo the number of blocks, so higher processors share a
      // block with lower ones. A failed ASSERT here leaves only the lambda; the test itself goes
      // on.
      ASSERT_EQ(block, ord_->perProcessor + processors[t] % kMibCounterProcessors * kMibCounterSlots);
      for (int i = 0; i < 50; i++) {
        EXPECT_EQ(mibOrdTblCounterAdd(ord_, block, kCounter, 1), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(mibOrdTblCounterUnlockedAdd(ord_, block, kBytes, 100), NDIS_STATUS_SUCCESS);
      }
    }).join();
  }
  EXPECT_EQ(ord_->values[kCounter], 5);
  ASSERT_GE(mibOrdTblCounterSlot(ord_, kBytes), 0);
  // The word's 5 plus 2 threads of 50 adds gives 105, and 100 adds of 100 bytes give 10000.
  EXPECT_EQ(mibOrdTblGet(ord_, kCounter), 105u);
  EXPECT_EQ(mibOrdTblGet(ord_, kBytes), 10000u);
  // Out of range, or without a table, nothing changes and the breadcrumb is left.
  volatile LONG* block = mibOrdTblCounterBlock(ord_);
  EXPECT_EQ(mibOrdTblCounterAdd(ord_, block, 76, 1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibOrdTblCounterUnlockedAdd(ord_, block, 76, 1), STATUS_UNSUCCESSFUL);
  // Without a table there is no block, and the add below must cope with both being null.
  EXPECT_EQ(mibOrdTblCounterBlock(nullptr), nullptr);
  EXPECT_EQ(mibOrdTblCounterUnlockedAdd(nullptr, nullptr, 1, 1), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(dbgLogHasBreadcrumb("mibOrdTblUnlockedIncrement"));
}

// Past the slots a table has, a counter is added to its word and reads the same.
TEST_F(MibValuesTest, CountersPastTheSlotsAddToTheirWords) {
  MibDescriptor d{};
  std::strcpy(d.name, "MMAC MIB");
  d.ordinals = kMibCounterSlots + 10;
  Mib* mib = mibConstruct();
  ASSERT_EQ(mibInitialize(mib, &d), NDIS_STATUS_SUCCESS);
  MibOrdinalTable* t = mib->ordTable;
  // Slots are given out in order of first use, so ordinals 1 up to kMibCounterSlots get one and
  // the last ten do not. Each ordinal is given its own number as value, so a mix-up between two of
  // them would show.
  for (ULONG o = 1; o <= kMibCounterSlots + 10; o++) mibOrdTblCounterAdd(t, o, static_cast<LONG>(o));
  for (ULONG o = 1; o <= kMibCounterSlots + 10; o++) {
    EXPECT_EQ(mibOrdTblGet(t, o), o) << o;
    EXPECT_EQ(mibOrdTblCounterSlot(t, o) >= 0, o <= kMibCounterSlots) << o;
  }
  mibOrdTblCounterUnlockedAdd(t, kMibCounterSlots + 10, 1);
  // This ordinal has no slot, so its word holds the whole value: its own number plus the one just
  // added.
  EXPECT_EQ(t->values[kMibCounterSlots + 10], static_cast<LONG>(kMibCounterSlots + 11));
  mibFree(mib);
}

TEST_F(MibValuesTest, VarLenBuffersGrowButNeverShrink) {
  UCHAR big[200];
  // Each byte equals its position, so a copy taken from big + 50 must start with 50.
  for (int i = 0; i < 200; ++i) big[i] = static_cast<UCHAR>(i);
  ASSERT_EQ(mibOrdVarLenTblSet(vl_, 3, 100, big), NDIS_STATUS_SUCCESS);
  void* first = mibOrdVarLenTblGet(vl_, 3);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(mibRecordGetLength(first), 100u);

  // 20 bytes fit in the buffer of 100, so the same buffer is used again: the pointer and capacity
  // stay, and only the record length drops to 20.
  ASSERT_EQ(mibOrdVarLenTblSet(vl_, 3, 20, big + 50), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdVarLenTblGet(vl_, 3), first);
  EXPECT_EQ(vl_->slots[3].capacity, 100u);
  EXPECT_EQ(mibRecordGetLength(first), 20u);
  EXPECT_EQ(static_cast<UCHAR*>(first)[0], 50);

  // A null source unsets the slot and keeps the buffer for the next set that fits.
  ASSERT_EQ(mibOrdVarLenTblSet(vl_, 3, 20, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdVarLenTblGet(vl_, 3), nullptr);
  EXPECT_EQ(vl_->slots[3].capacity, 100u);
  ASSERT_EQ(mibOrdVarLenTblSet(vl_, 3, 100, big), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdVarLenTblGet(vl_, 3), first);

  // 200 bytes exceed the capacity of 100, so the slot needs a larger buffer. The old pointer in
  // first is not used from here on.
  ASSERT_EQ(mibOrdVarLenTblSet(vl_, 3, 200, big), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vl_->slots[3].capacity, 200u);
  EXPECT_EQ(std::memcmp(mibOrdVarLenTblGet(vl_, 3), big, 200), 0);

  const UCHAR six[6] = {1, 2, 3, 4, 5, 6};
  // Slot 14 is the highest one and must work like the others.
  ASSERT_EQ(mibOrdVarLenTblSet(vl_, 14, 6, six), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibRecordGetLength(mibOrdVarLenTblGet(vl_, 14)), 6u);

  // Reset: zeroed bytes of the asked size, in place when they fit.
  ASSERT_EQ(mibOrdVarLenTblReset(vl_, 3, 150), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vl_->slots[3].capacity, 200u);
  const UCHAR zeros[150] = {};
  EXPECT_EQ(std::memcmp(mibOrdVarLenTblGet(vl_, 3), zeros, 150), 0);
  // Slot 11 has no buffer yet, so a reset also allocates one of the asked size.
  ASSERT_EQ(mibOrdVarLenTblReset(vl_, 11, 4328), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibRecordGetLength(mibOrdVarLenTblGet(vl_, 11)), 4328u);
}

TEST_F(MibValuesTest, VarLenGrowthFailureLeavesSlotEmpty) {
  UCHAR data[64] = {7};
  ASSERT_EQ(mibOrdVarLenTblSet(vl_, 2, 8, data), NDIS_STATUS_SUCCESS);
  // Armed again before each call so that the allocation fails through all of its tries, not just
  // the first.
  platform::PoolFailAllocations(kPoolTries);
  EXPECT_EQ(mibOrdVarLenTblSet(vl_, 2, 64, data), STATUS_UNSUCCESSFUL);
  platform::PoolFailAllocations(kPoolTries);
  EXPECT_EQ(mibOrdVarLenTblReset(vl_, 4, 64), STATUS_UNSUCCESSFUL);
  platform::PoolClearFaults();
  // The earlier 8-byte value is not kept when growing fails: the slot ends up unset with capacity
  // 0, so a caller cannot read stale data as if the set had worked.
  EXPECT_EQ(mibOrdVarLenTblGet(vl_, 2), nullptr);
  EXPECT_EQ(vl_->slots[2].capacity, 0u);
  EXPECT_EQ(mibOrdVarLenTblGet(vl_, 4), nullptr);
}

TEST_F(MibValuesTest, VarLenSlotAboveHighestIsRefused) {
  UCHAR data[4] = {1, 2, 3, 4};
  // Starts as a non-null dummy, so the null check below proves that a refused get clears its
  // output.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(mibOrdVarLenTblSet(vl_, 15, 4, data), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibOrdVarLenTblReset(vl_, 15, 4), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibOrdVarLenTblGet(vl_, 15, &out), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 15, 4, data), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibOrdVarLenTblSetLocked(mib_, 15, 4, data), STATUS_UNSUCCESSFUL);
}

// The locked copy never reads past the stored value, and leaves the locker free.
TEST_F(MibValuesTest, LockedGetRefusesUnsetOrShorterValues) {
  UCHAR dst[16];
  std::memset(dst, 0xCC, sizeof(dst));
  EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 10, 6, dst), STATUS_UNSUCCESSFUL);
  const UCHAR four[4] = {1, 2, 3, 4};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib_, 10, 4, four), NDIS_STATUS_SUCCESS);
  // Only 4 bytes are stored, so asking for 16 is refused as a whole, without a partial copy.
  EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 10, 16, dst), STATUS_UNSUCCESSFUL);
  for (UCHAR b : dst) EXPECT_EQ(b, 0xCC);
  EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 10, 4, nullptr), STATUS_UNSUCCESSFUL);
  // Asking for less than is stored is allowed: three bytes are copied and the fourth keeps its
  // fill.
  EXPECT_EQ(mibOrdVarLenTblGetLocked(mib_, 10, 3, dst), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(dst[2], 3);
  EXPECT_EQ(dst[3], 0xCC);
  // Checked after refusals as well as successes: a path that returned early without unlocking
  // would leave the lock held or the interrupt level raised.
  EXPECT_EQ(vl_->locker->lock.locked.load(), 0u);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// A kept copy is copied again exactly when the slot was set, reset or its pointer handed
// out; a refused copy is not kept. A mark written into the destination shows a skipped copy.
TEST_F(MibValuesTest, KeptCopyFollowsEveryChangeOfTheSlot) {
  UCHAR dst[4];
  // A zeroed copy state means that nothing is kept yet, so the first refresh cannot be skipped.
  MibVarLenCopy copy{};
  EXPECT_EQ(mibOrdVarLenTblRefreshLocked(mib_, 10, 4, dst, &copy), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(copy.valid, 0u);
  const UCHAR first[4] = {1, 2, 3, 4};
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib_, 10, 4, first), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(mibOrdVarLenTblRefreshLocked(mib_, 10, 4, dst, &copy), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(dst[3], 4);
  dst[0] = 0xEE;
  ASSERT_EQ(mibOrdVarLenTblRefreshLocked(mib_, 10, 4, dst, &copy), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(dst[0], 0xEE) << "unchanged slot, no copy";

  struct Change {
    const char* what;
    void (*apply)(Mib*);
    UCHAR expected;
  };
  // Each entry changes slot 10 in a different way and names the first byte expected afterwards.
  // Merely fetching the pointer has to count as a change, because a later write through it goes
  // past the table unseen.
  const Change changes[] = {
      {"set", [](Mib* m) { const UCHAR v[4] = {9, 9, 9, 9}; mibOrdVarLenTblSet(m->varLenTable, 10, 4, v); }, 9},
      {"locked set", [](Mib* m) { const UCHAR v[4] = {8, 8, 8, 8}; mibOrdVarLenTblSetLocked(m, 10, 4, v); }, 8},
      {"written through the handed-out pointer",
       [](Mib* m) { static_cast<UCHAR*>(mibOrdVarLenTblGet(m->varLenTable, 10))[0] = 7; }, 7},
      {"reset", [](Mib* m) { mibOrdVarLenTblReset(m->varLenTable, 10, 4); }, 0},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply(mib_);
    // 0xEE is none of the expected bytes, so a refresh that wrongly skipped the copy would leave
    // it standing and fail the check.
    dst[0] = 0xEE;
    ASSERT_EQ(mibOrdVarLenTblRefreshLocked(mib_, 10, 4, dst, &copy), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(dst[0], c.expected);
  }
  // Cleared: refused, and the earlier copy is no longer kept.
  ASSERT_EQ(mibOrdVarLenTblSet(vl_, 10, 0, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibOrdVarLenTblRefreshLocked(mib_, 10, 4, dst, &copy), STATUS_UNSUCCESSFUL);
  // If the old copy still counted as valid, the caller could go on using a value that the slot no
  // longer has.
  EXPECT_EQ(copy.valid, 0u);
  EXPECT_EQ(mibOrdVarLenTblRefreshLocked(mib_, 15, 4, dst, &copy), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibOrdVarLenTblRefreshLocked(mib_, 10, 4, dst, nullptr), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(vl_->locker->lock.locked.load(), 0u);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(MibValuesTest, HostCommandTableBounds) {
  MibHostCmdTable* t = mib_->hostCmdTable;
  const MhiffCommandEntry e{12, nullptr, nullptr};
  // The setter takes the row before the command, while mibMhiffTblGetEntry takes the command
  // before the row. Rows 0 and 1 exist, and commands run up to 10.
  EXPECT_EQ(mibMhiffTblSet(t, 0, 10, &e), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibMhiffTblSet(t, 0, 11, &e), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibMhiffTblSet(t, 2, 1, &e), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibMhiffTblGetEntry(t, 11, 0), nullptr);
  EXPECT_EQ(mibMhiffTblGetEntry(t, 1, 2), nullptr);
  EXPECT_EQ(mibMhiffTblGetEntry(t, 10, 1)->fixedLength, 0);  // row 1 untouched
  USHORT length = 99;
  EXPECT_EQ(mibMhiffTblGetCmdLen(t, 10, &length), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(length, 12);
  // Set back to the marker so that the last check shows a refused command leaves the length alone.
  length = 99;
  EXPECT_EQ(mibMhiffTblGetCmdLen(t, 11, &length), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(length, 99);
}

TEST_F(MibValuesTest, RegistryTablesRefuseIndexesAboveHighest) {
  MibRegIntTable* reg = mibRegTblConstruct();
  ASSERT_NE(reg, nullptr);
  RegIntRow rows[2] = {};
  // Two rows with indexes 0 and 2: the valid range follows the highest index, not the number of
  // rows, so 2 is accepted and 3 is refused.
  rows[0].index = 0;
  rows[0].defaultValue = 3;
  rows[1].index = 2;
  rows[1].defaultValue = 4;
  std::strcpy(rows[0].keyword, "A");
  std::strcpy(rows[1].keyword, "B");
  rows[0].maximum = rows[1].maximum = -1;
  // Nothing is put into this store, so the tables fall back on the rows' default values.
  platform::ndis::ConfigStore store;
  NDIS_HANDLE h = platform::ndis::OpenConfiguration(store);
  ASSERT_EQ(mibRegTblInitialize(reg, 2, h, "RegTbl x", rows), NDIS_STATUS_SUCCESS);
  ULONG v = 0;
  EXPECT_EQ(mibRegTblGet(reg, 2, &v), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(mibRegTblSetInt(reg, 2, 8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(mibRegTblGet(reg, 2), 8u);
  EXPECT_EQ(mibRegTblGet(reg, 3, &v), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(mibRegTblSetInt(reg, 3, 1), STATUS_UNSUCCESSFUL);
  mibRegTblFree(reg);

  // No rows: the table cannot be read.
  reg = mibRegTblConstruct();
  EXPECT_EQ(mibRegTblInitialize(reg, 2, h, "RegTbl x", nullptr), STATUS_UNSUCCESSFUL);
  // The table is freed even though its initialization failed, since constructing it already took
  // memory.
  mibRegTblFree(reg);

  MibRegStrTable* str = mibRegStrTblConstruct();
  RegStrRow srow{};
  srow.index = 1;
  std::strcpy(srow.keyword, "Name");
  std::strcpy(srow.defaultText, "abc");
  // The length counts the terminator: three letters and the closing zero.
  srow.defaultLength = 4;
  ASSERT_EQ(mibRegStrTblInitialize(str, 1, h, "RegStrTbl x", &srow), NDIS_STATUS_SUCCESS);
  ASSERT_NE(mibRegStrTblGet(str, 1), nullptr);
  EXPECT_STREQ(mibRegStrTblGet(str, 1)->text, "abc");
  EXPECT_EQ(mibRegStrTblGet(str, 2), nullptr);
  mibRegStrTblFree(str);
  // Closed last because both kinds of table are initialized through this handle.
  NdisCloseConfiguration(h);
}

}  // namespace
