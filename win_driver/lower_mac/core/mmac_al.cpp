// Construction and destruction of the lower MAC.
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_internal.h"
#include "win_driver/lower_mac/core/mtpt.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/link_quality/mlq.h"
#include "win_driver/lower_mac/security/msec.h"

// Fields of the lower MAC's station records; their services give them constructors and
// destructors when they are built.
const MibFieldEntry kMmacStationFields[] = {
    {0, nullptr, nullptr},      // station information of the connection service, 2,456 bytes
    {2456, nullptr, nullptr},   // one 64-bit value
    {kMmacStationTxFieldOffset, mTxFldConstructor, mTxFldDestructor},  // StationTxField, 19,744 bytes
    {22208, mRxFldConstructor, mRxFldDestructor},  // StationRxPart, 8,936 bytes
    {31144, mSecFldConstructor, mSecFldDestructor},  // StationSecurity, 1,776 bytes
    {32920, mTptFldConstructor, mTptFldDestructor},  // throughput calculator pointer, 8 bytes
    {32928, nullptr, nullptr},  // a 32-byte record
    {32960, mLinkQualFldConstructor, mLinkQualFldDestructor},  // TlcStationContext, 1,040 bytes
    {kMibFieldTableEnd, nullptr, nullptr},
};
// Ties the last row of the table above to the record size: 32960 + 1040 = 34000. Only that last
// field is checked, so a change to an earlier offset or length has to be carried through the
// following rows by hand.
static_assert(32960 + 1040 == kMmacStationRecordSize);

namespace {

// One set of hooks for the whole driver, shared by every adapter. It starts zeroed, so each user
// tests its hook before calling it.
MmacAdapterAccess g_access;

NDIS_HANDLE adapterHandleOf(MiniportAdapterContext* adapter) {
  return g_access.adapterHandle ? g_access.adapterHandle(adapter) : nullptr;
}

void setLowerMac(MiniportAdapterContext* adapter, FlowProcessor* fp, Alon* alon) {
  if (g_access.setLowerMac) g_access.setLowerMac(adapter, fp, alon);
}

// Zeroing comes first so that any descriptor field not set here reads as 0 or null. The name is
// copied with its terminator, 9 bytes.
void fillDescriptor(MibDescriptor* d, NDIS_HANDLE configurationHandle) {
  RtlZeroMemory(d, sizeof(*d));
  static const char kName[] = "MMAC MIB";
  RtlCopyMemory(d->name, kName, sizeof(kName));
  d->configurationHandle = configurationHandle;
  d->registryIntegers = kMmacRegIntRowCount;
  d->registryStrings = kMmacRegStrRowCount;
  d->ordinals = kMmacOrdinals;
  d->varLenOrdinals = kMmacVarLenOrdinals;
  d->hostCommands = kMmacHostCommands;
  d->stationRecordSize = kMmacStationRecordSize;
  d->registryIntegerRows = kMmacRegIntRows;
  d->registryStringRows = kMmacRegStrRows;
  d->stationFields = kMmacStationFields;
  d->channelTableWanted = 1;
}

}  // namespace

// Copies the structure, so the caller's need not outlive the call; null puts the empty hooks back.
// The copy takes no lock, hence the call must not overlap a use of the hooks.
void mmacAlSetAdapterAccess(const MmacAdapterAccess* access) { g_access = access ? *access : MmacAdapterAccess{}; }

// Null is an ordinary result here and leaves no breadcrumb, so callers have to test for it.
FlowProcessor* mmacAlUpperFlowProcessor(FlowProcessor* fp) {
  if (!fp || !fp->adapter || !g_access.upperFlowProcessor) return nullptr;
  return g_access.upperFlowProcessor(fp->adapter);
}

// Splits one registry value into two: the low four bits give the band, all higher bits the
// modulation. 0x21 stores band 1 and modulation 2. It needs the registry values loaded, so it runs
// after mibInitialize.
void prvMmacAlForceAppStr(Mib* mib) {
  if (!mib || !mib->regIntTable || !mib->regStrTable || !mib->regIntTable->values) {
    BREADCRUMB();
    return;
  }
  const ULONG mode = mibRegTblGet(mib->regIntTable, kMmacRegWirelessMode);
  // All ones leaves BandType and ModulationType as they were read.
  if (mode == 0xFFFFFFFF) return;
  const ULONG band = mode & 0xF;
  const ULONG modulation = mode >> 4;
  // Both halves must be 0 to 2 or neither is written. The modulation is not masked, so stray high
  // bits are refused too: 0x121 gives 0x12, which is 18.
  if (band >= 3 || modulation >= 3) return;
  mibRegTblSetInt(mib->regIntTable, kMmacRegBandType, band);
  mibRegTblSetInt(mib->regIntTable, kMmacRegModulationType, modulation);
}

// Each stage needs the ones before it, and each failure releases what has been built so far, the
// MIB last.
NDIS_STATUS mmacAlMpInitialize(MiniportAdapterContext* adapter, NDIS_HANDLE configurationHandle,
                               PNDIS_RESOURCE_LIST resources) {
  Mib* mib = mibConstruct();
  if (!mib) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  MibDescriptor descriptor;
  fillDescriptor(&descriptor, configurationHandle);
  if (mibInitialize(mib, &descriptor) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mibFree(mib);
    return NDIS_STATUS_FAILURE;
  }
  prvMmacAlForceAppStr(mib);

  FlowProcessor* fp = fpConstruct("mmacFP");
  if (!fp) {
    BREADCRUMB();
    mibFree(mib);
    return NDIS_STATUS_FAILURE;
  }

  // The upcalls carry the flow processor as their context, which is why it is constructed before
  // the hardware layer, although fpInitialize runs only later.
  AlonUpcalls upcalls{};
  upcalls.context = fp;
  upcalls.receiveComplete = mmacAlCbReceiveComplete;
  upcalls.notification = mmacAlCbNotification;
  upcalls.meInterrupt = mmacAlCbHapInterrupt;
  upcalls.startSequenceReport = mmacAlCbSequenceReport;
  Alon* alon = nullptr;
  // Success with a null pointer counts as failure too, since everything below uses alon.
  if (alonInitialize(&alon, adapterHandleOf(adapter), adapter, configurationHandle, resources, &upcalls) !=
          STATUS_SUCCESS ||
      !alon) {
    BREADCRUMB();
    fpDestruct(fp);
    mibFree(mib);
    return NDIS_STATUS_FAILURE;
  }

  if (mhiffInitializeCardSpecifics(mib, alon) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    alonHalt(alon);
    fpDestruct(fp);
    mibFree(mib);
    return NDIS_STATUS_FAILURE;
  }

  // From here on, every failure path must also give up this place, directly or through
  // mmacAlMpDestroy.
  if (!mmacAlTrackReturns(fp)) {
    BREADCRUMB();
    alonHalt(alon);
    fpDestruct(fp);
    mibFree(mib);
    return NDIS_STATUS_FAILURE;
  }
  setLowerMac(adapter, fp, alon);
  FlowProcessorInitParams params{};
  params.eventIdCount = kMmacEventIdCount;
  params.fillServices = mmacFillRegisteredServicesArray;
  params.adapter = adapter;
  params.alon = alon;
  params.mib = mib;
  params.oidMap = kMmacOidEventMap;
  params.statusMap = kMmacStatusEventMap;
  if (fpInitialize(fp, &params) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mmacAlForgetReturns(fp);
    alonHalt(alon);
    fpDestruct(fp);
    mibFree(mib);
    setLowerMac(adapter, nullptr, nullptr);
    return NDIS_STATUS_FAILURE;
  }

  // By now the services are in place, so a failure goes through the regular halt, cleanup and
  // destroy. The last of these frees the hardware layer, flow processor and MIB, so none is
  // released separately here.
  if (fpStartFlowWithEvent(fp, MMAC_EV_INIT, 1, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    mmacAlMpHalt(fp);
    mmacAlMpCleanup(fp);
    mmacAlMpDestroy(fp);
    setLowerMac(adapter, nullptr, nullptr);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

void mmacAlMpDestroy(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return;
  }
  // Both pointers are read out first because fp is gone after fpDestruct, while the MIB is freed
  // after it.
  Alon* alon = fp->alon;
  Mib* mib = fp->mib;
  mmacAlForgetReturns(fp);
  // A failed halt leaves only a breadcrumb; the rest is still released.
  if (alon && alonHalt(alon) != STATUS_SUCCESS) BREADCRUMB();
  fpDestruct(fp);
  mibFree(mib);
}
