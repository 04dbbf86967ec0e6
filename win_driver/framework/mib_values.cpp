// The MIB's value tables: ordinals, variable-length values, registry values and the
// host-command descriptions. Every index above a table's highest is refused.
#include <cstring>
#include <type_traits>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/trace.h"

// Copies at most kMibNameLength - 1 characters and always ends the result, so `out` must hold
// kMibNameLength bytes. A longer name is cut short, a null name gives an empty string, and bytes
// after the terminator are left as they were.
void mibCopyName(char* out, const char* name) {
  ULONG n = 0;
  if (name != nullptr)
    for (; n < kMibNameLength - 1 && name[n] != '\0'; ++n) out[n] = name[n];
  out[n] = '\0';
}

void mibSecureZero(void* p, SIZE_T n) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead when
  // the memory is freed or goes out of scope right afterwards, which it may do with a plain
  // memset.
  volatile UCHAR* b = static_cast<volatile UCHAR*>(p);
  for (SIZE_T i = 0; i < n; ++i) b[i] = 0;
}

// Joins the two parts under one shared count, so the total stays within kMibNameLength with its
// terminator. For example, "ord" and "Main" give "ordMain". A null part adds nothing, and when
// space runs out it is the end of the MIB's name that is lost.
void mibFormTableName(char* out, const char* prefix, const char* mibName) {
  ULONG n = 0;
  for (const char* s = prefix; s != nullptr && *s != '\0' && n < kMibNameLength - 1; ++s) out[n++] = *s;
  for (const char* s = mibName; s != nullptr && *s != '\0' && n < kMibNameLength - 1; ++s) out[n++] = *s;
  out[n] = '\0';
}

namespace {

// A zeroed array of highest + 1 values, or none.
template <typename Value>
Value* allocateValues(ULONG highest) {
  // The highest index is itself valid, so highest 9 needs 10 values. Widening to SIZE_T before the
  // + 1 keeps the sum from wrapping in 32 bits on a 64-bit build.
  return static_cast<Value*>(OsAllocateZeroedMemory(sizeof(Value) * (SIZE_T{highest} + 1)));
}

}  // namespace

// ---- Ordinal table -------------------------------------------------------------------
namespace {

// Gives the address of the ordinal's own shared word, or null for a missing table, an
// uninitialized one or an ordinal past the highest. What the per-processor blocks hold for a
// counter is not part of this word.
volatile LONG* ordinalAt(MibOrdinalTable* table, ULONG ordinal) {
  if (table == nullptr || table->values == nullptr || ordinal > table->highestOrdinal) return nullptr;
  return &table->values[ordinal];
}

}  // namespace

MibOrdinalTable* mibOrdTblConstruct() { return mibAllocateZeroed<MibOrdinalTable>(__func__, __LINE__); }

// Carves three arrays out of one zeroed allocation. With highestOrdinal 9, words is 10: values
// take LONGs 0 to 9, the slot numbers 10 to 19, and the processor blocks start at the first line
// boundary at or after LONG 20. Zeroing matters, because a slot number of 0 means that the ordinal
// has no counter slot yet.
NDIS_STATUS mibOrdTblInitialize(MibOrdinalTable* table, ULONG highestOrdinal, const char* name) {
  if (table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mibCopyName(table->name, name);
  // One allocation: the words, the counters' slot numbers, then the processors' blocks
  // from the first cache line boundary after them.
  const SIZE_T words = SIZE_T{highestOrdinal} + 1;
  const SIZE_T blockWords = SIZE_T{kMibCounterProcessors} * kMibCounterSlots;
  // The extra kMibCounterLineBytes covers what rounding the blocks' start up to a line boundary
  // can skip, so the last processor's block still ends inside the allocation.
  auto* values = static_cast<volatile LONG*>(
      OsAllocateZeroedMemory(sizeof(LONG) * (2 * words + blockWords) + kMibCounterLineBytes));
  if (values == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  table->values = values;
  table->counterSlot = values + words;
  const ULONG_PTR blocks = reinterpret_cast<ULONG_PTR>(values + 2 * words);
  // Rounds up by adding line size - 1 and masking the low bits, which requires a power of two.
  // With a 64-byte line, for example, an address ending in 0x50 becomes 0x80, and one already on a
  // boundary stays put.
  table->perProcessor = reinterpret_cast<volatile LONG*>((blocks + kMibCounterLineBytes - 1) &
                                                         ~ULONG_PTR{kMibCounterLineBytes - 1});
  table->highestOrdinal = highestOrdinal;
  return NDIS_STATUS_SUCCESS;
}

void mibOrdTblFree(MibOrdinalTable* table) {
  if (table == nullptr) return;
  // This one free also releases counterSlot and perProcessor, which point into the same allocation
  // and must not be freed separately.
  if (table->values != nullptr) OsFreeMemory(const_cast<LONG*>(table->values));
  OsFreeMemory(table);
}

// A counter's value is its shared word plus its slot in the block of each processor seen so far.
// With 5 in the word and 3 and -1 in two blocks, the sum is 7. Adding as ULONG makes overflow wrap
// modulo 2^32. The table, ordinal and slot are used unchecked, so the caller must have validated
// them.
ULONG mibOrdTblCounterSum(MibOrdinalTable* table, ULONG ordinal, LONG slot) {
  // The processors' count first: a block raised into it before an add is then read.
  const ULONG processors = static_cast<ULONG>(ReadLongAcquire(&table->processorsSeen));
  ULONG sum = static_cast<ULONG>(ReadLongAcquire(&table->values[ordinal]));
  // The second bound keeps the walk inside the allocated blocks, whatever processorsSeen has been
  // raised to.
  for (ULONG p = 0; p < processors && p < kMibCounterProcessors; p++)
    sum += static_cast<ULONG>(ReadLongAcquire(&table->perProcessor[p * kMibCounterSlots + static_cast<ULONG>(slot)]));
  return sum;
}

// Clears the counter's slot in the blocks first and stores the new base last with release order. A
// sum reads the base with acquire order before the blocks, so one that sees the new base also sees
// the cleared slots and does not add old counts to it.
void mibOrdTblCounterReset(MibOrdinalTable* table, ULONG ordinal, LONG slot, ULONG value) {
  const ULONG processors = static_cast<ULONG>(ReadLongAcquire(&table->processorsSeen));
  for (ULONG p = 0; p < processors && p < kMibCounterProcessors; p++)
    InterlockedExchange(&table->perProcessor[p * kMibCounterSlots + static_cast<ULONG>(slot)], 0);
  WriteLongRelease(&table->values[ordinal], static_cast<LONG>(value));
}

void mibOrdTblCounterSeeProcessor(MibOrdinalTable* table, ULONG processor) {
  // Raised before the processor's first add lands, so that a reader that sees the add
  // reads its block.
  LONG seen = ReadLongAcquire(&table->processorsSeen);
  // Raises processorsSeen to processor + 1 and never lowers it. If processor 3 finds 2, it stores
  // 4, so readers cover blocks 0 to 3. When another processor changes the word first, the exchange
  // fails and the loop tries again from the value found, stopping once that is already high
  // enough.
  while (seen <= static_cast<LONG>(processor)) {
    const LONG found = InterlockedCompareExchange(&table->processorsSeen, static_cast<LONG>(processor) + 1, seen);
    if (found == seen) return;
    seen = found;
  }
}

// Gives an ordinal its counter slot on the first add, then makes the add through the normal
// counter path. If no slot can be had, the add goes to the ordinal's shared word, which the sum
// also reads, so it is still counted. The ordinal must already be in range, as it indexes the
// arrays directly.
NDIS_STATUS mibOrdTblCounterAddFirst(MibOrdinalTable* table, ULONG ordinal, LONG addend, bool interlocked) {
  LONG slot = -1;
  if (table->counterSlot != nullptr && table->perProcessor != nullptr) {
    // A slot number taken and not set (another processor gave the ordinal one first, or
    // none is left) is not reused: the first add of each counter comes once.
    const LONG taken = InterlockedIncrement(&table->countersAssigned);
    if (taken <= static_cast<LONG>(kMibCounterSlots)) {
      // Slot numbers are stored one higher than the slot, leaving 0 for none. If taken is 5 and
      // the word was 0, the slot is 4. If another processor had already stored 3, that one wins
      // and the slot is 2, so all adders to an ordinal agree on one slot.
      const LONG found = InterlockedCompareExchange(&table->counterSlot[ordinal], taken, 0);
      slot = (found == 0 ? taken : found) - 1;
    } else {
      // The slots have run out, but another processor may have given this ordinal one in the
      // meantime, so the stored number is looked up before falling back to the shared word.
      slot = mibOrdTblCounterSlot(table, ordinal);
    }
  }
  if (slot < 0) {
    if (interlocked)
      InterlockedExchangeAdd(&table->values[ordinal], addend);
    else
      mibOrdTblUnlockedIncrement(table, ordinal, addend, nullptr);
    return NDIS_STATUS_SUCCESS;
  }
  return interlocked ? mibOrdTblCounterAdd(table, ordinal, addend) : mibOrdTblCounterUnlockedAdd(table, ordinal, addend);
}

// Checks the arguments again itself: with a valid ordinal and an output pointer it still delivers
// the value and succeeds. Otherwise it logs under the name mibOrdTblGet and leaves the output
// untouched.
NDIS_STATUS mibOrdTblGetRefused(MibOrdinalTable* table, ULONG ordinal, ULONG* outValue) {
  volatile LONG* v = ordinalAt(table, ordinal);
  if (v == nullptr || outValue == nullptr) {
    dbgLogBreadcrumb("mibOrdTblGet", __LINE__);
    return STATUS_UNSUCCESSFUL;
  }
  *outValue = mibOrdTblValueOf(table, ordinal);
  return NDIS_STATUS_SUCCESS;
}

// Does nothing but log and fail. The breadcrumb carries the name mibOrdTblSet rather than this
// function's own, and the table is not touched.
NDIS_STATUS mibOrdTblSetRefused(MibOrdinalTable*, ULONG) {
  dbgLogBreadcrumb("mibOrdTblSet", __LINE__);
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mibOrdTblIncrementRefused(MibOrdinalTable*, ULONG) {
  dbgLogBreadcrumb("mibOrdTblInterlockedIncrement", __LINE__);
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mibOrdTblUnlockedIncrementRefused(MibOrdinalTable*, ULONG) {
  dbgLogBreadcrumb("mibOrdTblUnlockedIncrement", __LINE__);
  return STATUS_UNSUCCESSFUL;
}

NDIS_STATUS mibOrdTblInterlockedDecrement(MibOrdinalTable* table, ULONG ordinal, ULONG, ULONG* outValue) {
  return mibOrdTblInterlockedIncrement(table, ordinal, -1, outValue);
}

NDIS_STATUS mibOrdTblInterlockedDecrement(MibOrdinalTable* table, ULONG ordinal, ULONG* outValue) {
  return mibOrdTblInterlockedIncrement(table, ordinal, -1, outValue);
}

// Decrementing is adding -1, so this overload shares the range check and counter handling of the
// matching increment.
ULONG mibOrdTblInterlockedDecrement(MibOrdinalTable* table, ULONG ordinal) {
  return mibOrdTblInterlockedIncrement(table, ordinal, -1);
}

NDIS_STATUS mibOrdTblUnlockedDecrement(MibOrdinalTable* table, ULONG ordinal) {
  return mibOrdTblUnlockedIncrement(table, ordinal, -1, nullptr);
}

// Works on the ordinal's shared word alone and not on the per-processor blocks, so it suits
// ordinals that hold flags rather than counts. Setting 0x4 in 0x1 gives 0x5, and the atomic OR
// keeps bits that other processors change at the same time.
NDIS_STATUS mibOrdTblInterlockedBitSet(MibOrdinalTable* table, ULONG ordinal, ULONG bits) {
  volatile LONG* v = ordinalAt(table, ordinal);
  if (v == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  InterlockedOr(v, static_cast<LONG>(bits));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibOrdTblInterlockedBitClear(MibOrdinalTable* table, ULONG ordinal, ULONG bits) {
  volatile LONG* v = ordinalAt(table, ordinal);
  if (v == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The mask is inverted so that the bits named by the caller go and the others stay: clearing 0x4
  // in 0x5 leaves 0x1.
  InterlockedAnd(v, static_cast<LONG>(~bits));
  return NDIS_STATUS_SUCCESS;
}

// ---- Variable-length table -----------------------------------------------------------
namespace {

MibVarLenSlot* slotAt(MibVarLenOrdinalTable* table, ULONG slot) {
  if (table == nullptr || table->slots == nullptr || slot > table->highestSlot) return nullptr;
  return &table->slots[slot];
}

// Resets the fields along with the free, so a second release is harmless and the slot reads as
// empty. The generation word is left alone, so a kept copy can still tell that the slot has
// changed.
void releaseBuffer(MibVarLenSlot* s) {
  if (s->buffer != nullptr) OsFreeMemory(s->buffer);
  s->buffer = nullptr;
  s->length = 0;
  s->capacity = 0;
}

// A new buffer of `bytes` whose link names the slot's length word.
bool growBuffer(MibVarLenSlot* s, ULONG bytes) {
  // The old value is dropped, not carried over, and it goes before the new allocation. If that
  // allocation fails, the slot is left empty with no capacity.
  releaseBuffer(s);
  auto* buffer = static_cast<UCHAR*>(OsAllocateMemory(SIZE_T{bytes} + kMibRecordLinkSize));
  if (buffer == nullptr) return false;
  s->buffer = buffer;
  // The link stores the address of the slot's length word, so the slot must not move while its
  // buffer lives. The slots array is allocated once per initialization and is not resized.
  mibWriteLink(buffer + kMibRecordLinkSize, &s->length);
  s->capacity = bytes;
  return true;
}

MibVarLenOrdinalTable* varLenOf(Mib* mib) { return mib != nullptr ? mib->varLenTable : nullptr; }

// The slot's generation word: bit 0 set once a kept copy follows the slot, the count above.
constexpr LONG kGenerationFollowed = 1;
// Stepping by 2 leaves bit 0 as it is: 5 (followed, count 2) becomes 7 (followed, count 3).
constexpr LONG kGenerationStep = 2;

}  // namespace

MibVarLenOrdinalTable* mibOrdVarLenTblConstruct() {
  return mibAllocateZeroed<MibVarLenOrdinalTable>(__func__, __LINE__);
}

// highestSlot is set only once the slots exist, as freeing the table walks the slots up to that
// number. A failure leaves the table partly built, still owned by the caller.
NDIS_STATUS mibOrdVarLenTblInitialize(MibVarLenOrdinalTable* table, ULONG highestSlot, const char* name) {
  if (table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mibCopyName(table->name, name);
  table->slots = allocateValues<MibVarLenSlot>(highestSlot);
  if (table->slots == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  table->highestSlot = highestSlot;
  if (mibTblLockerConstructAndInit(&table->locker, kMibLockRankVarLen) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

void mibOrdVarLenTblFree(MibVarLenOrdinalTable* table) {
  if (table == nullptr) return;
  mibTblLockerFree(table->locker);
  if (table->slots != nullptr) {
    // The buffers are separate allocations reached only through the slots, so they go before the
    // array. The bound is inclusive because highestSlot is a valid index.
    for (ULONG i = 0; i <= table->highestSlot; ++i) releaseBuffer(&table->slots[i]);
    OsFreeMemory(table->slots);
  }
  OsFreeMemory(table);
}

// Hands out a pointer into the slot's buffer, just past the link. The caller could write through
// it, so a followed slot's generation advances and any kept copy is refreshed on its next use. An
// empty slot succeeds with a null value. The pointer lasts only until the slot's buffer is
// replaced or freed.
NDIS_STATUS mibOrdVarLenTblGet(MibVarLenOrdinalTable* table, ULONG slot, void** outValue) {
  if (outValue == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outValue = nullptr;
  MibVarLenSlot* s = slotAt(table, slot);
  if (s == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  if (s->length != 0) {
    // Only a slot that a kept copy follows pays for the atomic step.
    if (ReadLongAcquire(&s->generation) & kGenerationFollowed) InterlockedAdd(&s->generation, kGenerationStep);
    *outValue = s->buffer + kMibRecordLinkSize;
  }
  return NDIS_STATUS_SUCCESS;
}

// Returns null both for a refused slot and for an empty one. Callers that must tell them apart
// need the overload with a status.
void* mibOrdVarLenTblGet(MibVarLenOrdinalTable* table, ULONG slot) {
  void* value = nullptr;
  mibOrdVarLenTblGet(table, slot, &value);
  return value;
}

// Copies the first `length` bytes out without handing out a pointer, so the generation stays as it
// is. An empty or shorter value is refused without a breadcrumb. It takes no lock itself.
NDIS_STATUS mibOrdVarLenTblRead(MibVarLenOrdinalTable* table, ULONG slot, ULONG length, void* destination) {
  const MibVarLenSlot* s = slotAt(table, slot);
  if (s == nullptr || destination == nullptr || s->length == 0 || s->length < length) return STATUS_UNSUCCESSFUL;
  std::memcpy(destination, s->buffer + kMibRecordLinkSize, length);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibOrdVarLenTblSet(MibVarLenOrdinalTable* table, ULONG slot, ULONG length, const void* source) {
  MibVarLenSlot* s = slotAt(table, slot);
  if (s == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Advanced before anything changes, so a kept copy stops matching even if the allocation below
  // then fails and leaves the slot empty.
  InterlockedAdd(&s->generation, kGenerationStep);
  if (source == nullptr) {
    // A null source empties the slot but keeps its buffer and capacity for the next set.
    s->length = 0;
    return NDIS_STATUS_SUCCESS;
  }
  if (s->buffer != nullptr && s->capacity >= length) {
    // memmove allows for a source that lies in this same buffer, such as a pointer obtained from
    // mibOrdVarLenTblGet.
    std::memmove(s->buffer + kMibRecordLinkSize, source, length);
    s->length = length;
    return NDIS_STATUS_SUCCESS;
  }
  if (!growBuffer(s, length)) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  std::memcpy(s->buffer + kMibRecordLinkSize, source, length);
  s->length = length;
  return NDIS_STATUS_SUCCESS;
}

// Makes the slot hold a zero-filled value of `size` bytes, reusing the buffer when it is large
// enough. With capacity 64 and size 16, only 16 bytes are cleared, and the length of 16 keeps the
// older bytes beyond them out of reads.
NDIS_STATUS mibOrdVarLenTblReset(MibVarLenOrdinalTable* table, ULONG slot, ULONG size) {
  MibVarLenSlot* s = slotAt(table, slot);
  if (s == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  InterlockedAdd(&s->generation, kGenerationStep);
  if (s->buffer == nullptr || s->capacity < size) {
    if (!growBuffer(s, size)) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  std::memset(s->buffer + kMibRecordLinkSize, 0, size);
  s->length = size;
  return NDIS_STATUS_SUCCESS;
}

// Copies a value out while holding the table's locker, so a writer that takes the same locker
// cannot change or free the buffer midway. A missing MIB or table is caught by the slot check,
// before the locker is touched.
NDIS_STATUS mibOrdVarLenTblGetLocked(Mib* mib, ULONG slot, ULONG length, void* destination) {
  MibVarLenOrdinalTable* table = varLenOf(mib);
  if (destination == nullptr || slotAt(table, slot) == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The one locker, taken directly (the order a request would keep).
  mibTblLockerEnterWrite(table->locker);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  const MibVarLenSlot* s = &table->slots[slot];
  // Never past the stored value: a shorter value is refused.
  if (s->length == 0 || s->length < length) {
    BREADCRUMB();
    status = STATUS_UNSUCCESSFUL;
  } else {
    std::memcpy(destination, s->buffer + kMibRecordLinkSize, length);
  }
  mibTblLockerLeaveWrite(table->locker);
  return status;
}

// Keeps a caller's private copy current and takes the locker only when the slot has changed. If
// the copy was made at generation 5 and a set raises the word to 7, the next call mismatches,
// copies again and records 7. The quick path compares only the generation, so a given `copy` must
// always be used with the same slot, length and destination.
NDIS_STATUS mibOrdVarLenTblRefreshCopy(Mib* mib, ULONG slot, ULONG length, void* destination, MibVarLenCopy* copy) {
  MibVarLenOrdinalTable* table = varLenOf(mib);
  MibVarLenSlot* s = slotAt(table, slot);
  if (copy == nullptr || destination == nullptr || s == nullptr) {
    dbgLogBreadcrumb("mibOrdVarLenTblRefreshLocked", __LINE__);
    return STATUS_UNSUCCESSFUL;
  }
  if (copy->valid && copy->generation == ReadLongAcquire(&s->generation)) return NDIS_STATUS_SUCCESS;
  mibTblLockerEnterWrite(table->locker);
  // From here on every hand-out advances the count; writers write only under the locker.
  if ((ReadLongAcquire(&s->generation) & kGenerationFollowed) == 0) InterlockedOr(&s->generation, kGenerationFollowed);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Cleared before the length check, so a refused refresh leaves the copy marked stale and the
  // next call tries again instead of accepting old bytes.
  copy->valid = 0;
  if (s->length == 0 || s->length < length) {
    BREADCRUMB();
    status = STATUS_UNSUCCESSFUL;
  } else {
    std::memcpy(destination, s->buffer + kMibRecordLinkSize, length);
    // Read after the followed bit is set, so the recorded number includes it. A number taken
    // earlier, say 4, would not match the word's 5 on the next call.
    copy->generation = ReadLongAcquire(&s->generation);
    copy->valid = 1;
  }
  mibTblLockerLeaveWrite(table->locker);
  return status;
}

NDIS_STATUS mibOrdVarLenTblSetLocked(Mib* mib, ULONG slot, ULONG length, const void* source) {
  MibVarLenOrdinalTable* table = varLenOf(mib);
  if (table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  MibLockRequest request{};
  // Only the variable-length table is named in the zeroed request, and the same request goes to
  // the release so that it gives back what was acquired.
  request.varLenTable = table;
  imibAquireTblLock(mib, &request);
  const NDIS_STATUS status = mibOrdVarLenTblSet(table, slot, length, source);
  imibReleaseTblLock(mib, &request);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// ---- Registry tables -----------------------------------------------------------------
// The integer and the string table differ only in their row and value types and reader.
namespace {

// highestIndex serves as two sizes: `rows` must hold that many entries, while the values array has
// one more. With highestIndex 3, rows 0 to 2 are read and each may name index 0 to 3. The function
// name and line are passed in so that breadcrumbs point to the public initializer.
template <typename Table, typename Row, typename Read>
NDIS_STATUS regTblInitialize(Table* table, ULONG highestIndex, NDIS_HANDLE configurationHandle, const char* name,
                             const Row* rows, Read read, const char* function, ULONG line) {
  using Value = std::remove_pointer_t<decltype(table->values)>;
  if (table == nullptr || rows == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  mibCopyName(table->name, name);
  table->values = allocateValues<Value>(highestIndex);
  if (table->values == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  table->highestIndex = highestIndex;
  // Every row's index is checked before the reader runs, because the reader is given the values
  // array to fill from these rows. One bad row refuses the whole table before any value is read.
  for (ULONG i = 0; i < highestIndex; ++i) {
    if (rows[i].index > highestIndex) {
      dbgLogBreadcrumb(function, line);
      return STATUS_UNSUCCESSFUL;
    }
  }
  const NDIS_STATUS status = read(configurationHandle, rows, table->values, highestIndex);
  if (status != NDIS_STATUS_SUCCESS) dbgLogBreadcrumb(function, line);
  return status;
}

template <typename Table>
void regTblFree(Table* table) {
  if (table == nullptr) return;
  // The values go first, since the table holds the only pointer to them here. The null check
  // covers a table whose initialization failed early.
  if (table->values != nullptr) OsFreeMemory(table->values);
  OsFreeMemory(table);
}

// The value at an index, or none for a refused index.
template <typename Table>
auto* regTblValueAt(Table* table, ULONG index) {
  using Value = std::remove_pointer_t<decltype(table->values)>;
  if (table == nullptr || table->values == nullptr || index > table->highestIndex) return static_cast<Value*>(nullptr);
  return &table->values[index];
}

}  // namespace

MibRegIntTable* mibRegTblConstruct() { return mibAllocateZeroed<MibRegIntTable>(__func__, __LINE__); }

NDIS_STATUS mibRegTblInitialize(MibRegIntTable* table, ULONG highestIndex, NDIS_HANDLE configurationHandle,
                                const char* name, const RegIntRow* rows) {
  return regTblInitialize(table, highestIndex, configurationHandle, name, rows, regReadIntTable, __func__, __LINE__);
}

void mibRegTblFree(MibRegIntTable* table) { regTblFree(table); }

NDIS_STATUS mibRegTblGetRefused(MibRegIntTable*, ULONG) {
  dbgLogBreadcrumb("mibRegTblGet", __LINE__);
  return STATUS_UNSUCCESSFUL;
}

// Changes only the value held in the table and writes nothing back to the registry.
NDIS_STATUS mibRegTblSetInt(MibRegIntTable* table, ULONG index, ULONG value) {
  ULONG* target = regTblValueAt(table, index);
  if (target == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *target = value;
  return NDIS_STATUS_SUCCESS;
}

MibRegStrTable* mibRegStrTblConstruct() { return mibAllocateZeroed<MibRegStrTable>(__func__, __LINE__); }

NDIS_STATUS mibRegStrTblInitialize(MibRegStrTable* table, ULONG highestIndex, NDIS_HANDLE configurationHandle,
                                   const char* name, const RegStrRow* rows) {
  return regTblInitialize(table, highestIndex, configurationHandle, name, rows, regReadStrTable, __func__, __LINE__);
}

void mibRegStrTblFree(MibRegStrTable* table) { regTblFree(table); }

// Returns a pointer to the table's own entry, not a copy, so it is valid only until the table is
// freed.
RegStrValue* mibRegStrTblGet(MibRegStrTable* table, ULONG index) {
  RegStrValue* value = regTblValueAt(table, index);
  if (value == nullptr) BREADCRUMB();
  return value;
}

// ---- Host-command table --------------------------------------------------------------
MibHostCmdTable* mibMhiffTblConstruct() { return mibAllocateZeroed<MibHostCmdTable>(__func__, __LINE__); }

// Each row is its own array of highestCommandId + 1 entries. If one allocation fails, the earlier
// rows stay in the table for mibMhiffTblFree, and highestCommandId is not set.
NDIS_STATUS mibMhiffTblInitialize(MibHostCmdTable* table, ULONG highestCommandId, const char* name) {
  if (table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  mibCopyName(table->name, name);
  for (ULONG row = 0; row < kMibHostCmdRows; ++row) {
    table->rows[row] = allocateValues<MhiffCommandEntry>(highestCommandId);
    if (table->rows[row] == nullptr) {
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
  }
  table->highestCommandId = highestCommandId;
  return NDIS_STATUS_SUCCESS;
}

void mibMhiffTblFree(MibHostCmdTable* table) {
  if (table == nullptr) return;
  // Rows that were never allocated are still null from the zeroed construction, so a partly
  // initialized table can be freed here as well.
  for (ULONG row = 0; row < kMibHostCmdRows; ++row)
    if (table->rows[row] != nullptr) OsFreeMemory(table->rows[row]);
  OsFreeMemory(table);
}

MhiffCommandEntry* mibMhiffTblGetEntryRefused() {
  dbgLogBreadcrumb("mibMhiffTblGetEntry", __LINE__);
  return nullptr;
}

NDIS_STATUS mibMhiffTblSet(MibHostCmdTable* table, ULONG row, ULONG commandId, const MhiffCommandEntry* entry) {
  // The lookup takes the command id before the row, the reverse of this function's own parameters.
  // Both are ULONG, so the compiler would not notice a swap.
  MhiffCommandEntry* target = mibMhiffTblGetEntry(table, commandId, row);
  if (target == nullptr || entry == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  target->fixedLength = entry->fixedLength;
  target->builder = entry->builder;
  target->checker = entry->checker;
  return NDIS_STATUS_SUCCESS;
}

// Reads the length from row 0 whatever other rows hold for the command, so a length set only in
// another row is not seen here. On failure the output is left untouched.
NDIS_STATUS mibMhiffTblGetCmdLen(MibHostCmdTable* table, ULONG commandId, USHORT* length) {
  MhiffCommandEntry* entry = mibMhiffTblGetEntry(table, commandId, 0);
  if (entry == nullptr || length == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *length = entry->fixedLength;
  return NDIS_STATUS_SUCCESS;
}
