// The driver-wide breadcrumb log: ring, component levels, record area and its dump.
#include "win_driver/framework/trace.h"

#include "win_driver/framework/memory.h"

namespace {

constexpr ULONG kIndexRecordBytes = 24;
constexpr ULONG kIndexCapacityWord = 256;
constexpr ULONG kDumpNameBytes = sizeof(BreadcrumbDumpRecord::function);
constexpr ULONG kIsrQueueCells = 64;
static_assert((kIsrQueueCells & (kIsrQueueCells - 1)) == 0);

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

// A breadcrumb recorded above DISPATCH_LEVEL, waiting in the log's interrupt queue.
// `sequence` says whose turn the cell is: its claim position while free, that position
// + 1 once written, the position + kIsrQueueCells again once drained.
struct IsrBreadcrumbCell {
  volatile LONG sequence;
  ULONG line;
  ULONG milliseconds;
  const char* function;
};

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
  // Above DISPATCH_LEVEL the lock may not be taken (a holder on the same processor
  // would never get to release it): such breadcrumbs claim a cell of this bounded
  // lock-free queue, and every holder of the lock moves them into the ring, in claim
  // order, before it does anything else. A full queue refuses the breadcrumb.
  IsrBreadcrumbCell isrCells[kIsrQueueCells];
  volatile LONG isrClaim;  // the next claim position
  ULONG isrDrain;          // the next position to drain; under the lock
};

namespace {

BreadcrumbLog* g_log;  // created and released at passive level by adapter init and halt
KSPIN_LOCK g_logLifetimeLock;
// Calls inside the log right now, counted in the half of the current phase. The final
// release unpublishes the log, flips the phase and waits for the old half to drain: new
// calls count in the other half, so the wait cannot be starved by them. A call counts
// itself, confirms the phase (else it retries in the new one) and only then loads the
// pointer; the release stores the pointer before it flips the phase and reads the old
// half after. Each side's store is followed by a load of the other's word, so all these
// accesses are sequentially consistent.
volatile LONG g_logUsers[2];
volatile LONG g_logPhase;

volatile LONG g_totalLow;  // breadcrumbs ever recorded (32 + 32 bits, see dbgLogTotalBreadcrumbs)
volatile LONG g_totalHigh;

LONG LoadFull(const volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
LONG Position(ULONG p) { return static_cast<LONG>(p); }

// The log for the duration of one call, or none; the release cannot free it meanwhile.
struct LogUse {
  BreadcrumbLog* log;
  LONG half;
  LogUse() {
    for (;;) {
      half = LoadFull(&g_logPhase) & 1;
      InterlockedIncrement(&g_logUsers[half]);
      if ((LoadFull(&g_logPhase) & 1) == half) break;
      InterlockedDecrement(&g_logUsers[half]);
    }
    log = __atomic_load_n(&g_log, __ATOMIC_SEQ_CST);
  }
  ~LogUse() { InterlockedDecrement(&g_logUsers[half]); }
  LogUse(const LogUse&) = delete;
  LogUse& operator=(const LogUse&) = delete;
};

void CountBreadcrumb() {
  if (InterlockedIncrement(&g_totalLow) == 0) InterlockedIncrement(&g_totalHigh);
}

void AppendToRing(BreadcrumbLog* log, const char* function, ULONG line, ULONG ms) {
  if (log->position > kBreadcrumbRingSize - 1) log->position = 0;
  BreadcrumbEntry& e = log->ring[log->position];
  e.function = function;
  e.line = line;
  e.milliseconds = ms;
  log->position++;
  log->recorded++;
}

// Lock-free, at any IRQL: claims the cell of the next position when it is free for that
// position (false when the queue is full), writes it, then publishes it.
bool ClaimIsrCell(BreadcrumbLog* log, const char* function, ULONG line, ULONG ms) {
  ULONG claim = static_cast<ULONG>(ReadLongAcquire(&log->isrClaim));
  IsrBreadcrumbCell* cell;
  for (;;) {
    cell = &log->isrCells[claim & (kIsrQueueCells - 1)];
    const LONG turn = static_cast<LONG>(static_cast<ULONG>(ReadLongAcquire(&cell->sequence)) - claim);
    if (turn < 0) return false;  // still holds a breadcrumb of the previous round
    if (turn > 0) {
      claim = static_cast<ULONG>(ReadLongAcquire(&log->isrClaim));  // another claimed it
      continue;
    }
    const LONG seen = InterlockedCompareExchange(&log->isrClaim, Position(claim + 1), Position(claim));
    if (seen == Position(claim)) break;
    claim = static_cast<ULONG>(seen);
  }
  cell->function = function;
  cell->line = line;
  cell->milliseconds = ms;
  WriteLongRelease(&cell->sequence, Position(claim + 1));
  return true;
}

// Under the lock: moves the published cells into the ring in claim order, up to the
// first one that is claimed but not yet written (it follows on a later drain).
void DrainIsrCells(BreadcrumbLog* log) {
  for (;;) {
    IsrBreadcrumbCell& cell = log->isrCells[log->isrDrain & (kIsrQueueCells - 1)];
    if (ReadLongAcquire(&cell.sequence) != Position(log->isrDrain + 1)) return;
    AppendToRing(log, cell.function, cell.line, cell.milliseconds);
    WriteLongRelease(&cell.sequence, Position(log->isrDrain + kIsrQueueCells));
    log->isrDrain++;
  }
}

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

// The log's lock, taken with a raise to DISPATCH_LEVEL by callers up to that level. A
// holder first drains the interrupt queue, so that what it reads or appends comes after
// every breadcrumb recorded before it took the lock.
struct LogLock {
  BreadcrumbLog* log;
  explicit LogLock(BreadcrumbLog* l) : log(l) {
    KIRQL old;
    KeAcquireSpinLock(&log->lock, &old);
    log->irql = old;
    DrainIsrCells(log);
  }
  ~LogLock() { KeReleaseSpinLock(&log->lock, log->irql); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

bool AboveDispatch() { return KeGetCurrentIrql() > DISPATCH_LEVEL; }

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
  for (ULONG i = 0; i < kIsrQueueCells; i++) log->isrCells[i].sequence = Position(i);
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
  __atomic_store_n(&g_log, static_cast<BreadcrumbLog*>(nullptr), __ATOMIC_SEQ_CST);
  KeReleaseSpinLock(&g_logLifetimeLock, irql);
  // Whoever may have loaded the pointer before it was cleared counts in the old half.
  const LONG old = InterlockedExchangeAdd(&g_logPhase, 1) & 1;
  while (LoadFull(&g_logUsers[old]) != 0) KeStallExecutionProcessor(1);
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
  LogUse use;
  BreadcrumbLog* log = use.log;
  if (!log) return;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  const ULONG ms = static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart) / 10000);
  if (AboveDispatch()) {
    if (ClaimIsrCell(log, function, line, ms)) CountBreadcrumb();
    return;
  }
  {
    LogLock guard(log);
    AppendToRing(log, function, line, ms);
  }
  CountBreadcrumb();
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
  LogUse use;
  BreadcrumbLog* log = use.log;
  if (!log || !text) return;
  for (USHORT i = 0; i < length; i++)
    if (!IsHex(text[i])) return;
  const ULONG pairs = length / 2 < kLogComponentCount ? length / 2 : kLogComponentCount;
  for (ULONG i = 0; i < pairs; i++)
    __atomic_store_n(&log->components[i].level,
                     static_cast<UCHAR>((HexValue(text[2 * i]) << 4) | HexValue(text[2 * i + 1])), __ATOMIC_RELAXED);
}

UCHAR dbgLogGetLevel(ULONG component) {
  LogUse use;
  BreadcrumbLog* log = use.log;
  if (!log || component >= kLogComponentCount) return 0;
  return __atomic_load_n(&log->components[component].level, __ATOMIC_RELAXED);
}

BOOLEAN dbgLogSetLevel(ULONG component, UCHAR level) {
  LogUse use;
  BreadcrumbLog* log = use.log;
  if (!log || component >= kLogComponentCount) return FALSE;
  __atomic_store_n(&log->components[component].level, level, __ATOMIC_RELAXED);
  return TRUE;
}

const BreadcrumbComponent* dbgLogGetComponents() {
  LogUse use;
  return use.log ? use.log->components : nullptr;
}

void dbgLogCopyOut(ULONG* first_word, ULONG* second_word, UCHAR* buffer) {
  if (AboveDispatch()) return;
  LogUse use;
  BreadcrumbLog* log = use.log;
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
  LogUse use;
  BreadcrumbLog* log = use.log;
  if (!log || AboveDispatch()) {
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
  LogUse use;
  BreadcrumbLog* log = use.log;
  if (!log || !function || AboveDispatch()) return false;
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
