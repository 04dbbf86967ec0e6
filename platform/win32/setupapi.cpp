/*
 * Reads INF text into sections, lines and fields and serves them through SetupAPI calls. ParseInf
 * decodes the bytes, cuts them into raw lines that remember which characters were quoted, and
 * replaces %key% in a second pass, once the [Strings] section is known. SetupOpenInfFileW keeps
 * the parsed result behind a handle; SetupFindFirstLineW stores a section and line index in the
 * caller's context, and SetupGetStringFieldW reads fields through it, so the handle must stay open
 * while a context is in use. SetupCopyOEMInfW works apart from handles: it parses the source just
 * to check its signature and then copies the bytes unchanged.
 */
#include "platform/win32/setupapi.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/win32/sysimage.h"

namespace platform::win32 {

// The pointer goes into `sections`, so adding a section may make it dangle.
const InfSection* InfFile::Find(const std::u16string& name) const {
  for (const auto& s : sections)
    if (EqualNoCase(s.name, name)) return &s;
  return nullptr;
}

namespace {

// After the mark FF FE, bytes are joined in pairs with the low byte first, so 41 00 gives "A"; an
// odd last byte is dropped. Other input is taken as UTF-8, less its own mark if it has one.
std::u16string Decode(std::string_view b) {
  if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE) {
    std::u16string out;
    for (size_t i = 2; i + 1 < b.size(); i += 2)
      out += static_cast<char16_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8));
    return out;
  }
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF") b.remove_prefix(3);
  return FromUtf8(std::string(b));
}

// The carriage return counts as a blank so that lines ending in CR LF, which are cut at the LF,
// lose it when trimmed.
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == 0x1A; }

std::u16string Trim(const std::u16string& s) {
  size_t a = 0, e = s.size();
  while (a < e && IsSpace(s[a])) ++a;
  while (e > a && IsSpace(s[e - 1])) --e;
  return s.substr(a, e - a);
}

// One raw field piece: text, and whether each character came from inside quotes.
struct Raw {
  // The two grow together: quoted[i] belongs to text[i], and the code that indexes one by the
  // other relies on equal lengths.
  std::u16string text;
  std::vector<bool> quoted;
};

// Splits a line (comment removed) into its key and fields, honouring quotes.
void SplitLine(const std::u16string& line, bool* has_key, Raw* key, std::vector<Raw>* fields) {
  *has_key = false;
  fields->clear();
  Raw cur;
  bool in_quotes = false;
  // Ends the piece gathered so far, even an empty one: "a,,b" gives three fields, and "key=" gives
  // one empty field. Blanks that were inside quotes survive the trim.
  auto finish = [&](std::vector<Raw>* into) {
    // Trim unquoted blanks at both ends.
    size_t a = 0, e = cur.text.size();
    while (a < e && !cur.quoted[a] && IsSpace(cur.text[a])) ++a;
    while (e > a && !cur.quoted[e - 1] && IsSpace(cur.text[e - 1])) --e;
    Raw r;
    r.text = cur.text.substr(a, e - a);
    r.quoted.assign(cur.quoted.begin() + static_cast<long>(a), cur.quoted.begin() + static_cast<long>(e));
    into->push_back(r);
    cur = Raw();
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char16_t c = line[i];
    if (c == u'"') {
      // A doubled quote inside quotes stands for one quote character, so "a""b" in quotes reads as
      // a"b and the quoting goes on.
      if (in_quotes && i + 1 < line.size() && line[i + 1] == u'"') {
        cur.text += u'"';
        cur.quoted.push_back(true);
        ++i;
      } else {
        in_quotes = !in_quotes;
      }
      continue;
    }
    // The first "=" splits off the key, provided no comma came before it. So a=b=c has key a and
    // the field b=c, while a,b=c has no key and the fields a and b=c.
    if (!in_quotes && c == u'=' && !*has_key && fields->empty()) {
      std::vector<Raw> k;
      finish(&k);
      *key = k[0];
      *has_key = true;
      continue;
    }
    if (!in_quotes && c == u',') {
      finish(fields);
      continue;
    }
    cur.text += c;
    cur.quoted.push_back(in_quotes);
  }
  finish(fields);
}

std::u16string StripComment(const std::u16string& line) {
  bool in_quotes = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // Doubled quotes need no special case: they flip the flag twice and leave it as it was.
    if (line[i] == u'"') in_quotes = !in_quotes;
    if (line[i] == u';' && !in_quotes) return line.substr(0, i);
  }
  return line;
}

// Replaces %key% (outside quotes) from [Strings]; %% is a percent sign; unknown keys stay.
std::u16string Substitute(const Raw& r, const std::vector<std::pair<std::u16string, std::u16string>>& strings) {
  std::u16string out;
  for (size_t i = 0; i < r.text.size(); ++i) {
    if (r.text[i] != u'%' || r.quoted[i]) {
      out += r.text[i];
      continue;
    }
    size_t j = i + 1;
    while (j < r.text.size() && r.text[j] != u'%' && !r.quoted[j]) ++j;
    // No closing percent sign before the end or a quoted character: this one is plain text, and
    // the scan goes on with the next character.
    if (j >= r.text.size() || r.quoted[j]) {
      out += r.text[i];
      continue;
    }
    const std::u16string name = r.text.substr(i + 1, j - i - 1);
    if (name.empty()) {
      out += u'%';
    } else {
      bool found = false;
      for (const auto& [k, v] : strings) {
        if (EqualNoCase(k, name)) {
          out += v;
          found = true;
          break;
        }
      }
      if (!found) out += r.text.substr(i, j - i + 1);
    }
    // Goes on after the closing percent sign. The inserted text is not scanned again, so a string
    // that itself holds %x% stays as written.
    i = j;
  }
  return out;
}

// A line waiting for substitution. It names its section by index because the section vector still
// grows while lines are collected.
struct RawLine {
  size_t section;
  bool has_key;
  Raw key;
  std::vector<Raw> fields;
};

struct InfHandle {
  uint32_t magic = 0x464E4948;  // "HINF"
  InfFile inf;
};

// A failed open returns INVALID_HANDLE_VALUE, which is not null, so it has to be ruled out before
// the magic number is read through the pointer.
InfHandle* FromHinf(HINF h) {
  auto* p = static_cast<InfHandle*>(h);
  return (p && h != INVALID_HANDLE_VALUE && p->magic == 0x464E4948) ? p : nullptr;
}

// False also for a directory or other non-regular file. SetupCopyOEMInfW takes false as a free
// slot.
bool ReadHostFile(const std::string& path, std::string* bytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *bytes = ss.str();
  return true;
}

}  // namespace

void ParseInf(std::string_view bytes, InfFile* inf) {
  inf->sections.clear();
  const std::u16string text = Decode(bytes);
  std::vector<RawLine> raw;
  size_t current = SIZE_MAX;
  size_t pos = 0;
  // The <= allows one last pass at the very end, which yields an empty line and is skipped; nl + 1
  // then lies past the end and stops the loop.
  while (pos <= text.size()) {
    size_t nl = text.find(u'\n', pos);
    if (nl == std::u16string::npos) nl = text.size();
    std::u16string line = Trim(StripComment(text.substr(pos, nl - pos)));
    pos = nl + 1;
    if (line.empty()) continue;
    if (line[0] == u'[') {
      const size_t close = line.find(u']');
      // A header without "]" is dropped and the current section stays, so the lines below it join
      // the section before.
      if (close == std::u16string::npos) continue;
      const std::u16string name = Trim(line.substr(1, close - 1));
      const InfSection* existing = inf->Find(name);
      if (existing) {
        // Kept as an index at once, since a later push_back may move the sections.
        current = static_cast<size_t>(existing - inf->sections.data());
      } else {
        inf->sections.push_back({name, {}});
        current = inf->sections.size() - 1;
      }
      continue;
    }
    // Lines before the first section header belong nowhere and are dropped.
    if (current == SIZE_MAX) continue;
    RawLine r;
    r.section = current;
    SplitLine(line, &r.has_key, &r.key, &r.fields);
    raw.push_back(std::move(r));
  }
  // [Strings] first, unsubstituted, so that every section can use it.
  std::vector<std::pair<std::u16string, std::u16string>> strings;
  // Repeated keys are stored in file order, and Substitute stops at the first match, so the first
  // definition wins.
  for (const auto& r : raw)
    if (r.has_key && !r.fields.empty() && EqualNoCase(inf->sections[r.section].name, u"Strings"))
      strings.emplace_back(r.key.text, r.fields[0].text);
  for (const auto& r : raw) {
    InfLine l;
    if (r.has_key) l.key = Substitute(r.key, strings);
    for (const auto& f : r.fields) l.fields.push_back(Substitute(f, strings));
    inf->sections[r.section].lines.push_back(std::move(l));
  }
}

bool IsWin4Inf(const InfFile& inf) {
  const InfSection* v = inf.Find(u"Version");
  if (!v) return false;
  for (const auto& l : v->lines) {
    // The first Signature line that has a value decides; later ones are not looked at.
    if (!EqualNoCase(l.key, u"Signature") || l.fields.empty()) continue;
    const std::u16string sig = LowerAscii(l.fields[0]);
    return sig == u"$windows nt$" || sig == u"$chicago$" || sig == u"$windows 95$";
  }
  return false;
}

}  // namespace platform::win32

using platform::win32::InfFile;

HINF SetupOpenInfFileW(LPCWSTR file_name, LPCWSTR /*inf_class*/, DWORD inf_style, PUINT error_line) {
  if (error_line) *error_line = 0;
  std::string host, bytes;
  if (!file_name || !platform::win32::HostPath(file_name, &host) || !platform::win32::ReadHostFile(host, &bytes)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto* h = new platform::win32::InfHandle;
  platform::win32::ParseInf(bytes, &h->inf);
  // The signature sits inside the file, so the style can be judged only after parsing. Both the
  // caller's flag and the signature are needed.
  if (!(inf_style & INF_STYLE_WIN4) || !platform::win32::IsWin4Inf(h->inf)) {
    delete h;
    SetLastError(ERROR_WRONG_INF_STYLE);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return h;
}

// FromHinf turns null and INVALID_HANDLE_VALUE into null, and deleting null does nothing, so
// closing after a failed open has no effect.
void SetupCloseInfFile(HINF inf) { delete platform::win32::FromHinf(inf); }

BOOL SetupFindFirstLineW(HINF inf, LPCWSTR section, LPCWSTR key, PINFCONTEXT context) {
  auto* h = platform::win32::FromHinf(inf);
  if (!h || !section || !context) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* s = h->inf.Find(section);
  if (!s) {
    SetLastError(ERROR_SECTION_NOT_FOUND);
    return 0;
  }
  // A null key takes the first line. A section that exists but has no lines ends in
  // ERROR_LINE_NOT_FOUND.
  for (size_t i = 0; i < s->lines.size(); ++i) {
    if (key && !platform::win32::EqualNoCase(s->lines[i].key, key)) continue;
    context->Inf = h;
    context->CurrentInf = h;
    context->Section = static_cast<UINT>(s - h->inf.sections.data());
    context->Line = static_cast<UINT>(i);
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  SetLastError(ERROR_LINE_NOT_FOUND);
  return 0;
}

BOOL SetupGetStringFieldW(PINFCONTEXT context, DWORD field_index, LPWSTR buffer, DWORD buffer_size,
                          LPDWORD required_size) {
  auto* h = context ? platform::win32::FromHinf(context->Inf) : nullptr;
  if (!h || context->Section >= h->inf.sections.size() ||
      context->Line >= h->inf.sections[context->Section].lines.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto& line = h->inf.sections[context->Section].lines[context->Line];
  // The bound is inclusive because index 0 is the key: a line with two fields accepts 0, 1 and 2.
  if (field_index > line.fields.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::u16string& value = field_index == 0 ? line.key : line.fields[field_index - 1];
  // Counts the terminator, so "abc" needs 4. A null buffer succeeds as a pure size query, and a
  // short buffer is left untouched.
  const DWORD need = static_cast<DWORD>(value.size() + 1);
  if (required_size) *required_size = need;
  if (!buffer) {
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  if (buffer_size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  value.copy(buffer, value.size());
  buffer[value.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

BOOL SetupCopyOEMInfW(LPCWSTR source_inf, LPCWSTR /*media_location*/, DWORD /*media_type*/, DWORD /*copy_style*/,
                      LPWSTR destination, DWORD destination_size, LPDWORD required_size, LPWSTR* component) {
  using namespace platform::win32;
  std::string src_host, bytes;
  if (!source_inf || !HostPath(source_inf, &src_host) || !ReadHostFile(src_host, &bytes)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  InfFile parsed;
  ParseInf(bytes, &parsed);
  if (!IsWin4Inf(parsed)) {
    SetLastError(ERROR_WRONG_INF_STYLE);
    return 0;
  }
  const std::u16string dir = u"C:\\Windows\\inf\\";
  std::string dir_host;
  if (!HostPath(dir, &dir_host)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  std::u16string name;
  // Takes the lowest number that is free or already holds the same bytes. With a different
  // oem0.inf and no oem1.inf, the copy becomes oem1.inf and higher numbers are not looked at.
  for (int n = 0; n < 10000 && name.empty(); ++n) {
    const std::string file = "oem" + std::to_string(n) + ".inf";
    std::string existing;
    if (!ReadHostFile(dir_host + "/" + file, &existing)) {
      std::ofstream out(dir_host + "/" + file, std::ios::binary | std::ios::trunc);
      out << bytes;
      std::ofstream pnf(dir_host + "/oem" + std::to_string(n) + ".pnf", std::ios::binary | std::ios::trunc);
      pnf << "PNF\n" << ToUtf8(source_inf) << "\n";
      // Flushing here brings out a failed open or write of either file while it can still be
      // reported.
      if (!out.flush() || !pnf.flush()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
      }
      name = FromUtf8(file);
    } else if (existing == bytes) {
      name = FromUtf8(file);
    }
  }
  if (name.empty()) {  // every oem slot holds another file
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
  }
  const std::u16string full = dir + name;
  if (required_size) *required_size = static_cast<DWORD>(full.size() + 1);
  if (destination) {
    // The copy is already in place at this point. A second call with a larger buffer finds the
    // identical file and reuses its name; for oem0.inf the size needed is 24 characters.
    if (destination_size < full.size() + 1) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    full.copy(destination, full.size());
    destination[full.size()] = 0;
    // Points into the caller's buffer, so it lasts as long as that buffer; without a destination
    // it is not set.
    if (component) *component = destination + dir.size();
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}
