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

#include "fuzz/lower_stand_in.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mcalib_rx_fuzz: %s\n", what);
  std::abort();
}

#if defined(FUZZ_ENTRY_calvex)
constexpr sim::device::Family kFamily = sim::device::Family::CalvexB;
#else
constexpr sim::device::Family kFamily = sim::device::Family::Tolvar;
#endif

struct Lower : StandInLower {
  Lower() : StandInLower(kFamily) {
    adapter.config().SetInt("CalibrationActive", 0x2282);
    if (!InitializeLower(adapter, nic.device, context)) Fail("the lower MAC did not build");
    if (!AwaitSetupComplete()) Fail("start-up did not complete");
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLowerStandIn();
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
