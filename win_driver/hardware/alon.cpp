/*
 * Builds, runs and tears down one adapter's hardware layer object, and gives the layers above
 * checked access to its registers, device memory, PCI configuration space and EEPROM. Start-up
 * flows from chip detection and registry values into a parameter record, then into the allocated
 * sub-objects, which are wired to each other before the interrupt and the register window are
 * claimed; halting gives those two back first and then frees the objects. Outside the bug-check
 * path, start, stop and reload requests become events for the current nicStateHandler, called
 * under nicStateLock. The hardware flags found by detection select the register layout, and with
 * it the interrupt masks, address ranges and power path used later.
 */
#include "win_driver/hardware/alon.h"

#include "win_driver/hardware/hw_internal.h"
#include "win_driver/hardware/img_images.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/hardware/dbm_dump.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/hardware/txq_queue.h"

// Bit 0x200000 makes alonExRefreshEeprom read the whole image size on every chip generation.
ULONG DbgFlags = 0;
// Set to 1 by prvAlonHwDetect when a chip gets the step flag. A detection without the flag leaves
// the value alone, so with several adapters it stays 1 once one of them had it; the per-adapter
// answer is in the hardware flags.
ULONG AlonChipStep = 0;

// prvAlonMibInit picks the values up by position (v[0] to v[19]), so a row added, removed or moved
// here needs the same change there and in kAlonRegRowCount. RfdQueueSize is a power of two: 8
// makes prvAlonAlloc ask for 1 << 8 = 256. DbmMemPower goes through DbmBufferSize instead, where 0
// means no buffer.
const RegIntRow kAlonRegIntRows[kAlonRegRowCount] = {
    {0, "ExternalImage", 1, 0, 1, 0},
    {1, "RfdQueueSize", 1, 8, 12, 5},
    {2, "TfdQueueSize", 0, 8, 8, 3},
    {3, "MemBuffersPerTfd", 0, 1, 8, 1},
    {4, "DbmMemPower", 1, 0, 12, 0},
    {5, "DbmGuskTestCtl", 1, 0, static_cast<LONG>(0xFFFFFFFF), 0},
    {6, "DbmDataSelectCtl", 1, 0, static_cast<LONG>(0xFFFFFFFF), 0},
    {7, "DbmMcMsk", 1, 0, static_cast<LONG>(0xFFFFFFFF), 0},
    {8, "DbmSampleCtl", 1, 0, static_cast<LONG>(0xFFFFFFFF), 0},
    {9, "DbmEndThreshold", 1, 0, static_cast<LONG>(0xFFFFFFFF), 0},
    {10, "DbmSamplePeriod", 1, 0, static_cast<LONG>(0xFFFFFFFF), 0},
    {11, "DbmStartMsk", 1, 0, static_cast<LONG>(0xFFFFFFFF), 0},
    {12, "DbmSampleMsk", 1, 0, static_cast<LONG>(0xFFFFFFFF), 0},
    {13, "DbmEndMsk", 1, 0, static_cast<LONG>(0xFFFFFFFF), 0},
    {14, "PmControlEnabled", 1, 1, 1, 0},
    {15, "DenseIntaUpperTH", 1, 1000, 10000, 500},
    {16, "DenseIntaLowerTH", 1, 750, 10000, 500},
    {17, "VauxFixChickenbit", 1, 0, 1, 0},
    {18, "HostIntTimeout", 1, 0, 255, 0},
    {19, "RbTimeout", 1, 16, 255, 0},
};

namespace {

// 502 reads with a 10 us pause between them give up after 501 pauses, about 5 ms.
constexpr ULONG kPowerWaitReads = 502;

// Returns from the enclosing function, so it has to stand before any lock is taken or resource
// claimed there.
#define ALON_CHECK(cond)                \
  do {                                  \
    if (!(cond)) {                      \
      BREADCRUMB();                     \
      return WDRV_STATUS_BAD_ARGUMENT;  \
    }                                   \
  } while (0)

// Doubles with each step from 4096: 1 gives 4096, 2 gives 8192, 12 gives 4096 << 11 = 8 MiB.
// Allocation and release both compute the size here, so DbmMemPower must keep its value for the
// life of the object.
ULONG DbmBufferSize(ULONG power) { return power ? 4096u << (power - 1) : 0; }

// Without flag 0x04, switching the source is followed by a wait for 0x018 bit 9 (set on
// main power); a time-out is only logged.
void prvAlonSxlSetPowerSrc(Alon* alon, bool auxiliary) {
  NalObject* nal = alon->nalObject;
  // The source sits in bits 24 and 25, the two bits that the mask 0xFCFFFFFF leaves out. Main
  // power is 0 there; auxiliary power is bit 24 with vauxFix set and bit 25 without it.
  ULONG bits = auxiliary ? (alon->mib.vauxFix ? 0x1000000u : 0x2000000u) : 0;
  nalPrphUpdateReg(nal, hwprph::kPowerSource, bits, 0xFCFFFFFFu);
  for (ULONG i = 0; i < kPowerWaitReads; i++) {
    bool onMain = (nalReadRegDirect(nal, hwreg::kPowerStatus) & 0x200) != 0;
    // Bit 9 set means main power, so a switch to auxiliary waits for it to clear and a switch to
    // main for it to be set. The first read comes without a pause, so a switch that has already
    // happened costs no delay.
    if (onMain != auxiliary) return;
    if (i + 1 < kPowerWaitReads) KeStallExecutionProcessor(10);
  }
  BREADCRUMB();
}

// Bit 31 of the configuration word at 0xC8 tells whether the device can run from auxiliary power.
// The bus-data call returns the number of bytes it moved; a short read counts as not supported.
bool prvAlonAuxPowerSupported(Alon* alon) {
  ULONG pm = 0;
  if (NdisMGetBusData(alon->adapterHandle, PCI_WHICHSPACE_CONFIG, 0xC8, &pm, 4) != 4) return false;
  return (pm & 0x80000000u) != 0;
}

// Allocates the object and its eight sub-objects, stopping at the first failure. The memory is
// zeroed and *out is set before the sub-objects are tried, so prvAlonFree can release a half-built
// object: pointers not reached are still null and are skipped there.
NTSTATUS prvAlonAlloc(Alon** out, NDIS_HANDLE adapter, const AlonMib* mib) {
  auto* alon = static_cast<Alon*>(OsAllocateZeroedMemory(sizeof(Alon)));
  if (!alon) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = alon;
  alon->adapterHandle = adapter;
  // The record is copied in before the sub-objects are allocated because some of them are handed
  // addresses inside alon->mib. Those addresses stay good only while the Alon itself exists; the
  // caller's record may go away.
  alon->mib = *mib;
  KeInitializeSpinLock(&alon->nicStateLock);
  if (nalAlloc(&alon->nalObject) != STATUS_SUCCESS ||
      isrAlloc(&alon->isrObject, adapter, &alon->mib.hardwareFlags) != STATUS_SUCCESS ||
      apmAlloc(&alon->apmObject) != STATUS_SUCCESS ||
      eepAlloc(&alon->eepObject, alonMibFlags(&alon->mib)) != STATUS_SUCCESS ||
      imgAlloc(&alon->imageModule, adapter) != STATUS_SUCCESS ||
      rfdQueueAlloc(&alon->rxQueue, adapter, 1u << alon->mib.RfdQueueSize) != STATUS_SUCCESS ||
      tfdQueueMgrAlloc(&alon->txQueueManager, adapter, &alon->mib) != STATUS_SUCCESS ||
      nicDbgAlloc(&alon->debugModule, adapter, DbmBufferSize(alon->mib.DbmMemPower)) != STATUS_SUCCESS) {
    BREADCRUMB();
    prvAlonFree(out);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

// Claims the first interrupt and the first memory descriptor in the list; further ones of either
// type are passed over. Both are required. If one is absent or fails, whatever was claimed is
// given back here, so the caller only has to free the object.
NTSTATUS prvAlonRegisterResources(Alon* alon, PNDIS_RESOURCE_LIST resources) {
  bool interrupt = false, memory = false;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG i = 0; resources && i < resources->Count && status == STATUS_SUCCESS; i++) {
    const CM_PARTIAL_RESOURCE_DESCRIPTOR& d = resources->PartialDescriptors[i];
    if (d.Type == CmResourceTypeInterrupt && !interrupt) {
      status = isrRegister(alon->isrObject, alon->adapterHandle);
      interrupt = status == STATUS_SUCCESS;
    } else if (d.Type == CmResourceTypeMemory && !memory) {
      status = nalMapResources(alon->nalObject, alon->adapterHandle, static_cast<ULONGLONG>(d.u.Memory.Start.QuadPart),
                               d.u.Memory.Length);
      memory = status == STATUS_SUCCESS;
    }
  }
  if (status != STATUS_SUCCESS || !interrupt || !memory) {
    BREADCRUMB();
    prvAlonReleaseResources(alon);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

}  // namespace

// ---- Detection and parameters ------------------------------------------------------------

NTSTATUS prvAlonHwDetect(NDIS_HANDLE adapter, AlonMib* mib) {
  // Works on raw configuration bytes and a temporary 1024-byte mapping, because no register object
  // exists yet. Nothing returns between the mapping and the unmapping at the end, so the window
  // cannot be left mapped.
  UCHAR config[256];
  if (NdisMGetBusData(adapter, PCI_WHICHSPACE_CONFIG, 0, config, sizeof(config)) != sizeof(config)) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  // BAR0 is stored little-endian at offset 16, and the low four bits of a memory BAR are type
  // flags, not address: 0xF0000004 maps at 0xF0000000. The top byte is widened to ULONG before the
  // shift so that it does not land in the sign bit of an int.
  ULONG bar0 = (config[16] | (config[17] << 8) | (config[18] << 16) | (static_cast<ULONG>(config[19]) << 24)) & ~0xFu;
  NDIS_PHYSICAL_ADDRESS pa;
  pa.QuadPart = bar0;
  PVOID window = nullptr;
  if (NdisMMapIoSpace(&window, adapter, pa, 1024) != NDIS_STATUS_SUCCESS || !window) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  auto* regs = static_cast<volatile ULONG*>(window);
  ULONG revision = READ_REGISTER_ULONG(regs + hwreg::kRevision / 4);
  ULONG step = READ_REGISTER_ULONG(regs + hwreg::kHwStep / 4);
  ULONG flags = 0;
  // Bits 4 to 7 of the revision register choose the chip family: 0x0000005C has code 5 and gets
  // flags 0xA4.
  const ULONG code = (revision >> 4) & 0xF;
  switch (code) {
    case 0:
      flags |= kHwFlagLayout2;
      // For code 0, bits 1 to 3 are rebuilt: bits 2 and 3 come from the step register and bit 0 is
      // forced on. Revision 0x0E with step 0x08 becomes 0x09.
      revision = (revision & ~0xEu) | (step & 0x0Cu) | 0x1u;
      break;
    case 1: flags |= kHwFlagLayout1; break;
    case 2: flags |= 0x84; break;
    case 4: flags |= 0x94; break;
    case 5:
    case 6: flags |= 0xA4; break;
    // Any other code is treated as the first layout, with the low four bits of the revision forced
    // to 4: 0x3B becomes 0x34.
    default:
      flags |= kHwFlagLayout1;
      revision = (revision & ~0xBu) | 0x4u;
      break;
  }
  bool chipStep;
  // The newest chips get the step flag unless their code is 6 or the upper half of the step
  // register is 1. The others are judged by bit 7 of the PCI revision ID, configuration byte 8.
  if (flags & kHwFlagNewest)
    chipStep = !(code == 6 || (step >> 16) == 0x0001);
  else
    chipStep = (config[8] & 0x80) != 0;
  if (chipStep) {
    flags |= kHwFlagChipStep;
    AlonChipStep = 1;
  }
  mib->hardwareFlags |= flags;
  mib->revision = revision;
  NdisMUnmapIoSpace(adapter, window, 1024);
  return STATUS_SUCCESS;
}

// Fills the parameter record from detection first and the registry second. The zeroing has to come
// before detection, which ORs its flags into the record. A failed registry read is reported only
// by the final status, upon which alonInitialize gives up.
NTSTATUS prvAlonMibInit(NDIS_HANDLE adapter, NDIS_HANDLE configuration, AlonMib* mib) {
  RtlZeroMemory(mib, sizeof(*mib));
  if (prvAlonHwDetect(adapter, mib) != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  const bool layout2 = (alonMibFlags(mib) & kHwFlagLayout2) != 0;
  // 20 queues on the newest chips, 16 on other second-layout chips, 6 on the first layout.
  mib->queueCount = layout2 ? ((alonMibFlags(mib) & kHwFlagNewest) ? 20 : 16) : 6;
  mib->interruptMask = layout2 ? 0xEA00000Au : 0x2A00000Au;
  mib->hardwareFlags |= kHwFlagNicPm;
  ULONG v[kAlonRegRowCount];
  NTSTATUS status = regReadIntTable(configuration, kAlonRegIntRows, v, kAlonRegRowCount);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  if (v[0]) mib->hardwareFlags |= kHwFlagExternalImage;
  mib->RfdQueueSize = v[1];
  mib->TfdQueueSize = v[2];
  mib->MemBuffersPerTfd = v[3];
  mib->DbmMemPower = v[4];
  mib->DbmGuskTestCtl = v[5];
  mib->DbmDataSelectCtl = v[6];
  mib->DbmMcMsk = v[7];
  mib->DbmSampleCtl = v[8];
  mib->DbmEndThreshold = v[9];
  mib->DbmSamplePeriod = v[10];
  mib->DbmStartMsk = v[11];
  mib->DbmSampleMsk = v[12];
  mib->DbmEndMsk = v[13];
  mib->PmControlEnabled = v[14];
  mib->DenseIntaUpperTH = v[15];
  mib->DenseIntaLowerTH = v[16];
  mib->vauxFix = v[17] ? 1 : 0;
  mib->HostIntTimeout = v[18];
  mib->RbTimeout = v[19];
  // Crossed thresholds would break the hysteresis in alonGetInterruptLoad, so the pair is replaced
  // as a whole: lower 2000 with upper 1500 becomes 750 and 1000. Equal thresholds are kept.
  if (mib->DenseIntaLowerTH > mib->DenseIntaUpperTH) {
    mib->DenseIntaUpperTH = 1000;
    mib->DenseIntaLowerTH = 750;
  }
  // The starting point for the first alonGetInterruptLoad call, which measures its rate from here.
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  mib->lastSampleTime = static_cast<ULONGLONG>(now.QuadPart);
  mib->denseState = 0;
  mib->interruptCount = 0;
  mib->lastSampledCount = 0;
  return status == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Life cycle ---------------------------------------------------------------------------

NTSTATUS alonInitialize(Alon** out, NDIS_HANDLE adapter, PVOID adapterContext, NDIS_HANDLE configuration,
                        PNDIS_RESOURCE_LIST resources, const AlonUpcalls* upcalls) {
  if (!out || !upcalls || !resources) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  *out = nullptr;
  AlonMib mib;
  if (prvAlonMibInit(adapter, configuration, &mib) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // From here on each failure path has to free the object. Before the resources are claimed
  // prvAlonFree is enough, and prvAlonRegisterResources gives its own claims back before it fails.
  Alon* alon = nullptr;
  if (prvAlonAlloc(&alon, adapter, &mib) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  alon->upcalls = *upcalls;
  // The state machine starts in standby; the NIC leaves it through an event sent by alonNicConfig.
  alon->nicStateHandler = nicStateStdby;

  // All this wiring comes before prvAlonRegisterResources: once the interrupt is registered the
  // ISR may run, and it must find its register object, masks and context in place.
  IsrObject* isr = alon->isrObject;
  isr->nal = alon->nalObject;
  isr->adapterContext = adapterContext;
  isr->registered = 0;
  isr->maskWritesAllowed = 1;
  // The receive cause is bit 3 on the first layout and bit 31 on the second. Each is part of the
  // matching interrupt mask, 0x2A00000A or 0xEA00000A, so alonSetMode can switch it off and on by
  // itself.
  isr->rxCause = (alonMibFlags(&alon->mib) & kHwFlagLayout1) ? 0x00000008u : 0x80000000u;
  isr->allCauses = alon->mib.interruptMask;
  ApmObject* apm = alon->apmObject;
  apm->adapter = adapter;
  apm->nal = alon->nalObject;
  apm->hardwareFlags = alonMibFlags(&alon->mib);
  apm->state = prvApmStateDevU;
  EepObject* eep = alon->eepObject;
  eep->nal = alon->nalObject;
  eep->imageValid = 0;
  eep->semNeeded = 0;

  if (imgInit(alon->imageModule, alon->nalObject, alonMibFlags(&alon->mib)) != STATUS_SUCCESS ||
      rfdQueueInit(alon->rxQueue, alon->nalObject, &alon->mib) != STATUS_SUCCESS ||
      tfdQueueMgrInit(alon->txQueueManager, alon->nalObject) != STATUS_SUCCESS) {
    BREADCRUMB();
    prvAlonFree(&alon);
    return STATUS_UNSUCCESSFUL;
  }
  // The debug module borrows both pointers; prvAlonFree frees it before the register object and
  // the record they point to.
  alon->debugModule->nal = alon->nalObject;
  alon->debugModule->mib = &alon->mib;

  if (prvAlonRegisterResources(alon, resources) != STATUS_SUCCESS) {
    BREADCRUMB();
    prvAlonFree(&alon);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *out = alon;
  return STATUS_SUCCESS;
}

// The interrupt goes first: with the order reversed, an ISR could still read registers through a
// window that is already unmapped.
NTSTATUS prvAlonReleaseResources(Alon* alon) {
  if (!alon) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  isrDeregister(alon->isrObject);
  nalUnmapResources(alon->nalObject, alon->adapterHandle);
  return STATUS_SUCCESS;
}

// Frees in the reverse order of prvAlonAlloc and accepts a partly built object, leaving a
// breadcrumb for each absent part. It neither deregisters the interrupt nor unmaps the registers,
// so prvAlonReleaseResources must have run if they were claimed. The pointer passed in is cleared.
void prvAlonFree(Alon** pAlon) {
  if (!pAlon || !*pAlon) return;
  Alon* alon = *pAlon;
  NDIS_HANDLE adapter = alon->adapterHandle;
  if (alon->debugModule) nicDbgFree(alon->debugModule, adapter, DbmBufferSize(alon->mib.DbmMemPower)); else BREADCRUMB();
  if (alon->txQueueManager) tfdQueueMgrFree(alon->txQueueManager, adapter); else BREADCRUMB();
  if (alon->rxQueue) rfdQueueFree(alon->rxQueue, adapter); else BREADCRUMB();
  if (alon->imageModule) imgFree(alon->imageModule, adapter); else BREADCRUMB();
  if (alon->eepObject) eepFree(alon->eepObject); else BREADCRUMB();
  if (alon->apmObject) apmFree(alon->apmObject); else BREADCRUMB();
  if (alon->isrObject) isrFree(alon->isrObject, adapter); else BREADCRUMB();
  if (alon->nalObject) nalFree(alon->nalObject); else BREADCRUMB();
  OsFreeMemory(alon);
  *pAlon = nullptr;
}

NTSTATUS alonSetDeviceRemoved(Alon* alon) {
  ALON_CHECK(alon);
  // The device is marked as gone before the queues are emptied, so entries are not completed while
  // the layer still treats the hardware as present.
  nalSetDeviceRemoved(alon->nalObject);
  const ULONG queues = tfdQueueMgrQueueCount(alon->txQueueManager);
  for (ULONG q = 0; q < queues; q++) tfdQueueFlush(tfdQueueMgrGetQueue(alon->txQueueManager, q));
  return STATUS_SUCCESS;
}

NTSTATUS alonHalt(Alon* alon) {
  ALON_CHECK(alon);
  if (prvAlonReleaseResources(alon) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // This clears only the local parameter. The caller's own pointer is stale after a successful
  // halt and must be dropped.
  prvAlonFree(&alon);
  return STATUS_SUCCESS;
}

namespace {

// The bug-check shutdown at HIGH_LEVEL: registers only, no lock, no call out. Interrupts
// are masked first; the power reset stops bus mastering and resets the NIC (the register
// object takes no lock at this level); then the stop event's own register work: MAC access
// and the clock request are dropped. The auxiliary-power switch needs a configuration-space
// read, and the NIC state handler takes the interrupt lock and may report upward: both are
// left out, the system is going down. The NIC is left in standby, as the stop event would
// leave it: no command or fragment reaches the stopped device afterwards.
NTSTATUS prvAlonShutdownAtHighLevel(Alon* alon) {
  NalObject* nal = alon->nalObject;
  nalWriteRegDirect(nal, hwreg::kIntMask, 0);
  nalWriteRegDirect(nal, hwreg::kIntCause, 0xFFFFFFFFu);
  NTSTATUS s = apmHandleEvent(alon->apmObject, APM_EV_RESET);
  if (s != STATUS_SUCCESS) BREADCRUMB();
  // The hold on MAC access is dropped by writing the field and the register bit directly, since
  // nalReleaseConstMacAccess takes the MAC-access lock, which may be held by interrupted code at
  // this level.
  nal->permanentMacAccess = 0;
  nalClearRegBits(nal, hwreg::kGpCtl, 0x8);
  // Runs even when the reset failed, so as much as possible is shut down. A failure of either
  // event makes the result STATUS_UNSUCCESSFUL.
  if (apmHandleEvent(alon->apmObject, APM_EV_SUSPEND) != STATUS_SUCCESS) {
    BREADCRUMB();
    s = STATUS_UNSUCCESSFUL;
  }
  alon->nicStateHandler = nicStateStdby;
  return s == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS alonShutdown(Alon* alon) {
  ALON_CHECK(alon);
  if (KeGetCurrentIrql() == HIGH_LEVEL) return prvAlonShutdownAtHighLevel(alon);
  // Under the NIC-state lock, so that a reload cannot program the ring again between the
  // detach and the reset.
  KeAcquireSpinLock(&alon->nicStateLock, &alon->nicStateIrql);
  if (alon->rxQueue) rfdQueueDetach(alon->rxQueue);
  if (apmHandleEvent(alon->apmObject, APM_EV_RESET) != STATUS_SUCCESS) BREADCRUMB();
  KeReleaseSpinLock(&alon->nicStateLock, alon->nicStateIrql);
  // Done with the NIC-state lock dropped, since the wait for the power source can spin for about 5
  // ms. The result of the earlier reset is only logged; the status returned is that of the stop
  // event.
  alonSetPowerSrc(alon, 1);
  KeAcquireSpinLock(&alon->nicStateLock, &alon->nicStateIrql);
  NTSTATUS s = alon->nicStateHandler(alon, NIC_EV_STOP);
  KeReleaseSpinLock(&alon->nicStateLock, alon->nicStateIrql);
  if (s != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// Switches under the NIC-state lock, so a mode change cannot overlap a state event. In polled mode
// the flow pointer is kept in the upcalls until a call with another mode clears it, so it must
// stay valid that long.
NTSTATUS alonSetMode(Alon* alon, ULONG mode, PVOID flow) {
  ALON_CHECK(alon);
  IsrObject* isr = alon->isrObject;
  KeAcquireSpinLock(&alon->nicStateLock, &alon->nicStateIrql);
  if (mode == 1) {
    alonMibSetFlags(&alon->mib, kHwFlagPolled | kHwFlagNicPm);
    alon->upcalls.completionContext = flow;
    // Holds the DPC off while the receive cause is masked, so that no receive dispatch runs
    // halfway through the switch; isrDisableAtomicHandler ends the hold.
    isrEnableAtomicHandler(isr, alon->mib.interruptMask);
    isrDisable(isr, isr->rxCause);
    isrDisableAtomicHandler(isr);
    nalSetConstMacAccess(alon->nalObject);
  } else {
    alonMibClearFlags(&alon->mib, kHwFlagPolled);
    alon->upcalls.completionContext = nullptr;
    isrEnable(isr, isr->rxCause);
  }
  KeReleaseSpinLock(&alon->nicStateLock, alon->nicStateIrql);
  return STATUS_SUCCESS;
}

NTSTATUS alonSetPowerSrc(Alon* alon, ULONG source) {
  ALON_CHECK(alon);
  const bool auxiliary = source == 1;
  // A device without auxiliary power stays on its present source, and the call still succeeds.
  // Callers cannot tell this from a switch that was made.
  if (auxiliary && !prvAlonAuxPowerSupported(alon)) return STATUS_SUCCESS;
  if (alonMibFlags(&alon->mib) & kHwFlagLayout2)
    nalPrphUpdateReg(alon->nalObject, hwprph::kPowerSource, auxiliary ? 0x2000000u : 0, 0xFCFFFFFFu);
  else
    prvAlonSxlSetPowerSrc(alon, auxiliary);
  return STATUS_SUCCESS;
}

NTSTATUS alonSetNicPmEnabled(Alon* alon, ULONG on) {
  ALON_CHECK(alon);
  // With PmControlEnabled at 0 the request is ignored and the flag keeps the value set at
  // start-up.
  if (alon->mib.PmControlEnabled) {
    if (on)
      alonMibSetFlags(&alon->mib, kHwFlagNicPm);
    else
      alonMibClearFlags(&alon->mib, kHwFlagNicPm);
  }
  return STATUS_SUCCESS;
}

// Turns the interrupt count since the previous call into a rate per second. With thresholds 750
// and 1000, 600 interrupts in 500 ms give 1200 and the load becomes dense; a following 850 stays
// dense because denseState is 1; 700 ends it, and a later 850 is then not dense. Each call starts
// a new measuring interval.
NTSTATUS alonGetInterruptLoad(Alon* alon, UCHAR* dense) {
  ALON_CHECK(alon && dense);
  AlonMib& m = alon->mib;
  *dense = 0;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  // System time counts in 100 ns units, so dividing by 10000 gives milliseconds.
  ULONG elapsed = static_cast<ULONG>((static_cast<ULONGLONG>(now.QuadPart) - m.lastSampleTime) / 10000);
  const ULONG count = ReadULongAcquire(&m.interruptCount);  // counted by the ISRs meanwhile
  // The unsigned difference stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is 32.
  // Calls less than 1 ms apart count as rate 0, which also avoids dividing by zero.
  ULONG rate = elapsed ? (count - m.lastSampledCount) * 1000u / elapsed : 0;
  if (rate < m.DenseIntaLowerTH) {
    m.denseState = 0;
  } else if (rate > m.DenseIntaUpperTH || m.denseState == 1) {
    *dense = 1;
    m.denseState = 1;
  }
  m.lastSampledCount = count;
  m.lastSampleTime = static_cast<ULONGLONG>(now.QuadPart);
  return STATUS_SUCCESS;
}

// The copy is a snapshot taken without a lock; the interrupt counter and the flag word may change
// while it is made.
NTSTATUS alonGetMib(Alon* alon, AlonMib* out) {
  ALON_CHECK(alon && out);
  *out = alon->mib;
  return STATUS_SUCCESS;
}

// Keeps argument and flags as one word (argument 0x0012 with flags 0x0010 gives 0x00120010) and
// turns the flags into one event. Stop (0x40) wins over start (0x10), so 0x50 stops. With neither,
// a clear 0x20 means reload. With only 0x20 of these set, the device decides: still in reset it is
// started, otherwise attached to as it runs.
NTSTATUS alonNicConfig(Alon* alon, USHORT argument, USHORT flags) {
  ALON_CHECK(alon);
  alon->nicConfig = (static_cast<ULONG>(argument) << 16) | flags;
  ULONG event;
  if (flags & 0x40)
    event = NIC_EV_STOP;
  else if (flags & 0x10)
    event = NIC_EV_START;
  else if (!(flags & 0x20))
    event = NIC_EV_RELOAD;
  else
    event = (nalReadRegDirect(alon->nalObject, hwreg::kResetCtl) & 1) ? NIC_EV_START : NIC_EV_ATTACH;
  KeAcquireSpinLock(&alon->nicStateLock, &alon->nicStateIrql);
  NTSTATUS s = alon->nicStateHandler(alon, event);
  KeReleaseSpinLock(&alon->nicStateLock, alon->nicStateIrql);
  if (s != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS alonNicStatus(Alon* alon, AlonNicStatus* out) {
  ALON_CHECK(alon && out);
  alon->nicStatus.register048 = nalReadRegDirect(alon->nalObject, hwreg::kNicStatus);
  // A local IRQL is used here, while the other holders of this lock save theirs in nicStateIrql.
  // That field belongs to whoever holds the lock.
  KIRQL irql;
  KeAcquireSpinLock(&alon->nicStateLock, &irql);
  // There is no separate error flag: the state machine is in error exactly while nicStateError is
  // the current handler. Comparing under the lock keeps the answer consistent with a running
  // event.
  alon->nicStatus.errorIndication = alon->nicStateHandler == nicStateError ? 1 : 0;
  *out = alon->nicStatus;
  KeReleaseSpinLock(&alon->nicStateLock, irql);
  return STATUS_SUCCESS;
}

NTSTATUS alonExIsNicAlive(Alon* alon, UCHAR* alive) {
  ALON_CHECK(alon && alive);
  *alive = (nalReadRegDirect(alon->nalObject, hwreg::kResetCtl) & 1) ? 0 : 1;
  return STATUS_SUCCESS;
}

// ---- Rings ---------------------------------------------------------------------------------

NTSTATUS alonReturnBuffer(Alon* alon, RxBuffer* buffer) {
  ALON_CHECK(alon && buffer);
  if (rfdQueueReturnBuffer(alon->rxQueue, buffer) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS alonExRxPoll(Alon* alon, UCHAR* found) {
  ALON_CHECK(alon);
  return rfdQueueProcessFragments(alon->rxQueue, alon, 255, 0, found);
}

// ---- Registers, memory, PCI, EEPROM ----------------------------------------------------------

NTSTATUS alonExGetObjAddr(Alon* alon, AlonObjAddrRequest* request) {
  ALON_CHECK(alon && request);
  switch (request->kind) {
    case 3: request->address = alon->debugModule ? alon->debugModule->dbmBuffer.aligned.virtualAddress : nullptr; break;
    case 18: request->address = alon->txQueueManager; break;
    case 19: request->address = alon->rxQueue; break;
    default: request->address = nullptr; break;
  }
  return STATUS_SUCCESS;
}

namespace {
// 0: direct, 1: with MAC access, -1: refused.
int prvAlonRegRange(Alon* alon, ULONG offset) {
  if (offset & 3) return -1;  // the window is read in 32-bit words
  if (offset < 1024) return 0;
  // With MAC access: 1024-2047, then 2048-4095 on the first layout or 4096-8191 on the second.
  const bool layout2 = (alonMibFlags(&alon->mib) & kHwFlagLayout2) != 0;
  // The stretch from 2048 to 4095 exists only on the first layout: offset 3000 is read with MAC
  // access there and refused on the second, which continues at 4096.
  const bool inRange = offset < 2048 || (layout2 ? offset >= 4096 && offset < 8192 : offset < 4096);
  return inRange && offset < alon->nalObject->length ? 1 : -1;
}

// Accepts a stretch only if its first and last address lie in the same range, and tells through
// `periphery` which window to use. Upper bounds are exclusive: on the first layout, address
// 0x13FFC with length 4 ends at 0x13FFF and passes, while length 8 ends at 0x14003 and is refused.
bool prvAlonIndirectRange(Alon* alon, ULONG address, ULONG length, bool* periphery) {
  // In 64 bits the end cannot wrap: 0xFFFFFFF0 with length 0x20 ends at 0x10000000F and fails,
  // where 32 bits would give 0xF. Length 0 is checked like a single address.
  ULONGLONG first = address;
  ULONGLONG last = first + (length ? length - 1 : 0);
  auto inside = [&](ULONGLONG lo, ULONGLONG hi) { return first >= lo && last < hi; };
  *periphery = inside(0xA00000, 0xAFFFFF);
  if (*periphery) return true;
  const ULONG f = alonMibFlags(&alon->mib);
  if (!(f & kHwFlagLayout2)) return inside(0, 0x14000) || inside(0x800000, 0x808000);
  if (f & kHwFlagNewest) return inside(0, 0x20000) || inside(0x800000, 0x80C000);
  return inside(0, 0x18000) || inside(0x800000, 0x80A000);
}
}  // namespace

// When the offset is refused, `value` is left as the caller had it.
NTSTATUS alonExDirectReadReg(Alon* alon, ULONG offset, ULONG* value) {
  ALON_CHECK(alon && value);
  switch (prvAlonRegRange(alon, offset)) {
    case 0: *value = nalReadRegDirect(alon->nalObject, offset); return STATUS_SUCCESS;
    case 1: *value = nalDirectReadReg(alon->nalObject, offset); return STATUS_SUCCESS;
    default: BREADCRUMB(); return NDIS_STATUS_INVALID_DATA;
  }
}

NTSTATUS alonExDirectWriteRegEx(Alon* alon, ULONG offset, ULONG value) {
  ALON_CHECK(alon);
  switch (prvAlonRegRange(alon, offset)) {
    case 0: nalWriteRegDirect(alon->nalObject, offset, value); return STATUS_SUCCESS;
    case 1: nalDirectWriteReg(alon->nalObject, offset, value); return STATUS_SUCCESS;
    default: BREADCRUMB(); return NDIS_STATUS_INVALID_DATA;
  }
}

NTSTATUS alonExSetRegBits(Alon* alon, ULONG, ULONG bits) {
  ALON_CHECK(alon);
  nalSetRegBits(alon->nalObject, hwreg::kHwConfig, bits);
  return STATUS_SUCCESS;
}

NTSTATUS alonExClearRegBits(Alon* alon, ULONG, ULONG bits) {
  ALON_CHECK(alon);
  nalClearRegBits(alon->nalObject, hwreg::kHwConfig, bits);
  return STATUS_SUCCESS;
}

NTSTATUS alonExIndirectReadBuffer(Alon* alon, ULONG address, ULONG length, PVOID buffer) {
  ALON_CHECK(alon);
  bool periphery;
  if (!prvAlonIndirectRange(alon, address, length, &periphery)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // Tested after the range, so a null buffer works as a pure range check.
  if (!buffer) return STATUS_SUCCESS;
  if (periphery)
    nalPrphReadBuffer(alon->nalObject, address, length, buffer);
  else
    nalIndirectReadBuffer(alon->nalObject, address, length, buffer);
  return STATUS_SUCCESS;
}

NTSTATUS alonExIndirectWriteBuffer(Alon* alon, ULONG address, ULONG length, const void* buffer) {
  ALON_CHECK(alon);
  bool periphery;
  if (!prvAlonIndirectRange(alon, address, length, &periphery)) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  if (!buffer) return STATUS_SUCCESS;
  if (periphery)
    nalPrphWriteBuffer(alon->nalObject, address, length, buffer);
  else
    nalIndirectWriteBuffer(alon->nalObject, address, length, buffer);
  return STATUS_SUCCESS;
}

// Both sides are masked, so bits of `value` outside `mask` do not matter, and a zero mask succeeds
// at the first read.
NTSTATUS alonExWaitCsrRegBit(Alon* alon, ULONG reg, ULONG value, ULONG mask, ULONG timeoutUs) {
  ALON_CHECK(alon);
  // Direct reads at any offset of the mapped window; nothing outside it is touched.
  if ((reg & 3) || reg >= alon->nalObject->length) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  // Rounds up so that the wait covers at least the time asked for: 100 us gives 12 reads with 11
  // pauses, 110 us in all, and 0 still gives two reads. The last read is not followed by a pause.
  ULONG reads = timeoutUs / 10 + 2;
  for (ULONG i = 0; i < reads; i++) {
    if ((nalReadRegDirect(alon->nalObject, reg) & mask) == (value & mask)) return STATUS_SUCCESS;
    if (i + 1 < reads) KeStallExecutionProcessor(10);
  }
  return WDRV_STATUS_HW_TIMEOUT;
}

NTSTATUS alonExSetHostInterruptTimeout(Alon* alon, ULONG timeout) {
  if (!alon) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  // The layout is checked before the value, so on the first layout even 300 succeeds without
  // effect.
  if (!(alonMibFlags(&alon->mib) & kHwFlagLayout2)) return STATUS_SUCCESS;
  if (timeout >= 256) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  nalWriteRegDirect(alon->nalObject, hwreg::kHostIntTimeout, timeout);
  return STATUS_SUCCESS;
}

NTSTATUS alonExIsrEnable(Alon* alon) {
  ALON_CHECK(alon);
  // The cause table is reset before the cause is enabled, so that the reset cannot discard an
  // entry for the newly enabled cause.
  isrResetIct(alon->isrObject);
  isrEnable(alon->isrObject, kCauseMe);
  return STATUS_SUCCESS;
}

NTSTATUS alonExToggleMacAccess(Alon* alon) {
  if (!alon) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  nalSetConstMacAccess(alon->nalObject);
  nalReleaseConstMacAccess(alon->nalObject);
  return STATUS_SUCCESS;
}

namespace {
NTSTATUS prvAlonPciAccess(Alon* alon, ULONG offset, ULONG length, PVOID buffer, bool write) {
  if (!alon || !buffer) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  // The sum is made in 64 bits, since a large length could wrap in 32: offset 16 with length
  // 0xFFFFFFFF would come out as 15 and pass.
  if (offset >= 4095 || static_cast<ULONGLONG>(offset) + length > 4095) {
    BREADCRUMB();
    return NDIS_STATUS_INVALID_DATA;
  }
  ULONG n = write ? NdisMSetBusData(alon->adapterHandle, PCI_WHICHSPACE_CONFIG, offset, buffer, length)
                  : NdisMGetBusData(alon->adapterHandle, PCI_WHICHSPACE_CONFIG, offset, buffer, length);
  if (n != length) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS alonExReadPciConfig(Alon* alon, ULONG offset, ULONG length, PVOID buffer) {
  return prvAlonPciAccess(alon, offset, length, buffer, false);
}

NTSTATUS alonExWritePciConfig(Alon* alon, ULONG offset, ULONG length, PVOID buffer) {
  return prvAlonPciAccess(alon, offset, length, buffer, true);
}

NTSTATUS alonExQueryEeprom(Alon* alon, ULONG address, ULONG length, PVOID buffer) {
  ALON_CHECK(alon && buffer);
  if (eepQueryEeprom(alon->eepObject, address, length, buffer) != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

// A write counts as done only when both the write and the read back succeed; each other outcome is
// reduced to STATUS_UNSUCCESSFUL, with the detail left to the breadcrumbs.
NTSTATUS alonExWriteEeprom(Alon* alon, ULONG wordAddress, ULONG length, const void* data) {
  ALON_CHECK(alon && data);
  NTSTATUS written = eepWriteEeprom(alon->eepObject, wordAddress, length, data);
  if (written != STATUS_SUCCESS) BREADCRUMB();
  // Read the stretch back even after a failed write: some words may have changed.
  NTSTATUS read = STATUS_UNSUCCESSFUL;
  // These two statuses skip the read back; `read` then keeps its initial failure value.
  if (written != STATUS_INVALID_DEVICE_REQUEST && written != WDRV_STATUS_BAD_ARGUMENT)
    read = eepReadEeprom(alon->eepObject, wordAddress, length);
  if (written != STATUS_SUCCESS || read != STATUS_SUCCESS) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS alonExRefreshEeprom(Alon* alon) {
  ALON_CHECK(alon);
  EepObject* eep = alon->eepObject;
  // Cleared before reading, so the old image is not taken as valid while it is being replaced.
  eep->imageValid = 0;
  ULONG gen = HwGeneration(alonMibFlags(&alon->mib));
  // Generations 0x84, 0x94 and 0xA4 read the full image size; the others read 1024 unless the
  // debug flag asks for all of it.
  ULONG length = ((DbgFlags & 0x200000) || gen == 0x84 || gen == 0x94 || gen == 0xA4) ? eep->imageSize : 1024;
  if (eepReadEeprom(eep, 0, length) != STATUS_SUCCESS) {
    BREADCRUMB();
    return NDIS_STATUS_DEVICE_FAILED;
  }
  return STATUS_SUCCESS;
}

NTSTATUS alonExSetEepSemNeeded(Alon* alon) {
  ALON_CHECK(alon);
  eepSetSemNeeded(alon->eepObject);
  return STATUS_SUCCESS;
}
