// Firmware debug module: the device's debug-memory capture into a host DMA buffer, the
// microcode's log addresses from the alive notification, and the dumps taken on errors
// (error log into NDIS error-log entries, event log, registers, data memory).
#pragma once

#include "win_driver/hardware/os_shared_memory.h"

constexpr ULONG kErrorLogBytes = 284;
constexpr ULONG kErrorLogMaxEntries = 9;
constexpr ULONG kErrorLogEntryWords = 7;
constexpr ULONG kEventLogHeaderBytes = 16;
constexpr NDIS_ERROR_CODE kErrorLogCodeAlon = 0x6000138A;
constexpr ULONG kErrorLogTagAlon = 0x4E4F4C41;  // "ALON"
constexpr ULONG kLogAddressFirst = 0x800000;
constexpr ULONG kLogAddressLast = 0x807FFF;

struct SavedErrorLog {
  UCHAR bytes[kErrorLogBytes];
  ULONG milliseconds;  // system time / 10,000, low 32 bits
};

struct FirmwareDebugModule {
  NDIS_HANDLE adapter;
  ULONG errorLogAddress;
  ULONG eventLogAddress;
  SharedMemoryBlock dbmBuffer;
  ULONG dbmEnabled;
  NalObject* nal;
  AlonMib* mib;
  SavedErrorLog savedErrorLogs[2];
  ULONG errorLogDumpCount;
  ULONG eventLogWordsPerEntry;
  UCHAR* eventLogCopy;
  ULONG eventLogCopySize;
  UCHAR* dataMemoryCopy;
  ULONG dataMemoryCopySize;
  ULONG registerSnapshot[256];
  ULONG dbmSize;
};

// Allocates the debug module and, for a non-zero size, its debug-memory DMA buffer.
// PASSIVE_LEVEL (adapter initialisation). 0; 0xC000009A when an allocation fails (a
// partly built module stays in `out` for nicDbgFree).
NTSTATUS nicDbgAlloc(FirmwareDebugModule** out, NDIS_HANDLE adapter, ULONG bufferSize);
// Frees the buffer, the saved copies and the module. PASSIVE_LEVEL. Returns 0.
NTSTATUS nicDbgFree(FirmwareDebugModule* module, NDIS_HANDLE adapter, ULONG bufferSize);
// Records the microcode's event-log and error-log addresses from the alive
// notification; both must lie in device data memory. Runs in the alive path (NIC-state
// lock held, or the receive DPC). 0; 0xC0010015 for an address outside data memory
// (nothing changed).
NTSTATUS nicDbgUpdateLogsAddr(FirmwareDebugModule* module, ULONG eventLogAddress, ULONG errorLogAddress);
// Programs the debug-memory capture from the registry values into the device. Inside a
// NIC state handler (NIC-state lock held), up to DISPATCH_LEVEL. Returns 0 (also when
// capture is off).
NTSTATUS nicDbgUpdateDbmConfig(FirmwareDebugModule* module);
// The dumps taken when the NIC reports an error: the error log (saved, and written as
// NDIS error-log entries), the event log, a register snapshot and a copy of data memory.
// Inside the NIC state handlers with the NIC-state lock held, up to DISPATCH_LEVEL;
// device memory is read through the register access locks; the saved records have no
// lock of their own.
void nicDbgDumpErrorLog(FirmwareDebugModule* module);
void nicDbgDumpEventLog(FirmwareDebugModule* module);
void nicDbgDumpCsr(FirmwareDebugModule* module);
void nicDbgDumpMem(FirmwareDebugModule* module);
