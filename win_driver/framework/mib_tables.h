// The MIB store's record tables: BSS, station, key and channel, each with its records,
// lookups and accessors. The tables' lockers and record machinery are in mib_record.h.
#pragma once

#include "win_driver/framework/mib_record.h"

// ---- BSS table -----------------------------------------------------------------------
// How callers name a BSS (48 bytes; the first 48 bytes of a BssDescription). An SSID
// length from 1 to 32 takes that many SSID bytes; any other length stands for no SSID.
struct MibBssKey {
  UCHAR bssid[6];
  UCHAR reserved[2];
  ULONG band;  // 0 = 2.4 GHz, 1 = 5 GHz; stored as one byte
  ULONG ssidLength;
  UCHAR ssid[32];
};
static_assert(sizeof(MibBssKey) == 48);
static_assert(offsetof(MibBssKey, band) == 8 && offsetof(MibBssKey, ssidLength) == 12 &&
              offsetof(MibBssKey, ssid) == 16);

// The queries by BSSID; the band is compared as a 32-bit number against the stored byte.
struct MibBssPartialKey {
  UCHAR bssid[6];
  ULONG band;
  USHORT channel;  // used only by mibBssTblGetByPartialKeyEx
};

struct MibBssEntryHeader {
  ULONG valid;  // the stride while live, 0 when free or deleted
  ULONG channel;
  // Byte 0 band; 1-6 BSSID; 7-10 SSID length (little-endian); 11-42 SSID, zero-padded.
  UCHAR key[kMibBssKeyLength];
  ULONG type;
  void* record;
  ULONG flags;
};

struct MibBssTable {
  MibTableLocker* locker;
  ULONG maxRecords;
  ULONG stride;
  UCHAR* storage;  // maxRecords + 1 slots of the stride, then maxRecords + 1 headers
  SIZE_T storageBytes;
  MibBssEntryHeader* headers;
  MibBssEntryHeader* active;
  MibBssEntryHeader* panActive;
  MibBssEntryHeader* candidate;
  MibFieldAccessor* fieldAccessor;
  HashIndex* hash;
  ResourceManager* freeIndexes;
  char name[kMibNameLength];
  // The records by band and BSSID (key bytes 0-6), for the lookups without the SSID: per
  // bucket its first record index, per record the next of its bucket, each chain in
  // ascending index order and ended by kHashEmptySlot. Built again wherever the hash is;
  // a chain may still name a record whose valid word was cleared.
  USHORT bssidFirst[kMibBssBssidBuckets];
  USHORT bssidNext[kMibBssMaxRecords];
};

// The BSS table's operations take no lock: callers hold the BSS table's locker (a
// MibLockRequest) whenever another processor may use the table, at up to DISPATCH_LEVEL;
// construct, initialise and free run with the MIB (PASSIVE_LEVEL). A record pointer stays
// valid storage after the locker is released, but may be deleted and reused. Unless
// stated, each returns 0; STATUS_UNSUCCESSFUL (with a breadcrumb) for a missing argument
// or a key or record the table does not hold; STATUS_INSUFFICIENT_RESOURCES when the table
// is full.
// Forms the stored 43-byte key.
void mibBssTblFormKey(const MibBssKey* key, UCHAR* out43);

MibBssTable* mibBssTblConstruct();
NDIS_STATUS mibBssTblInitialize(MibBssTable* table, ULONG recordSize, const char* name);
// A table of fewer records (at most 512), for lists kept beside the main table.
NDIS_STATUS mibBssTblInitialize(MibBssTable* table, ULONG recordSize, const char* name, ULONG maxRecords);
NDIS_STATUS mibBssTblSetFldAccesor(MibBssTable* table, MibFieldAccessor* accessor);
void mibBssTblFree(MibBssTable* table);

// Finds or adds the record of a key. A new key that the hash cannot index is refused with
// STATUS_INSUFFICIENT_RESOURCES (a record that could not be found by key would be added
// again as a duplicate), as is a new key when all indexes are in use.
NDIS_STATUS mibBssTblAdd(MibBssTable* table, const MibBssKey* key, ULONG channel, ULONG ignored, ULONG type,
                         UCHAR* outNew, void** outRecord);
// The form without the ignored value: (channel, type, out new, out record).
NDIS_STATUS mibBssTblAdd(MibBssTable* table, const MibBssKey* key, ULONG channel, ULONG type, UCHAR* outNew,
                         void** outRecord);
// Takes the next free index; STATUS_INSUFFICIENT_RESOURCES when all are in use.
NDIS_STATUS mibBssTblFindEmptyRecord(MibBssTable* table, ULONG* outIndex);
NDIS_STATUS mibBssTblGetByBssKey(MibBssTable* table, const MibBssKey* key, ULONG* outFlags, void** outRecord);
// The same with the record first and the flags optional.
NDIS_STATUS mibBssTblGetByBssKey(MibBssTable* table, const MibBssKey* key, void** outRecord,
                                 ULONG* outFlags = nullptr);
NDIS_STATUS mibBssTblFindRecord(MibBssTable* table, const MibBssKey* key, void** outRecord, ULONG* outFlags = nullptr);
// Field 0 of the key's record.
NDIS_STATUS mibBssTblGetFieldByBssKey(MibBssTable* table, const MibBssKey* key, ULONG ignored, void** outField);
// The named field of the key's record.
NDIS_STATUS mibBssTblGetFieldByBssKey(MibBssTable* table, ULONG fieldIndex, const MibBssKey* key, void** outField);
// Deleting a record also clears every mark that names it.
NDIS_STATUS mibBssTblDelete(MibBssTable* table, const MibBssKey* key, void* destructorArgument = nullptr);
NDIS_STATUS mibBssTblDelete(MibBssTable* table, void* record, void* destructorArgument = nullptr);
NDIS_STATUS mibBssTblDeleteAllRecords(MibBssTable* table, ULONG type, void* destructorArgument = nullptr);
NDIS_STATUS mibBssTblGetFld(MibBssTable* table, ULONG fieldIndex, void* record, void** outField);
// The header of a record of this table, or none.
MibBssEntryHeader* mibBssTblGetHeader(MibBssTable* table, const void* record);

NDIS_STATUS mibBssTblGetAllRecords(MibBssTable* table, ULONG ignored, ULONG type, MibRecordIterator** outIterator);
NDIS_STATUS mibBssTblGetAllRecords(MibBssTable* table, ULONG type, MibRecordIterator** outIterator);
// The form whose ignored value is a flow pointer or nullptr.
template <typename Flow>
  requires(std::is_pointer_v<Flow> || std::is_null_pointer_v<Flow>)
inline NDIS_STATUS mibBssTblGetAllRecords(MibBssTable* table, Flow, ULONG type, MibRecordIterator** outIterator) {
  return mibBssTblGetAllRecords(table, ULONG{0}, type, outIterator);
}
NDIS_STATUS mibBssTblGetByChannelAndBand(MibBssTable* table, ULONG channel, ULONG band,
                                         MibRecordIterator** outIterator);
NDIS_STATUS mibBssTblGetByChannelAndBand(MibBssTable* table, ULONG channel, ULONG band, ULONG ignored,
                                         MibRecordIterator** outIterator);
NDIS_STATUS mibBssTblGetByPartialKey(MibBssTable* table, const MibBssPartialKey* key,
                                     MibRecordIterator** outIterator);
NDIS_STATUS mibBssTblGetByPartialKeyEx(MibBssTable* table, const MibBssPartialKey* key,
                                       MibRecordIterator** outIterator);

NDIS_STATUS mibBssTblSetActive(MibBssTable* table, const MibBssKey* key);
NDIS_STATUS mibBssTblSetPanActive(MibBssTable* table, const MibBssKey* key);
NDIS_STATUS mibBssTblSetPanActive(MibBssTable* table, void* record);
NDIS_STATUS mibBssTblSetCandidate(MibBssTable* table, const MibBssKey* key);
NDIS_STATUS mibBssTblSetCandidate(MibBssTable* table, void* record);
NDIS_STATUS mibBssTblUnSetActive(MibBssTable* table);
NDIS_STATUS mibBssTblUnSetPanActive(MibBssTable* table);
NDIS_STATUS mibBssTblUnSetCandidate(MibBssTable* table);
NDIS_STATUS mibBssTblGetActive(MibBssTable* table, void** outRecord);
NDIS_STATUS mibBssTblGetPanActive(MibBssTable* table, void** outRecord);
NDIS_STATUS mibBssTblGetCandidate(MibBssTable* table, void** outRecord);
// Value forms: the live marked record, or none.
void* mibBssTblGetActive(MibBssTable* table);
void* mibBssTblGetPanActive(MibBssTable* table);
void* mibBssTblGetCandidate(MibBssTable* table);
NDIS_STATUS mibBssTblGetActiveFld(MibBssTable* table, ULONG fieldIndex, void** outField);
void* mibBssTblGetActiveFld(MibBssTable* table, ULONG fieldIndex);
BOOLEAN mibBssTblIsActiveKey(MibBssTable* table, const MibBssKey* key);
NDIS_STATUS mibBssTblGetActiveKey(MibBssTable* table, MibBssKey* outKey);

// ---- Station table -------------------------------------------------------------------
struct MibStationEntryHeader {
  ULONG valid;
  UCHAR macAddress[6];
  ULONG type;   // the port: 0 station port, 1 second (PAN) port
  UCHAR inUse;  // 1 when the index came from the free-index ring
  void* record;
};

// Handed to every field constructor of a new station record.
struct MibStationInit {
  UCHAR macAddress[6];
  UCHAR index;
  UCHAR reserved;
  ULONG type;
};
static_assert(sizeof(MibStationInit) == 12);

struct MibStationTable {
  MibTableLocker* locker;
  ULONG maxRecords;
  ULONG stride;
  UCHAR* storage;  // 33 slots of the stride
  MibStationEntryHeader* headers;  // 33
  MibFieldAccessor* fieldAccessor;
  HashIndex* hash;
  ResourceManager* freeIndexes;
  char name[kMibNameLength];
  LONG apIndex;  // -1 = none
  // Per main EDCA object of the lower MAC (0-3), the slots its fetch must visit: a bit is
  // set when the slot's record is built and when the send road queues a packet to it, and
  // cleared only by that object's fetch as it marks the station idle. Under the locker.
  ULONG64 txVisit[4];
  // The slots whose record is built (bit n for slot n): set as a record is built, cleared
  // as it is released. Under the locker.
  ULONG64 liveSlots;
};

// The station table's operations take no lock: callers hold the station table's locker
// around a lookup and the use of the record found, adds, deletes and iterations (the
// receive and transmit paths use the table from several processors at DISPATCH_LEVEL);
// construct, initialise and free run with the MIB (PASSIVE_LEVEL). Unless stated, each
// returns 0; STATUS_UNSUCCESSFUL (with a breadcrumb) for a missing argument or an address
// or index the table does not hold; STATUS_INSUFFICIENT_RESOURCES when no index is free.
MibStationTable* mibStaTblConstruct();
NDIS_STATUS mibStaTblInitialize(MibStationTable* table, ULONG recordSize, const char* name);
NDIS_STATUS mibStaTblSetFldAccesor(MibStationTable* table, MibFieldAccessor* accessor);
void mibStaTblFree(MibStationTable* table);
// Replaces the free-index ring by one of `count` indexes from 1, before any station is
// added: with B firmware station slots, count = B - 3 keeps index 0 for the access point
// and B - 2, B - 1 for the broadcast records. At most 30 (the table's 33 indexes).
NDIS_STATUS mibStaTblSetFreeIndexCount(MibStationTable* table, ULONG count);

// Lookup forms. Which one to use:
// - mibStaTblGet with exact 0: while an access point is set, every individual address
//   yields the access point's record, whatever the address (the fast path of the
//   infrastructure data path). It does not check the sender.
// - mibStaTblGet with exact non-zero: the record stored under the address; for the
//   broadcast address either port's broadcast record (they share the key).
// - mibStaTblGetExact: the record stored under the address for the given port. A receive
//   path that keys security (or reorder and replay state) off the record must use this
//   form with the frame's transmitter address, or mibStaTblGetByIdx with the port's
//   broadcast index (MIB_STATION_SLOTS - 1 - port) for group frames.
// The access point's shortcut is inline; the hashed lookup and every refusal go through
// mibStaTblGetLookup (the same results).
NDIS_STATUS mibStaTblGetLookup(MibStationTable* table, const UCHAR* macAddress, ULONG exact, void** outRecord,
                               UCHAR* outIndex);
inline NDIS_STATUS mibStaTblGet(MibStationTable* table, const UCHAR* macAddress, ULONG exact, void** outRecord,
                                UCHAR* outIndex = nullptr) {
  if (exact == 0 && table != nullptr && macAddress != nullptr && outRecord != nullptr && table->apIndex >= 0 &&
      (macAddress[0] & 1) == 0 && table->hash != nullptr && table->headers != nullptr) {
    const ULONG index = static_cast<ULONG>(table->apIndex);
    *outRecord = table->headers[index].record;
    if (outIndex != nullptr) *outIndex = static_cast<UCHAR>(index);
    return NDIS_STATUS_SUCCESS;
  }
  return mibStaTblGetLookup(table, macAddress, exact, outRecord, outIndex);
}
NDIS_STATUS mibStaTblGetExact(MibStationTable* table, const UCHAR* macAddress, ULONG type, void** outRecord,
                              UCHAR* outIndex = nullptr);
NDIS_STATUS mibStaTblGetByIdx(MibStationTable* table, ULONG index, void** outRecord);
// Value form: the record, or none (a refusal leaves its breadcrumb out of line).
inline void* mibStaTblGetByIdx(MibStationTable* table, ULONG index) {
  if (table != nullptr && table->hash != nullptr && table->headers != nullptr && index <= table->maxRecords)
    return table->headers[index].record;
  void* record = nullptr;
  mibStaTblGetByIdx(table, index, &record);
  return record;
}
NDIS_STATUS mibStaTblGetRecKeys(const void* record, UCHAR* outMacAddress);
// 0xE0020009 when no record of the type is live.
NDIS_STATUS mibStaTblGetAllRecords(MibStationTable* table, ULONG type, MibRecordIterator** outIterator);
// The same snapshot into the caller's iterator, which the caller keeps (no allocation);
// 0xE0020009, with the iterator empty, when no record of the type is live.
NDIS_STATUS mibStaTblGetAllRecordsInto(MibStationTable* table, ULONG type, MibRecordIterator* iterator);
// Inline for a field the accessor knows; every refusal goes through mibStaTblGetFldRefused
// (the same results and breadcrumbs).
NDIS_STATUS mibStaTblGetFldRefused(MibStationTable* table, ULONG fieldIndex, void* record, void** outField);
inline NDIS_STATUS mibStaTblGetFld(MibStationTable* table, ULONG fieldIndex, void* record, void** outField) {
  if (outField != nullptr && table != nullptr && table->fieldAccessor != nullptr && record != nullptr &&
      fieldIndex < table->fieldAccessor->count) {
    *outField = static_cast<UCHAR*>(record) + table->fieldAccessor->entries[fieldIndex].offset;
    return NDIS_STATUS_SUCCESS;
  }
  return mibStaTblGetFldRefused(table, fieldIndex, record, outField);
}
// The byte offset of a field inside every record of the table, for walks that read one
// field of many records.
NDIS_STATUS mibStaTblGetFldOffset(MibStationTable* table, ULONG fieldIndex, ULONG* outOffset);

// (set as AP, type, …, out index or null).
NDIS_STATUS mibStaTblAdd(MibStationTable* table, const UCHAR* macAddress, ULONG setAsAp, ULONG type, UCHAR* outNew,
                         void** outRecord, UCHAR* outIndex);
// The six-argument form takes the type before the AP flag: (type, set as AP, out new,
// out record).
NDIS_STATUS mibStaTblAdd(MibStationTable* table, const UCHAR* macAddress, ULONG type, ULONG setAsAp, UCHAR* outNew,
                         void** outRecord);
NDIS_STATUS mibStaTblAddByIdx(MibStationTable* table, const UCHAR* macAddress, ULONG ignored1, ULONG ignored2,
                              ULONG index, UCHAR* outNew, void** outRecord, UCHAR* outIndex);
// Refused (STATUS_UNSUCCESSFUL) while index 0 holds the record of another address.
NDIS_STATUS mibStaTblAddAP(MibStationTable* table, const UCHAR* macAddress, ULONG setAsAp, ULONG ignored,
                           UCHAR* outNew, void** outRecord, UCHAR* outIndex);
NDIS_STATUS mibStaTblAddBcast(MibStationTable* table, ULONG index, ULONG type, void** outRecord);
// Takes the next free index; STATUS_INSUFFICIENT_RESOURCES when all are in use.
NDIS_STATUS mibStaTblFindEmptyRecord(MibStationTable* table, ULONG* outIndex);
NDIS_STATUS mibStaTblDelete(MibStationTable* table, const UCHAR* macAddress, void* destructorArgument = nullptr);
NDIS_STATUS mibStaTblDeleteAllRecords(MibStationTable* table, void* destructorArgument, ULONG type);
NDIS_STATUS mibStaTblReleaseRecord(MibStationTable* table, ULONG index, MibStationEntryHeader* header,
                                   void* destructorArgument);
NDIS_STATUS mibStaTblEditRecord(MibStationTable* table, ULONG index, MibStationEntryHeader** outHeader);

// ---- Key table -----------------------------------------------------------------------
struct MibKeyEntryHeader {
  ULONG valid;
  UCHAR macAddress[6];
  void* record;
};

struct MibKeyTable {
  MibTableLocker* locker;
  ULONG maxRecords;
  ULONG stride;
  UCHAR* storage;  // 35 slots of the stride
  MibKeyEntryHeader* headers;  // 35
  MibFieldAccessor* fieldAccessor;
  HashIndex* hash;
  ResourceManager* freeIndexes;
  char name[kMibNameLength];
};

// The key table's operations take no lock: callers hold its locker when another
// processor may use it, at up to DISPATCH_LEVEL; construct, initialise and free run with
// the MIB (PASSIVE_LEVEL). Unless stated, each returns 0; STATUS_UNSUCCESSFUL for a
// missing argument or an unknown address; STATUS_INSUFFICIENT_RESOURCES when the table is
// full.
MibKeyTable* mibKeyTblConstruct();
NDIS_STATUS mibKeyTblInitialize(MibKeyTable* table, ULONG recordSize, const char* name);
NDIS_STATUS mibKeyTblSetFldAccesor(MibKeyTable* table, MibFieldAccessor* accessor);
// Wipes every record body (key material) before the storage goes back to the pool.
void mibKeyTblFree(MibKeyTable* table);
NDIS_STATUS mibKeyTblAdd(MibKeyTable* table, const UCHAR* macAddress, UCHAR* outNew, void** outRecord);
// The form that reports the record index instead of the new flag.
NDIS_STATUS mibKeyTblAdd(MibKeyTable* table, const UCHAR* macAddress, ULONG* outIndex, void** outRecord);
NDIS_STATUS mibKeyTblFindEmptyRecord(MibKeyTable* table, ULONG* outIndex);
NDIS_STATUS mibKeyTblGet(MibKeyTable* table, const UCHAR* macAddress, void** outRecord);
// Wipes the record body after the index is given back.
NDIS_STATUS mibKeyTblDelete(MibKeyTable* table, const UCHAR* macAddress);
NDIS_STATUS mibKeyTblGetAllRecords(MibKeyTable* table, MibRecordIterator** outIterator);
NDIS_STATUS mibKeyTblGetFld(MibKeyTable* table, ULONG fieldIndex, void* record, void** outField);

// ---- Channel table -------------------------------------------------------------------
#define CHANNEL_FLAG_VALID 0x01
#define CHANNEL_FLAG_IBSS 0x02
#define CHANNEL_FLAG_ACTIVE 0x08
#define CHANNEL_FLAG_RADAR 0x10
#define CHANNEL_FLAG_LISTED 0x20

#pragma pack(push, 1)
// Copied whole to the upper MAC: the layout is fixed.
struct MibChannelRecord {
  UCHAR currentInfo[kMibChannelInfoSize];  // byte 0 channel number, byte 1 current flags
  UCHAR unused[4];
  ULONG64 closeTime;  // system time at which the channel was closed after radar; 0 = open
  UCHAR tgdInfo[4];
  UCHAR eepromInfo[4];  // byte 0 the EEPROM flags
  UCHAR currentInfoFat[kMibChannelInfoSize];  // 40 MHz; byte 1 its flags
  UCHAR eepromInfoFat[4];
};
#pragma pack(pop)
static_assert(sizeof(MibChannelRecord) == 2432);
static_assert(offsetof(MibChannelRecord, closeTime) == 1208 && offsetof(MibChannelRecord, tgdInfo) == 1216 &&
              offsetof(MibChannelRecord, eepromInfo) == 1220 && offsetof(MibChannelRecord, currentInfoFat) == 1224 &&
              offsetof(MibChannelRecord, eepromInfoFat) == 2428);

struct MibChannelTable {
  MibTableLocker* locker;
  MibChannelRecord records[kMibChannelBands][kMibChannelsPerBand];
};

// The channel table's accessors take no lock: readers and writers hold its locker, and use
// the pointers they get only under it, at up to DISPATCH_LEVEL; construct, initialise and
// free run with the MIB (PASSIVE_LEVEL). Unless stated, 0 or STATUS_UNSUCCESSFUL.
// Every accessor refuses a band above 1 or a channel above 254 with STATUS_UNSUCCESSFUL.
MibChannelTable* mibChTblConstruct();
NDIS_STATUS mibChTblInitialize(MibChannelTable* table);
void mibChTblFree(MibChannelTable* table);
NDIS_STATUS mibChTlbGetChannelInfo(MibChannelTable* table, LONG band, UCHAR channel, MibChannelRecord** out);
NDIS_STATUS mibChTlbGetChannelCurrentInfo(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelCurrentInfoFat(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelEepromInfo(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelEepromInfoFat(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelTGdInfo(MibChannelTable* table, LONG band, UCHAR channel, UCHAR** out);
NDIS_STATUS mibChTlbGetChannelTGhInfo(MibChannelTable* table, LONG band, UCHAR channel, ULONG64* out);
// Pointer forms: none for a refused band or channel.
MibChannelRecord* mibChTlbGetChannelInfo(MibChannelTable* table, LONG band, UCHAR channel);
UCHAR* mibChTlbGetChannelCurrentInfo(MibChannelTable* table, LONG band, UCHAR channel);
UCHAR* mibChTlbGetChannelCurrentInfoFat(MibChannelTable* table, LONG band, UCHAR channel);
UCHAR* mibChTlbGetChannelEepromInfo(MibChannelTable* table, LONG band, UCHAR channel);
UCHAR* mibChTlbGetChannelEepromInfoFat(MibChannelTable* table, LONG band, UCHAR channel);
NDIS_STATUS mibChTlbSetChannelTGhInfo(MibChannelTable* table, LONG band, UCHAR channel, const ULONG64* closeTime);
NDIS_STATUS mibChTlbSetChannelEepromInfo(MibChannelTable* table, LONG band, UCHAR channel, ULONG value);
NDIS_STATUS mibChTlbSetChannelEepromInfoFat(MibChannelTable* table, LONG band, UCHAR channel, ULONG value);
// `changed` becomes 1 when the channel was valid and active and no longer is both.
NDIS_STATUS mibChTlbSetChannelCurrentInfo(MibChannelTable* table, LONG band, UCHAR channel, const UCHAR* info,
                                          ULONG* outChanged);
// Types 0, 1, 2, 7, 8, 9 (current flags) and 12 (40 MHz flags); `outList` has room for
// 255 pointers to the current (or 40 MHz current) information of the matches.
NDIS_STATUS mibChTlbGetChannelsByType(MibChannelTable* table, LONG band, ULONG type, UCHAR* outCount,
                                      void** outList);
// Type 10: open channels whose EEPROM flags are valid, as whole records.
NDIS_STATUS mibChTlbGetChannelsByTypeEx(MibChannelTable* table, LONG band, ULONG type, UCHAR* outCount,
                                        void** outList);

