// The spectrum and radar services' commands and OIDs with any buffer, length and kind,
// the high-density event, the RXON fill and the channel-switch notification 0x73 with any
// bytes and length, on a lower MAC brought up over the simulated adapter (once per
// process) with an RXON in force. Each buffer is its own exact allocation, so that a read
// or write past its length is caught.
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
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mspctrm.h"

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
  Stack() : nic(sim::device::Family::CalvexA) {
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
    SetRxon();
  }
  // Associated on 5 GHz channel 36 at 40 MHz, prepared and in force.
  void SetRxon() {
    RxOnParams rxon{};
    rxon.flags = 0x4000010;
    rxon.filterFlags = 0x25;
    rxon.channel = 36;
    rxon.deviceType = 3;
    Mib* mib = context.lowerFp->mib;
    mibOrdVarLenTblSetLocked(mib, MIB_VL_RXON, sizeof(rxon), &rxon);
    mibOrdVarLenTblSetLocked(mib, MIB_VL_RXON_SENT, sizeof(rxon), &rxon);
  }
  platform::ndis::Adapter adapter;
  sim::ucode::SimNic nic;
  MiniportAdapterContext context;
  NDIS_HANDLE config = nullptr;  // open for the adapter's life, as the binding keeps it
};

const ULONG kOids[] = {
    MMAC_CMD_SUPPORTED_CHANNELS,   MMAC_CMD_POWER_CONSTRAINT,    MMAC_CMD_QUIET_IE,
    MMAC_CMD_CHANNEL_SWITCH,       MMAC_CMD_SPECTRUM_108,        MMAC_CMD_DFS_CHANNEL,
    MMAC_CMD_IBSS_RADAR_DETECTION, MMAC_CMD_SPECTRUM_RESET,      MMAC_CMD_CHANNEL_SWITCH_NOTIFY,
    OID_VOKRA_TX_POWER_CONTROL,    OID_SV_CHANNEL_TBL,           OID_SV_RELOAD_CHANNELS,
    OID_SV_POWER_TARGET_CONTROL,   OID_SV_RADAR_THRESHOLD,
};
constexpr ULONG kOidCount = sizeof(kOids) / sizeof(kOids[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  if (size < 2) return 0;
  FlowProcessor* fp = stack->context.lowerFp;
  const uint8_t which = data[0], mode = data[1] % 6;
  const size_t length = size - 2;
  std::unique_ptr<UCHAR[]> buffer(length ? new UCHAR[length] : nullptr);
  if (length) std::memcpy(buffer.get(), data + 2, length);
  ULONG written = 0, needed = 0;
  const ULONG oid = kOids[which % kOidCount];
  const ULONG n = static_cast<ULONG>(length);
  switch (mode) {
    case 0: mmacAlMpQueryInformation(fp, oid, buffer.get(), n, &written, &needed); break;
    case 1: mmacAlMpSetInformation(fp, oid, buffer.get(), n, &written, &needed); break;
    case 2:
      // The channel-switch notification of any bytes and length.
      if (length) {
        buffer[0] = 0x73;
        mmacAlCbNotification(fp, buffer.get(), n);
      }
      break;
    case 3: fpStartFlowWithEvent(fp, MMAC_EV_HD_TX_POWER_CONSTRAINT, 0, buffer.get(), n); break;
    case 4: fpStartFlowWithEvent(fp, which & 1 ? MMAC_EV_RXON_CMD_FILL : MMAC_EV_SPECTRUM_SET_10B, 0, nullptr, 0); break;
    case 5: stack->SetRxon(); break;
  }
  if (mode == 0 && written > length) __builtin_trap();
  // Let the microcode answer and switch.
  sched::AdvanceUs(2000);
  sched::RunPending();
  return 0;
}
