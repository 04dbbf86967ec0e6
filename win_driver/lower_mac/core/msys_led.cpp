// LED customisation: adapter models, the SMBIOS search, LedMode.
#include "win_driver/lower_mac/core/msys_led.h"

#include "win_driver/framework/mib.h"
#include "win_driver/framework/status.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

// Adapter models that take the customisation, by MAC type. The IDs are this driver's
// choice:
//   MAC type  chips           PCI device IDs (0x02)            subsystem IDs (0x2E)
//   0         Brisel          0x4220                           0x2721, 0x2722 only
//   1         Tolvar          0x4229                           any
//   2         Calvex A and B  0x4232, 0x4233, 0x4235, 0x4236   any
//   3         Calvex C        0x4238, 0x4239, 0x423A, 0x423B   any
constexpr USHORT kBriselDevice = 0x4220;
constexpr USHORT kBriselSubsystems[] = {0x2721, 0x2722};
constexpr USHORT kTolvarDevices[] = {0x4229};
constexpr USHORT kCalvexAbDevices[] = {0x4232, 0x4233, 0x4235, 0x4236};
constexpr USHORT kCalvexCDevices[] = {0x4238, 0x4239, 0x423A, 0x423B};

template <ULONG N>
bool Listed(const USHORT (&ids)[N], USHORT id) {
  for (USHORT listed : ids)
    if (listed == id) return true;
  return false;
}

bool ModelTakesCustomisation(ULONG macType, USHORT deviceId, USHORT subsystemId) {
  switch (macType) {
    case 0: return deviceId == kBriselDevice && Listed(kBriselSubsystems, subsystemId);
    case 1: return Listed(kTolvarDevices, deviceId);
    case 2: return Listed(kCalvexAbDevices, deviceId);
    case 3: return Listed(kCalvexCDevices, deviceId);
    default: return false;
  }
}

constexpr UCHAR kSystemInformation = 1;
// The patterns carry no terminator, so sizeof gives the exact number of characters to compare: 16,
// 15 and 6.
constexpr UCHAR kZelk[] = {'Z', 'e', 'l', 'k', ' ', 'C', 'o', 'r', 'p', 'o', 'r', 'a', 't', 'i', 'o', 'n'};
constexpr UCHAR kTevrin[] = {'T', 'e', 'v', 'r', 'i', 'n', '-', 'L', 'o', 'd', 'm', 'a', 'r', 'i', 'x'};
constexpr UCHAR kArdune[] = {'A', 'r', 'd', 'u', 'n', 'e'};

constexpr UCHAR kAnchor[] = {'_', 'D', 'M', 'I', '_'};
constexpr ULONG kEntryPointBytes = 15;
constexpr ULONG kPageBytes = 4096;

constexpr UCHAR kConfigurationObjectType = 0xA9;
constexpr USHORT kConfigurationObjectSize = 24;
// The constant goes into the object header as its size, so a build in which the structure differs
// must not compile.
static_assert(sizeof(NDIS_CONFIGURATION_OBJECT) == kConfigurationObjectSize);
const WCHAR kLedModeKeyword[] = u"LedMode";

// Joins two bytes, low byte first, without needing an aligned address: 0x20, 0x42 give 0x4220.
USHORT Word(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }

// Whether `pattern` starts at any offset 0 .. size - patternLength - 1 of the structure.
bool StructureHolds(const UCHAR* s, ULONG size, const UCHAR* pattern, ULONG patternLength) {
  // The size test also keeps the unsigned size - patternLength from wrapping. A structure of 30
  // bytes and a pattern of 16 give the offsets 0 to 13.
  if (!pattern || patternLength == 0 || size <= patternLength) return false;
  for (ULONG at = 0; at < size - patternLength; at++) {
    ULONG n = 0;
    while (n < patternLength && s[at + n] == pattern[n]) n++;
    if (n == patternLength) return true;
  }
  return false;
}

}  // namespace

NDIS_STATUS prvmSysSmbiosFindEntryPoint(const UCHAR* area, ULONG length, MsysSmbiosTable* table) {
  if (!area || !table) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // at < length is tested first so that the unsigned length - at cannot wrap; the second test
  // keeps all 15 bytes of the entry point inside the area.
  for (ULONG at = 0; at < length && length - at >= kEntryPointBytes; at += 16) {
    const UCHAR* ep = area + at;
    if (RtlCompareMemory(ep, kAnchor, sizeof(kAnchor)) != sizeof(kAnchor)) continue;
    UCHAR sum = 0;
    // The sum is kept in one byte, so it is taken modulo 256; the bytes of a valid entry point,
    // its checksum included, add up to 0.
    for (ULONG i = 0; i < kEntryPointBytes; i++) sum = static_cast<UCHAR>(sum + ep[i]);
    if (sum != 0) continue;  // a stray anchor, or a damaged entry point
    table->length = Word(ep + 6);
    // The address is put together from two little-endian words: 0x1000 at offset 8 and 0x000E at
    // offset 10 give 0x000E1000.
    table->address = static_cast<ULONG>(Word(ep + 8)) | (static_cast<ULONG>(Word(ep + 10)) << 16);
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_FAILURE;
}

NDIS_STATUS prvmSysSmbiosWalk(const UCHAR* table, ULONG length, UCHAR type, const UCHAR* first, ULONG firstLength,
                              const UCHAR* second, ULONG secondLength, ULONG* found) {
  if (!table || !found) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  *found = 0;
  ULONG at = 0;
  // at never passes length, because no structure's size exceeds what is left, so the subtraction
  // cannot wrap. Fewer than 4 bytes cannot hold a header.
  while (length - at >= 4) {
    const UCHAR* s = table + at;
    const ULONG left = length - at;
    const ULONG formatted = s[1];
    // A formatted area must hold its own 4-byte header; a shorter one would give a
    // structure of no size and the walk would never move on.
    if (formatted < 4 || formatted > left) break;
    ULONG size = formatted;
    // Two zero bytes behind the formatted area, or a single one, are skipped when present;
    // otherwise the next structure is taken to follow directly.
    if (s[0] == 5 || s[0] == 15) {
      // No strings are walked for these two types.
      if (left - formatted >= 2 && s[formatted] == 0 && s[formatted + 1] == 0) size += 2;
      else if (left - formatted >= 1 && s[formatted] == 0) size += 1;
    } else {
      // The search starts right behind the formatted area and stops at the first pair of zero
      // bytes, which ends the string set. With 27 formatted bytes and the one string AB, A is at
      // 27, B at 28 and zeros at 29 and 30: i stops at 29 and size is 31.
      ULONG i = formatted;
      while (i + 1 < left && !(s[i] == 0 && s[i + 1] == 0)) i++;
      if (i + 1 >= left) break;  // the string set runs past the table
      size = i + 2;
    }
    // The second pattern is tried only when the first is not in this structure. Without a match
    // the walk goes on, so later structures of the same type get their turn.
    if (s[0] == type) {
      if (StructureHolds(s, size, first, firstLength)) *found = 1;
      else if (secondLength) *found = StructureHolds(s, size, second, secondLength) ? 1 : 0;
      if (*found) break;
    }
    at += size;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvmSysFindSmbiosStrings(UCHAR type, const UCHAR* first, UCHAR firstLength, const UCHAR* second,
                                     UCHAR secondLength, ULONG* found) {
  if (!found || !first) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  *found = 0;
  PHYSICAL_ADDRESS where;
  where.QuadPart = kMsysSmbiosAreaStart;
  auto* area = static_cast<const UCHAR*>(MmMapIoSpace(where, kMsysSmbiosMapBytes, MmNonCached));
  if (!area) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  MsysSmbiosTable table{};
  if (prvmSysSmbiosFindEntryPoint(area, kMsysSmbiosMapBytes, &table) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    MmUnmapIoSpace(const_cast<UCHAR*>(area), kMsysSmbiosMapBytes);
    return NDIS_STATUS_FAILURE;
  }
  // The mapping starts on a page boundary and the table is reached through its offset in that
  // page: address 0x000E1234 gives offset 0x234 and a mapping from 0x000E1000.
  const ULONG offset = table.address % kPageBytes;
  where.QuadPart = table.address - offset;
  auto* window = static_cast<const UCHAR*>(MmMapIoSpace(where, kMsysSmbiosMapBytes, MmNonCached));
  if (!window) {
    BREADCRUMB();
    MmUnmapIoSpace(const_cast<UCHAR*>(area), kMsysSmbiosMapBytes);
    return NDIS_STATUS_FAILURE;
  }
  // A table that the entry point says runs past the window is walked up to its end.
  ULONG length = table.length;
  // The table starts offset bytes into the window, so that much less of it is left for the walk.
  if (length > kMsysSmbiosMapBytes - offset) {
    BREADCRUMB();
    length = kMsysSmbiosMapBytes - offset;
  }
  prvmSysSmbiosWalk(window + offset, length, type, first, firstLength, second, second ? secondLength : 0, found);
  MmUnmapIoSpace(const_cast<UCHAR*>(window), kMsysSmbiosMapBytes);
  MmUnmapIoSpace(const_cast<UCHAR*>(area), kMsysSmbiosMapBytes);
  return NDIS_STATUS_SUCCESS;
}

ULONG prvmSysIsTevrinSystem() {
  ULONG found = 0;
  // A failing search leaves found at 0, so it answers the same as a system without either name.
  prvmSysFindSmbiosStrings(kSystemInformation, kTevrin, sizeof(kTevrin), kArdune, sizeof(kArdune), &found);
  return found;
}

NDIS_STATUS prvmSysModifyLedMode(FlowProcessor* fp) {
  NDIS_CONFIGURATION_OBJECT object{};
  object.Header.Type = kConfigurationObjectType;
  object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  object.Header.Size = kConfigurationObjectSize;
  object.NdisHandle = fpGetMiniportAdapterHandle(fp);
  NDIS_HANDLE configuration = nullptr;
  NDIS_STATUS status = NdisOpenConfigurationEx(&object, &configuration);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return status;
  }
  NDIS_STRING keyword;
  keyword.Buffer = const_cast<WCHAR*>(kLedModeKeyword);
  // Counted strings are measured in bytes, Length without the terminator: 7 characters give Length
  // 14 and MaximumLength 16.
  keyword.Length = static_cast<USHORT>(sizeof(kLedModeKeyword) - sizeof(WCHAR));
  keyword.MaximumLength = static_cast<USHORT>(sizeof(kLedModeKeyword));
  NDIS_CONFIGURATION_PARAMETER value{};
  value.ParameterType = NdisParameterInteger;
  value.ParameterData.IntegerData = kMsysLedModeCustomised;
  NdisWriteConfiguration(&status, configuration, &keyword, &value);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  NdisCloseConfiguration(configuration);
  // The lower MAC's registry integers are set even after a failed write to the key, so the two are
  // independent of each other.
  Mib* mib = fpGetMib(fp);
  if (mibRegTblSetInt(mib ? mibGetRegTbl(mib) : nullptr, kMsysRegLedMode, kMsysLedModeCustomised) !=
      NDIS_STATUS_SUCCESS)
    BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvMsysOemCustomization(FlowProcessor* fp, const UCHAR* header, ULONG length) {
  ULONG macType = 4;
  Mib* mib = fp ? fpGetMib(fp) : nullptr;
  // A failing read puts 4 back, whatever the call may have left in macType, and 4 is refused
  // below.
  if (!mib || mibOrdTblGet(mibGetOrdTbl(mib), MIB_MAC_TYPE, &macType) != NDIS_STATUS_SUCCESS) macType = 4;
  // 0x30 is the end of the subsystem ID, two bytes at 0x2E and the last field read here.
  if (macType > 3 || !header || length < 0x30) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // An unlisted model is a normal outcome: it returns 0 before any firmware memory is mapped.
  if (!ModelTakesCustomisation(macType, Word(header + 0x02), Word(header + 0x2E))) return NDIS_STATUS_SUCCESS;

  ULONG found = 0;
  prvmSysFindSmbiosStrings(kSystemInformation, kZelk, sizeof(kZelk), nullptr, 0, &found);
  if (found == 1 && prvmSysModifyLedMode(fp) != NDIS_STATUS_SUCCESS)
    dbgLogBreadcrumb("prvmSysCustomizeZelk", __LINE__);
  // Runs whether or not the first customer matched; a second match would write the same value
  // again. A failure in either step leaves a breadcrumb and does not change the return value.
  if (prvmSysIsTevrinSystem() == 1 && prvmSysModifyLedMode(fp) != NDIS_STATUS_SUCCESS)
    dbgLogBreadcrumb("prvmSysCustomizeTevrin", __LINE__);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvMsysOemSpecificInitialization(FlowProcessor* fp) {
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return NDIS_STATUS_SUCCESS;
  constexpr ULONG kHeaderBytes = 64;
  UCHAR header[kHeaderBytes];
  Alon* alon = fp ? fpGetAlon(fp) : nullptr;
  // The header buffer starts uninitialised, so nothing may use it until the read has succeeded.
  if (!alon || alonExReadPciConfig(alon, 0, kHeaderBytes, header) != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  if (prvMsysOemCustomization(fp, header, kHeaderBytes) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}
