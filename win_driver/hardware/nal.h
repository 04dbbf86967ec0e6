// Register access: the only code that touches the adapter's register window.
#pragma once

#include "win_driver/hardware/hw_common.h"

struct NalObject {
  volatile UCHAR* registerWindow;
  ULONGLONG physicalAddress;
  ULONG length;
  KSPIN_LOCK registerLock;  // read-modify-write of the shared control registers
  KIRQL registerIrql;
  KSPIN_LOCK macAccessLock;  // one whole MAC-access sequence
  KIRQL macAccessIrql;
  KSPIN_LOCK peripheryLock;  // one periphery access (an address/data pair, or a read-modify-write)
  KIRQL peripheryIrql;
  volatile ULONG permanentMacAccess;
};

constexpr ULONG kNalMacAccessReads = 1502;  // 10 us apart: about 15 ms
constexpr ULONG kPrphWidth4 = 3;

NTSTATUS nalAlloc(NalObject** out);
void nalFree(NalObject* nal);
NTSTATUS nalMapResources(NalObject* nal, NDIS_HANDLE adapter, ULONGLONG physical, ULONG length);
void nalUnmapResources(NalObject* nal, NDIS_HANDLE adapter);

// Direct access to the first 1,024 bytes of the window (each store followed by a barrier).
ULONG nalReadRegDirect(NalObject* nal, ULONG offset);
void nalWriteRegDirect(NalObject* nal, ULONG offset, ULONG value);
// Read-modify-write of a directly reachable register under the register lock.
void nalSetRegBits(NalObject* nal, ULONG offset, ULONG bits);
void nalClearRegBits(NalObject* nal, ULONG offset, ULONG bits);

void nalSetConstMacAccess(NalObject* nal);
void nalReleaseConstMacAccess(NalObject* nal);
ULONG nalDirectReadReg(NalObject* nal, ULONG offset);
void nalDirectWriteReg(NalObject* nal, ULONG offset, ULONG value);
void nalDirectWriteRegBlock(NalObject* nal, const ULONG values[16]);
NTSTATUS nalWaitRegBitsMacAccess(NalObject* nal, ULONG offset, ULONG value, ULONG mask, ULONG timeoutUs);

void nalPrphWriteReg(NalObject* nal, ULONG address, ULONG widthCode, ULONG value);
ULONG nalPrphReadReg(NalObject* nal, ULONG address);
void nalPrphSetBits(NalObject* nal, ULONG address, ULONG bits);
void nalPrphClearBits(NalObject* nal, ULONG address, ULONG bits);
void nalPrphUpdateReg(NalObject* nal, ULONG address, ULONG bits, ULONG mask);
void nalPrphReadBuffer(NalObject* nal, ULONG address, ULONG length, PVOID buffer);
void nalPrphWriteBuffer(NalObject* nal, ULONG address, ULONG length, const void* buffer);

void nalIndirectReadBuffer(NalObject* nal, ULONG address, ULONG length, PVOID buffer);
void nalIndirectWriteBuffer(NalObject* nal, ULONG address, ULONG length, const void* buffer);
void nalIndirectFillBuffer(NalObject* nal, ULONG address, ULONG length, ULONG value);
