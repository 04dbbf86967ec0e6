/*
 * Keeps diagnostic data about the device and its firmware in one module object. nicDbgAlloc builds
 * it, nicDbgUpdateLogsAddr stores the addresses from which the two log dumps read, and
 * nicDbgUpdateDbmConfig points the device at the DMA buffer. The dumps save into the module, and
 * nicDbgFree releases what they allocated. The nal and mib pointers are used but not set here, so
 * nal must be in place before a dump. Copies of the event log and of data memory are kept only
 * when DbgFlags asks for them.
 */
#include "win_driver/hardware/dbm_dump.h"

#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/nal.h"

namespace {

// A missing mib counts as the old layout, as it does in DataMemoryEnd.
bool LayoutNew(const FirmwareDebugModule* m) { return m->mib && (alonMibFlags(m->mib) & kHwFlagLayout2); }

// End of the device's data memory (exclusive) for the chip.
ULONG DataMemoryEnd(const FirmwareDebugModule* m) {
  // Counted from 0x800000, the ends give 32 KB without kHwFlagLayout2, 40 KB with it, and 48 KB
  // when kHwFlagNewest is set too.
  if (!m->mib || !(alonMibFlags(m->mib) & kHwFlagLayout2)) return 0x808000;
  return (alonMibFlags(m->mib) & kHwFlagNewest) ? 0x80C000 : 0x80A000;
}

// Reads little-endian at any alignment: bytes 09 00 00 00 give 9. The cast keeps a top byte of
// 0x80 or more from being shifted into the sign bit of an int.
ULONG Word(const UCHAR* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24); }

}  // namespace

NTSTATUS nicDbgAlloc(FirmwareDebugModule** out, NDIS_HANDLE adapter, ULONG bufferSize) {
  if (!out) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* m = static_cast<FirmwareDebugModule*>(OsAllocateZeroedMemory(sizeof(FirmwareDebugModule)));
  *out = m;  // a partly built module is freed by nicDbgFree on the Alon's free path
  if (!m) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m->adapter = adapter;
  if (bufferSize) {
    OsAllocateSharedMemory(adapter, bufferSize, 128, FALSE, &m->dbmBuffer);
    // Success is judged by the buffer pointer. dbmEnabled is set only afterwards, and
    // nicDbgUpdateDbmConfig does nothing without it.
    if (!m->dbmBuffer.virtualAddress) {
      BREADCRUMB();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    m->dbmEnabled = 1;
    m->dbmSize = bufferSize;
  }
  return STATUS_SUCCESS;
}

NTSTATUS nicDbgFree(FirmwareDebugModule* m, NDIS_HANDLE adapter, ULONG) {
  if (!m) return STATUS_SUCCESS;
  // The buffers go before the module because their pointers live inside it.
  OsFreeSharedMemory(adapter, &m->dbmBuffer);
  if (m->eventLogCopy) OsFreeMemory(m->eventLogCopy);
  if (m->dataMemoryCopy) OsFreeMemory(m->dataMemoryCopy);
  OsFreeMemory(m);
  return STATUS_SUCCESS;
}

NTSTATUS nicDbgUpdateLogsAddr(FirmwareDebugModule* m, ULONG eventLog, ULONG errorLog) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // Both addresses are tested before either is stored. Only the start of each log is checked, so
  // nicDbgDumpEventLog has to limit the length itself.
  if (eventLog < kLogAddressFirst || eventLog > kLogAddressLast || errorLog < kLogAddressFirst ||
      errorLog > kLogAddressLast) {
    dbgLogBreadcrumb("nicDbgUpdateLogsAddr", __LINE__);
    return NDIS_STATUS_INVALID_DATA;
  }
  m->eventLogAddress = eventLog;
  m->errorLogAddress = errorLog;
  return STATUS_SUCCESS;
}

NTSTATUS nicDbgUpdateDbmConfig(FirmwareDebugModule* m) {
  if (!m) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  if (!m->dbmEnabled || !m->dbmBuffer.virtualAddress || !m->mib) return STATUS_SUCCESS;
  NalObject* nal = m->nal;
  const AlonMib* mib = m->mib;
  UCHAR* buffer = static_cast<UCHAR*>(m->dbmBuffer.aligned.virtualAddress);
  // The fill pattern replaces old contents, so bytes that still hold 0x35 were probably not
  // captured.
  for (ULONG i = 0; i < m->dbmSize; i++) buffer[i] = 0x35;
  // Sampling control is zeroed first and gets its configured value last, once the buffer and masks
  // are in place.
  nalPrphWriteReg(nal, hwprph::kDbmSampleCtl, kPrphWidth4, 0);
  const ULONGLONG start = m->dbmBuffer.aligned.physicalAddress;
  // The new layout takes addresses in 16-byte units: 0x12345000 is written as 0x1234500. The end
  // address is the first byte past the buffer.
  const ULONG shift = LayoutNew(m) ? 4 : 0;
  nalPrphWriteReg(nal, hwprph::kDbmBufferStart, kPrphWidth4, static_cast<ULONG>(start >> shift));
  nalPrphWriteReg(nal, hwprph::kDbmBufferEnd, kPrphWidth4, static_cast<ULONG>((start + m->dbmSize) >> shift));
  nalDirectWriteReg(nal, hwreg::kDbmGuskTestCtl, mib->DbmGuskTestCtl);
  nalPrphWriteReg(nal, hwprph::kDbmDataSelectCtl, kPrphWidth4, mib->DbmDataSelectCtl);
  nalPrphWriteReg(nal, hwprph::kDbmMcMsk, kPrphWidth4, mib->DbmMcMsk);
  nalPrphWriteReg(nal, hwprph::kDbmSampleMsk, kPrphWidth4, mib->DbmSampleMsk);
  nalPrphWriteReg(nal, hwprph::kDbmStartMsk, kPrphWidth4, mib->DbmStartMsk);
  nalPrphWriteReg(nal, hwprph::kDbmEndMsk, kPrphWidth4, mib->DbmEndMsk);
  nalPrphWriteReg(nal, hwprph::kDbmEndThreshold, kPrphWidth4, mib->DbmEndThreshold);
  nalPrphWriteReg(nal, hwprph::kDbmSamplePeriod, kPrphWidth4, mib->DbmSamplePeriod);
  nalPrphWriteReg(nal, hwprph::kDbmSampleCtl, kPrphWidth4, mib->DbmSampleCtl);
  return STATUS_SUCCESS;
}

void nicDbgDumpErrorLog(FirmwareDebugModule* m) {
  if (!m) return;
  UCHAR log[kErrorLogBytes];
  nalIndirectReadBuffer(m->nal, m->errorLogAddress, kErrorLogBytes, log);
  NdisWriteErrorLogEntry(m->adapter, kErrorLogCodeAlon, 2, kErrorLogTagAlon, 271);
  BREADCRUMB();
  const ULONG n = Word(log);
  // The count comes from the device. Nine entries of seven words after the count word end at byte
  // 256, inside the 284-byte buffer. A larger count skips the entries, but the raw bytes are still
  // saved below.
  if (n > kErrorLogMaxEntries) {
    BREADCRUMB();
  } else {
    for (ULONG i = 0; i < n; i++) {
      if (i < 5) BREADCRUMB();
      BREADCRUMB();
      // Word 0 of the buffer is the count, hence the 1: entry 1, word 0 is at byte 4 * (1 + 7) =
      // 32.
      for (ULONG w = 0; w < kErrorLogEntryWords; w++)
        NdisWriteErrorLogEntry(m->adapter, kErrorLogCodeAlon, 3, kErrorLogTagAlon, 299,
                               Word(log + 4 * (1 + i * kErrorLogEntryWords + w)));
    }
  }
  BREADCRUMB();
  // Slot 0 keeps the first error log; each later dump overwrites slot 1, so the first and the
  // latest survive.
  SavedErrorLog& saved = m->savedErrorLogs[m->errorLogDumpCount == 0 ? 0 : 1];
  RtlCopyMemory(saved.bytes, log, kErrorLogBytes);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // System time counts 100 ns units, so 10,000 make a millisecond. The low 32 bits wrap after
  // about 49.7 days.
  saved.milliseconds = static_cast<ULONG>(now.QuadPart / 10000);
  m->errorLogDumpCount++;
}

void nicDbgDumpEventLog(FirmwareDebugModule* m) {
  if (!m) return;
  UCHAR header[kEventLogHeaderBytes];
  nalIndirectReadBuffer(m->nal, m->eventLogAddress, kEventLogHeaderBytes, header);
  const ULONG entries = Word(header);
  // A non-zero second header word means three words per entry instead of two.
  const ULONG wordsPerEntry = Word(header + 4) ? 3 : 2;
  // The header comes from the device: the log cannot reach past the data memory.
  const ULONG first = m->eventLogAddress + kEventLogHeaderBytes;
  const ULONG end = DataMemoryEnd(m);
  // A log address of 0x807FFF puts the first entry at 0x80800F, past an end of 0x808000; room is
  // then 0 instead of a wrapped difference.
  const ULONG room = first < end ? end - first : 0;
  ULONGLONG size = static_cast<ULONGLONG>(entries) * wordsPerEntry * 4;
  if (size > room) {
    BREADCRUMB();
    // Cuts to whole entries: 100 bytes of room with 12-byte entries gives 96.
    size = (room / (wordsPerEntry * 4)) * (wordsPerEntry * 4);
  }
  if (size == 0) return;
  auto* buffer = static_cast<UCHAR*>(OsAllocateMemory(static_cast<SIZE_T>(size)));
  if (!buffer) {
    BREADCRUMB();
    return;
  }
  nalIndirectReadBuffer(m->nal, first, static_cast<ULONG>(size), buffer);
  // Only the first log is kept. Later dumps still read the device but leave the saved copy alone.
  if ((DbgFlags & 0x200) && !m->eventLogCopy) {
    m->eventLogCopy = static_cast<UCHAR*>(OsAllocateMemory(static_cast<SIZE_T>(size)));
    if (!m->eventLogCopy) {
      BREADCRUMB();
    } else {
      RtlCopyMemory(m->eventLogCopy, buffer, static_cast<SIZE_T>(size));
      m->eventLogCopySize = static_cast<ULONG>(size);
      m->eventLogWordsPerEntry = wordsPerEntry;
    }
  }
  OsFreeMemory(buffer);
}

void nicDbgDumpCsr(FirmwareDebugModule* m) {
  if (!m) return;
  BREADCRUMB();
  // 256 registers of four bytes fill registerSnapshot exactly: offset 0x3FC goes to index 255.
  // Each dump overwrites the one before.
  for (ULONG offset = 0; offset < 1024; offset += 4) {
    m->registerSnapshot[offset / 4] = nalReadRegDirect(m->nal, offset);
    BREADCRUMB();
    if ((offset & 0xF) == 0xC) BREADCRUMB();
  }
  BREADCRUMB();
}

void nicDbgDumpMem(FirmwareDebugModule* m) {
  if (!m) return;
  const ULONG end = DataMemoryEnd(m);
  // The buffer is allocated once and reused, so unlike the event-log copy it holds the latest
  // dump.
  if ((DbgFlags & 0x400) && !m->dataMemoryCopy) {
    m->dataMemoryCopy = static_cast<UCHAR*>(OsAllocateMemory(end - kLogAddressFirst));
    if (!m->dataMemoryCopy) {
      BREADCRUMB();
      m->dataMemoryCopySize = 0;
    } else {
      m->dataMemoryCopySize = end - kLogAddressFirst;
    }
  }
  for (ULONG address = kLogAddressFirst; address < end; address += 4) {
    // The address must be written first, as the data register then returns the word at that
    // address. The whole range is read even when no copy is kept.
    nalDirectWriteReg(m->nal, hwreg::kIndReadAddr, address);
    const ULONG v = nalDirectReadReg(m->nal, hwreg::kIndReadData);
    if (m->dataMemoryCopy) {
      // Stored low byte first, the same order that Word reads.
      UCHAR* p = m->dataMemoryCopy + (address - kLogAddressFirst);
      p[0] = static_cast<UCHAR>(v);
      p[1] = static_cast<UCHAR>(v >> 8);
      p[2] = static_cast<UCHAR>(v >> 16);
      p[3] = static_cast<UCHAR>(v >> 24);
    }
  }
}
