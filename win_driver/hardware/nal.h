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
  volatile LONG deviceRemoved;  // 1 once the device left the bus: no access reaches it
};

constexpr ULONG kNalMacAccessReads = 1502;  // 10 us apart: about 15 ms
constexpr ULONG kPrphWidth4 = 3;

// Allocates the register access object. PASSIVE_LEVEL. 0, or 0xC000009A.
NTSTATUS nalAlloc(NalObject** out);
// Frees the object (none: nothing). PASSIVE_LEVEL.
void nalFree(NalObject* nal);
// Maps (and unmaps) the register window. PASSIVE_LEVEL. nalMapResources: 0, or
// 0xC000009A when the mapping fails.
NTSTATUS nalMapResources(NalObject* nal, NDIS_HANDLE adapter, ULONGLONG physical, ULONG length);
void nalUnmapResources(NalObject* nal, NDIS_HANDLE adapter);

// No lock; any IRQL, the ISR's included.
// Direct access to the first 1,024 bytes of the window (each store followed by a barrier).
// Once the device is removed no access reaches the bus: a read answers all ones, as a
// gone device's would, and a write is dropped.
ULONG nalReadRegDirect(NalObject* nal, ULONG offset);
void nalWriteRegDirect(NalObject* nal, ULONG offset, ULONG value);
// The device left the bus (surprise removal): every later register access stays in the
// driver (above). Any IRQL; no lock.
void nalSetDeviceRemoved(NalObject* nal);
BOOLEAN nalDeviceRemoved(NalObject* nal);
// Every function below runs up to DISPATCH_LEVEL under its locks, and at HIGH_LEVEL (the
// bug-check shutdown, nothing else running) without them.
// Read-modify-write of a directly reachable register under the register lock.
void nalSetRegBits(NalObject* nal, ULONG offset, ULONG bits);
void nalClearRegBits(NalObject* nal, ULONG offset, ULONG bits);

// Up to DISPATCH_LEVEL; lock order: periphery, MAC access, register. The waits spin
// (MAC access: up to about 15 ms, then a breadcrumb and the access goes ahead).
// nalSetConstMacAccess holds MAC access until nalReleaseConstMacAccess (polled mode);
// nalDirectReadReg, nalDirectWriteReg and the block write (16 words from 0xB60) run each
// access inside one MAC-access sequence under the MAC-access lock;
// nalWaitRegBitsMacAccess reads every 10 us until the masked register equals `value`:
// 0, or 0xE0020002 after the time-out.
void nalSetConstMacAccess(NalObject* nal);
void nalReleaseConstMacAccess(NalObject* nal);
ULONG nalDirectReadReg(NalObject* nal, ULONG offset);
void nalDirectWriteReg(NalObject* nal, ULONG offset, ULONG value);
void nalDirectWriteRegBlock(NalObject* nal, const ULONG values[16]);
NTSTATUS nalWaitRegBitsMacAccess(NalObject* nal, ULONG offset, ULONG value, ULONG mask, ULONG timeoutUs);

// Periphery registers, each access under the periphery lock inside MAC access; an update
// keeps the read and the write under one hold of the lock. The buffer forms move one
// word per access (a last partial word with its own width). Up to DISPATCH_LEVEL.
void nalPrphWriteReg(NalObject* nal, ULONG address, ULONG widthCode, ULONG value);
ULONG nalPrphReadReg(NalObject* nal, ULONG address);
void nalPrphSetBits(NalObject* nal, ULONG address, ULONG bits);
void nalPrphClearBits(NalObject* nal, ULONG address, ULONG bits);
void nalPrphUpdateReg(NalObject* nal, ULONG address, ULONG bits, ULONG mask);
void nalPrphReadBuffer(NalObject* nal, ULONG address, ULONG length, PVOID buffer);
void nalPrphWriteBuffer(NalObject* nal, ULONG address, ULONG length, const void* buffer);

// Device memory through the indirect window, one MAC-access sequence per word: a transfer
// is not atomic against another one (their callers do not overlap). A null buffer or
// length 0 only sets the address. Up to DISPATCH_LEVEL.
void nalIndirectReadBuffer(NalObject* nal, ULONG address, ULONG length, PVOID buffer);
void nalIndirectWriteBuffer(NalObject* nal, ULONG address, ULONG length, const void* buffer);
void nalIndirectFillBuffer(NalObject* nal, ULONG address, ULONG length, ULONG value);
