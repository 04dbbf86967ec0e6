// Firmware debug dumps: the debug-memory capture, the error log into NDIS error-log
// entries, the event log and the register snapshot.
#include "platform/ndis/miniport.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/dbm_dump.h"
#include "win_driver/hardware/tests/nic_fixture.h"

namespace nictest {
namespace {

using ErrorEntry = sim::ucode::Microcode::ErrorEntry;

class DumpTest : public NicTest {
 protected:
  FirmwareDebugModule* dbg() { return alon_->debugModule; }
  // Picks the Alon's entries out of the shared NDIS error log by their code and keeps their order,
  // which the tests rely on when they index the result. The entries are copies, so later logging
  // does not change them.
  std::vector<platform::ndis::ErrorLogEntry> AlonEntries() {
    std::vector<platform::ndis::ErrorLogEntry> out;
    for (auto& e : platform::ndis::ErrorLogEntries())
      if (e.code == kErrorLogCodeAlon) out.push_back(e);
    return out;
  }
  // Fills the seven words with consecutive values, so a logged value tells both its entry and its
  // position: 0x206 can only be word 6 of Entry(0x200).
  static ErrorEntry Entry(uint32_t base) {
    ErrorEntry e;
    for (uint32_t i = 0; i < 7; i++) e[i] = base + i;
    return e;
  }
};

TEST_F(DumpTest, FirmwareErrorWhileActiveDumpsTheErrorLog) {
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  nic().microcode.RaiseFirmwareError({Entry(0x100), Entry(0x200)});
  Run(500);
  EXPECT_EQ(alon_->nicStateHandler, nicStateError);
  auto entries = AlonEntries();
  // One announcement comes first, then one log entry for each word: 2 error entries of 7 words
  // make 14.
  ASSERT_EQ(entries.size(), 1u + 14u);
  EXPECT_EQ(entries[0].values, (std::vector<ULONG>{0x4E4F4C41, 271}));
  EXPECT_EQ(entries[1].values, (std::vector<ULONG>{0x4E4F4C41, 299, 0x100}));
  // Index 14 is 1 announcement + 7 words of the first entry + 6, the last word of the second
  // entry, hence 0x200 + 6.
  EXPECT_EQ(entries[14].values, (std::vector<ULONG>{0x4E4F4C41, 299, 0x206}));
  EXPECT_EQ(dbg()->errorLogDumpCount, 1u);
  // The saved record starts with the entry count, low byte first, so its first byte is 2.
  EXPECT_EQ(dbg()->savedErrorLogs[0].bytes[0], 2);
  // The register snapshot was taken, and the lower MAC was told.
  EXPECT_EQ(dbg()->registerSnapshot[0x028 / 4], dev().Reg(0x028));
  bool told = false;
  // The results are ORed together because other notifications may be in the list as well, and the
  // position of this one does not matter.
  for (auto& n : Up().notifications) told |= n[0] == 2 && n[1] == 0x80;
  EXPECT_TRUE(told);
  // A reload brings it back.
  EXPECT_EQ(alonNicConfig(alon_, 0, 0x00), STATUS_SUCCESS);
  EXPECT_TRUE(Active());
}

TEST_F(DumpTest, ErrorLogClaimingTooManyEntriesGivesOnlyTheAnnouncement) {
  ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  // One entry is supplied but ten are claimed. The count is not cut down to a usable number: the
  // words are left out altogether and just the announcement is logged.
  nic().microcode.RaiseFirmwareError({Entry(1)}, 10);
  Run(500);
  EXPECT_EQ(AlonEntries().size(), 1u);
}

TEST_F(DumpTest, ThirdDumpOverwritesTheSecondRecordOnly) {
  ASSERT_EQ(Create(Family::CalvexB), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  for (uint32_t n = 1; n <= 3; n++) {
    // The loop number is written over the count word at the start of the log, so the first byte of
    // a saved record tells which dump filled it.
    dev().SetDeviceMemory(dbg()->errorLogAddress, n);
    nicDbgDumpErrorLog(dbg());
  }
  EXPECT_EQ(dbg()->savedErrorLogs[0].bytes[0], 1);
  EXPECT_EQ(dbg()->savedErrorLogs[1].bytes[0], 3);
  // The count goes on rising after both records are in use, so it is not an index into
  // savedErrorLogs.
  EXPECT_EQ(dbg()->errorLogDumpCount, 3u);
}

TEST_F(DumpTest, EventLogIsReadAndKeptOnlyWhenAsked) {
  ASSERT_EQ(Create(Family::CalvexA), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  std::vector<uint32_t> words(300);
  for (uint32_t i = 0; i < 300; i++) words[i] = i;
  // 100 entries of 3 words fill the 300 words, which gives the 1,200 bytes expected below.
  nic().microcode.WriteEventLog(100, 1, words);
  nicDbgDumpEventLog(dbg());
  EXPECT_EQ(dbg()->eventLogCopy, nullptr);  // read and discarded
  DbgFlags = 0x200;
  nicDbgDumpEventLog(dbg());
  ASSERT_NE(dbg()->eventLogCopy, nullptr);
  EXPECT_EQ(dbg()->eventLogCopySize, 1200u);
  EXPECT_EQ(dbg()->eventLogWordsPerEntry, 3u);
  // Word 299 starts at byte 1,196 and is stored low byte first, so 299 = 0x12B shows up as 0x2B.
  EXPECT_EQ(dbg()->eventLogCopy[4 * 299], 299 & 0xFF);
}

TEST_F(DumpTest, EventLogSizeFromTheDeviceIsBoundedByDataMemory) {
  DbgFlags = 0x200;
  ASSERT_EQ(Create(Family::Brisel), STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  // 0x40000000 entries of 12 bytes are 3 * 2^32 bytes, which wraps to 0 in 32 bits. A size worked
  // out in 32 bits would look like an empty log, while the test demands a copy.
  nic().microcode.WriteEventLog(0x40000000, 1, {});  // 12 GiB claimed
  nicDbgDumpEventLog(dbg());
  ASSERT_NE(dbg()->eventLogCopy, nullptr);
  // The copied bytes start 16 bytes after the log's address, so those 16 count towards the limit
  // too. The bounded size must still be a whole number of 12-byte entries.
  EXPECT_LE(dbg()->eventLogAddress + 16 + dbg()->eventLogCopySize, 0x808000u);
  EXPECT_EQ(dbg()->eventLogCopySize % 12, 0u);
  EXPECT_TRUE(dbgLogHasBreadcrumb("nicDbgDumpEventLog"));
  EXPECT_EQ(dev().memory_violations(), 0u);
}

TEST_F(DumpTest, DebugMemoryCapture) {
  struct Case {
    ULONG power;
    ULONG size;
  } cases[] = {{0, 0}, {3, 16384}};
  // Each round builds and destroys its own Alon, with the registry values set before Create.
  for (const Case& c : cases) {
    adapter_.config().SetInt("DbmMemPower", c.power);
    adapter_.config().SetInt("DbmSampleCtl", 0x77);
    ASSERT_EQ(Create(Family::Tolvar), STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    EXPECT_EQ(dbg()->dbmEnabled, c.size ? 1u : 0u);
    if (c.size) {
      // The 128 spare bytes leave room to round the start up to a 128-byte boundary: that moves it
      // by 127 bytes at most, so the full size still fits behind it.
      EXPECT_EQ(dbg()->dbmBuffer.allocatedLength, c.size + 128);
      EXPECT_EQ(dbg()->dbmBuffer.aligned.physicalAddress % 128, 0u);
      EXPECT_EQ(static_cast<UCHAR*>(dbg()->dbmBuffer.aligned.virtualAddress)[c.size - 1], 0x35);
      // The register takes the address divided by 16. The 128-byte alignment guarantees that the
      // shift drops no set bits.
      EXPECT_EQ(dev().Periphery(0x3C3C), static_cast<ULONG>(dbg()->dbmBuffer.aligned.physicalAddress >> 4));
      EXPECT_EQ(dev().Periphery(0x3C00), 0x77u);
    } else {
      EXPECT_EQ(dev().Periphery(0x3C3C), 0u);
      EXPECT_EQ(dev().Periphery(0x3C00), 0u);
    }
    // The request has to succeed in both rounds, whether or not a capture buffer exists.
    AlonObjAddrRequest req{nullptr, 3};
    EXPECT_EQ(alonExGetObjAddr(alon_, &req), STATUS_SUCCESS);
    Destroy();
  }
}

}  // namespace
}  // namespace nictest
