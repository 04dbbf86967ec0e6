// Construction, destruction and the Mp entry points of the upper MAC.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/bss_description.h"
#include "win_driver/framework/trace.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/upper_mac/core/hmac_adl.h"
#include "win_driver/upper_mac/core/hmac.h"
#include "win_driver/upper_mac/core/hmac_internal.h"
#include "win_driver/upper_mac/core/hrx.h"

namespace {

// The upper key table's record: the peer address (padded to 8 bytes), then the pairwise
// and the group key slot of the security service.
const MibFieldEntry kHmacKeyFieldTable[] = {
    {0, nullptr, nullptr},
    {8, nullptr, nullptr},
    {kMibFieldTableEnd, nullptr, nullptr},
};

// Zeroes the record first, so any field not set below reaches mibInitialize as zero or null.
void fillDescriptor(MibDescriptor* d, NDIS_HANDLE configurationHandle) {
  RtlZeroMemory(d, sizeof(*d));
  static const char kName[] = "HMAC MIB";
  RtlCopyMemory(d->name, kName, sizeof(kName));
  d->configurationHandle = configurationHandle;
  d->registryIntegers = kHmacRegIntRowCount;
  d->registryStrings = kHmacRegStrRowCount;
  d->ordinals = kHmacOrdinals;
  d->varLenOrdinals = kHmacVarLenOrdinals;
  d->bssRecordSize = kHmacBssRecordSize;
  d->bssFields = kBssEntryFieldTable;
  d->stationRecordSize = kHmacStationRecordSize;
  d->keyRecordSize = kHmacKeyRecordSize;
  d->keyFields = kHmacKeyFieldTable;
  d->registryIntegerRows = kHmacRegIntRows;
  d->registryStringRows = kHmacRegStrRows;
}

void waitForFlows(FlowProcessor* fp) { fpWaitForActiveFlows(fp); }

}  // namespace

void prvHmacAlHandleRegStr(Mib* mib) {
  if (!mib || !mib->regIntTable) {
    dbgLogBreadcrumb("prvHmacAlHandleRegStr", __LINE__);
    return;
  }
  const ULONG mode = mibRegTblGet(mib->regIntTable, kHmacRegWirelessMode);
  // Each half must be 0 to 2: 0x21 gives band 1 and modulation 2, while 0x13 fails on its low
  // digit. The shift keeps all higher bits, so a value such as 0x121 fails the second test.
  if (mode != 0xFFFFFFFF && (mode & 0xF) < 3 && (mode >> 4) < 3) {
    mibRegTblSetInt(mib->regIntTable, kHmacRegBandType, mode & 0xF);
    mibRegTblSetInt(mib->regIntTable, kHmacRegModulationType, mode >> 4);
    return;
  }
  // BandType and ModulationType keep the values they already had on this path.
  mibRegTblSetInt(mib->regIntTable, kHmacRegWirelessMode, 0xFFFFFFFF);
}

// Builds the MIB, then the flow processor on top of it, then starts the services with
// HMAC_EV_INIT. Each failure undoes only what exists by then, and adapter->upperFp is null again
// after a failure that follows its assignment.
NDIS_STATUS hmacAlMpInitialize(MiniportAdapterContext* adapter, NDIS_HANDLE configurationHandle) {
  if (!adapter) {
    dbgLogBreadcrumb("hmacAlMpInitialize", __LINE__);
    return STATUS_UNSUCCESSFUL;
  }
  Mib* mib = mibConstruct();
  if (!mib) {
    dbgLogBreadcrumb("hmacAlMpInitialize", __LINE__);
    return STATUS_UNSUCCESSFUL;
  }
  MibDescriptor descriptor;
  fillDescriptor(&descriptor, configurationHandle);
  if (mibInitialize(mib, &descriptor) != NDIS_STATUS_SUCCESS) {
    dbgLogBreadcrumb("hmacAlMpInitialize", __LINE__);
    mibFree(mib);
    return STATUS_UNSUCCESSFUL;
  }
  // Runs before fpInitialize adds the services, so they find the wireless mode already split in
  // the registry table.
  prvHmacAlHandleRegStr(mib);

  FlowProcessor* fp = fpConstruct("hmacFP");
  if (!fp) {
    dbgLogBreadcrumb("hmacAlMpInitialize", __LINE__);
    mibFree(mib);
    return STATUS_UNSUCCESSFUL;
  }
  // Set before fpInitialize, so code that runs during it can already reach the flow processor
  // through the adapter.
  adapter->upperFp = fp;
  FlowProcessorInitParams params{};
  params.eventIdCount = kHmacEventIdCount;
  params.fillServices = hmacFillRegisteredServicesArray;
  params.adapter = adapter;
  params.mib = mib;
  params.oidMap = kHmacOidEventMap;
  params.statusMap = kHmacStatusEventMap;
  // The order of the two calls matters: the timer is set up only once fpInitialize has succeeded,
  // because || stops at the first failure.
  if (fpInitialize(fp, &params) != NDIS_STATUS_SUCCESS ||
      emInitializeTimerForEvent(fp->eventManager, HMAC_EV_INDICATE_DISCONNECT) != NDIS_STATUS_SUCCESS) {
    dbgLogBreadcrumb("hmacAlMpInitialize", __LINE__);
    adapter->upperFp = nullptr;
    fpDestruct(fp);
    mibFree(mib);
    return STATUS_UNSUCCESSFUL;
  }
  if (fpStartFlowWithEvent(fp, HMAC_EV_INIT, 1, nullptr, 0) != NDIS_STATUS_SUCCESS) {
    dbgLogBreadcrumb("hmacAlMpInitialize", __LINE__);
    // The services are in place by now, so the full teardown runs in its normal order.
    // hmacAlMpDestroy also frees the MIB, so there is no mibFree here, and upperFp is cleared only
    // after the last step.
    hmacAlMpHalt(fp);
    hmacAlMpCleanup(fp);
    hmacAlMpDestroy(fp);
    adapter->upperFp = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  return NDIS_STATUS_SUCCESS;
}

// Brings the services to rest without freeing anything; hmacAlMpCleanup and hmacAlMpDestroy
// follow. The event statuses are ignored so that every step runs. It sleeps, so it must be called
// below DISPATCH_LEVEL.
void hmacAlMpHalt(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return;
  }
  UCHAR suspend[8] = {};
  fpStartFlowWithEvent(fp, HMAC_EV_CLEAR_MEDIUM_HALT, 0, nullptr, 0);
  // NdisMSleep takes microseconds: 50 ms for the work started by the event to settle before the
  // link is suspended.
  NdisMSleep(50 * 1000);
  fpStartFlowWithEvent(fp, HMAC_EV_SUSPEND_LINK, 0, suspend, sizeof(suspend));
  NdisMSleep(50 * 1000);
  fpStartFlowWithEvent(fp, HMAC_EV_HALT, 0, nullptr, 0);
  // Timers are barred first and cancelled second; in the opposite order, one armed between the two
  // steps would outlive the cancel. The wait for running flows comes last.
  InterlockedExchange(&fp->timersAllowed, 0);
  if (fp->eventManager) emCancelAllTimersSync(fp->eventManager);
  waitForFlows(fp);
}

void hmacAlMpCleanup(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return;
  }
  fpStartFlowWithEvent(fp, HMAC_EV_CLEANUP, 0, nullptr, 0);
}

void hmacAlMpDestroy(FlowProcessor* fp) {
  if (!fp) {
    BREADCRUMB();
    return;
  }
  // The MIB pointer is read first because fp must not be touched after fpDestruct. The MIB goes
  // last, since the flow processor was given it.
  Mib* mib = fp->mib;
  fpDestruct(fp);
  mibFree(mib);
}

// Only starts the reset. The lower MAC's answer comes back through hmacAlPtResetComplete, and a
// pended NDIS reset is finished by hmacAlMpResetComplete.
NDIS_STATUS hmacAlMpReset(FlowProcessor* fp) { return fpStartFlowWithEvent(fp, HMAC_EV_RESET_INIT, 1, nullptr, 0); }

NDIS_STATUS hmacAlMpRestart(FlowProcessor* fp) { return fpStartFlowWithEvent(fp, HMAC_EV_RESTART, 1, nullptr, 0); }

BOOLEAN hmacAlMpCheckForHang(FlowProcessor* fp) {
  if (fpStartFlowWithEvent(fp, HMAC_EV_CHECK_FOR_HANG, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) return TRUE;
  // Starts as hung, so a check that no handler answers is reported as a hang. The record carries
  // this variable's address for the handler to write through.
  UCHAR hung = 1;
  HmacCheckStatusRecord record{&hung};
  if (fpStartFlowWithEvent(fp, HMAC_EV_CHECK_STATUS, 0, &record, sizeof(record)) != NDIS_STATUS_SUCCESS) return TRUE;
  return hung != 0 ? TRUE : FALSE;
}

void hmacAlMpSendPackets(FlowProcessor* fp, SendNblList* lists) {
  if (!lists) {
    BREADCRUMB();
    return;
  }
  HmacSendRecord record{lists};
  const NDIS_STATUS status = fpStartFlowWithEvent(fp, HMAC_EV_TX_PACKET_ARRAY, 0, &record, sizeof(record));
  // The transmit service takes the lists off the record when it owns them; whatever is
  // still there (no flow, or no handler took them) fails here.
  if (lists->first) {
    // A successful flow that left the lists behind means that no handler took them, which is worth
    // a trace of its own.
    if (status == NDIS_STATUS_SUCCESS) BREADCRUMB();
    lists->completionStatus = NDIS_STATUS_FAILURE;
    mpdlMpListSendComplete(fp, lists);
  }
}

void hmacAlMpReturnPacket(FlowProcessor* fp, MacPacket* packet, OsPacket* nbl) {
  RxReturnRecord record{packet, nbl, NDIS_STATUS_SUCCESS, 1};
  fpStartFlowWithEvent(fp, HMAC_EV_RX_RETURN_PACKET, 0, &record, sizeof(record));
}
