// The lower MAC's OID rows with any buffer, length, kind and port, through its query, set
// and method entries and as raw OID events of any request kind, on a lower MAC brought up
// over the simulated adapter (once per process) with one station. Each buffer is its own
// exact allocation, so that a read or write past its length is caught. The rows are the
// transmit service's, the scheduler's, the link speeds, the rate-scaling SV records, the block-ack requests and calibration's; later services add theirs. Built twice: on a
// Calvex adapter and (FUZZ_FAMILY_TOLVAR) on a Tolvar one, whose scheduler answers the
// access-category rows.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/calibration/mcalib.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

// The upper MAC is not part of this target: what goes up is dropped.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG, PVOID, ULONG) { return NDIS_STATUS_SUCCESS; }
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

FlowProcessor g_upper{};

Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* UpperOf(MiniportAdapterContext*) { return &g_upper; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

struct Stack {
#ifdef FUZZ_FAMILY_TOLVAR
  Stack() : nic(sim::device::Family::Tolvar) {
#else
  Stack() : nic(sim::device::Family::CalvexA) {
#endif
    sched::Reset();
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, UpperOf, SetLower};
    mmacAlSetAdapterAccess(&access);
    context.adapterHandle = adapter.handle();
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    config = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    if (mmacAlMpInitialize(&context, config, resources.get()) != NDIS_STATUS_SUCCESS) __builtin_trap();
    for (int i = 0; i < 200; i++) {
      sched::AdvanceUs(1000);
      sched::RunPending();
    }
    // One station, so that the station dump has a field to copy.
    Mib* mib = context.lowerFp->mib;
    MibLockRequest request{};
    request.staTable = mib->staTable;
    imibAquireTblLock(mib, &request, 1, "fuzz");
    const UCHAR peer[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    UCHAR isNew = 0, index = 0;
    void* record = nullptr;
    mibStaTblAdd(mib->staTable, peer, 0, 0, &isNew, &record, &index);
    imibReleaseTblLock(mib, &request, 1, "fuzz");
  }
  platform::ndis::Adapter adapter;
  sim::ucode::SimNic nic;
  MiniportAdapterContext context;
  NDIS_HANDLE config = nullptr;  // open for the adapter's life, as the binding keeps it
};

const ULONG kOids[] = {
    // Transmit service.
    OID_DOT11_RTS_THRESHOLD, OID_DOT11_FRAGMENTATION_THRESHOLD, OID_DOT11_MPDU_MAX_LENGTH,
    OID_DOT11_AUTO_CONFIG_ENABLED, OID_PNP_SET_POWER, OID_SV_STA_TBL_FLD_TX, MMAC_CMD_TX_FLUSH,
    MMAC_CMD_PAN_TX_FLUSH,
    // Transmit statistics, CTS-to-self and the PAN port's gate.
    0x0D030001, 0x0D030002, 0x0D030003, OID_GEN_STATISTICS, OID_VOKRA_CTS_TO_SELF, MMAC_CMD_PAN_CLIENT_ASSOCIATION,
    // Scheduler: QoS parameters, burst, traffic streams, frame duration, the queue snapshot
    // (MAC types 0/1 answer the access-category rows).
    MMAC_CMD_QOS_PARAMETERS, MMAC_CMD_QOS_DEFAULTS, MMAC_CMD_ADDTS, MMAC_CMD_DELTS, OID_VOKRA_VOKRA_PACKET_BURST,
    OID_ZWLAN_CALC_FRAME_DURATION, OID_SV_AC_QUEUE,
    // Power and scan services.
    OID_DOT11_POWER_MGMT_REQUEST, OID_VOKRA_POWER_MODE, OID_VOKRA_POWER_SOURCE, MMAC_CMD_POWER_MGMT_STATE,
    OID_ZWLAN_QOS_UAPSD_DEEP_SLEEP_MODE, MMAC_CMD_KEEP_ALIVE, MMAC_CMD_WOW_PM_DISABLE, MMAC_CMD_SCAN_REQUEST,
    MMAC_CMD_SCAN_ABORT, MMAC_CMD_SCAN_JOB_RESET,
    // Receive-header diagnostic mode.
    OID_SV_RX_HDR_MODE,
    // Link quality: the link speeds.
    OID_GEN_LINK_SPEED, MMAC_CMD_LINK_SPEED, MMAC_CMD_MAX_LINK_SPEED, MMAC_CMD_PAN_LINK_SPEED,
    // Link quality: the rate-scaling SV records and the block-ack requests.
    OID_SV_TLC_THRESHOLDS, OID_SV_TLC_PARAMETERS, OID_SV_OID_BA_HISTORY, OID_SV_LINK_QUAL_CMD, OID_ZWLAN_MMAC_ADDBA,
    OID_ZWLAN_MMAC_INITIATOR_DELBA, OID_ZWLAN_MMAC_REMOTE_BA,
    // Link quality: the smart sniffer's link commands, band and channel.
    MMAC_CMD_SNIFFER_LINKS_ADD, MMAC_CMD_SNIFFER_LINKS_REMOVE, MMAC_CMD_SNIFFER_LINKS_CLEAR,
    OID_VOKRA_SNIFFER_STATS_BAND_CHANNEL,
    // Calibration: its controls and the calibration-data query.
    OID_SV_CALIB_PERIODIC_CONTROL, OID_SV_CALIB_START, OID_SV_TX_PWR_CALIB_CONTROL, OID_SV_TX_PWR_CALIB_ACTIVATE,
    ADL_OID_SV_QJD_GET_CALIB_DATA,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  if (size < 4) return 0;
  FlowProcessor* fp = stack->context.lowerFp;
  const uint8_t which = data[0], mode = data[1] % 4, port = data[2] % 3, kind = data[3];
  const size_t length = size - 4;
  std::unique_ptr<UCHAR[]> buffer(length ? new UCHAR[length] : nullptr);
  if (length) std::memcpy(buffer.get(), data + 4, length);
  ULONG written = 0, needed = 0, read = 0;
  const ULONG oid = kOids[which % (sizeof(kOids) / sizeof(kOids[0]))];
  const ULONG n = static_cast<ULONG>(length);
  switch (mode) {
    case 0: mmacAlMpQueryInformationWithPort(fp, oid, buffer.get(), n, &written, &needed, port); break;
    case 1: mmacAlMpSetInformationWithPort(fp, oid, buffer.get(), n, &written, &needed, port); break;
    case 2: mmacAlMpMethodInformationWithPort(fp, oid, buffer.get(), n, &written, &needed, n, &read, port); break;
    case 3: {
      // The OID's event with a request of any kind, as a caller inside the driver might build it.
      ULONG eventId = 0;
      if (fpGetEventIdForOid(fp, oid, port, &eventId) != NDIS_STATUS_SUCCESS) break;
      OidEventRequest r{oid, buffer.get(), n, n, &written, &read, &needed, kind, port, 0};
      fpStartFlowWithEvent(fp, eventId, 0, &r, sizeof(r));
      break;
    }
  }
  if ((mode == 0 || mode == 2) && written > length) __builtin_trap();
  return 0;
}
