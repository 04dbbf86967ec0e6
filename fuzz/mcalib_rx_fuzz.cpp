// The temperature measurement and both receiver calibrations on a lower MAC built once over
// a simulated adapter (Tolvar, or Calvex B with FUZZ_ENTRY_calvex) with the temperature,
// chain-noise and sensitivity slots registered. Each input is a sequence of steps: a
// statistics notification of any bytes and length, a high-density record of any length,
// an RXON (associated or not, on the channel the step names) and a missed-beacon
// notification of any bytes; the clock moves a little after each, so that the commands'
// replies run too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  NDIS_HANDLE configHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

static bool g_setupComplete = false;

// The upper MAC: statuses are read whole within their length.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID data, ULONG length) {
  if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete = true;
  volatile UCHAR sink = 0;
  for (ULONG i = 0; i < length; i++) sink = sink + static_cast<const UCHAR*>(data)[i];
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mcalib_rx_fuzz: %s\n", what);
  std::abort();
}

NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE ConfigOf(MiniportAdapterContext* a) { return a ? a->configHandle : nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}
Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }

#if defined(FUZZ_ENTRY_calvex)
constexpr sim::device::Family kFamily = sim::device::Family::CalvexB;
#else
constexpr sim::device::Family kFamily = sim::device::Family::Tolvar;
#endif

struct Lower {
  Lower() : nic(kFamily) {
    adapter.config().SetInt("CalibrationActive", 0x2282);
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    context.adapterHandle = adapter.handle();
    context.configHandle = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    if (mmacAlMpInitialize(&context, context.configHandle, resources.get()) != NDIS_STATUS_SUCCESS)
      Fail("the lower MAC did not build");
    for (int ms = 0; ms < 200 && !g_setupComplete; ms++) {
      sched::AdvanceUs(1000);
      sched::RunPending();
    }
    if (!g_setupComplete) Fail("start-up did not complete");
  }
  platform::ndis::Adapter adapter;
  sim::ucode::SimNic nic;
  MiniportAdapterContext context;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  sched::Reset();
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);
  static const FlowAdapterAccess flowAccess = {HandleOf, ConfigOf};
  fpSetAdapterAccess(&flowAccess);
  static const MmacAdapterAccess access = {HandleOf, NoUpper, SetLower};
  mmacAlSetAdapterAccess(&access);
  return 0;
}

// Steps: a selector byte, a length byte (bit 7 of the selector adds 256 to it), then that
// many bytes (cut at the input's end).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lower* lower = new Lower();
  FlowProcessor* fp = lower->context.lowerFp;
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t selector = data[at];
    size_t n = data[at + 1] + ((selector & 0x80) ? 256 : 0);
    at += 2;
    if (n > size - at) n = size - at;
    // Exact-size copies: a read past the step's bytes is caught.
    std::unique_ptr<UCHAR[]> bytes(new UCHAR[n ? n : 1]);
    if (n) std::memcpy(bytes.get(), data + at, n);
    at += n;
    switch (selector % 4) {
      case 0:  // a statistics notification, at whatever length it came
        if (n) {
          bytes[0] = StatisticsNotification;
          mmacAlCbNotification(fp, bytes.get(), static_cast<ULONG>(n));
        }
        break;
      case 1:  // the high-density record, of any length
        fpStartFlowWithEvent(fp, MMAC_EV_HD_PARAMS_CHANGED, 0, bytes.get(), static_cast<ULONG>(n));
        break;
      case 2: {  // an RXON as the connection service stages and announces it
        UCHAR rxon[52] = {};
        const USHORT channel = n ? bytes[0] : 6;
        const ULONG flags = channel <= 14 ? 1 : 0;
        const ULONG filter = (selector & 0x10) ? kRxonAssociated : 0;
        std::memcpy(rxon + kRxonFlagsOffset, &flags, 4);
        std::memcpy(rxon + kRxonFilterFlagsOffset, &filter, 4);
        std::memcpy(rxon + kRxonChannelOffset, &channel, 2);
        mibOrdVarLenTblSet(fp->mib->varLenTable, MIB_VL_RXON, sizeof(rxon), rxon);
        fpStartFlowWithEvent(fp, MMAC_EV_RXON_CMD_SENT, 0, rxon, sizeof(rxon));
        break;
      }
      case 3:  // the missed-beacon notification, any bytes
        if (n) {
          bytes[0] = HOST_NTF_MISSED_BEACONS;
          mmacAlCbNotification(fp, bytes.get(), static_cast<ULONG>(n));
        }
        break;
    }
    sched::AdvanceUs(static_cast<uint64_t>(selector & 0x0F) * 1000);
    sched::RunPending();
  }
  return 0;
}
