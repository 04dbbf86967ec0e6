/*
 * Caches the device's EEPROM in a host image and moves words between the two. eepReadEeprom fills
 * a stretch of the image and marks it valid, eepQueryEeprom copies from the image without touching
 * the device, and eepWriteEeprom sends words to the device and invalidates the image. A query
 * therefore needs a successful read before it. Device transfers are bracketed by the hardware
 * semaphore when semNeeded is set.
 */
#include "win_driver/hardware/eeprom.h"

#include "win_driver/hardware/hw_internal.h"

namespace {
constexpr ULONG kSemaphoreBit = 1u << 21;
constexpr ULONG kSemaphoreAttempts = 10000;
// 502 reads with 10 microsecond stalls between them allow about 5 ms for each word.
constexpr ULONG kEepReads = 502;
constexpr ULONG kEepPresent = 0x6;
constexpr ULONG kEepBits78 = 0x180;
constexpr ULONG kEepWriteBusy = 0x200;

// The image bytes a word-addressed stretch covers lie inside the image.
bool WordStretchFits(const EepObject* eep, ULONG wordAddress, ULONG length) {
  // The 64-bit product keeps a huge word address from wrapping to a small one. With a 1024-byte
  // image, word 511 and length 2 just fit; word 512 does not.
  return 2ull * wordAddress + length <= eep->imageSize;
}

bool prvEepWaitWriteIdle(NalObject* nal) {
  for (ULONG i = 0; i < kEepReads; i++) {
    if (!(nalReadRegDirect(nal, hwreg::kEepCtl) & kEepWriteBusy)) return true;
    if (i + 1 < kEepReads) KeStallExecutionProcessor(10);
  }
  return false;
}
}  // namespace

NTSTATUS eepAlloc(EepObject** out, ULONG hardwareFlags) {
  ULONG size;
  switch (HwGeneration(hardwareFlags)) {
    case 0x02:
    case 0x04: size = 1024; break;
    case 0x84:
    case 0x94:
    case 0xA4: size = 2560; break;
    default: BREADCRUMB(); return STATUS_UNSUCCESSFUL;
  }
  auto* eep = static_cast<EepObject*>(OsAllocateZeroedMemory(sizeof(EepObject)));
  if (!eep) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  eep->image = static_cast<UCHAR*>(OsAllocateZeroedMemory(size));
  if (!eep->image) {
    BREADCRUMB();
    // The object is released here because the caller's pointer is set only on full success.
    OsFreeMemory(eep);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  eep->imageSize = size;
  *out = eep;
  return STATUS_SUCCESS;
}

void eepFree(EepObject* eep) {
  if (!eep) return;
  if (eep->image) OsFreeMemory(eep->image);
  OsFreeMemory(eep);
}

void prvEepTranslateEepromAddress(EepObject* eep, ULONG* address) {
  ULONG a = *address;
  if (!(a & kEepSectionedBit)) return;
  ULONG section = (a >> 16) & 0xF;
  ULONG start = 0;
  // Sections 1 to 6 have a two-byte entry in the table; others start at 0. For 0x120010 the
  // section is 2, its entry lies at bytes 202 and 203, and an entry of 0x0140 gives 0x10 + 0x280 =
  // 0x290. The result is not range-checked here, so callers check it after translation.
  if (section >= 1 && section <= 6 && kEepSectionTable + 2 * section <= eep->imageSize) {
    const UCHAR* p = eep->image + kEepSectionTable + 2 * (section - 1);
    start = p[0] | (p[1] << 8);
  }
  *address = (a & 0xFFFF) + 2 * start;
}

NTSTATUS prvEepAcquireSemaphore(EepObject* eep) {
  NalObject* nal = eep->nal;
  // Ownership is requested by setting the bit and granted when it reads back as set. Each attempt
  // stalls for 20 microseconds, so giving up takes at least 200 ms.
  for (ULONG attempt = 0; attempt < kSemaphoreAttempts; attempt++) {
    nalSetRegBits(nal, hwreg::kHwConfig, kSemaphoreBit);
    for (ULONG r = 0; r < 3; r++) {
      if (nalReadRegDirect(nal, hwreg::kHwConfig) & kSemaphoreBit) return STATUS_SUCCESS;
      if (r < 2) KeStallExecutionProcessor(10);
    }
    BREADCRUMB();
  }
  BREADCRUMB();
  BREADCRUMB();
  return WDRV_STATUS_HW_TIMEOUT;
}

void prvEepReleaseSemaphore(EepObject* eep) { nalClearRegBits(eep->nal, hwreg::kHwConfig, kSemaphoreBit); }

NTSTATUS prvEepQueryEepromLow(EepObject* eep, ULONG wordAddress, ULONG length, USHORT* out) {
  if (!WordStretchFits(eep, wordAddress, length)) {
    BREADCRUMB();
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  NalObject* nal = eep->nal;
  nalClearRegBits(nal, hwreg::kEepCtl, kEepBits78);
  // An odd last byte is dropped, since length / 2 counts whole words.
  for (ULONG i = wordAddress; i < wordAddress + length / 2; i++) {
    // The word address goes into bits 2 to 15: word 5 is written as 0x14.
    nalWriteRegDirect(nal, hwreg::kEepAccess, (i & 0x3FFF) << 2);
    ULONG v = 0;
    bool done = false;
    for (ULONG r = 0; r < kEepReads; r++) {
      v = nalReadRegDirect(nal, hwreg::kEepAccess);
      // Bit 0 reports that the data is ready, and the word is then in the upper half: 0x12340001
      // yields 0x1234.
      if (v & 1) {
        done = true;
        break;
      }
      if (r + 1 < kEepReads) KeStallExecutionProcessor(10);
    }
    if (!done) {
      BREADCRUMB();
      BREADCRUMB();
      return STATUS_UNSUCCESSFUL;
    }
    *out++ = static_cast<USHORT>(v >> 16);
  }
  return STATUS_SUCCESS;
}

NTSTATUS eepReadEeprom(EepObject* eep, ULONG wordAddress, ULONG length) {
  if (!eep) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // One flag covers the whole image: after a successful read, later calls return here whatever
  // stretch they name, until a write or eepReset clears it.
  if (eep->imageValid) return STATUS_SUCCESS;
  prvEepTranslateEepromAddress(eep, &wordAddress);
  if (!WordStretchFits(eep, wordAddress, length)) {
    BREADCRUMB();
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // Either of two DbgFlags bits skips the check that an EEPROM is present.
  if (!(DbgFlags & (0x80000000u | 0x2000u)) && !(nalReadRegDirect(eep->nal, hwreg::kEepCtl) & kEepPresent)) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  if (eep->semNeeded && prvEepAcquireSemaphore(eep) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The image is indexed in bytes, so word 100 lands at byte 200.
  NTSTATUS s = prvEepQueryEepromLow(eep, wordAddress, length, reinterpret_cast<USHORT*>(eep->image + 2 * wordAddress));
  // Released before the status is looked at, so a failed read does not keep the semaphore.
  if (eep->semNeeded) prvEepReleaseSemaphore(eep);
  if (s != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  eep->imageValid = 1;
  return STATUS_SUCCESS;
}

NTSTATUS eepQueryEeprom(EepObject* eep, ULONG byteAddress, ULONG length, PVOID buffer) {
  if (!eep || !buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  prvEepTranslateEepromAddress(eep, &byteAddress);
  // The sum is 64-bit so that a large address plus length cannot wrap past the check. imageValid
  // is not consulted.
  if (static_cast<ULONGLONG>(byteAddress) + length > eep->imageSize) {
    BREADCRUMB();
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  RtlCopyMemory(buffer, eep->image + byteAddress, length);
  return STATUS_SUCCESS;
}

NTSTATUS eepWriteEeprom(EepObject* eep, ULONG wordAddress, ULONG length, const void* data) {
  if (!eep || !data) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Addresses are not translated here, so one with kEepSectionedBit set is too large and is
  // refused.
  if (!WordStretchFits(eep, wordAddress, length)) {
    BREADCRUMB();
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (eep->semNeeded && prvEepAcquireSemaphore(eep) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  NalObject* nal = eep->nal;
  nalClearRegBits(nal, hwreg::kEepCtl, kEepBits78);
  for (ULONG i = wordAddress; i < wordAddress + length / 2; i++) {
    // The previous word must have finished before the next is issued.
    if (!prvEepWaitWriteIdle(nal)) {
      BREADCRUMB();
      BREADCRUMB();
      // The words before this one reached the device: the image no longer matches it.
      eep->imageValid = 0;
      if (eep->semNeeded) prvEepReleaseSemaphore(eep);
      return STATUS_UNSUCCESSFUL;
    }
    USHORT word;
    RtlCopyMemory(&word, static_cast<const UCHAR*>(data) + 2 * (i - wordAddress), 2);
    // Data goes in the upper half, the address in bits 2 to 15, and bit 1 is set, which the read
    // command leaves clear: 0x1234 to word 5 becomes 0x12340016.
    nalWriteRegDirect(nal, hwreg::kEepAccess, (static_cast<ULONG>(word) << 16) | ((i << 2) & 0xFFFF) | 2);
  }
  // The new words are not copied into the image, so it must be read again.
  eep->imageValid = 0;
  // The last word has landed only when the device is idle again: a time-out here fails
  // the write as one before any other word does.
  const bool landed = prvEepWaitWriteIdle(nal);
  if (eep->semNeeded) prvEepReleaseSemaphore(eep);
  if (!landed) {
    BREADCRUMB();
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

void eepReset(EepObject* eep) {
  if (!eep) return;
  eep->imageValid = 0;
  // Until the next read, queries return zeros instead of old contents.
  RtlZeroMemory(eep->image, eep->imageSize);
}

void eepSetSemNeeded(EepObject* eep) {
  // Nothing here clears the flag again, so it holds for the object's lifetime.
  if (eep) eep->semNeeded = 1;
}
