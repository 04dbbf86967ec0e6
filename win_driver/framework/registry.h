// Registry parameter tables: constant rows read once at initialisation.
#pragma once

#include "platform/ndis/ndis.h"

struct RegIntRow {
  ULONG index;        // slot in the value array
  char keyword[32];
  LONG flag;          // not used by the readers
  LONG defaultValue;
  LONG maximum;       // compared as unsigned 32-bit numbers
  LONG minimum;
};

struct RegStrRow {
  ULONG index;
  char keyword[32];
  LONG flag;
  char defaultText[256];
  ULONG defaultLength;  // bytes, counting the terminating zero
};

struct RegStrValue {
  char text[256];
  ULONG length;  // without the terminating zero
};

// Reads every row of a table from the adapter's configuration; a value that is missing,
// unreadable or out of range takes the row's default. PASSIVE_LEVEL (the configuration
// calls are passive-only). 0; 0xE0020001 for a missing argument; the string form also the
// conversion's failure status.
NDIS_STATUS regReadIntTable(NDIS_HANDLE configurationHandle, const RegIntRow* rows, ULONG* values, ULONG rowCount);
NDIS_STATUS regReadStrTable(NDIS_HANDLE configurationHandle, const RegStrRow* rows, RegStrValue* values,
                            ULONG rowCount);
