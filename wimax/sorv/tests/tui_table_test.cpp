/*
 * Loads the task table from the embedded rows and from small files written by the tests, then
 * checks it through the lookups in both directions. The fixture moves the process into a fresh
 * temporary directory, because the table's default file name is relative. Whether a test writes
 * that file decides which source ReadTUIs takes. The rows are also parsed one by one through
 * ReadOneTUI, to compare each with what the load stored.
 */
#include "wimax/sorv/tui_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/sched/sched.h"
#include "platform/win32/registry.h"
#include "platform/win32/threads.h"
#include "wimax/sorv/sorv_internal.h"

namespace {

class TuiTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched::Reset();
    platform::win32::RegistryReset();
    char tmpl[] = "/tmp/tuitableXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::getcwd(old_, sizeof old_);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // A null path keeps the default file name, which now resolves inside the temporary directory.
    table_.SetTUIsFilePath(&logger_, nullptr);
  }
  void TearDown() override {
    ::chdir(old_);
    // TearDown has already gone back to the old directory, so the process does not stand in the
    // one being removed.
    std::system(("rm -rf " + dir_).c_str());
  }
  // Binary mode keeps the \r\n and \n of each test's text exactly as written.
  void Write(const std::string& text) { std::ofstream(dir_ + "/MOC_ALLTASKS.csv", std::ios::binary) << text; }

  std::string dir_;
  char old_[4096]{};
  ALogger logger_;
  TuiTable table_;
};

struct Row {
  const char* name;
  uint32_t tui;
};
const Row kSomeRows[] = {
    {"TASK_ID_TRACE_ADAPTER", 0x96000},          {"TASK_ID_VERSIONS_GET", 0x12000},
    {"TASK_ID_VERSIONS_GET_UIDS", 0x18100},      {"TASK_ID_APPLICATION_DEBUG_REF", 0xb8241},
    {"TASK_ID_STAT_VIEWER_COMMAND", 0x12020},    {"TASK_ID_UMAC_INIT", 0x38281},
    {"TASK_ID_DRENKAL_STREAM_CLOSE", 0x282a1},   {"FW_SET_DATA_LOOPBACK_MODE", 0x14183},
};

TEST_F(TuiTableTest, EmbeddedRowsLoadWithoutAFileAndMapBothWays) {
  EXPECT_EQ(table_.ReadTUIs(), 1);
  for (const Row& r : kSomeRows) {
    uint32_t tui = 0;
    EXPECT_EQ(table_.LookupTuiByName("t", r.name, &tui), 1) << r.name;
    EXPECT_EQ(tui, r.tui) << r.name;
    char* name = nullptr;
    EXPECT_EQ(table_.LookupTaskNameByTui("t", r.tui, &name), 1);
    EXPECT_STREQ(name, r.name);
    delete[] name;
  }
  // Every row of the embedded text loads: 50 rows, each found by name with its TUI.
  HMODULE self = platform::win32::ModuleOf(reinterpret_cast<const void*>(&prvRegisterTuisResource));
  HRSRC res = FindResourceA(self, "#101", "TUISFILE");
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(SizeofResource(self, res), 4101u);
  const char* cursor = static_cast<const char*>(LockResource(LoadResource(self, res)));
  // The resource is walked by its size, so the parser gets an explicit end and needs no
  // terminating NUL.
  const char* end = cursor + 4101;
  int rows = 0;
  std::string n;
  uint32_t ref = 0, tui = 0;
  while (table_.ReadOneTUI(&cursor, end, &n, &ref, &tui) == 1) {
    ++rows;
    uint32_t found = 0;
    EXPECT_EQ(table_.LookupTuiByName("t", n.c_str(), &found), 1) << n;
    EXPECT_EQ(found, tui) << n;
    // In the embedded rows the REF or VAL column agrees with bit 19 of the TUI: 0x96000 contains
    // 0x80000 and gives 1, 0x12000 does not and gives 0.
    EXPECT_EQ(ref, (tui >> 19) & 1) << n;
  }
  EXPECT_EQ(rows, 50);
  char* unknown = nullptr;
  EXPECT_EQ(table_.LookupTaskNameByTui("t", 0x77777, &unknown), 0);
  EXPECT_STREQ(unknown, "UNKNOWN_TASK");
  delete[] unknown;
  // Starts at 5 to show that a failed lookup writes 0.
  uint32_t none = 5;
  EXPECT_EQ(table_.LookupTuiByName("t", "NO_SUCH_TASK", &none), 0);
  EXPECT_EQ(none, 0u);
}

TEST_F(TuiTableTest, EmptyFileFallsBackToTheEmbeddedRows) {
  // The file exists and opens but holds no bytes, which is a different road to the embedded rows
  // than a missing file.
  Write("");
  EXPECT_EQ(table_.ReadTUIs(), 1);
  uint32_t tui = 0;
  EXPECT_EQ(table_.LookupTuiByName("t", "TASK_ID_VERSIONS_GET", &tui), 1);
  EXPECT_EQ(tui, 0x12000u);
}

TEST_F(TuiTableTest, FileRowsReplaceTheTableAndABlankLineEndsIt) {
  // The second line holds only its line ending, so the parser reports no row and the load ends
  // with success before LATER_TASK is read. 4660 is 0x1234 in decimal.
  Write("MY_TASK, 1, 2, MOC_FIRMWARE, 3, VAL, 4660, 0x1234\r\n\r\nLATER_TASK, 0, 0, MOC_TRACE, 1, REF, 5, 0x5\r\n");
  EXPECT_EQ(table_.ReadTUIs(), 1);
  uint32_t tui = 0;
  EXPECT_EQ(table_.LookupTuiByName("t", "MY_TASK", &tui), 1);
  EXPECT_EQ(tui, 0x1234u);
  EXPECT_EQ(table_.LookupTuiByName("t", "LATER_TASK", &tui), 0);
  EXPECT_EQ(table_.LookupTuiByName("t", "TASK_ID_VERSIONS_GET", &tui), 0);
}

TEST_F(TuiTableTest, BadRowsFailTheLoadKeepingEarlierRows) {
  struct Case {
    const char* row;
  } cases[] = {
      {"BAD, 0, 0, MOC_TRACE, 1, REQ, 5, 0x5\n"},  // TYPE neither REF nor VAL
      {"BAD, 0, 0, MOC_TRACE, 1, VAL, x, 0x5\n"},   // no decimal TUI
      {"BAD, 0, 0, MOC_TRACE, 1, VAL, 5\n"},        // no hex TUI
      {"BAD 0 0\n"},                                // missing commas
  };
  // Each pass rewrites the file and loads again. ReadTUIs clears the names first, so GOOD must
  // come from the current load, stored before its bad neighbour stopped it.
  for (const Case& c : cases) {
    Write(std::string("GOOD, 0, 0, MOC_TRACE, 1, VAL, 7, 0x7\n") + c.row);
    EXPECT_EQ(table_.ReadTUIs(), 0) << c.row;
    uint32_t tui = 0;
    EXPECT_EQ(table_.LookupTuiByName("t", "GOOD", &tui), 1) << c.row;
    EXPECT_EQ(table_.LookupTuiByName("t", "BAD", &tui), 0) << c.row;
  }
}

}  // namespace
