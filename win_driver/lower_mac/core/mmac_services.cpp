// The lower MAC's service list by MAC type, and the stand-ins of the services that are
// not built yet.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/mhiff_card.h"
#include "win_driver/lower_mac/aux/coex.h"
#include "win_driver/lower_mac/aux/wowlan.h"
#include "win_driver/lower_mac/calibration/mcalib.h"
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/micnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/core/mpm.h"
#include "win_driver/lower_mac/core/mscan.h"
#include "win_driver/lower_mac/core/mspctrm.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/link_quality/mlq.h"
#include "win_driver/lower_mac/security/msec.h"

namespace {

constexpr ULONG kAllTypes = 0xF;        // MAC types 0-3
constexpr ULONG kTolvarAndLater = 0xE;  // MAC types 1-3
constexpr ULONG kCalvexOnly = 0xC;      // MAC types 2 and 3

AddServiceFn g_overrides[kMmacServiceRows + 1];

const MmacServiceRow* rowOf(ULONG serviceId) {
  for (const MmacServiceRow& row : kMmacServiceTable)
    if (row.serviceId == serviceId) return &row;
  return nullptr;
}

// A service that is not built yet takes part only in start-up and reset: it answers
// set-up, reset completion and resume with one set-up complete. It answers no OID.
NDIS_STATUS placeholderAnswerSetup(MacService*, FlowContext* flow, MacEvent*) {
  if (cfCreateAndPostEvent(flow, MMAC_EV_SETUP_COMPLETE, 0, nullptr, 0) != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS placeholderFree(MacService* service) {
  OsFreeMemory(service);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS placeholderCreate(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  const MmacServiceRow* row = rowOf(serviceId);
  if (!fp || !out || !row) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  auto* service = static_cast<MacService*>(OsAllocateZeroedMemory(sizeof(MacService)));
  if (!service) {
    BREADCRUMB();
    return NDIS_STATUS_RESOURCES;
  }
  for (ULONG i = 0; i + 1 < sizeof(service->name) && row->name[i]; i++) service->name[i] = row->name[i];
  service->serviceId = serviceId;
  service->fp = fp;
  service->freeFn = placeholderFree;
  *out = service;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS placeholderService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  NDIS_STATUS status = placeholderCreate(fp, serviceId, out);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const ULONG answered[] = {MMAC_EV_SETUP, MMAC_EV_RESET_COMPLETE, MMAC_EV_RESUME};
  for (ULONG eventId : answered) {
    status = emRegisterHandlerForEvent(fp->eventManager, eventId, serviceId, placeholderAnswerSetup);
    if (status != NDIS_STATUS_SUCCESS) {
      BREADCRUMB();
      // The container does not hold the service yet, so it is freed here.
      placeholderFree(*out);
      *out = nullptr;
      return status;
    }
  }
  return NDIS_STATUS_SUCCESS;
}

// The diagnostic service is not built yet: like that service it starts with no override
// of the transmit flags, station antennas, fixed rate, antenna flags and station rate
// flags (-1); at 0 the station rate words would lose their antennas.
NDIS_STATUS placeholderDiagnosticInit(MacService*, FlowContext* flow, MacEvent*) {
  Mib* mib = flow && flow->fp ? flow->fp->mib : nullptr;
  if (!mib || !mib->ordTable) {
    BREADCRUMB();
    return STATUS_UNSUCCESSFUL;
  }
  for (ULONG ordinal : {MIB_SV_TX_FLAGS, MIB_SV_STA_TX_ANTENNAS, MIB_SV_FIXED_RATE, MIB_SV_TX_ANTENNA_FLAGS,
                        MIB_SV_STA_RATE_FLAGS})
    mibOrdTblSet(mib->ordTable, ordinal, 0xFFFFFFFF);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS msvAddService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  NDIS_STATUS status = placeholderService(fp, serviceId, out);
  if (status != NDIS_STATUS_SUCCESS) return status;
  status = emRegisterHandlerForEvent(fp->eventManager, MMAC_EV_INIT, serviceId, placeholderDiagnosticInit);
  if (status != NDIS_STATUS_SUCCESS) {
    BREADCRUMB();
    placeholderFree(*out);
    *out = nullptr;
  }
  return status;
}

NDIS_STATUS addService(FlowProcessor* fp, ULONG serviceId, MacService** out);

}  // namespace

// Every row but the system service's is a stand-in until the issue that builds its
// service replaces it.
const MmacServiceRow kMmacServiceTable[kMmacServiceRows] = {
    {1, msysAddService, "MMAC SYS SERVICE", kAllTypes},
    {2, mpmAddService, "MMAC POWER SERVICE", kAllTypes},
    {3, mcnctAddService, "Connection manager", kAllTypes},
    {4, mtxAddService, "MmacTxService", kAllTypes},
    {5, mSpctrmAddService, "MmacSpectrum", kAllTypes},
    {6, mrdrAddService, "MmacRadar", kAllTypes},
    {7, mscdAddService, "MmacScheduler", kAllTypes},
    {8, mICnctAddService, "MMAC IBSS CONN MGR", kAllTypes},
    {9, mLinkQualAddService, "MMAC LINK QUALITY MGR", kAllTypes},
    {10, mrxAddService, "MmacRxService", kAllTypes},
    {11, mcalibAddService, "Calibration Service", kAllTypes},
    {12, msvAddService, "MMAC SV SERVICE", kAllTypes},                  // not yet built
    {13, mscnAddService, "MMAC SCAN SERVICE", kAllTypes},
    {14, placeholderService, "RF KILL service", kAllTypes},             // not yet built
    {15, mSecurityAddService, "MmacSecurityService", kAllTypes},
    {16, mWowlanAddService, "WoWLan", kAllTypes},
    {17, placeholderService, "MMAC LED SERVICE", kAllTypes},            // not yet built
    {18, placeholderService, "MmacMeasurements", kAllTypes},            // not yet built
    {19, placeholderService, "MmacNmprService", kAllTypes},             // not yet built
    {20, placeholderService, "MMAC_HdService", kAllTypes},              // not yet built
    {21, mCoexAddService, "MmacCoex Service", kAllTypes},
    {22, placeholderService, "MMAC_HapService", kTolvarAndLater},       // not yet built
    {23, placeholderService, "MmacPNC Service", kCalvexOnly},           // not yet built
    {24, placeholderService, "MmacBf Service", kCalvexOnly},            // not yet built
    {25, placeholderService, "PAN Connection manager", kCalvexOnly},    // not yet built
};

namespace {

NDIS_STATUS addService(FlowProcessor* fp, ULONG serviceId, MacService** out) {
  if (serviceId >= 1 && serviceId <= kMmacServiceRows && g_overrides[serviceId])
    return g_overrides[serviceId](fp, serviceId, out);
  const MmacServiceRow* row = rowOf(serviceId);
  if (!row) {
    BREADCRUMB();
    return WDRV_STATUS_BAD_ARGUMENT;
  }
  return row->addService(fp, serviceId, out);
}

}  // namespace

void mmacAlSetServiceOverride(ULONG serviceId, AddServiceFn addServiceFn) {
  if (serviceId >= 1 && serviceId <= kMmacServiceRows) g_overrides[serviceId] = addServiceFn;
}

NDIS_STATUS mmacFillRegisteredServicesArray(FlowProcessor* fp, const AddServiceFn** outArray, ULONG* outCount) {
  if (!fp || !outArray || !outCount) {
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  ULONG macType = kMhiffMacTypeInvalid;
  mhiffGetMacType(fp->mib, &macType);
  ULONG count = 0;
  switch (macType) {
    case 0: count = 21; break;
    case 1: count = 22; break;
    case 2:
    case 3: count = 25; break;
    default:
      BREADCRUMB();
      BREADCRUMB();
      return NDIS_STATUS_FAILURE;
  }
  auto* array = static_cast<AddServiceFn*>(OsAllocateMemory(count * sizeof(AddServiceFn)));
  if (!array) {
    BREADCRUMB();
    BREADCRUMB();
    return NDIS_STATUS_FAILURE;
  }
  // fpInitialize calls entry i for service id i + 1; each row's id is its position + 1.
  ULONG filled = 0;
  for (const MmacServiceRow& row : kMmacServiceTable)
    if (row.macTypeMask & (1u << macType)) array[filled++] = addService;
  if (filled != count) {
    BREADCRUMB();
    OsFreeMemory(array);
    return NDIS_STATUS_FAILURE;
  }
  *outArray = array;
  *outCount = count;
  return NDIS_STATUS_SUCCESS;
}
