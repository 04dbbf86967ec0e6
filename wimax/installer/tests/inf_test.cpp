// The INF reader under bindsetup: fields, quotes, comments, [Strings], the WIN4 check,
// and the component id with its decorated fallback.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/setupapi.h"
#include "platform/win32/shell.h"
#include "platform/win32/sysimage.h"
#include "wimax/installer/bindsetup_internal.h"

namespace fs = std::filesystem;
using platform::win32::InfFile;
using platform::win32::ParseInf;

namespace {

// These tests feed small INF texts to the parser in memory, then go through the SetupAPI calls and
// the installer's own helpers on real files. Parse runs ParseInf on a string and hands back the
// parsed result for direct inspection. The InfFiles fixture points WIN32_SIM_ROOT at a fresh
// temporary directory, so a file written under root_ shows up on the simulated C: drive. Each of
// those tests therefore writes its files before it opens or reads them, and the directory goes
// away in TearDown.
const InfFile Parse(const std::string& text) {
  InfFile inf;
  ParseInf(text, &inf);
  return inf;
}

TEST(InfReader, FieldsQuotesCommentsAndStrings) {
  const InfFile inf = Parse(
      "[Version]\nSignature=\"$Windows NT$\"\n"
      "[Sec]\n"
      "  key = a , \"b, c ; not a comment\" , %S1% ; comment\n"
      "\"q\"\"uote\" , 50%% , %unknown%, \" %S1% \"\n"
      "[sec]\nmerged = 1\n"
      "[Strings]\nS1 = \"Str One\"\n");
  // Section names match without regard to case, and repeated sections merge: [Sec] gives two lines
  // and [sec] one, so a single lookup finds three lines in file order.
  const auto* s = inf.Find(u"SEC");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->lines.size(), 3u);
  EXPECT_EQ(s->lines[0].key, u"key");
  // Quotes shield the comma and the semicolon, blanks around a field are trimmed, and %S1% is
  // replaced although [Strings] comes last in the text.
  EXPECT_EQ(s->lines[0].fields, (std::vector<std::u16string>{u"a", u"b, c ; not a comment", u"Str One"}));
  EXPECT_EQ(s->lines[1].key, u"");
  // A doubled quote yields one quote and %% yields one percent sign. An unknown name keeps its
  // percent signs, and a quoted field keeps both its outer blanks and its %S1% unreplaced.
  EXPECT_EQ(s->lines[1].fields, (std::vector<std::u16string>{u"q\"uote", u"50%", u"%unknown%", u" %S1% "}));
  EXPECT_EQ(s->lines[2].key, u"merged");
  EXPECT_TRUE(platform::win32::IsWin4Inf(inf));
}

TEST(InfReader, Win4SignatureAndUtf16) {
  struct Case {
    std::string text;
    bool win4;
  } cases[] = {
      {"[Version]\nSignature=$CHICAGO$\n", true},
      {"[Version]\nSignature=\"$Windows 95$\"\n", true},
      {"[Version]\nSignature=$Windows 3.1$\n", false},
      {"[NoVersion]\nSignature=$Windows NT$\n", false},
      {"Signature=$Windows NT$\n", false},
      {"", false},
  };
  // The signature counts only inside [Version]: the same $Windows NT$ fails under another section
  // or ahead of any section.
  for (const auto& c : cases) EXPECT_EQ(platform::win32::IsWin4Inf(Parse(c.text)), c.win4) << c.text;

  // FF FE is the byte order mark of little-endian UTF-16, so each ASCII character below is
  // followed by a zero byte.
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("[Version]\r\nSignature=$Windows NT$\r\n")) utf16 += std::string{c, '\0'};
  EXPECT_TRUE(platform::win32::IsWin4Inf(Parse(utf16)));
}

class InfFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/inftest-XXXXXX";
    // mkdtemp overwrites the X characters in place, which is why the template is a writable array
    // and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("WIN32_SIM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("WIN32_SIM_ROOT");
    fs::remove_all(root_);
  }
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a test opens it.
  void Write(const std::string& name, const std::string& text) { std::ofstream(root_ / name) << text; }
  fs::path root_;
};

TEST_F(InfFiles, SetupApiLinesFieldsAndErrors) {
  Write("a.inf", "[Version]\nSignature=$Windows NT$\n[S]\nk1 = x\nk2 = long value, y\n[Empty]\n");
  Write("old.inf", "[Version]\nSignature=$Windows 3.1$\n");
  EXPECT_EQ(SetupOpenInfFileW(u"C:\\missing.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The file on disk is old.inf, so this also shows that the lookup ignores case: the error is
  // about the style, not a missing file.
  EXPECT_EQ(SetupOpenInfFileW(u"C:\\OLD.INF", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_WRONG_INF_STYLE);

  HINF inf = SetupOpenInfFileW(u"c:\\A.inf", nullptr, INF_STYLE_WIN4, nullptr);
  ASSERT_NE(inf, INVALID_HANDLE_VALUE);
  INFCONTEXT ctx;
  EXPECT_FALSE(SetupFindFirstLineW(inf, u"Nope", nullptr, &ctx));
  EXPECT_EQ(GetLastError(), ERROR_SECTION_NOT_FOUND);
  EXPECT_FALSE(SetupFindFirstLineW(inf, u"Empty", nullptr, &ctx));
  EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND);
  // Both section and key match without regard to case, and giving a key makes the search pass over
  // k1.
  ASSERT_TRUE(SetupFindFirstLineW(inf, u"s", u"K2", &ctx));
  char16_t buf[32];
  DWORD need = 0;
  // Field 0 is the key of the line; the values count from 1.
  ASSERT_TRUE(SetupGetStringFieldW(&ctx, 0, buf, 32, &need));
  EXPECT_EQ(std::u16string(buf), u"k2");
  EXPECT_FALSE(SetupGetStringFieldW(&ctx, 1, buf, 5, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(need, 11u);  // "long value" and its terminator
  ASSERT_TRUE(SetupGetStringFieldW(&ctx, 2, buf, 32, nullptr));
  EXPECT_EQ(std::u16string(buf), u"y");
  // The k2 line has two values, so index 3 is past its end and is an error rather than an empty
  // string.
  EXPECT_FALSE(SetupGetStringFieldW(&ctx, 3, buf, 32, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetupCloseInfFile(inf);
}

TEST_F(InfFiles, ComponentIdFromModelsOrDecoration) {
  const std::string head = "[Version]\nSignature=$Windows NT$\n";
  struct Case {
    const char* name;
    std::string text;
    const char16_t* id;  // null: none
  } cases[] = {
      {"plain.inf", head + "[Manufacturer]\nM = Models\n[Models]\nD = I, ms_plain\n", u"ms_plain"},
      {"both.inf", head + "[Manufacturer]\nM = Models, NTx86\n[Models]\nD = I, ms_base\n[Models.NTx86]\nD = I, ms_dec\n",
       u"ms_base"},
      {"dec.inf", head + "[Manufacturer]\nM = Models, NTx86\n[Models.NTx86]\nD = I, ms_dec\n", u"ms_dec"},
      {"nodec.inf", head + "[Manufacturer]\nM = Models\n[Models.NTx86]\nD = I, ms_dec\n", nullptr},
      {"noid.inf", head + "[Manufacturer]\nM = Models\n[Models]\nD = I\n", nullptr},
      {"nomfg.inf", head + "[Models]\nD = I, ms_x\n", nullptr},
  };
  for (const auto& c : cases) {
    Write(c.name, c.text);
    std::u16string id;
    const std::u16string path = u"C:\\" + platform::win32::FromUtf8(c.name);
    // The id is the second field of a model line. An undecorated [Models] wins when present;
    // otherwise the decoration on the manufacturer line picks [Models.NTx86]. In nodec.inf that
    // section exists, but no decoration names it, so nothing is found.
    EXPECT_EQ(prvReadComponentId(path, &id), c.id != nullptr) << c.name;
    if (c.id) {
      EXPECT_EQ(id, c.id) << c.name;
    }
  }
}

TEST_F(InfFiles, FullPathNames) {
  fs::create_directories(root_ / "src");
  const auto cwd = fs::current_path();
  // Relative names resolve against the process's working directory, which the simulated drive
  // shows as C:\src.
  fs::current_path(root_ / "src");
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"x.inf", u"C:\\src\\x.inf"},        {u"..\\y.inf", u"C:\\y.inf"},    {u"/x", u"C:\\x"},
      {u"D:\\a\\.\\b\\..\\c", u"D:\\a\\c"}, {u".\\sub//z.inf", u"C:\\src\\sub\\z.inf"},
  };
  // From C:\src, "..\y.inf" climbs to C:\y.inf, while "D:\a\.\b\..\c" ignores the working
  // directory and reduces to D:\a\c. Forward and doubled slashes come out as single backslashes.
  for (const auto& c : cases) {
    std::u16string full;
    ASSERT_TRUE(prvFullInfPath(c.in, &full));
    EXPECT_EQ(full, c.out);
  }
  // The working directory goes back before TearDown removes the tree it was in.
  fs::current_path(cwd);
  std::u16string full;
  EXPECT_FALSE(prvFullInfPath(u"", &full));
}

}  // namespace
