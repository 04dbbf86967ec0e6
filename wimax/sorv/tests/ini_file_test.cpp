// The INI reader: defaults, the 0x rule, atoi's rule and the 1,023-character cut.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "wimax/sorv/ini_file.h"

namespace fs = std::filesystem;

namespace {

// Each test works in its own temporary directory. WIN32_SIM_ROOT makes that directory stand for
// the root of C:, so the file written as root_/Sorv.ini is the one ini_ opens as C:\Sorv.ini.
// TearDown drops the variable and the directory again.
class IniFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/inifile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
    std::ofstream(root_ / "Sorv.ini") << "[Common]\n"
                                         "Hex=0x10\nHexUpper=0X10\nTrailing=12abc\nWord=abc\nNegative=-7\n"
                                         "Spaced=  +42  \nNoDigits=0x\nWide=0xFFFFFFFF\nHuge=99999999999\n"
                                         "Long="
                                      << std::string(1500, 'v') << "\n";
    ini_.SetFileName("C:\\Sorv.ini");
  }
  void TearDown() override {
    ::unsetenv("WIN32_SIM_ROOT");
    fs::remove_all(root_);
  }
  fs::path root_;
  IniFile ini_;
};

// The values at the edges: "0x" without digits gives 0, 0xFFFFFFFF fills all 32 bits and so reads
// as -1 in an int, and 99999999999 stops at the largest int.
TEST_F(IniFileTest, GetIntReadsHexadecimalOrAsAtoi) {
  struct Case {
    const char* key;
    int want;
  } cases[] = {
      {"Missing", 10000}, {"Hex", 16},     {"HexUpper", 16}, {"Trailing", 12}, {"Word", 0},
      {"Negative", -7},   {"Spaced", 42},  {"NoDigits", 0},  {"Wide", -1},     {"Huge", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(ini_.GetInt("Common", c.key, 10000), c.want) << c.key;
  // The key exists under [Common] only, so the default shows that the section counts too.
  EXPECT_EQ(ini_.GetInt("Other", "Hex", -3), -3);
}

TEST_F(IniFileTest, GetStringGivesANewBufferCutTo1023) {
  // Section and key are written in another case than in the file, and the lookup still has to find
  // them.
  char* v = ini_.GetString("common", "LONG", "d");
  EXPECT_EQ(std::string(v), std::string(1023, 'v'));
  delete[] v;
  v = ini_.GetString("Common", "Missing", "fallback");
  EXPECT_STREQ(v, "fallback");
  delete[] v;
  IniFile fresh;  // ".\demo.ini" in the current directory, which holds none
  // A null default comes back as an empty string in a buffer of its own, which is released like
  // the others.
  v = fresh.GetString("Common", "Hex", nullptr);
  EXPECT_STREQ(v, "");
  delete[] v;
}

}  // namespace
