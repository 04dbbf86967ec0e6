// TuiTable: task names to TUIs and back, filled once from the task file
// ("MOC_ALLTASKS.csv" by default) or, when it cannot be opened or is empty, from the
// embedded copy (resource "#101" of type "TUISFILE" of the library's own module).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "wimax/sorv/alogger.h"

class TuiTable {
 public:
  TuiTable();
  ~TuiTable();
  TuiTable(const TuiTable&) = delete;
  TuiTable& operator=(const TuiTable&) = delete;

  // Keeps the logger (not owned, must outlive the table) and, when given, a copy of the
  // path. Call before ReadTUIs.
  void SetTUIsFilePath(ALogger* logger, const char* path);
  // Fills the maps: 1, or 0 (resource missing, bad row: rows before it stay). Run once,
  // before any lookup, by the owning engine's initialisation.
  int ReadTUIs();
  // Parses one row at `*cursor` (text ends at `end`) and moves the cursor behind its LF:
  // 1 a row, -1 none left, 0 a bad row (logged). `isRef` 1 for REF, 0 for VAL.
  int ReadOneTUI(const char** cursor, const char* end, std::string* name, uint32_t* isRef, uint32_t* tui);
  // 1 and the TUI, or 0 and TUI 0 ("could not find TUI" under `caller`).
  int LookupTuiByName(const char* caller, const char* taskName, uint32_t* tui);
  // 1 and a new copy of the name, or 0 and a new copy of "UNKNOWN_TASK"; the caller
  // releases the text with delete[].
  int LookupTaskNameByTui(const char* caller, uint32_t tui, char** name);

  uint32_t mLogToConsole;

 private:
  void prvLog(uint32_t severity, const char* function, const char* message);
  int prvCloseFile(std::FILE* file);

  std::map<std::string, uint32_t> mTuiByName;
  std::map<uint32_t, std::string> mNameByTui;
  char* mTuisFilePath;
  const char* mResourceData;
  uint32_t mResourceSize;
  ALogger* mLogger;
};
