// The driver-wide breadcrumb log: ring, component levels, record area and its dump.
#include "win_driver/framework/trace.h"

#include "win_driver/framework/memory.h"

namespace {

constexpr ULONG kIndexRecordBytes = 24;
constexpr ULONG kIndexCapacityWord = 256;
constexpr ULONG kDumpNameBytes = sizeof(BreadcrumbDumpRecord::function);

constexpr BreadcrumbComponent Component(const char* name) {
  BreadcrumbComponent c{};
  ULONG i = 0;
  for (; name[i] && i < 12; i++) c.name[i] = name[i];
  for (; i < 12; i++) c.name[i] = ' ';
  c.name[12] = 0;
  c.name[13] = 0;
  c.level = kDefaultLogLevel;
  return c;
}

constexpr BreadcrumbComponent kComponentTemplate[kLogComponentCount] = {
    Component("MINIPORT"),     Component("ADL"),          Component("MPDL"),         Component("MEM"),
    Component("SYNC"),         Component("REG"),          Component("FP"),           Component("MIB"),
    Component("UTIL"),         Component("ALON"),         Component("ALONEX"),       Component("ALONSM"),
    Component("ALONDBG"),      Component("ALONTX"),       Component("ALONRX"),       Component("ALONAPM"),
    Component("ALONIMG"),      Component("ALONEEPROM"),   Component("ALONISR"),      Component("ALONNAL"),
    Component("MMACAL"),       Component("MMACSYS"),      Component("MMACSPECTRUM"), Component("MMACSCAN"),
    Component("MMACPOWER"),    Component("MMACCNCT"),     Component("MMACTX"),       Component("MMACRX"),
    Component("MMACSCHED"),    Component("MMACSV"),       Component("MMACRFKILL"),   Component("MMACICNCT"),
    Component("MMACLINKQ"),    Component("MMACSECURITY"), Component("MMACCALIB"),    Component("MMACRDR"),
    Component("MMACLEDS"),     Component("MMACWOW"),      Component("MMACSLIDEWND"), Component("MMACMEASURE"),
    Component("MMACSECTX"),    Component("MMACSECRX"),    Component("MMACNMPR"),     Component("MMACHAP"),
    Component("MMACHD"),       Component("MMACPAPD"),     Component("MMACPNC"),      Component("MMACBF"),
    Component("MMACCOEX"),     Component("MMACPANCNCT"),  Component("HMACAL"),       Component("HMACSYS"),
    Component("HMACTGH"),      Component("HMACCCX-S36"),  Component("HMACPOLICY"),   Component("HMACCNCT"),
    Component("HMACTX"),       Component("HMACRX"),       Component("HMACSCAN"),     Component("HMACMGMTFRM"),
    Component("HMACSV"),       Component("HMACICNCT"),    Component("HMACSECURITY"), Component("HMACQOS"),
    Component("HMACLINKQ"),    Component("HMACSPECTRUM"), Component("HMACTGK"),      Component("HMACCCX-CNCT"),
    Component("HMACSECTX"),    Component("HMACSECRX"),    Component("HMACEOU"),      Component("HMACCCX"),
    Component("HMACOMX"),      Component("HMACHD"),       Component("HMACBCS"),      Component("HMACPANCNCT"),
    Component("PANPOLICY"),    Component("POLICYUTIL"),   Component("PAN_CLIENT"),
};

}  // namespace

struct BreadcrumbLog {
  BreadcrumbComponent components[kLogComponentCount];
  KSPIN_LOCK lock;
  KIRQL irql;
  ULONG referenceCount;
  ULONG* indexRecord;  // w0..w3; w3 the capacity word
  UCHAR recordArea[kBreadcrumbRecordAreaSize];
  BreadcrumbEntry ring[kBreadcrumbRingSize];
  ULONG position;
  ULONG64 recorded;
};

namespace {

BreadcrumbLog* g_log;  // created and released at passive level by adapter init and halt
KSPIN_LOCK g_logLifetimeLock;
volatile LONG g_totalLow;  // breadcrumbs ever recorded (32 + 32 bits, see dbgLogTotalBreadcrumbs)
volatile LONG g_totalHigh;

BreadcrumbLog* LoadLog() { return __atomic_load_n(&g_log, __ATOMIC_ACQUIRE); }

// The written part of the ring, under the log's lock: how many slots hold a breadcrumb,
// the slot the next one goes to, and the slot of the oldest.
struct RingExtent {
  ULONG filled;
  ULONG position;
  ULONG oldest;
};
RingExtent ExtentOf(const BreadcrumbLog* log) {
  RingExtent r;
  r.filled = log->recorded < kBreadcrumbRingSize ? static_cast<ULONG>(log->recorded) : kBreadcrumbRingSize;
  r.position = log->position > kBreadcrumbRingSize - 1 ? 0 : log->position;
  r.oldest = r.filled < kBreadcrumbRingSize ? 0 : r.position;
  return r;
}

// The log's lock is taken from every level up to the device level of an interrupt
// service routine; above passive level it is acquired without changing the IRQL.
struct LogLock {
  BreadcrumbLog* log;
  bool raise;
  explicit LogLock(BreadcrumbLog* l) : log(l), raise(KeGetCurrentIrql() < DISPATCH_LEVEL) {
    if (raise) {
      KIRQL old;
      KeAcquireSpinLock(&log->lock, &old);
      log->irql = old;
    } else {
      KeAcquireSpinLockAtDpcLevel(&log->lock);
    }
  }
  ~LogLock() {
    if (raise)
      KeReleaseSpinLock(&log->lock, log->irql);
    else
      KeReleaseSpinLockFromDpcLevel(&log->lock);
  }
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
UCHAR HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<UCHAR>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<UCHAR>(c - 'a' + 10);
  return static_cast<UCHAR>(c - 'A' + 10);
}

}  // namespace

void dbgLogConstruct() {
  KIRQL irql;
  KeAcquireSpinLock(&g_logLifetimeLock, &irql);
  BreadcrumbLog* log = g_log;
  if (log) {
    log->referenceCount++;
    KeReleaseSpinLock(&g_logLifetimeLock, irql);
    return;
  }
  log = static_cast<BreadcrumbLog*>(OsAllocateMemory(sizeof(BreadcrumbLog)));
  if (!log) {
    KeReleaseSpinLock(&g_logLifetimeLock, irql);
    return;  // without a log every breadcrumb is dropped
  }
  RtlZeroMemory(log, sizeof(*log));
  KeInitializeSpinLock(&log->lock);
  log->indexRecord = static_cast<ULONG*>(OsAllocateZeroedMemory(kIndexRecordBytes));
  if (log->indexRecord) log->indexRecord[3] = kIndexCapacityWord;
  RtlCopyMemory(log->components, kComponentTemplate, sizeof(kComponentTemplate));
  log->referenceCount = 1;
  __atomic_store_n(&g_log, log, __ATOMIC_RELEASE);
  KeReleaseSpinLock(&g_logLifetimeLock, irql);
}

void dbgLogRelease() {
  KIRQL irql;
  KeAcquireSpinLock(&g_logLifetimeLock, &irql);
  BreadcrumbLog* log = g_log;
  if (!log) {
    KeReleaseSpinLock(&g_logLifetimeLock, irql);
    return;
  }
  if (log->referenceCount > 1) {
    log->referenceCount--;
    KeReleaseSpinLock(&g_logLifetimeLock, irql);
    return;
  }
  __atomic_store_n(&g_log, static_cast<BreadcrumbLog*>(nullptr), __ATOMIC_RELEASE);
  KeReleaseSpinLock(&g_logLifetimeLock, irql);
  if (log->indexRecord) OsFreeMemory(log->indexRecord);
  OsFreeMemory(log);
}

ULONG dbgLogReferenceCount() {
  KIRQL irql;
  KeAcquireSpinLock(&g_logLifetimeLock, &irql);
  ULONG n = g_log ? g_log->referenceCount : 0;
  KeReleaseSpinLock(&g_logLifetimeLock, irql);
  return n;
}

void dbgLogBreadcrumb(const char* function, ULONG line) {
  BreadcrumbLog* log = LoadLog();
  if (!log) return;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const ULONG ms = static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart) / 10000);
  {
    LogLock guard(log);
    if (log->position > kBreadcrumbRingSize - 1) log->position = 0;
    BreadcrumbEntry& e = log->ring[log->position];
    e.function = function;
    e.line = line;
    e.milliseconds = ms;
    log->position++;
    log->recorded++;
  }
  if (InterlockedIncrement(&g_totalLow) == 0) InterlockedIncrement(&g_totalHigh);
}

ULONG64 dbgLogTotalBreadcrumbs() {
  for (;;) {
    LONG high = ReadLongAcquire(&g_totalHigh);
    LONG low = ReadLongAcquire(&g_totalLow);
    if (ReadLongAcquire(&g_totalHigh) == high)
      return (static_cast<ULONG64>(static_cast<ULONG>(high)) << 32) | static_cast<ULONG>(low);
  }
}

void dbgLogSetLevels(const char* text, USHORT length) {
  BreadcrumbLog* log = LoadLog();
  if (!log || !text) return;
  for (USHORT i = 0; i < length; i++)
    if (!IsHex(text[i])) return;
  const ULONG pairs = length / 2 < kLogComponentCount ? length / 2 : kLogComponentCount;
  for (ULONG i = 0; i < pairs; i++)
    __atomic_store_n(&log->components[i].level,
                     static_cast<UCHAR>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1])), __ATOMIC_RELAXED);
}

UCHAR dbgLogGetLevel(ULONG component) {
  BreadcrumbLog* log = LoadLog();
  if (!log || component >= kLogComponentCount) return 0;
  return __atomic_load_n(&log->components[component].level, __ATOMIC_RELAXED);
}

BOOLEAN dbgLogSetLevel(ULONG component, UCHAR level) {
  BreadcrumbLog* log = LoadLog();
  if (!log || component >= kLogComponentCount) return FALSE;
  __atomic_store_n(&log->components[component].level, level, __ATOMIC_RELAXED);
  return TRUE;
}

const BreadcrumbComponent* dbgLogGetComponents() {
  BreadcrumbLog* log = LoadLog();
  return log ? log->components : nullptr;
}

void dbgLogCopyOut(ULONG* first_word, ULONG* second_word, UCHAR* buffer) {
  BreadcrumbLog* log = LoadLog();
  if (!log) {
    if (first_word) *first_word = 0xFFFFFFFF;
    if (second_word) *second_word = 0;
    if (buffer) RtlZeroMemory(buffer, kBreadcrumbRecordAreaSize);
    return;
  }
  LogLock guard(log);
  // The record area takes the ring, oldest first; w0 counts the records, w2 is the
  // ring position. Slots never written stay zero.
  RtlZeroMemory(log->recordArea, sizeof(log->recordArea));
  const RingExtent ring = ExtentOf(log);
  auto* records = reinterpret_cast<BreadcrumbDumpRecord*>(log->recordArea);
  for (ULONG i = 0; i < ring.filled; i++) {
    const BreadcrumbEntry& e = log->ring[(ring.oldest + i) % kBreadcrumbRingSize];
    BreadcrumbDumpRecord& r = records[i];
    for (ULONG c = 0; e.function && c < kDumpNameBytes - 1 && e.function[c]; c++) r.function[c] = e.function[c];
    r.line = e.line;
    r.milliseconds = e.milliseconds;
  }
  if (log->indexRecord) {
    log->indexRecord[0] = ring.filled;
    log->indexRecord[2] = ring.position;
  }
  if (first_word) *first_word = log->indexRecord ? log->indexRecord[0] : 0xFFFFFFFF;
  if (second_word) *second_word = log->indexRecord ? log->indexRecord[2] : 0;
  if (buffer) RtlCopyMemory(buffer, log->recordArea, kBreadcrumbRecordAreaSize);
  if (log->indexRecord) {
    log->indexRecord[0] = 0;
    log->indexRecord[1] = 0;
    log->indexRecord[2] = 0;
  }
}

ULONG dbgLogSnapshot(BreadcrumbEntry* out, ULONG max, ULONG* position) {
  BreadcrumbLog* log = LoadLog();
  if (!log) {
    if (position) *position = 0;
    return 0;
  }
  LogLock guard(log);
  if (position) *position = log->position;
  const RingExtent ring = ExtentOf(log);
  ULONG n = 0;
  for (; out && n < ring.filled && n < max; n++) out[n] = log->ring[(ring.oldest + n) % kBreadcrumbRingSize];
  return n;
}

bool dbgLogHasBreadcrumb(const char* function) {
  BreadcrumbLog* log = LoadLog();
  if (!log || !function) return false;
  LogLock guard(log);
  const ULONG filled = ExtentOf(log).filled;
  for (ULONG i = 0; i < filled; i++) {
    const char* f = log->ring[i].function;
    if (!f) continue;
    ULONG c = 0;
    while (f[c] && f[c] == function[c]) c++;
    if (f[c] == function[c]) return true;
  }
  return false;
}
