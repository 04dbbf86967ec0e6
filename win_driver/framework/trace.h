// The driver-wide trace: a ring of breadcrumbs {function, line, milliseconds} and the
// level byte of each of the 79 log components. Shared by all adapters, reference-counted.
#pragma once

#include "platform/kernel/kernel.h"

constexpr ULONG kBreadcrumbRingSize = 1024;
constexpr ULONG kLogComponentCount = 79;
constexpr ULONG kBreadcrumbRecordAreaSize = 49152;
constexpr UCHAR kDefaultLogLevel = 7;

struct BreadcrumbEntry {
  const char* function;  // a constant string of the driver, never copied
  ULONG line;
  ULONG milliseconds;    // system time / 10,000, modulo 2^32
};

#pragma pack(push, 1)
struct BreadcrumbComponent {
  char name[14];  // blank-padded to 12 characters, then two zero bytes
  UCHAR level;
};
#pragma pack(pop)
static_assert(sizeof(BreadcrumbComponent) == 15);

struct BreadcrumbLog;

// dbgLogConstruct - create the log for the first adapter, or add a reference.
// Context: PASSIVE_LEVEL; takes the lifetime lock. Without memory no log exists and
// every other call does nothing.
void dbgLogConstruct();
// dbgLogRelease - drop a reference. The last one unpublishes the log, waits (spinning)
// for the calls still inside it, then frees it, so a breadcrumb racing it writes either
// into the live log or nowhere. Context: PASSIVE_LEVEL; takes the lifetime lock.
void dbgLogRelease();
// dbgLogBreadcrumb - record {function, line, milliseconds}; cannot fail, does nothing
// without a log. Context: any IRQL. Up to DISPATCH_LEVEL it takes the log's lock (with
// a raise to DISPATCH_LEVEL); above, where no spin lock may be taken, it claims a cell
// of a 64-entry lock-free queue that the next holder of the lock moves into the ring
// in order. With the queue full (64 interrupt-level breadcrumbs and no holder of the
// lock since) the breadcrumb is dropped and not counted.
void dbgLogBreadcrumb(const char* function, ULONG line);
// Level bytes are written and read without the log's lock; any IRQL up to
// DISPATCH_LEVEL.
// Sets component levels from hexadecimal text, one byte per component.
void dbgLogSetLevels(const char* text, USHORT length);
// Level byte of component 0..78 (0 for an index out of range; a set out of range is
// refused with FALSE).
UCHAR dbgLogGetLevel(ULONG component);
BOOLEAN dbgLogSetLevel(ULONG component, UCHAR level);
// The 79 component records, or none without a log; valid while the caller's adapter
// holds its reference.
const BreadcrumbComponent* dbgLogGetComponents();
// dbgLogCopyOut copies and resets under the log's lock (a raise to DISPATCH_LEVEL), from
// the diagnostic OID's flow.
// The dump of the diagnostic OID: two words and the 49,152-byte record area. The area
// holds the breadcrumb ring, oldest first, one BreadcrumbDumpRecord per breadcrumb, and
// zeros behind the last one; the first word is the number of records (0xFFFFFFFF
// without an index record), the second the ring position. The OID's answer is longer
// than head and area together: its handler zeroes the rest. Context: up to
// DISPATCH_LEVEL, under the log's lock; above it the call does nothing.
struct BreadcrumbDumpRecord {
  char function[40];  // the function's name, cut to 39 characters, zero-padded
  ULONG line;
  ULONG milliseconds;
};
static_assert(sizeof(BreadcrumbDumpRecord) * kBreadcrumbRingSize == kBreadcrumbRecordAreaSize);
void dbgLogCopyOut(ULONG* first_word, ULONG* second_word, UCHAR* buffer);

// Test and diagnostic access to the ring: copies up to `max` entries, oldest first, and
// returns how many; `position` receives the slot the next breadcrumb goes to. Context:
// up to DISPATCH_LEVEL, under the log's lock (0 entries above it, as without a log).
ULONG dbgLogSnapshot(BreadcrumbEntry* out, ULONG max, ULONG* position);
ULONG dbgLogReferenceCount();
// Number of breadcrumbs ever recorded (for tests: "a breadcrumb was written").
ULONG64 dbgLogTotalBreadcrumbs();
// True when a breadcrumb of this function name is in the ring. Context: up to
// DISPATCH_LEVEL, under the log's lock (false above it).
bool dbgLogHasBreadcrumb(const char* function);

// The form every failed check uses: the function's own name and the line of the check.
#define BREADCRUMB() dbgLogBreadcrumb(__func__, __LINE__)
