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

NTSTATUS nicDbgAlloc(FirmwareDebugModule** out, NDIS_HANDLE adapter, ULONG bufferSize);
NTSTATUS nicDbgFree(FirmwareDebugModule* module, NDIS_HANDLE adapter, ULONG bufferSize);
NTSTATUS nicDbgUpdateLogsAddr(FirmwareDebugModule* module, ULONG eventLogAddress, ULONG errorLogAddress);
NTSTATUS nicDbgUpdateDbmConfig(FirmwareDebugModule* module);
void nicDbgDumpErrorLog(FirmwareDebugModule* module);
void nicDbgDumpEventLog(FirmwareDebugModule* module);
void nicDbgDumpCsr(FirmwareDebugModule* module);
void nicDbgDumpMem(FirmwareDebugModule* module);
