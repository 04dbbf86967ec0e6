// The hardware layer object: the single way from the layers above to the adapter.
#pragma once

#include "win_driver/framework/registry.h"
#include "win_driver/hardware/apm.h"
#include "win_driver/hardware/eeprom.h"
#include "win_driver/hardware/nal.h"
#include "win_driver/hardware/os_shared_memory.h"

struct AlonMib {
  ULONG hardwareFlags;
  ULONG revision;
  ULONG queueCount;
  ULONG interruptMask;
  ULONG RfdQueueSize;
  ULONG TfdQueueSize;
  ULONG MemBuffersPerTfd;
  ULONG PmControlEnabled;
  UCHAR vauxFix;
  UCHAR denseState;
  ULONG DenseIntaUpperTH;
  ULONG DenseIntaLowerTH;
  ULONG interruptCount;
  ULONG lastSampledCount;
  ULONGLONG lastSampleTime;
  ULONG DbmMemPower;
  ULONG DbmGuskTestCtl;
  ULONG DbmDataSelectCtl;
  ULONG DbmMcMsk;
  ULONG DbmSampleCtl;
  ULONG DbmEndThreshold;
  ULONG DbmSamplePeriod;
  ULONG DbmStartMsk;
  ULONG DbmSampleMsk;
  ULONG DbmEndMsk;
  ULONG HostIntTimeout;
  ULONG RbTimeout;
};
static_assert(offsetof(AlonMib, hardwareFlags) == 0, "sub-objects keep a pointer to the flags");
// The flags are fixed at start-up but for kHwFlagPolled and kHwFlagNicPm, which change while
// commands, interrupts and the receive dispatch read the word on other processors.
inline ULONG alonMibFlags(const AlonMib* mib) { return ReadULongNoFence(&mib->hardwareFlags); }
inline void alonMibSetFlags(AlonMib* mib, ULONG flags) { __atomic_fetch_or(&mib->hardwareFlags, flags, __ATOMIC_RELAXED); }
inline void alonMibClearFlags(AlonMib* mib, ULONG flags) {
  __atomic_fetch_and(&mib->hardwareFlags, ~flags, __ATOMIC_RELAXED);
}

struct AlonRxIndication;

// The lower MAC's entries, called from the receive dispatch (interrupt DPC or a polling
// caller, up to dispatch level) with no hardware-layer lock held. `packet` points to a
// packet's id byte and `length` counts the bytes from there on (at least 4: id, flags,
// sequence); a receiver reads nothing beyond them. Results are ignored.
struct AlonUpcalls {
  PVOID context;            // the lower MAC's flow processor
  PVOID completionContext;  // polled-mode completion flow (set by alonSetMode)
  NDIS_STATUS (*receiveComplete)(PVOID context, AlonRxIndication* indication);
  NDIS_STATUS (*notification)(PVOID context, UCHAR* packet, ULONG length);
  NDIS_STATUS (*meInterrupt)(PVOID context);
  NDIS_STATUS (*startSequenceReport)(PVOID context, UCHAR* packet, ULONG length);
};
static_assert(sizeof(AlonUpcalls) == 6 * sizeof(PVOID));

using NicStateHandler = NTSTATUS (*)(Alon* alon, ULONG event);

struct AlonNicStatus {
  ULONG errorIndication;
  ULONG register048;
  ULONGLONG further;
};
static_assert(sizeof(AlonNicStatus) == 16);

struct Alon {
  NDIS_HANDLE adapterHandle;
  AlonMib mib;
  AlonUpcalls upcalls;
  NicStateHandler nicStateHandler;
  KSPIN_LOCK nicStateLock;
  KIRQL nicStateIrql;
  ULONG nicConfig;
  AlonNicStatus nicStatus;
  FirmwareDebugModule* debugModule;
  TxQueueManager* txQueueManager;
  RxQueue* rxQueue;
  ImageModule* imageModule;
  EepObject* eepObject;
  ApmObject* apmObject;
  IsrObject* isrObject;
  NalObject* nalObject;
};

// NIC events (passed to the NIC state handler under the NIC-state lock).
constexpr ULONG NIC_EV_START = 0x8000;
constexpr ULONG NIC_EV_RELOAD = 0x8001;
constexpr ULONG NIC_EV_LOAD_DONE = 0x8002;
constexpr ULONG NIC_EV_ALIVE = 0x8003;
constexpr ULONG NIC_EV_STOP = 0x8004;
constexpr ULONG NIC_EV_ATTACH = 0x8005;
constexpr ULONG NIC_EV_ERROR = 0x8006;
constexpr ULONG NIC_EV_HW_ERROR = 0x8007;
constexpr ULONG NIC_EV_FW_ERROR = 0x8008;

// The registry rows of the hardware layer, in row order.
constexpr ULONG kAlonRegRowCount = 20;
extern const RegIntRow kAlonRegIntRows[kAlonRegRowCount];

// ---- Life cycle and modes ----
// Every operation of the Alon takes the adapter's Alon first; a null one, or a missing
// required pointer, gives 0xE0020001 and a breadcrumb.
//
// Creates the adapter's hardware layer: registry rows, chip detection, the sub-objects,
// the register mapping and the interrupt registration; the NIC is not started.
// PASSIVE_LEVEL (adapter initialisation). Returns 0; 0xC0000001 when a parameter or a
// sub-object's set-up fails; 0xC000009A when an allocation or a resource registration
// fails. On failure nothing is left allocated.
NTSTATUS alonInitialize(Alon** out, NDIS_HANDLE adapter, PVOID adapterContext, NDIS_HANDLE configuration,
                        PNDIS_RESOURCE_LIST resources, const AlonUpcalls* upcalls);
// Deregisters the interrupt and unmaps the registers, then frees the object and its
// sub-objects. PASSIVE_LEVEL. 0xC0000001 when the release fails (the object is kept).
NTSTATUS alonHalt(Alon* alon);
// System shutdown: power reset event, auxiliary power where the device has it, then
// NIC_EV_STOP under the NIC-state lock. Up to DISPATCH_LEVEL. 0xC0000001 when the NIC
// state handler fails. At HIGH_LEVEL (the bug-check shutdown) registers only, without a
// lock: interrupts masked, the power reset, MAC access and the clock dropped; no power
// switch, the NIC state unchanged. 0xC0000001 when a power event fails.
NTSTATUS alonShutdown(Alon* alon);
// Surprise removal: the device is gone. No register access reaches it any more, the
// queues take no command or fragment, and every entry still on a transmit queue completes
// as refused (its owner's callback runs here), since the device will never answer it.
// Up to DISPATCH_LEVEL; takes each queue's lock, runs the callbacks without it. Returns 0.
NTSTATUS alonSetDeviceRemoved(Alon* alon);
// Mode 1 switches to polled mode (the receive cause masked, completions through `flow`,
// MAC access held); any other mode back to interrupts. Takes the NIC-state lock and,
// inside it, holds the DPC off through the interrupt object's in-service set. Up to
// DISPATCH_LEVEL. Always 0.
NTSTATUS alonSetMode(Alon* alon, ULONG mode, PVOID flow);
// Source 1 selects auxiliary power when the device supports it, else main power (a
// periphery read-modify-write). Up to DISPATCH_LEVEL; takes the register access locks.
// Returns 0.
NTSTATUS alonSetPowerSrc(Alon* alon, ULONG source);
// Sets or clears NIC power management (hardware flag 0x800), only while the registry's
// PmControlEnabled allows it. No lock: a flag word. Returns 0.
NTSTATUS alonSetNicPmEnabled(Alon* alon, ULONG on);
// Samples the interrupt rate since the previous call and reports whether the load is
// dense, with hysteresis between the two registry thresholds. Called by one hang-check
// flow at a time (no lock). Returns 0.
NTSTATUS alonGetInterruptLoad(Alon* alon, UCHAR* dense);
// Copies the whole parameter record. Any IRQL up to DISPATCH_LEVEL; no lock. Returns 0.
NTSTATUS alonGetMib(Alon* alon, AlonMib* out);
// Stores the configuration word and passes the NIC event it asks for (stop, start,
// reload or attach) to the state handler under the NIC-state lock; the handler may spin
// on the device for up to 10 ms. Up to DISPATCH_LEVEL. 0xC0000001 when the handler
// fails.
NTSTATUS alonNicConfig(Alon* alon, USHORT argument, USHORT flags);
// Refreshes the register 0x048 snapshot and copies the NIC status record out; its error
// indication is 1 while the NIC state machine is in error. Up to DISPATCH_LEVEL; takes
// the NIC-state lock. Returns 0.
NTSTATUS alonNicStatus(Alon* alon, AlonNicStatus* out);
// `alive` becomes 1 while the device is out of reset (bit 0 of 0x020 clear). Up to
// DISPATCH_LEVEL; no lock. Returns 0.
NTSTATUS alonExIsNicAlive(Alon* alon, UCHAR* alive);

// ---- Queues and rings ----
// Gives back a receive buffer lent with a receive indication (rfdQueueReturnBuffer).
// Up to DISPATCH_LEVEL, from any processor; takes the ring lock. 0xC0000001 when the
// buffer is not the ring's.
NTSTATUS alonReturnBuffer(Alon* alon, RxBuffer* buffer);
// One pass over the receive ring with no reply awaited (polled mode); upcalls run from
// it. `found` is cleared when a command reply was dispatched and kept otherwise (preset
// it to 1). Up to DISPATCH_LEVEL; takes and drops the ring lock around each dispatch. The
// status of rfdQueueProcessFragments.
NTSTATUS alonExRxPoll(Alon* alon, UCHAR* found);

// ---- Registers, memory, PCI and EEPROM ----
struct AlonObjAddrRequest {
  PVOID address;
  ULONG kind;
};
// Kind 3: the debug-memory buffer; 18: the TxQueueManager; 19: the RxQueue; any other:
// null. No lock. Returns 0.
NTSTATUS alonExGetObjAddr(Alon* alon, AlonObjAddrRequest* request);
// Register read and write by offset: 0-1023 directly, the MAC-access ranges (up to
// 4095, or 8191 on the second register layout) with MAC access. Up to DISPATCH_LEVEL;
// MAC access takes the MAC-access and register locks. 0xC0010015 for an offset outside
// the ranges.
NTSTATUS alonExDirectReadReg(Alon* alon, ULONG offset, ULONG* value);
NTSTATUS alonExDirectWriteRegEx(Alon* alon, ULONG offset, ULONG value);
// Set or clear bits of register 0x000 (the register argument is ignored) under the
// register lock. Up to DISPATCH_LEVEL. Returns 0.
NTSTATUS alonExSetRegBits(Alon* alon, ULONG reg, ULONG bits);
NTSTATUS alonExClearRegBits(Alon* alon, ULONG reg, ULONG bits);
// Device memory through the indirect window or the periphery window; both ends of the
// stretch must lie in one of the chip's ranges. Up to DISPATCH_LEVEL; each word takes
// the register access locks, so a transfer is not atomic against another. 0xC0010015
// outside the ranges; a null buffer does nothing and succeeds.
NTSTATUS alonExIndirectReadBuffer(Alon* alon, ULONG address, ULONG length, PVOID buffer);
NTSTATUS alonExIndirectWriteBuffer(Alon* alon, ULONG address, ULONG length, const void* buffer);
// Busy-waits, reading every 10 us, until the masked register equals the masked value.
// Up to DISPATCH_LEVEL (the wait spins). 0, or 0xE0020002 after the time-out.
NTSTATUS alonExWaitCsrRegBit(Alon* alon, ULONG reg, ULONG value, ULONG mask, ULONG timeoutUs);
// Writes the host interrupt coalescing time-out (second register layout only; others do
// nothing and succeed). No lock. 0xC0000001 for a null Alon or a value above 255.
NTSTATUS alonExSetHostInterruptTimeout(Alon* alon, ULONG timeout);
// Resets the interrupt cause table and enables the management-engine cause. Up to
// DISPATCH_LEVEL; synchronises with the ISR. Returns 0.
NTSTATUS alonExIsrEnable(Alon* alon);
// Takes permanent MAC access and releases it at once. Up to DISPATCH_LEVEL; takes the
// MAC-access lock. 0xC0000001 for a null Alon, else 0.
NTSTATUS alonExToggleMacAccess(Alon* alon);
// PCI configuration space through the bus-data calls; the stretch must lie below 4095.
// Up to DISPATCH_LEVEL; no lock. 0xC0010015 outside it, 0xC0010008 when fewer bytes
// moved.
NTSTATUS alonExReadPciConfig(Alon* alon, ULONG offset, ULONG length, PVOID buffer);
NTSTATUS alonExWritePciConfig(Alon* alon, ULONG offset, ULONG length, PVOID buffer);
// EEPROM access through the EepObject (eepQueryEeprom; eepWriteEeprom followed by a
// read of the same stretch; a re-read of the whole image; the semaphore for every later
// access). From lower-MAC flows up to DISPATCH_LEVEL; the waits spin and take the
// register lock per register update. 0xC0000001 (the refresh: 0xC0010008) on failure.
NTSTATUS alonExQueryEeprom(Alon* alon, ULONG address, ULONG length, PVOID buffer);
// eepWriteEeprom, then the same stretch read back into the image (also after a failed
// write, whose earlier words may have landed). Up to dispatch level; busy-waits. Returns 0,
// or 0xC0000001 when the write (its last word included) or the read back fails.
NTSTATUS alonExWriteEeprom(Alon* alon, ULONG wordAddress, ULONG length, const void* data);
NTSTATUS alonExRefreshEeprom(Alon* alon);
NTSTATUS alonExSetEepSemNeeded(Alon* alon);
