// The adapter's identity: its MAC addresses, the firmware version record and the texts
// written into the adapter's registry key at every NIC start.
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util_mpdl.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/msys_internal.h"

namespace {

constexpr ULONG kEepromMacAddress = 0x2A;
constexpr ULONG kEepromHardwareVersion = 0x8C;
constexpr ULONG kEepromPbaBrisel = 0x77;
constexpr ULONG kEepromPba = 0xAD;
constexpr ULONG kPbaLength = 9;
constexpr ULONG kTextChars = 32;  // 31 characters and the terminator

bool allZero(const UCHAR* a) {
  for (ULONG i = 0; i < 6; i++)
    if (a[i]) return false;
  return true;
}

// Appends the number in the base (10 or 16, upper case), at least `digits` digits.
void appendNumber(char* text, ULONG* at, ULONG value, ULONG base, ULONG digits) {
  // Digits come out lowest first and are copied back in reverse. Twelve places hold any ULONG,
  // which needs at most 10 digits in base 10 and 8 in base 16.
  char reversed[12];
  ULONG n = 0;
  // The body runs once even for 0, which gives the digit 0. With base 16 and digits 2, the value 5
  // gives 05 and 0x1A gives 1A.
  do {
    const ULONG d = value % base;
    reversed[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
    value /= base;
  } while (value && n < sizeof(reversed));
  while (n < digits && n < sizeof(reversed)) reversed[n++] = '0';
  while (n && *at + 1 < kTextChars) text[(*at)++] = reversed[--n];
  text[*at] = 0;
}

void appendChar(char* text, ULONG* at, char c) {
  if (*at + 1 < kTextChars) text[(*at)++] = c;
  text[*at] = 0;
}

// Whether the ordinal holds a version; its minor and major bytes.
bool ucodeVersion(Mib* mib, UCHAR* minor, UCHAR* major) {
  UCHAR version[4] = {};
  if (mibOrdVarLenTblGetLocked(mib, MIB_VL_UCODE_VERSION, sizeof(version), version) != NDIS_STATUS_SUCCESS)
    return false;
  *minor = version[0];
  *major = version[1];
  return true;
}

bool writeText(NDIS_HANDLE configuration, const char* keyword, const char* text) {
  WCHAR name[kTextChars];
  WCHAR value[kTextChars];
  ULONG n = 0;
  // Each byte is zero-extended to a 16-bit character and the copy stops after 31 of them. The
  // string lengths are in bytes: PBANumber has 9 characters, so Length is 18 while MaximumLength
  // is the whole buffer, 64.
  for (; keyword[n] && n + 1 < kTextChars; n++) name[n] = static_cast<unsigned char>(keyword[n]);
  name[n] = 0;
  NDIS_STRING nameString{static_cast<USHORT>(n * sizeof(WCHAR)), static_cast<USHORT>(sizeof(name)), name};
  ULONG m = 0;
  for (; text[m] && m + 1 < kTextChars; m++) value[m] = static_cast<unsigned char>(text[m]);
  value[m] = 0;
  NDIS_CONFIGURATION_PARAMETER parameter{};
  parameter.ParameterType = NdisParameterString;
  parameter.ParameterData.StringData = {static_cast<USHORT>(m * sizeof(WCHAR)), static_cast<USHORT>(sizeof(value)),
                                        value};
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NdisWriteConfiguration(&status, configuration, &nameString, &parameter);
  return status == NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS prvMsysInitMacAddr(MsysService* s) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Mib* mib = msysMib(s);
  if (!mib) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  UCHAR permanent[6] = {};
  // A failing read is not the end: the address is zeroed, which makes it unusable below, and a
  // configured address can still take its place.
  if (alonExQueryEeprom(msysAlon(s), kEepromMacAddress, sizeof(permanent), permanent) != STATUS_SUCCESS) {
    BREADCRUMB();
    RtlZeroMemory(permanent, sizeof(permanent));
  }
  // Bit 0 of the first byte marks a group address, which an adapter cannot have as its own.
  const bool permanentUsable = !allZero(permanent) && !(permanent[0] & 1);
  UCHAR configured[6] = {};
  const RegStrValue* network = mibRegStrTblGet(mib->regStrTable, kMmacRegStrNetworkAddress);
  if (network) RtlCopyMemory(configured, network->text, sizeof(configured));
  // A configured address must also carry bit 1, the locally administered mark: a first byte of
  // 0x02 passes, 0x00 and 0x03 do not.
  const bool configuredUsable = !allZero(configured) && !(configured[0] & 1) && (configured[0] & 2);

  // One hold of the lock covers all the address writes, so that nobody who takes it sees them half
  // done.
  MibLockRequest lock{};
  lock.varLenTable = mib->varLenTable;
  imibAquireTblLock(mib, &lock);
  // Stored before the usability decision, so the permanent entry is written even when the function
  // then fails for want of a usable address.
  NDIS_STATUS status = mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_PERMANENT_ADDRESS, 6, permanent);
  if (status == NDIS_STATUS_SUCCESS) {
    if (!configuredUsable && !permanentUsable) {
      status = NDIS_STATUS_INVALID_ADDRESS;
    } else {
      status = mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_MAC_ADDRESS, 6, configuredUsable ? configured : permanent);
      // The PAN address derives from the permanent address even when a configured one is in use: a
      // last byte of 0x5E becomes 0x5F. No carry reaches byte 4, so 0xFF becomes 0x00.
      UCHAR pan[6];
      RtlCopyMemory(pan, permanent, sizeof(pan));
      pan[5] = static_cast<UCHAR>(pan[5] + 1);
      if (status == NDIS_STATUS_SUCCESS) status = mibOrdVarLenTblSet(mib->varLenTable, MIB_VL_PAN_MAC_ADDRESS, 6, pan);
    }
  }
  imibReleaseTblLock(mib, &lock);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

NDIS_STATUS prvMsysGetVersionInfo(MsysService* s, UCHAR* record, ULONG length) {
  if (!s || !record || length < kMsysVersionRecordLength) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  Mib* mib = msysMib(s);
  UCHAR minor = 0, major = 0;
  if (mib && ucodeVersion(mib, &minor, &major)) {
    char text[kTextChars] = {};
    ULONG at = 0;
    appendNumber(text, &at, major, 16, 1);
    appendChar(text, &at, '.');
    appendNumber(text, &at, minor, 16, 1);
    // At most 31 characters and the terminator are copied, so the text ends before the driver part
    // at offset 64. Major 8 and minor 0x0A give 8.A here, but 8.0A in prvMsysGetNicInfo, which
    // asks for two digits.
    RtlCopyMemory(record + 32, text, at + 1);
  }
  const char kDriverPart[] = {'0', '.', '0', '.'};
  // Four characters go in without a terminator; the text ends there because the caller hands in a
  // zeroed buffer.
  RtlCopyMemory(record + 64, kDriverPart, sizeof(kDriverPart));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS prvMsysGetNicInfo(MsysService* s) {
  if (!s) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return NDIS_STATUS_SUCCESS;
  Mib* mib = msysMib(s);
  if (!mib) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The preset 4 lies outside the known types, so a type that is not filled in ends in the
  // refusing branch.
  ULONG macType = 4;
  mhiffGetMacType(mib, &macType);
  ULONG pbaAddress = 0;
  if (macType == 0) {
    pbaAddress = kEepromPbaBrisel;
  } else if (macType <= 3) {
    pbaAddress = kEepromPba;
  } else {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  Alon* alon = msysAlon(s);
  USHORT hardware = 0;
  char pba[kPbaLength + 1] = {};
  if (alonExQueryEeprom(alon, kEepromHardwareVersion, sizeof(hardware), &hardware) != STATUS_SUCCESS ||
      alonExQueryEeprom(alon, pbaAddress, kPbaLength, pba) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // Stays empty when the ordinal holds no version; UcodeVersion is then written as an empty text,
  // not left out.
  char ucode[kTextChars] = {};
  UCHAR minor = 0, major = 0;
  if (ucodeVersion(mib, &minor, &major)) {
    ULONG at = 0;
    appendNumber(ucode, &at, major, 16, 1);
    appendChar(ucode, &at, '.');
    appendNumber(ucode, &at, minor, 16, 2);
  }
  NDIS_HANDLE configuration = nullptr;
  if (mpdlOpenConfiguration(fpGetMiniportAdapterHandle(s->head.fp), &configuration) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  char hardwareText[kTextChars] = {};
  ULONG at = 0;
  // The fields do not follow their bit order: bits 8-11, then bits 12-15, then the low byte, all
  // in decimal. 0x2510 gives 5.2.16.
  appendNumber(hardwareText, &at, (hardware >> 8) & 0xF, 10, 1);
  appendChar(hardwareText, &at, '.');
  appendNumber(hardwareText, &at, (hardware >> 12) & 0xF, 10, 1);
  appendChar(hardwareText, &at, '.');
  appendNumber(hardwareText, &at, hardware & 0xFF, 10, 1);
  const struct {
    const char* name;
    const char* text;
  } values[] = {{"HardwareVersion", hardwareText}, {"UcodeVersion", ucode}, {"PBANumber", pba}};
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (const auto& v : values) {
    if (!writeText(configuration, v.name, v.text)) {
      BREADCRUMB();
      status = STATUS_UNSUCCESSFUL;
      // The first failing write skips the remaining values, but the handle is still closed below.
      break;
    }
  }
  NdisCloseConfiguration(configuration);
  return status;
}
