/*
 * Gives the driver access to the chip's registers through a mapped window, and through it to the
 * periphery registers and device memory behind address and data register pairs. Most accesses are
 * wrapped in a MAC-access request, which is polled for and then dropped unless permanent access is
 * set. Locks nest in one order: periphery, then MAC access, then register. The object must be
 * allocated and mapped before any register call, and unmapped before it is freed. Once the device
 * is marked removed, reads give all ones and writes do nothing.
 */
#include "win_driver/hardware/nal.h"

namespace {

// The register object's locks. At HIGH_LEVEL (the bug-check shutdown, with every other
// processor stopped) they are not taken: a holder this processor interrupted would never
// release them, and there is nobody left to serialise against.
void prvNalLock(KSPIN_LOCK* lock, KIRQL* irql) {
  if (KeGetCurrentIrql() != HIGH_LEVEL) KeAcquireSpinLock(lock, irql);
}
// The test matches the one made when locking, because the acquire raises only to DISPATCH_LEVEL.
// The IRQL must not be raised to HIGH_LEVEL between the two calls.
void prvNalUnlock(KSPIN_LOCK* lock, KIRQL irql) {
  if (KeGetCurrentIrql() != HIGH_LEVEL) KeReleaseSpinLock(lock, irql);
}

constexpr ULONG kMacRequest = 0x8;
// Ready means bit 0 set and bit 4 clear: 0x09 passes, while 0x19 gives 0x11 and does not.
constexpr ULONG kMacReadyMask = 0x11;
constexpr ULONG kMacReady = 0x01;
constexpr ULONG kMacFailed = 0x2;

// The window is a byte pointer, so offsets are in bytes.
inline volatile ULONG* Reg(NalObject* nal, ULONG offset) {
  return reinterpret_cast<volatile ULONG*>(nal->registerWindow + offset);
}

// Keeps 20 address bits and puts the width code in bits 24 and 25; address 0x3404 with code 3
// gives 0x03003404. The code is the byte count less one, as nalPrphWriteBuffer passes it.
ULONG PrphAddressWord(ULONG address, ULONG widthCode) { return (address & 0xFFFFF) | ((widthCode & 3) << 24); }

// Steps 2-4 of the MAC-access sequence; the caller holds the MAC-access lock. Returns the
// last value read from 0x024.
ULONG prvNalRequestMacAccess(NalObject* nal, bool logTwice) {
  prvNalLock(&nal->registerLock, &nal->registerIrql);
  nalWriteRegDirect(nal, hwreg::kGpCtl, nalReadRegDirect(nal, hwreg::kGpCtl) | kMacRequest);
  // Released before polling, and before nalSetRegBits below takes the same lock, since a spin lock
  // can't be taken twice by its holder.
  prvNalUnlock(&nal->registerLock, nal->registerIrql);
  ULONG v = 0;
  for (ULONG i = 0; i < kNalMacAccessReads; i++) {
    v = nalReadRegDirect(nal, hwreg::kGpCtl);
    if ((v & kMacReadyMask) == kMacReady) return v;
    if (i + 1 < kNalMacAccessReads) KeStallExecutionProcessor(10);
  }
  BREADCRUMB();
  if (logTwice) BREADCRUMB();
  // Running out of reads is recorded in the reset register, and the last value is still returned,
  // so the caller carries on with its access.
  nalSetRegBits(nal, hwreg::kResetCtl, kMacFailed);
  return v;
}

// The callable runs with the MAC-access lock held, so it must use the direct register calls.
// Calling nalDirectReadReg or nalDirectWriteReg from it would wait for the same lock forever.
template <class Access>
void prvNalWithMacAccess(NalObject* nal, Access access) {
  prvNalLock(&nal->macAccessLock, &nal->macAccessIrql);
  ULONG v = prvNalRequestMacAccess(nal, false);
  access();
  // Drops the request by writing back the polled value without bit 3, so 0x09 becomes 0x01. With
  // permanent access the request stays up for later users.
  if (!nal->permanentMacAccess) nalWriteRegDirect(nal, hwreg::kGpCtl, v & ~kMacRequest);
  prvNalUnlock(&nal->macAccessLock, nal->macAccessIrql);
}

}  // namespace

// The zeroed memory matters: it leaves the window null, the removed flag clear and permanent
// access off. On failure the caller's pointer is null.
NTSTATUS nalAlloc(NalObject** out) {
  *out = static_cast<NalObject*>(OsAllocateZeroedMemory(sizeof(NalObject)));
  if (!*out) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeSpinLock(&(*out)->registerLock);
  KeInitializeSpinLock(&(*out)->macAccessLock);
  KeInitializeSpinLock(&(*out)->peripheryLock);
  return STATUS_SUCCESS;
}

// Frees only the object. The window pointer and length needed for unmapping are stored in it, so
// nalUnmapResources has to come first.
void nalFree(NalObject* nal) {
  if (nal) OsFreeMemory(nal);
}

NTSTATUS nalMapResources(NalObject* nal, NDIS_HANDLE adapter, ULONGLONG physical, ULONG length) {
  NDIS_PHYSICAL_ADDRESS pa;
  pa.QuadPart = static_cast<LONGLONG>(physical);
  PVOID va = nullptr;
  if (NdisMMapIoSpace(&va, adapter, pa, length) != NDIS_STATUS_SUCCESS || !va) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The object is filled in only after the mapping succeeds, so a failed call leaves the window as
  // it was.
  nal->registerWindow = static_cast<volatile UCHAR*>(va);
  nal->physicalAddress = physical;
  nal->length = length;
  return STATUS_SUCCESS;
}

void nalUnmapResources(NalObject* nal, NDIS_HANDLE adapter) {
  // The window is set to null afterwards, which makes a second call harmless.
  if (!nal || !nal->registerWindow) return;
  NdisMUnmapIoSpace(adapter, const_cast<UCHAR*>(nal->registerWindow), nal->length);
  nal->registerWindow = nullptr;
  nal->length = 0;
}

ULONG nalReadRegDirect(NalObject* nal, ULONG offset) {
  if (ReadLongAcquire(&nal->deviceRemoved)) return 0xFFFFFFFF;
  return READ_REGISTER_ULONG(Reg(nal, offset));
}

void nalWriteRegDirect(NalObject* nal, ULONG offset, ULONG value) {
  if (ReadLongAcquire(&nal->deviceRemoved)) return;
  WRITE_REGISTER_ULONG(Reg(nal, offset), value);
  // Keeps later memory accesses from being moved ahead of the register write.
  KeMemoryBarrier();
}

// The release store pairs with the acquire loads in the register calls.
void nalSetDeviceRemoved(NalObject* nal) { WriteLongRelease(&nal->deviceRemoved, 1); }

BOOLEAN nalDeviceRemoved(NalObject* nal) { return ReadLongAcquire(&nal->deviceRemoved) ? TRUE : FALSE; }

// Read and write share one hold of the register lock, so concurrent changes to other bits through
// these helpers are not lost. The caller must not hold that lock.
void nalSetRegBits(NalObject* nal, ULONG offset, ULONG bits) {
  prvNalLock(&nal->registerLock, &nal->registerIrql);
  nalWriteRegDirect(nal, offset, nalReadRegDirect(nal, offset) | bits);
  prvNalUnlock(&nal->registerLock, nal->registerIrql);
}

void nalClearRegBits(NalObject* nal, ULONG offset, ULONG bits) {
  prvNalLock(&nal->registerLock, &nal->registerIrql);
  nalWriteRegDirect(nal, offset, nalReadRegDirect(nal, offset) & ~bits);
  prvNalUnlock(&nal->registerLock, nal->registerIrql);
}

void nalSetConstMacAccess(NalObject* nal) {
  prvNalLock(&nal->macAccessLock, &nal->macAccessIrql);
  // Set under the MAC-access lock, so an access running elsewhere finishes with the old setting
  // and the next one leaves the request up.
  nal->permanentMacAccess = 1;
  prvNalRequestMacAccess(nal, true);
  prvNalUnlock(&nal->macAccessLock, nal->macAccessIrql);
}

void nalReleaseConstMacAccess(NalObject* nal) {
  prvNalLock(&nal->macAccessLock, &nal->macAccessIrql);
  nal->permanentMacAccess = 0;
  nalClearRegBits(nal, hwreg::kGpCtl, kMacRequest);
  prvNalUnlock(&nal->macAccessLock, nal->macAccessIrql);
}

ULONG nalDirectReadReg(NalObject* nal, ULONG offset) {
  ULONG value = 0;
  prvNalWithMacAccess(nal, [&] { value = nalReadRegDirect(nal, offset); });
  return value;
}

void nalDirectWriteReg(NalObject* nal, ULONG offset, ULONG value) {
  prvNalWithMacAccess(nal, [&] { nalWriteRegDirect(nal, offset, value); });
}

// Writes 16 registers 4 bytes apart, the last at kBlockBase + 60. Each has its own hold of the
// lock, so other accesses can come in between.
void nalDirectWriteRegBlock(NalObject* nal, const ULONG values[16]) {
  for (ULONG i = 0; i < 16; i++) nalDirectWriteReg(nal, hwreg::kBlockBase + 4 * i, values[i]);
}

NTSTATUS nalWaitRegBitsMacAccess(NalObject* nal, ULONG offset, ULONG value, ULONG mask, ULONG timeoutUs) {
  // One attempt for each 10 microseconds, rounded down: 95 gives 9, and anything below 10 times
  // out without a read. The value must lie within the mask or it can't match.
  ULONG attempts = timeoutUs / 10;
  for (ULONG i = 0; i < attempts; i++) {
    if ((nalDirectReadReg(nal, offset) & mask) == value) return STATUS_SUCCESS;
    KeStallExecutionProcessor(10);
  }
  return WDRV_STATUS_HW_TIMEOUT;
}

// ---- Periphery window ------------------------------------------------------------------

namespace {
// The caller holds the periphery lock.
ULONG prvNalPrphRead(NalObject* nal, ULONG address) {
  ULONG v = 0;
  prvNalWithMacAccess(nal, [&] {
    // Selects the register that the data read then returns, so both steps stay in one MAC-access
    // hold.
    nalWriteRegDirect(nal, hwreg::kPrphReadAddr, PrphAddressWord(address, kPrphWidth4));
    v = nalReadRegDirect(nal, hwreg::kPrphReadData);
  });
  return v;
}

void prvNalPrphWrite(NalObject* nal, ULONG address, ULONG widthCode, ULONG value) {
  prvNalWithMacAccess(nal, [&] {
    nalWriteRegDirect(nal, hwreg::kPrphWriteAddr, PrphAddressWord(address, widthCode));
    nalWriteRegDirect(nal, hwreg::kPrphWriteData, value);
  });
}
}  // namespace

void nalPrphWriteReg(NalObject* nal, ULONG address, ULONG widthCode, ULONG value) {
  prvNalLock(&nal->peripheryLock, &nal->peripheryIrql);
  prvNalPrphWrite(nal, address, widthCode, value);
  prvNalUnlock(&nal->peripheryLock, nal->peripheryIrql);
}

ULONG nalPrphReadReg(NalObject* nal, ULONG address) {
  prvNalLock(&nal->peripheryLock, &nal->peripheryIrql);
  ULONG v = prvNalPrphRead(nal, address);
  prvNalUnlock(&nal->peripheryLock, nal->peripheryIrql);
  return v;
}

// The read and the write of one update stay under one hold of the periphery lock, so two
// updaters of the same register cannot lose each other's bits.
void nalPrphUpdateReg(NalObject* nal, ULONG address, ULONG bits, ULONG mask) {
  prvNalLock(&nal->peripheryLock, &nal->peripheryIrql);
  ULONG old = prvNalPrphRead(nal, address);
  // The mask names the bits to keep. With old value 0xF0, setting 0x01 keeps everything and gives
  // 0xF1, and clearing 0x30 keeps ~0x30 and gives 0xC0.
  prvNalPrphWrite(nal, address, kPrphWidth4, bits | (old & mask));
  prvNalUnlock(&nal->peripheryLock, nal->peripheryIrql);
}

void nalPrphSetBits(NalObject* nal, ULONG address, ULONG bits) { nalPrphUpdateReg(nal, address, bits, 0xFFFFFFFF); }

void nalPrphClearBits(NalObject* nal, ULONG address, ULONG bits) { nalPrphUpdateReg(nal, address, 0, ~bits); }

void nalPrphReadBuffer(NalObject* nal, ULONG address, ULONG length, PVOID buffer) {
  if (!buffer) return;
  auto* out = static_cast<UCHAR*>(buffer);
  for (ULONG done = 0; done < length; done += 4) {
    ULONG v = nalPrphReadReg(nal, address + done);
    // Six bytes take two reads, and only 2 bytes of the second are copied, so the buffer is not
    // overrun.
    ULONG n = length - done < 4 ? length - done : 4;
    RtlCopyMemory(out + done, &v, n);
  }
}

void nalPrphWriteBuffer(NalObject* nal, ULONG address, ULONG length, const void* buffer) {
  if (!buffer || length == 0) return;
  auto* in = static_cast<const UCHAR*>(buffer);
  if (length <= 3) {
    // A short write may not cross a 4-byte boundary: 3 bytes at an address ending in 2 make 5 and
    // are refused with nothing written.
    if (length + (address & 3) > 4) {
      BREADCRUMB();
      return;
    }
    ULONG v = 0;
    RtlCopyMemory(&v, in, length);
    nalPrphWriteReg(nal, address, length - 1, v);
    return;
  }
  // A last partial word is written with the width it has.
  for (ULONG done = 0; done < length; done += 4) {
    ULONG n = length - done < 4 ? length - done : 4;
    ULONG v = 0;
    RtlCopyMemory(&v, in + done, n);
    nalPrphWriteReg(nal, address + done, n - 1, v);
  }
}

// ---- Indirect device-memory window --------------------------------------------------------

void nalIndirectReadBuffer(NalObject* nal, ULONG address, ULONG length, PVOID buffer) {
  // The address is set once and the loop touches only the data register, relying on the device to
  // step forward. No lock spans the transfer, so callers must keep two of them apart.
  nalDirectWriteReg(nal, hwreg::kIndReadAddr, address);
  if (length == 0 || !buffer) return;
  auto* out = static_cast<UCHAR*>(buffer);
  // Rounds up without overflow, so 5 bytes make 2 words. A length of 0 would wrap, which is why it
  // returns earlier.
  ULONG words = (length - 1) / 4 + 1;
  for (ULONG i = 0; i < words; i++) {
    ULONG v = nalDirectReadReg(nal, hwreg::kIndReadData);
    ULONG n = length - 4 * i < 4 ? length - 4 * i : 4;  // never past the caller's buffer
    RtlCopyMemory(out + 4 * i, &v, n);
  }
}

void nalIndirectWriteBuffer(NalObject* nal, ULONG address, ULONG length, const void* buffer) {
  nalDirectWriteReg(nal, hwreg::kIndWriteAddr, address);
  if (length == 0 || !buffer) return;
  auto* in = static_cast<const UCHAR*>(buffer);
  ULONG words = (length - 1) / 4 + 1;
  for (ULONG i = 0; i < words; i++) {
    // A short last word is padded with zeros and written whole, so up to three bytes of device
    // memory past the length become 0, unlike in nalPrphWriteBuffer.
    ULONG v = 0;
    ULONG n = length - 4 * i < 4 ? length - 4 * i : 4;
    RtlCopyMemory(&v, in + 4 * i, n);
    nalDirectWriteReg(nal, hwreg::kIndWriteData, v);
  }
}

// The length is rounded up to whole words, so 5 bytes write the value twice and fill 8.
void nalIndirectFillBuffer(NalObject* nal, ULONG address, ULONG length, ULONG value) {
  nalDirectWriteReg(nal, hwreg::kIndWriteAddr, address);
  if (length == 0) return;
  ULONG words = (length - 1) / 4 + 1;
  for (ULONG i = 0; i < words; i++) nalDirectWriteReg(nal, hwreg::kIndWriteData, value);
}
