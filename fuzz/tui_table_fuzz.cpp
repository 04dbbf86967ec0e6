// The task-table row parser with any text, read as the embedded copy is read (the
// whole text) and as the external file is read (one line at a time).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wimax/sorv/tui_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the text is caught.
  std::vector<char> text(data, data + size);
  TuiTable table;
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  std::string name;
  uint32_t isRef = 0, tui = 0;
  for (size_t guard = 0; guard <= size + 1; ++guard) {
    const char* before = cursor;
    const int r = table.ReadOneTUI(&cursor, end, &name, &isRef, &tui);
    if (r != 1) break;
    if (cursor <= before || cursor > end) __builtin_trap();  // every row moves the cursor forward
    if (name.size() > 99 || isRef > 1) __builtin_trap();
  }
  return 0;
}
