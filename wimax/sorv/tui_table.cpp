/*
 * Parses comma-separated task rows into two maps, name to TUI and TUI to name. ReadTUIs picks the
 * source, either the file read line by line or the embedded text walked as one block, and passes
 * both through the same ReadOneTUI by means of a cursor and an end pointer. Each good row is
 * stored at once, so a later bad row fails the load but leaves the earlier ones in place. The
 * lookups only read the maps and log a miss under the caller's name.
 */
#include "wimax/sorv/tui_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32/threads.h"
#include "wimax/sorv/sorv_internal.h"

namespace {

// A longer token makes the row fail instead of being cut: 99 characters pass, 100 do not.
constexpr size_t kMaxToken = 99;
constexpr size_t kLineBuffer = 255;

// The copy includes the terminating NUL and comes from new[], so whoever owns it must use
// delete[].
char* CopyText(const char* s) {
  const size_t n = std::strlen(s);
  char* out = new char[n + 1];
  std::memcpy(out, s, n + 1);
  return out;
}

// Blanks are skipped inside a row, while the line-end characters that IsSpace adds also end a
// token. Keeping the two apart stops a field search from running into the next row.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

// End of the cursor's line (its LF, or the end of the text).
const char* LineEnd(const char* p, const char* end) {
  while (p < end && *p != '\n') ++p;
  return p;
}

// The next blank-delimited token on the line at or behind `p`; false when none or
// longer than kMaxToken. The cursor does not move.
bool Token(const char* p, const char* lineEnd, std::string* out) {
  while (p < lineEnd && IsBlank(*p)) ++p;
  const char* start = p;
  while (p < lineEnd && !IsSpace(*p)) ++p;
  if (p == start || static_cast<size_t>(p - start) > kMaxToken) return false;
  out->assign(start, p);
  return true;
}

// Moves the cursor just behind the next comma of its line; false when there is none.
bool NextComma(const char** cursor, const char* lineEnd) {
  const char* p = *cursor;
  while (p < lineEnd && *p != ',') ++p;
  if (p >= lineEnd) return false;
  *cursor = p + 1;
  return true;
}

// The module is found from the address of a function linked into it, so the resource is looked up
// in the module that holds this code, even when that is not the main program.
HMODULE OwnModule() { return platform::win32::ModuleOf(reinterpret_cast<const void*>(&prvRegisterTuisResource)); }

}  // namespace

// The default name is copied to the heap too, so the destructor and SetTUIsFilePath can release
// the path the same way whatever its source.
TuiTable::TuiTable()
    : mLogToConsole(0), mTuisFilePath(CopyText("MOC_ALLTASKS.csv")), mResourceData(nullptr), mResourceSize(0),
      mLogger(nullptr) {}

TuiTable::~TuiTable() { delete[] mTuisFilePath; }

void TuiTable::SetTUIsFilePath(ALogger* logger, const char* path) {
  mLogger = logger;
  if (path) {
    delete[] mTuisFilePath;
    mTuisFilePath = CopyText(path);
  }
}

// The two outputs are independent: without a logger the message can still reach the console, and
// the other way round.
void TuiTable::prvLog(uint32_t severity, const char* function, const char* message) {
  if (mLogger) (*mLogger)(severity, function, LOG_FORMAT_DEFAULT) << message;
  if (mLogToConsole) std::printf("%s - %s", function, message);
}

// The result becomes the result of the load in ReadTUIs when the rows end at a blank line or the
// file is empty, so a failed close fails the load there.
int TuiTable::prvCloseFile(std::FILE* file) {
  if (std::fclose(file) != 0) {
    prvLog(LOG_SEVERITY_ERROR, "ReadTUIs", "The MOC_ALLTASKS.csv TUIs file was not closed. \n");
    return 0;
  }
  return 1;
}

int TuiTable::ReadTUIs() {
  mTuiByName.clear();
  prvRegisterTuisResource();
  const HMODULE module = OwnModule();
  // The embedded rows are located before the file is tried. A missing resource therefore fails the
  // load even when a usable file exists.
  HRSRC res = FindResourceA(module, "#101", "TUISFILE");
  if (!res) {
    prvLog(LOG_SEVERITY_ERROR, "ReadTUIs",
           "The resouce equivalent of the MOC_ALLTASKS.csv TUIs file could NOT be found. \n");
    return 0;
  }
  mResourceData = static_cast<const char*>(LockResource(LoadResource(module, res)));
  mResourceSize = SizeofResource(module, res);

  std::string host;
  std::FILE* file = nullptr;
  if (platform::win32::HostFilePath(mTuisFilePath, &host)) file = std::fopen(host.c_str(), "r");
  if (file) {
    prvLog(LOG_SEVERITY_INFO, "ReadTUIs", "The MOC_ALLTASKS.csv TUIs file was opened. \n");
    // Seeking to the end and asking for the position gives the size; the second seek goes back so
    // that reading starts at the first row.
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    if (size == 0) {
      prvLog(LOG_SEVERITY_ERROR, "ReadTUIs", "The MOC_ALLTASKS.csv TUIs file is EMPTY. Using defaults. \n");
      const int closed = prvCloseFile(file);
      // From here on a null file means the embedded text is the source, so clearing it is what
      // selects the defaults.
      file = nullptr;
      if (!closed) return 0;
    }
  } else {
    prvLog(LOG_SEVERITY_INFO, "ReadTUIs", "The MOC_ALLTASKS.csv TUIs file could NOT be opened. Using defaults. \n");
  }

  char line[kLineBuffer];
  // For the embedded text the cursor runs through the whole block. For a file, cursor and end are
  // set again to each line just read.
  const char* cursor = mResourceData;
  const char* end = mResourceData + mResourceSize;
  if (file) {
    if (!std::fgets(line, sizeof line, file)) {
      prvLog(LOG_SEVERITY_ERROR, "ReadTUIs", "The MOC_ALLTASKS.csv TUIs file ended unexpectedly. \n");
      prvCloseFile(file);
      return 0;
    }
    cursor = line;
    end = line + std::strlen(line);
  }
  for (;;) {
    std::string name;
    uint32_t isRef = 0, tui = 0;
    const int r = ReadOneTUI(&cursor, end, &name, &isRef, &tui);
    if (r == 0) {
      prvLog(LOG_SEVERITY_ERROR, "ReadTUIs", "The MOC_ALLTASKS.csv TUIs file ended unexpectedly. \n");
      if (file) prvCloseFile(file);
      return 0;
    }
    // No row left ends the load with success. In a file that happens at the first blank line,
    // since the buffer holds nothing else; in the embedded text ReadOneTUI skips blank lines and
    // gets here only at the end.
    if (r < 0) return file ? prvCloseFile(file) : 1;
    // When a name or a TUI comes up again, the later row replaces the earlier entry in that map.
    mTuiByName[name] = tui;
    mNameByTui[tui] = name;
    if (file) {
      // Running out of lines after a stored row is the normal end, unlike the first read above,
      // where it is an error.
      if (!std::fgets(line, sizeof line, file)) {
        prvCloseFile(file);
        return 1;
      }
      cursor = line;
      end = line + std::strlen(line);
    }
  }
}

// Works on a local position and moves the caller's cursor only after a full row or at the end of
// the text, so a bad row leaves it where it was. A row reads NAME, INDEX, ZONE, TARGET, PRIORITY,
// TYPE, decimal TUI, hex TUI.
int TuiTable::ReadOneTUI(const char** cursor, const char* end, std::string* name, uint32_t* isRef, uint32_t* tui) {
  const char* p = *cursor;
  while (p < end && IsSpace(*p)) ++p;
  if (p >= end) {
    *cursor = end;
    return -1;
  }
  const char* lineEnd = LineEnd(p, end);
  std::string token;
  // Tokens end at white space, not at commas, so this one is usually "MY_TASK," and the name is
  // cut at its first comma. The position stays before that comma, where the first field call finds
  // it.
  if (!Token(p, lineEnd, &token)) {
    if (mLogger) (*mLogger)(LOG_SEVERITY_ERROR, "ReadOneTUI", LOG_FORMAT_DEFAULT) << "could not read NAME field. \n";
    if (mLogToConsole) std::printf("ReadOneTUI - could not read TUI NAME field. \n");
    return 0;
  }
  *name = token.substr(0, token.find(','));
  // Steps behind the next comma of the same row, or logs the message and fails if there is none.
  auto field = [&](const char* message) {
    if (NextComma(&p, lineEnd)) return true;
    prvLog(LOG_SEVERITY_ERROR, "ReadOneTUI", message);
    return false;
  };
  // Asks only that some character follows the comma before the line ends. The character may be a
  // blank and its value is not used, so INDEX, ZONE and PRIORITY are checked for presence alone.
  auto oneChar = [&](const char* message) {
    if (!field(message)) return false;
    if (p < lineEnd && *p != '\r') return true;
    prvLog(LOG_SEVERITY_ERROR, "ReadOneTUI", message);
    return false;
  };
  if (!oneChar("could not read INDEX field. \n") || !oneChar("could not read ZONE field. \n")) return 0;
  if (!field("could not read TARGET field. \n")) return 0;
  // TARGET needs a real token, but its text is dropped: the next Token call overwrites it.
  if (!Token(p, lineEnd, &token)) {
    prvLog(LOG_SEVERITY_ERROR, "ReadOneTUI", "could not read TARGET field. \n");
    return 0;
  }
  if (!oneChar("could not read PRIORITY field. \n")) return 0;
  if (!field("could not read TYPE field. \n")) return 0;
  if (!Token(p, lineEnd, &token)) {
    prvLog(LOG_SEVERITY_ERROR, "ReadOneTUI", "could not read TYPE field. \n");
    return 0;
  }
  // Only the first three characters count, because the token normally carries its comma, as in
  // "REF,".
  if (token.compare(0, 3, "REF") == 0) {
    *isRef = 1;
  } else if (token.compare(0, 3, "VAL") == 0) {
    *isRef = 0;
  } else {
    prvLog(LOG_SEVERITY_ERROR, "ReadOneTUI", "could not resolve TYPE field. \n");
    return 0;
  }
  if (!field("could not read decimal TUI field. \n")) return 0;
  {
    const char* q = p;
    while (q < lineEnd && IsBlank(*q)) ++q;
    // The sum is kept in 64 bits and the loop stops once it passes 32 bits, so it cannot wrap.
    // 4294967295 is accepted; 4294967296 is one too many and fails the row.
    uint64_t v = 0;
    const char* digits = q;
    while (q < lineEnd && *q >= '0' && *q <= '9' && v <= 0xFFFFFFFFull) v = v * 10 + static_cast<uint64_t>(*q++ - '0');
    if (q == digits || v > 0xFFFFFFFFull) {
      prvLog(LOG_SEVERITY_ERROR, "ReadOneTUI", "could not read decimal TUI field. \n");
      return 0;
    }
    *tui = static_cast<uint32_t>(v);
  }
  if (!field("could not read hex TUI field. \n")) return 0;
  // The hex column must be present but is not converted or compared. The TUI comes from the
  // decimal column alone.
  if (!Token(p, lineEnd, &token)) {
    prvLog(LOG_SEVERITY_ERROR, "ReadOneTUI", "could not read hex TUI field. \n");
    return 0;
  }
  *cursor = lineEnd < end ? lineEnd + 1 : end;
  return 1;
}

int TuiTable::LookupTuiByName(const char* caller, const char* taskName, uint32_t* tui) {
  // A null name is treated as not found, so it never reaches the map's search.
  auto it = taskName ? mTuiByName.find(taskName) : mTuiByName.end();
  if (it == mTuiByName.end()) {
    *tui = 0;
    prvLog(LOG_SEVERITY_ERROR, caller, "could not find TUI \n");
    return 0;
  }
  *tui = it->second;
  return 1;
}

// Hit or miss, the caller gets a new buffer and releases it the same way, without looking at the
// return code first.
int TuiTable::LookupTaskNameByTui(const char* caller, uint32_t tui, char** name) {
  auto it = mNameByTui.find(tui);
  if (it == mNameByTui.end()) {
    *name = CopyText("UNKNOWN_TASK");
    prvLog(LOG_SEVERITY_ERROR, caller, "could not find TUI \n");
    return 0;
  }
  *name = CopyText(it->second.c_str());
  return 1;
}
