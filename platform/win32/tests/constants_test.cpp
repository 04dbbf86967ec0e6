// The user-mode stand-ins' constants and GUIDs against the cross-compiler's headers
// (values only), where they are installed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "platform/win32/com.h"
#include "platform/win32/kevents.h"
#include "platform/win32/services.h"
#include "platform/win32/setupapi.h"
#include "platform/win32/shell.h"

namespace {

constexpr char kHeaders[] = "/usr/share/mingw-w64/include";
// The order matters to ReadDefines: where two headers define the same name, the earlier file's
// value is kept.
const char* const kFiles[] = {"winnt.h", "winsvc.h", "winerror.h", "setupapi.h", "shlobj.h", "netcfgx.h", "devguid.h"};

struct Entry {
  const char* name;
  uint32_t value;
};
// The cast to 32 bits gives signed HRESULTs and unsigned DWORDs one common type. #n takes the name
// before macro expansion, so it is the one to look up in the headers.
#define E(n) Entry{#n, static_cast<uint32_t>(n)}
const Entry kOurs[] = {
    E(NETCFG_S_REBOOT), E(NETCFG_E_NO_WRITE_LOCK), E(NETCFG_E_ALREADY_INITIALIZED), E(NETCFG_E_NOT_INITIALIZED),
    E(SYNCHRONIZE), E(EVENT_MODIFY_STATE), E(EVENT_ALL_ACCESS), E(WRITE_DAC), E(READ_CONTROL),
    E(STANDARD_RIGHTS_REQUIRED), E(ERROR_SERVICE_ALREADY_RUNNING), E(ERROR_SERVICE_DOES_NOT_EXIST),
    E(ERROR_SERVICE_DATABASE_LOCKED), E(ERROR_SERVICE_NOT_ACTIVE), E(SERVICE_STOPPED), E(SERVICE_START_PENDING),
    E(SERVICE_STOP_PENDING), E(SERVICE_RUNNING), E(SERVICE_CONTINUE_PENDING), E(SERVICE_PAUSE_PENDING),
    E(SERVICE_PAUSED), E(SERVICE_CONTROL_STOP), E(SC_MANAGER_ALL_ACCESS), E(SC_MANAGER_CONNECT),
    E(SERVICE_QUERY_STATUS), E(SERVICE_START), E(SERVICE_STOP), E(INF_STYLE_WIN4), E(SPOST_PATH),
    E(ERROR_WRONG_INF_STYLE), E(ERROR_SECTION_NOT_FOUND), E(ERROR_LINE_NOT_FOUND), E(CSIDL_WINDOWS),
    E(WSASYSNOTREADY), E(WSANOTINITIALISED), E(E_NOINTERFACE), E(E_FAIL), E(REGDB_E_CLASSNOTREG),
};
#undef E

std::map<std::string, std::string> ReadDefines() {
  std::map<std::string, std::string> d;
  const std::regex line(R"(^\s*#\s*define\s+([A-Za-z0-9_]+)\s+(.+?)\s*(/[/*].*)?$)");
  for (const char* file : kFiles) {
    std::ifstream f(std::string(kHeaders) + "/" + file);
    std::smatch m;
    for (std::string text; std::getline(f, text);)
      if (std::regex_match(text, m, line)) d.emplace(m[1], m[2]);
  }
  return d;
}

// Values of the headers' expressions: numbers, names, casts, __MSABI_LONG(), | + << and
// MAKE_HRESULT(sev, fac, code).
class Evaluator {
 public:
  // Keeps a reference, so the map has to outlive the evaluator.
  explicit Evaluator(const std::map<std::string, std::string>& d) : d_(d) {}
  // A recursive descent over `text`: Or calls Shift, which calls Primary, and Primary calls Eval
  // again for a name's own definition. That nested call uses the same scanner fields, hence the
  // saving and restoring around it. The depth limit ends definitions that refer to themselves.
  bool Eval(const std::string& text, uint64_t* out, int depth = 0) {
    if (depth > 8) return false;
    const std::string saved_s = s_;
    const size_t saved_p = p_;
    const int saved_depth = depth_;
    s_ = text;
    p_ = 0;
    depth_ = depth;
    bool ok = Or(out);
    Blank();
    // Text left over is a failure, so an expression the grammar covers only in part is not
    // accepted with a partial value.
    ok = ok && p_ == s_.size();
    s_ = saved_s;
    p_ = saved_p;
    depth_ = saved_depth;
    return ok;
  }

 private:
  void Blank() {
    while (p_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[p_]))) ++p_;
  }
  bool Take(char c) {
    Blank();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // "|" and "+" share one level, applied left to right, and "<<" binds tighter: "1 | 1 << 4" is 1
  // | 16 = 0x11.
  bool Or(uint64_t* v) {
    if (!Shift(v)) return false;
    for (;;) {
      uint64_t r;
      if (Take('|')) {
        if (!Shift(&r)) return false;
        *v |= r;
      } else if (Take('+')) {
        if (!Shift(&r)) return false;
        *v += r;
      } else {
        return true;
      }
    }
  }
  bool Shift(uint64_t* v) {
    if (!Primary(v)) return false;
    Blank();
    // Takes one shift per operand; a second "<<" stays unread and makes Eval fail. compare accepts
    // p_ at the very end of the text, where it simply finds no match.
    if (s_.compare(p_, 2, "<<") == 0) {
      p_ += 2;
      uint64_t r;
      if (!Primary(&r)) return false;
      *v <<= r;
    }
    return true;
  }
  bool Primary(uint64_t* v) {
    Blank();
    if (Take('(')) {
      // A cast: "(HRESULT)", "(unsigned __LONG32)".
      const size_t close = s_.find(')', p_);
      const std::string inner = close == std::string::npos ? "" : s_.substr(p_, close - p_);
      // Parentheses around plain words that are not a defined name are a cast, which is skipped
      // without narrowing the value. In "((HRESULT)5)" the outer text up to the first ")" is
      // "(HRESULT", which is no plain word, so it is read as an expression, and the inner one as a
      // cast.
      if (!inner.empty() && std::regex_match(inner, std::regex(R"([A-Za-z_][A-Za-z0-9_ ]*)")) && !d_.count(inner)) {
        p_ = close + 1;
        return Primary(v);
      }
      return Or(v) && Take(')');
    }
    if (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) {
      char* end = nullptr;
      *v = std::strtoull(s_.c_str() + p_, &end, 0);
      p_ = static_cast<size_t>(end - s_.c_str());
      while (p_ < s_.size() && std::strchr("uUlL", s_[p_])) ++p_;
      return true;
    }
    size_t e = p_;
    while (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_')) ++e;
    const std::string name = s_.substr(p_, e - p_);
    if (name.empty()) return false;
    p_ = e;
    // Macros with parameters do not reach the map, so these wrappers are handled here and simply
    // yield their argument.
    if (name == "__MSABI_LONG" || name == "_HRESULT_TYPEDEF_") return Take('(') && Or(v) && Take(')');
    if (name == "MAKE_HRESULT") {
      uint64_t sev, fac, code;
      if (!(Take('(') && Or(&sev) && Take(',') && Or(&fac) && Take(',') && Or(&code) && Take(')'))) return false;
      *v = (sev << 31) | (fac << 16) | code;
      return true;
    }
    auto it = d_.find(name);
    // A name that none of the headers defines fails the whole expression.
    return it != d_.end() && Eval(it->second, v, depth_ + 1);
  }

  const std::map<std::string, std::string>& d_;
  std::string s_;
  size_t p_ = 0;
  int depth_ = 0;
};

// One header stands for the whole set; without it both tests are skipped rather than failed.
bool HeadersInstalled() { return std::filesystem::exists(std::string(kHeaders) + "/netcfgx.h"); }

TEST(Win32Constants, MatchTheCrossCompilerHeaders) {
  if (!HeadersInstalled()) GTEST_SKIP() << "mingw-w64 headers not installed";
  const auto defines = ReadDefines();
  Evaluator eval(defines);
  for (const Entry& e : kOurs) {
    auto it = defines.find(e.name);
    ASSERT_NE(it, defines.end()) << e.name;
    uint64_t theirs = 0;
    ASSERT_TRUE(eval.Eval(it->second, &theirs)) << e.name << " = " << it->second;
    // The evaluator works in 64 bits and ignores casts, so its result is cut to 32 bits before
    // comparing.
    EXPECT_EQ(e.value, static_cast<uint32_t>(theirs)) << e.name << " is " << it->second << " there";
  }
}

TEST(Win32Constants, GuidsMatchTheCrossCompilerHeaders) {
  if (!HeadersInstalled()) GTEST_SKIP() << "mingw-w64 headers not installed";
  std::map<std::string, GUID> theirs;
  // The whole macro has to be on one line, with exactly eleven hexadecimal numbers: one long, two
  // shorts and eight bytes.
  const std::regex def(R"(DEFINE_GUID\s*\(\s*([A-Za-z0-9_]+)\s*,((?:\s*0x[0-9A-Fa-f]+\s*,?){11})\))");
  for (const char* file : kFiles) {
    std::ifstream f(std::string(kHeaders) + "/" + file);
    std::smatch m;
    for (std::string text; std::getline(f, text);) {
      if (!std::regex_search(text, m, def)) continue;
      std::vector<uint32_t> v;
      const std::string nums = m[2];
      const std::regex hex("0x[0-9A-Fa-f]+");
      for (std::sregex_iterator it(nums.begin(), nums.end(), hex), end; it != end; ++it)
        v.push_back(static_cast<uint32_t>(std::strtoul(it->str().c_str(), nullptr, 16)));
      // The pattern guarantees eleven values, so v[0] to v[10] exist: the first three fill the
      // leading fields and the other eight fill Data4.
      GUID g{v[0], static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]), {}};
      for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(v[3 + i]);
      theirs[m[1]] = g;
    }
  }
  const std::pair<const char*, const GUID*> ours[] = {
      {"CLSID_CNetCfg", &CLSID_CNetCfg},
      {"GUID_DEVCLASS_NETTRANS", &GUID_DEVCLASS_NETTRANS},
      {"IID_INetCfg", &IID_INetCfg},
      {"IID_INetCfgLock", &IID_INetCfgLock},
      {"IID_INetCfgClass", &IID_INetCfgClass},
      {"IID_INetCfgClassSetup", &IID_INetCfgClassSetup},
      {"IID_INetCfgComponent", &IID_INetCfgComponent},
      {"IID_IEnumNetCfgComponent", &IID_IEnumNetCfgComponent}};
  for (const auto& [name, guid] : ours) {
    // Has to come before the lookup below, since operator[] would insert a zero GUID for a missing
    // name.
    ASSERT_TRUE(theirs.count(name)) << name;
    EXPECT_TRUE(theirs[name] == *guid) << name;
  }
}

}  // namespace
