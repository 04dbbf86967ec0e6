// The MIB store's value tables: ordinals, variable-length values, registry integers and
// strings, and host-command lengths.
#pragma once

#include "platform/kernel/processor.h"
#include "win_driver/framework/mib_record.h"

// ---- Value tables --------------------------------------------------------------------
// Statistics counters kept per processor: an ordinal that the roads add to per packet
// (mibOrdTblCounterAdd) gets a slot in every processor's block at its first such add, and
// from then on its value is its word plus the slot of every processor. Each block is
// kMibCounterSlots words on cache lines of its own, so that processors adding to the same
// counters write no line another processor writes. Past kMibCounterSlots counters the
// adds go to the word itself.
constexpr ULONG kMibCounterSlots = 256;
constexpr ULONG kMibCounterProcessors = MAXIMUM_PROCESSORS;
constexpr ULONG kMibCounterLineBytes = 64;
static_assert(kMibCounterSlots * sizeof(LONG) % kMibCounterLineBytes == 0, "a block fills whole cache lines");

struct MibOrdinalTable {
  char name[kMibNameLength];
  volatile LONG* values;  // highestOrdinal + 1
  ULONG highestOrdinal;
  // highestOrdinal + 1: 0 for a plain word, k for a counter in slot k - 1 of each block.
  // Allocated with the words: present in every table that has them.
  volatile LONG* counterSlot;
  volatile LONG* perProcessor;    // kMibCounterProcessors blocks of kMibCounterSlots words
  volatile LONG countersAssigned;  // slots handed out (may pass kMibCounterSlots: none left)
  volatile LONG processorsSeen;    // blocks that may hold a value: the highest adder's + 1
};

struct MibVarLenSlot {
  ULONG length;    // bytes of the current value; 0 = unset
  ULONG capacity;  // bytes the buffer can hold
  UCHAR* buffer;   // 8-byte link to `length`, then the data
  // Bit 0: a kept copy follows the slot. Above it a count advanced by every set and reset
  // and, while bit 0 is set, every hand-out of the pointer (its holder may write through it).
  volatile LONG generation;
};

// A reader's kept copy of a variable-length value (mibOrdVarLenTblRefreshLocked); zeroed
// it holds nothing.
struct MibVarLenCopy {
  LONG generation;
  ULONG valid;
};

struct MibVarLenOrdinalTable {
  MibTableLocker* locker;
  ULONG highestSlot;
  MibVarLenSlot* slots;  // highestSlot + 1
  char name[kMibNameLength];
};

struct MibRegIntTable {
  char name[kMibNameLength];
  ULONG highestIndex;
  ULONG* values;
};

struct MibRegStrTable {
  char name[kMibNameLength];
  ULONG highestIndex;
  RegStrValue* values;
};

using MhiffBuilder = NDIS_STATUS (*)(const void* source, void* destination, USHORT fixedLength);
using MhiffChecker = NDIS_STATUS (*)(void* translatedCommand, void* checkArgument, ULONG* sendFlag);
struct MhiffCommandEntry { USHORT fixedLength; MhiffBuilder builder; MhiffChecker checker; };

constexpr ULONG kMibHostCmdRows = 2;

struct MibHostCmdTable {
  char name[kMibNameLength];
  ULONG highestCommandId;
  MhiffCommandEntry* rows[kMibHostCmdRows];  // highestCommandId + 1 each
};

// Value tables. The ordinal table has no lock: single 32-bit accesses, the interlocked
// forms for words several processors change; any IRQL up to DISPATCH_LEVEL. Construct,
// initialise and free run with the MIB (PASSIVE_LEVEL); the registry tables read the
// configuration then. Unless stated, each returns 0, or STATUS_UNSUCCESSFUL for a missing
// table or argument.
// Every operation refuses an index above the table's highest with STATUS_UNSUCCESSFUL
// (and a breadcrumb), touching nothing.
MibOrdinalTable* mibOrdTblConstruct();
NDIS_STATUS mibOrdTblInitialize(MibOrdinalTable* table, ULONG highestOrdinal, const char* name);
void mibOrdTblFree(MibOrdinalTable* table);
// The slot of a counter kept per processor, or -1 for a plain word; for an ordinal in range
// of a table with words.
inline LONG mibOrdTblCounterSlot(const MibOrdinalTable* table, ULONG ordinal) {
  return ReadLongAcquire(&table->counterSlot[ordinal]) - 1;
}
// A counter's value: its word plus every processor's slot, each read once (acquire), the
// processors' count before them. Read while other processors add, it may be behind by the
// adds in flight, never ahead; one reader's reads never go back while only positive
// addends come. For an ordinal in range with a slot.
ULONG mibOrdTblCounterSum(MibOrdinalTable* table, ULONG ordinal, LONG slot);
inline ULONG mibOrdTblValueOf(MibOrdinalTable* table, ULONG ordinal) {
  const LONG slot = mibOrdTblCounterSlot(table, ordinal);
  if (slot >= 0) [[unlikely]] return mibOrdTblCounterSum(table, ordinal, slot);
  return static_cast<ULONG>(ReadLongAcquire(&table->values[ordinal]));
}

// The reads are inline: one acquire load of a naturally aligned word (a counter kept per
// processor goes out of line for its sum); a refused read goes out of line for its
// breadcrumb.
NDIS_STATUS mibOrdTblGetRefused(MibOrdinalTable* table, ULONG ordinal, ULONG* outValue);
inline NDIS_STATUS mibOrdTblGet(MibOrdinalTable* table, ULONG ordinal, ULONG* outValue) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal || outValue == nullptr)
    [[unlikely]] return mibOrdTblGetRefused(table, ordinal, outValue);
  *outValue = mibOrdTblValueOf(table, ordinal);
  return NDIS_STATUS_SUCCESS;
}
inline NDIS_STATUS mibOrdTblGet(MibOrdinalTable* table, ULONG ordinal, LONG* outValue) {
  return mibOrdTblGet(table, ordinal, reinterpret_cast<ULONG*>(outValue));
}
// Value form: 0 for a refused ordinal.
inline ULONG mibOrdTblGet(MibOrdinalTable* table, ULONG ordinal) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]] {
    ULONG value = 0;
    mibOrdTblGetRefused(table, ordinal, &value);
    return value;
  }
  return mibOrdTblValueOf(table, ordinal);
}
// Inline as the reads are; a refused ordinal goes out of line for its breadcrumb. A set
// of a counter kept per processor (a reset) clears every processor's slot, each by an
// exchange, then writes the word: a read meanwhile gives a value between the old one and
// the new, and an add that lands on a slot after its clearing counts after the set.
NDIS_STATUS mibOrdTblSetRefused(MibOrdinalTable* table, ULONG ordinal);
void mibOrdTblCounterReset(MibOrdinalTable* table, ULONG ordinal, LONG slot, ULONG value);
inline NDIS_STATUS mibOrdTblSet(MibOrdinalTable* table, ULONG ordinal, ULONG value) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblSetRefused(table, ordinal);
  const LONG slot = mibOrdTblCounterSlot(table, ordinal);
  if (slot >= 0) [[unlikely]] {
    mibOrdTblCounterReset(table, ordinal, slot, value);
    return NDIS_STATUS_SUCCESS;
  }
  WriteLongRelease(&table->values[ordinal], static_cast<LONG>(value));
  return NDIS_STATUS_SUCCESS;
}
// The out value is read again after the atomic step, so it may include other
// processors' changes.
// Inline as the reads are; a refused ordinal goes out of line for its breadcrumb (0 for
// the value form).
NDIS_STATUS mibOrdTblIncrementRefused(MibOrdinalTable* table, ULONG ordinal);
inline NDIS_STATUS mibOrdTblInterlockedIncrement(MibOrdinalTable* table, ULONG ordinal, LONG addend,
                                                 ULONG* outValue) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblIncrementRefused(table, ordinal);
  InterlockedExchangeAdd(&table->values[ordinal], addend);
  if (outValue != nullptr) *outValue = mibOrdTblValueOf(table, ordinal);
  return NDIS_STATUS_SUCCESS;
}
// Value form: the value the atomic add produced (for a counter kept per processor, its
// sum read after the add).
inline ULONG mibOrdTblInterlockedIncrement(MibOrdinalTable* table, ULONG ordinal, LONG addend) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]] {
    mibOrdTblIncrementRefused(table, ordinal);
    return 0;
  }
  const ULONG value = static_cast<ULONG>(InterlockedAdd(&table->values[ordinal], addend));
  return mibOrdTblCounterSlot(table, ordinal) >= 0 ? mibOrdTblValueOf(table, ordinal) : value;
}
// The unlocked forms: a read and a write of the word (for words one processor changes at
// a time); inline, a refused ordinal out of line (0 for the value form).
NDIS_STATUS mibOrdTblUnlockedIncrementRefused(MibOrdinalTable* table, ULONG ordinal);
inline NDIS_STATUS mibOrdTblUnlockedIncrement(MibOrdinalTable* table, ULONG ordinal, LONG addend,
                                              ULONG* outValue) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblUnlockedIncrementRefused(table, ordinal);
  volatile LONG* v = &table->values[ordinal];
  const ULONG next = static_cast<ULONG>(ReadLongAcquire(v)) + static_cast<ULONG>(addend);
  WriteLongRelease(v, static_cast<LONG>(next));
  if (outValue != nullptr) *outValue = mibOrdTblValueOf(table, ordinal);
  return NDIS_STATUS_SUCCESS;
}
inline ULONG mibOrdTblUnlockedIncrement(MibOrdinalTable* table, ULONG ordinal, LONG addend) {
  ULONG value = 0;
  mibOrdTblUnlockedIncrement(table, ordinal, addend, &value);
  return value;
}

// Statistics counters kept per processor (see kMibCounterSlots): the add goes to the
// calling processor's slot of the ordinal, which the first add gives it (out of line); a
// table without per-processor blocks, or with every slot given, adds to the word. Any
// IRQL up to DISPATCH_LEVEL. Nothing is read back: a caller that needs the value reads it
// (mibOrdTblGet sums the slots). The interlocked form may run on several threads of one
// processor number at once (as the stand-in's processors do); the unlocked form is for a
// counter that one processor adds to at a time, as mibOrdTblUnlockedIncrement is.
// A refused ordinal goes out of line for its breadcrumb.
NDIS_STATUS mibOrdTblCounterAddFirst(MibOrdinalTable* table, ULONG ordinal, LONG addend, bool interlocked);
void mibOrdTblCounterSeeProcessor(MibOrdinalTable* table, ULONG processor);
inline volatile LONG* mibOrdTblCounterHere(MibOrdinalTable* table, LONG slot) {
  const ULONG processor = KeGetCurrentProcessorNumber() % kMibCounterProcessors;
  if (static_cast<LONG>(processor) >= __atomic_load_n(&table->processorsSeen, __ATOMIC_RELAXED)) [[unlikely]]
    mibOrdTblCounterSeeProcessor(table, processor);
  return &table->perProcessor[processor * kMibCounterSlots + static_cast<ULONG>(slot)];
}
inline NDIS_STATUS mibOrdTblCounterAdd(MibOrdinalTable* table, ULONG ordinal, LONG addend) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblIncrementRefused(table, ordinal);
  const LONG slot = mibOrdTblCounterSlot(table, ordinal);
  if (slot < 0) [[unlikely]] return mibOrdTblCounterAddFirst(table, ordinal, addend, true);
  InterlockedExchangeAdd(mibOrdTblCounterHere(table, slot), addend);
  return NDIS_STATUS_SUCCESS;
}
inline NDIS_STATUS mibOrdTblCounterUnlockedAdd(MibOrdinalTable* table, ULONG ordinal, LONG addend) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblUnlockedIncrementRefused(table, ordinal);
  const LONG slot = mibOrdTblCounterSlot(table, ordinal);
  if (slot < 0) [[unlikely]] return mibOrdTblCounterAddFirst(table, ordinal, addend, false);
  volatile LONG* v = mibOrdTblCounterHere(table, slot);
  WriteLongRelease(v, static_cast<LONG>(static_cast<ULONG>(ReadLongAcquire(v)) + static_cast<ULONG>(addend)));
  return NDIS_STATUS_SUCCESS;
}
// A run of adds in one function: the calling processor's block is fetched once
// (mibOrdTblCounterBlock) and each add of the run goes to its slot directly, with the
// ordinal's slot number and its range as the only checks. A null block (a table missing
// or keeping no counters per processor) sends each add the way of the forms above.
inline volatile LONG* mibOrdTblCounterBlock(MibOrdinalTable* table) {
  if (table == nullptr || table->values == nullptr || table->perProcessor == nullptr) [[unlikely]] return nullptr;
  return mibOrdTblCounterHere(table, 0);
}
inline NDIS_STATUS mibOrdTblCounterAdd(MibOrdinalTable* table, volatile LONG* block, ULONG ordinal, LONG addend) {
  if (block == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblCounterAdd(table, ordinal, addend);
  const LONG slot = ReadLongAcquire(&table->counterSlot[ordinal]) - 1;
  if (slot < 0) [[unlikely]] return mibOrdTblCounterAddFirst(table, ordinal, addend, true);
  InterlockedExchangeAdd(&block[slot], addend);
  return NDIS_STATUS_SUCCESS;
}
inline NDIS_STATUS mibOrdTblCounterUnlockedAdd(MibOrdinalTable* table, volatile LONG* block, ULONG ordinal,
                                               LONG addend) {
  if (block == nullptr || ordinal > table->highestOrdinal) [[unlikely]]
    return mibOrdTblCounterUnlockedAdd(table, ordinal, addend);
  const LONG slot = ReadLongAcquire(&table->counterSlot[ordinal]) - 1;
  if (slot < 0) [[unlikely]] return mibOrdTblCounterAddFirst(table, ordinal, addend, false);
  volatile LONG* v = &block[slot];
  WriteLongRelease(v, static_cast<LONG>(static_cast<ULONG>(ReadLongAcquire(v)) + static_cast<ULONG>(addend)));
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS mibOrdTblInterlockedDecrement(MibOrdinalTable* table, ULONG ordinal, ULONG ignored, ULONG* outValue);
NDIS_STATUS mibOrdTblInterlockedDecrement(MibOrdinalTable* table, ULONG ordinal, ULONG* outValue);
ULONG mibOrdTblInterlockedDecrement(MibOrdinalTable* table, ULONG ordinal);
NDIS_STATUS mibOrdTblUnlockedDecrement(MibOrdinalTable* table, ULONG ordinal);
NDIS_STATUS mibOrdTblInterlockedBitSet(MibOrdinalTable* table, ULONG ordinal, ULONG bits);
NDIS_STATUS mibOrdTblInterlockedBitClear(MibOrdinalTable* table, ULONG ordinal, ULONG bits);

// The plain forms take no lock; the locked forms take the variable-length table's locker
// (a raise to DISPATCH_LEVEL). A set that needs a larger buffer allocates from the pool
// (STATUS_INSUFFICIENT_RESOURCES when it cannot).
// A value pointer stays valid only until the next set of the slot that needs a larger
// buffer: callers that share a slot hold the table's locker.
MibVarLenOrdinalTable* mibOrdVarLenTblConstruct();
NDIS_STATUS mibOrdVarLenTblInitialize(MibVarLenOrdinalTable* table, ULONG highestSlot, const char* name);
void mibOrdVarLenTblFree(MibVarLenOrdinalTable* table);
NDIS_STATUS mibOrdVarLenTblGet(MibVarLenOrdinalTable* table, ULONG slot, void** outValue);
void* mibOrdVarLenTblGet(MibVarLenOrdinalTable* table, ULONG slot);
// Copies exactly `length` bytes of the value, for a caller that holds the table's locker:
// nothing is handed out to be written, so a kept copy of the slot stays current. A slot
// that is unset or holds fewer bytes is refused with STATUS_UNSUCCESSFUL (no breadcrumb).
NDIS_STATUS mibOrdVarLenTblRead(MibVarLenOrdinalTable* table, ULONG slot, ULONG length, void* destination);
NDIS_STATUS mibOrdVarLenTblSet(MibVarLenOrdinalTable* table, ULONG slot, ULONG length, const void* source);
NDIS_STATUS mibOrdVarLenTblReset(MibVarLenOrdinalTable* table, ULONG slot, ULONG size);
// Copies exactly `length` bytes; a slot that is unset or holds fewer bytes is refused with
// STATUS_UNSUCCESSFUL, the destination untouched.
NDIS_STATUS mibOrdVarLenTblGetLocked(Mib* mib, ULONG slot, ULONG length, void* destination);
NDIS_STATUS mibOrdVarLenTblSetLocked(Mib* mib, ULONG slot, ULONG length, const void* source);
// mibOrdVarLenTblGetLocked into a destination the caller keeps with `copy`, under a lock
// of the caller's that covers both: while the slot's generation is the one of the last
// copy, the destination already holds the value and nothing is copied or locked. Same
// results; a refused copy is not kept. The unchanged check is inline (below the MIB).

// Registry tables: filled from the configuration at PASSIVE_LEVEL while the MIB is built,
// then read (and a few integers overwritten) without a lock.
MibRegIntTable* mibRegTblConstruct();
NDIS_STATUS mibRegTblInitialize(MibRegIntTable* table, ULONG highestIndex, NDIS_HANDLE configurationHandle,
                                const char* name, const RegIntRow* rows);
void mibRegTblFree(MibRegIntTable* table);
// The reads are inline; a refused index goes out of line for its breadcrumb.
NDIS_STATUS mibRegTblGetRefused(MibRegIntTable* table, ULONG index);
inline NDIS_STATUS mibRegTblGet(MibRegIntTable* table, ULONG index, ULONG* outValue) {
  if (table == nullptr || table->values == nullptr || index > table->highestIndex || outValue == nullptr)
    [[unlikely]] return mibRegTblGetRefused(table, index);
  *outValue = table->values[index];
  return NDIS_STATUS_SUCCESS;
}
inline ULONG mibRegTblGet(MibRegIntTable* table, ULONG index) {  // 0 for a refused index
  ULONG value = 0;
  mibRegTblGet(table, index, &value);
  return value;
}
NDIS_STATUS mibRegTblSetInt(MibRegIntTable* table, ULONG index, ULONG value);

MibRegStrTable* mibRegStrTblConstruct();
NDIS_STATUS mibRegStrTblInitialize(MibRegStrTable* table, ULONG highestIndex, NDIS_HANDLE configurationHandle,
                                   const char* name, const RegStrRow* rows);
void mibRegStrTblFree(MibRegStrTable* table);
// None for a refused index.
RegStrValue* mibRegStrTblGet(MibRegStrTable* table, ULONG index);

// The host-command table: filled while the lower MAC starts (PASSIVE_LEVEL), then read
// without a lock from any flow.
MibHostCmdTable* mibMhiffTblConstruct();
NDIS_STATUS mibMhiffTblInitialize(MibHostCmdTable* table, ULONG highestCommandId, const char* name);
void mibMhiffTblFree(MibHostCmdTable* table);
NDIS_STATUS mibMhiffTblSet(MibHostCmdTable* table, ULONG row, ULONG commandId, const MhiffCommandEntry* entry);
// None for an id above the highest or a row above 1.
// Inline; a refusal goes out of line for its breadcrumb.
MhiffCommandEntry* mibMhiffTblGetEntryRefused();
inline MhiffCommandEntry* mibMhiffTblGetEntry(MibHostCmdTable* table, ULONG commandId, ULONG row) {
  if (table == nullptr || row >= kMibHostCmdRows || table->rows[row] == nullptr ||
      commandId > table->highestCommandId) [[unlikely]]
    return mibMhiffTblGetEntryRefused();
  return &table->rows[row][commandId];
}
// The fixed length from row 0; an id above the highest leaves `length` as it is.
NDIS_STATUS mibMhiffTblGetCmdLen(MibHostCmdTable* table, ULONG commandId, USHORT* length);

