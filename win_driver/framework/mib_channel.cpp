// The channel table: one fixed record per band and channel number, reached by
// arithmetic; records are never added or removed.
#include <cstring>

#include "win_driver/framework/memory.h"
#include "win_driver/framework/mib_internal.h"
#include "win_driver/framework/trace.h"

namespace {

// Types 7 and 8 in flagsMatch require this bit of the flag byte where types 0 and 1 require
// CHANNEL_FLAG_LISTED.
constexpr UCHAR kFlagBit40 = 0x40;

// The record of (band, channel), or none for a refused band or channel number.
MibChannelRecord* recordAt(MibChannelTable* table, LONG band, UCHAR channel) {
  // Callers' band and channel numbers are checked here before they index records. The channel
  // number is the index itself, so the accepted ones run from 0 to kMibChannelsPerBand - 1.
  if (table == nullptr || band < 0 || static_cast<ULONG>(band) >= kMibChannelBands || channel >= kMibChannelsPerBand)
    return nullptr;
  return &table->records[band][channel];
}

// `accessor` names the public operation in the breadcrumb of a refused call.
template <typename T>
NDIS_STATUS getPart(MibChannelTable* table, LONG band, UCHAR channel, T** out, T* (*part)(MibChannelRecord*),
                    const char* accessor) {
  // Tested before the record is looked up, because a refused band or channel also writes through
  // out, to clear it.
  if (out == nullptr) {
    dbgLogBreadcrumb(accessor, __LINE__);
    return STATUS_UNSUCCESSFUL;
  }
  MibChannelRecord* record = recordAt(table, band, channel);
  if (record == nullptr) {
    dbgLogBreadcrumb(accessor, __LINE__);
    *out = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  *out = part(record);
  return NDIS_STATUS_SUCCESS;
}

// The selectors that getPart and setEepromPart take. Each returns an address inside the table's
// own record, so a write through a pointer that a getter handed out changes the table, and the
// pointer is good only until mibChTblFree.
MibChannelRecord* wholeRecord(MibChannelRecord* r) { return r; }
UCHAR* currentPart(MibChannelRecord* r) { return r->currentInfo; }
UCHAR* currentFatPart(MibChannelRecord* r) { return r->currentInfoFat; }
UCHAR* eepromPart(MibChannelRecord* r) { return r->eepromInfo; }
UCHAR* eepromFatPart(MibChannelRecord* r) { return r->eepromInfoFat; }
UCHAR* tgdPart(MibChannelRecord* r) { return r->tgdInfo; }

// Byte 1 of currentInfo holds the flags; byte 0 holds the channel number. `has` wants all the
// given bits, not just one of them.
bool flagsMatch(ULONG type, const MibChannelRecord& r) {
  const UCHAR f = r.currentInfo[1];
  const auto has = [f](UCHAR bits) { return (f & bits) == bits; };
  switch (type) {
    // Types 0 and 1 split the valid, listed channels by CHANNEL_FLAG_ACTIVE, so none is in both
    // lists. A record with all three flags matches types 1 and 2 but not 0.
    case 0: return has(CHANNEL_FLAG_VALID | CHANNEL_FLAG_LISTED) && (f & CHANNEL_FLAG_ACTIVE) == 0;
    case 1: return has(CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE | CHANNEL_FLAG_LISTED);
    case 2: return has(CHANNEL_FLAG_VALID);
    // The same split by CHANNEL_FLAG_ACTIVE, for kFlagBit40.
    case 7: return has(CHANNEL_FLAG_VALID | kFlagBit40) && (f & CHANNEL_FLAG_ACTIVE) == 0;
    case 8: return has(CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE | kFlagBit40);
    case 9: return has(CHANNEL_FLAG_VALID | CHANNEL_FLAG_LISTED | CHANNEL_FLAG_IBSS);
    // The one type that reads the flags of currentInfoFat; the listing then hands out that part
    // too.
    case 12: return (r.currentInfoFat[1] & CHANNEL_FLAG_VALID) != 0;
    default: return false;
  }
}

// Must name the same types as the cases of flagsMatch. A type accepted here without a case there
// would give a successful but empty list, and one missing here is refused even if it has a case.
bool knownType(ULONG type) { return type <= 2 || type == 7 || type == 8 || type == 9 || type == 12; }

// The pointer form of a getter: the part, or none for a refused band or channel.
template <typename T>
T* partOrNone(NDIS_STATUS (*get)(MibChannelTable*, LONG, UCHAR, T**), MibChannelTable* table, LONG band,
              UCHAR channel) {
  // The getter's status is dropped, so a null part is the only sign of a refusal.
  T* part = nullptr;
  get(table, band, channel, &part);
  return part;
}

// The checks in front of a listing: clears the count and the list's first entry; false,
// with the caller's breadcrumb, for a missing out value or a refused band.
bool beginList(MibChannelTable* table, LONG band, UCHAR* outCount, void** outList, const char* function,
               ULONG line) {
  if (outCount == nullptr || outList == nullptr) {
    dbgLogBreadcrumb(function, line);
    return false;
  }
  *outCount = 0;
  // The caller's list needs room for at least one entry, even if nothing matches. This null also
  // remains as the first entry of an empty list.
  outList[0] = nullptr;
  // Channel 0 stands in for the whole band: the lookup fails just when the table is missing or the
  // band is refused. fillList depends on this check, as it indexes records by band directly.
  if (recordAt(table, band, 0) == nullptr) {
    dbgLogBreadcrumb(function, line);
    return false;
  }
  return true;
}

// Room for every channel of a band, so fillList can append without a bound check.
void** allocateList(const char* function, ULONG line) {
  auto** list = static_cast<void**>(OsAllocateMemory(sizeof(void*) * kMibChannelsPerBand));
  if (list == nullptr) dbgLogBreadcrumb(function, line);
  return list;
}

// Lists pick(record) of every record of the band for which it is not none, through the
// work list, which it frees.
template <typename Pick>
NDIS_STATUS fillList(MibChannelTable* table, LONG band, void** work, UCHAR* outCount, void** outList, Pick pick) {
  ULONG count = 0;
  // Matches are packed in ascending channel order. If only channels 1, 6 and 11 match, they become
  // entries 0, 1 and 2 and the count is 3.
  for (ULONG c = 0; c < kMibChannelsPerBand; ++c) {
    void* entry = pick(table->records[band][c]);
    if (entry != nullptr) work[count++] = entry;
  }
  // Only count entries are written, with no terminator after them. The caller's list must have
  // room for every match, at most kMibChannelsPerBand.
  for (ULONG i = 0; i < count; ++i) outList[i] = work[i];
  *outCount = static_cast<UCHAR>(count);
  OsFreeMemory(work);
  // No match is still a success, with a count of 0.
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Zeroed records carry no flags, so every listing is empty until records are written.
MibChannelTable* mibChTblConstruct() { return mibAllocateZeroed<MibChannelTable>(__func__, __LINE__); }

NDIS_STATUS mibChTblInitialize(MibChannelTable* table) {
  if (table == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The zeroed records need no set-up; only the locker is built. On failure the table is left for
  // the caller to free. The getters, setters and listings below do not take this locker
  // themselves.
  if (mibTblLockerConstructAndInit(&table->locker, kMibLockRankChannel) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

void mibChTblFree(MibChannelTable* table) {
  if (table == nullptr) return;
  mibTblLockerFree(table->locker);
  OsFreeMemory(table);
}

// The status forms of the getters differ only in the selector they pass. __func__ is taken here,
// so that the breadcrumb names the getter and not getPart.
NDIS_STATUS mibChTlbGetChannelInfo(MibChannelTable* table, LONG band, UCHAR channel, MibChannelRecord** out) {
  return getPart(table, band, channel, out, wholeRecord, __func__);
}
NDIS_STATUS mibChTlbGetChannelCurrentInfo(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out) {
  return getPart(table, band, channel, out, currentPart, __func__);
}
NDIS_STATUS mibChTlbGetChannelCurrentInfoFat(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out) {
  return getPart(table, band, channel, out, currentFatPart, __func__);
}
NDIS_STATUS mibChTlbGetChannelEepromInfo(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out) {
  return getPart(table, band, channel, out, eepromPart, __func__);
}
NDIS_STATUS mibChTlbGetChannelEepromInfoFat(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out) {
  return getPart(table, band, channel, out, eepromFatPart, __func__);
}
NDIS_STATUS mibChTlbGetChannelTGdInfo(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out) {
  return getPart(table, band, channel, out, tgdPart, __func__);
}

// The name is overloaded. The type of partOrNone's first parameter selects the status form, so
// this does not call itself.
MibChannelRecord* mibChTlbGetChannelInfo(MibChannelTable* table, LONG band, UCHAR channel) {
  return partOrNone(mibChTlbGetChannelInfo, table, band, channel);
}
UCHAR* mibChTlbGetChannelCurrentInfo(MibChannelTable* table, LONG band, UCHAR channel) {
  return partOrNone(mibChTlbGetChannelCurrentInfo, table, band, channel);
}
UCHAR* mibChTlbGetChannelCurrentInfoFat(MibChannelTable* table, LONG band, UCHAR channel) {
  return partOrNone(mibChTlbGetChannelCurrentInfoFat, table, band, channel);
}
UCHAR* mibChTlbGetChannelEepromInfo(MibChannelTable* table, LONG band, UCHAR channel) {
  return partOrNone(mibChTlbGetChannelEepromInfo, table, band, channel);
}
UCHAR* mibChTlbGetChannelEepromInfoFat(MibChannelTable* table, LONG band, UCHAR channel) {
  return partOrNone(mibChTlbGetChannelEepromInfoFat, table, band, channel);
}

// Copies the value out instead of handing out a pointer. On failure *out is left as it was, unlike
// in the getters built on getPart.
NDIS_STATUS mibChTlbGetChannelTGhInfo(MibChannelTable* table, LONG band, UCHAR channel, ULONG64* out) {
  MibChannelRecord* r = recordAt(table, band, channel);
  if (r == nullptr || out == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = r->closeTime;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibChTlbSetChannelTGhInfo(MibChannelTable* table, LONG band, UCHAR channel, const ULONG64* closeTime) {
  MibChannelRecord* r = recordAt(table, band, channel);
  if (r == nullptr || closeTime == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // A non-zero closeTime keeps the channel out of the type 10 listing.
  r->closeTime = *closeTime;
  // Each setter stamps the channel number here, so that the currentInfo pointers in a listing tell
  // the caller which channel they belong to.
  r->currentInfo[0] = channel;
  return NDIS_STATUS_SUCCESS;
}

namespace {

NDIS_STATUS setEepromPart(MibChannelTable* table, LONG band, UCHAR channel, ULONG value,
                          UCHAR* (*part)(MibChannelRecord*), const char* function, ULONG line) {
  MibChannelRecord* r = recordAt(table, band, channel);
  if (r == nullptr) {
    dbgLogBreadcrumb(function, line);
    return STATUS_UNSUCCESSFUL;
  }
  // Copies the four bytes of value in memory order, low byte first on Windows: 0x0A01 is stored as
  // 01 0A 00 00. The low byte of eepromInfo is the one the type 10 listing tests.
  std::memcpy(part(r), &value, sizeof(value));
  r->currentInfo[0] = channel;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS mibChTlbSetChannelEepromInfo(MibChannelTable* table, LONG band, UCHAR channel, ULONG value) {
  return setEepromPart(table, band, channel, value, eepromPart, __func__, __LINE__);
}

NDIS_STATUS mibChTlbSetChannelEepromInfoFat(MibChannelTable* table, LONG band, UCHAR channel, ULONG value) {
  return setEepromPart(table, band, channel, value, eepromFatPart, __func__, __LINE__);
}

NDIS_STATUS mibChTlbSetChannelCurrentInfo(MibChannelTable* table, LONG band, UCHAR channel, const UCHAR* info,
                                          ULONG* outChanged) {
  MibChannelRecord* r = recordAt(table, band, channel);
  if (r == nullptr || info == nullptr || outChanged == nullptr) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *outChanged = 0;
  // Must be read before the copy below overwrites it.
  const UCHAR before = r->currentInfo[1];
  // memmove, so info may overlap the record, as a pointer from a getter does.
  std::memmove(r->currentInfo, info, kMibChannelInfoSize);
  const UCHAR after = r->currentInfo[1];
  constexpr UCHAR kValidActive = CHANNEL_FLAG_VALID | CHANNEL_FLAG_ACTIVE;
  // Reports only the loss of the valid and active pair. Valid and active to valid alone gives 1;
  // valid alone to no flags gives 0, and so does a channel that becomes active.
  if ((before & kValidActive) == kValidActive && (after & kValidActive) != kValidActive) *outChanged = 1;
  // Comes after the copy, so that the table's number replaces whatever byte 0 of info held.
  r->currentInfo[0] = channel;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS mibChTlbGetChannelsByType(MibChannelTable* table, LONG band, ULONG type, UCHAR* outCount,
                                      void** outList) {
  if (!beginList(table, band, outCount, outList, __func__, __LINE__)) return STATUS_UNSUCCESSFUL;
  void** work = allocateList(__func__, __LINE__);
  if (work == nullptr) return STATUS_UNSUCCESSFUL;
  // The work list already exists here, so this exit has to free it; past this point fillList does.
  if (!knownType(type)) {
    BREADCRUMB();
    OsFreeMemory(work);
    return STATUS_UNSUCCESSFUL;
  }
  return fillList(table, band, work, outCount, outList, [type](MibChannelRecord& r) -> void* {
    if (!flagsMatch(type, r)) return nullptr;
    return type == 12 ? r.currentInfoFat : r.currentInfo;
  });
}

NDIS_STATUS mibChTlbGetChannelsByTypeEx(MibChannelTable* table, LONG band, ULONG type, UCHAR* outCount,
                                        void** outList) {
  if (!beginList(table, band, outCount, outList, __func__, __LINE__)) return STATUS_UNSUCCESSFUL;
  // Type 10 is the only one served here, and its entries are whole MibChannelRecord pointers, not
  // the info bytes that mibChTlbGetChannelsByType lists.
  if (type != 10) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  void** work = allocateList(__func__, __LINE__);
  if (work == nullptr) return STATUS_UNSUCCESSFUL;
  return fillList(table, band, work, outCount, outList, [](MibChannelRecord& r) -> void* {
    // The flags of eepromInfo are in byte 0, not in byte 1 as in currentInfo.
    return (r.eepromInfo[0] & CHANNEL_FLAG_VALID) != 0 && r.closeTime == 0 ? &r : nullptr;
  });
}
