// The link-quality service's outside inputs on a lower MAC built once over a simulated
// Calvex adapter: statistics notifications of any bytes and length through the
// notification road and as raw events (whose record may claim any length of an exact-size
// packet), received-frame records of any frame bytes, and the link-statistics command at
// any kind and buffer length. Each input is a sequence of such steps; the clock moves a
// little after each, so that the daemon, the traffic window and the power-save vote run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

#include "fuzz/lower_stand_in.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "mlq_stats_fuzz: %s\n", what);
  std::abort();
}

// The received-frame step reaches the link-quality service's handler alone, through an
// event of the tests' own id subscribed under the service's id: the other listeners of
// the receive events take only records their receive service built.
constexpr ULONG kStepEvent = kMmacEventIdCount - 1;
constexpr ULONG kLinkQualityServiceId = 9;
MacEvent g_rxEvent{};

NDIS_STATUS RxFrameStep(MacService* service, FlowContext* flow, MacEvent*) {
  return mLinkQualEvRxFrame(service, flow, &g_rxEvent);
}

struct Lower : StandInLower {
  Lower() : StandInLower(sim::device::Family::CalvexA) {
    if (!InitializeLower(adapter, nic.device, context)) Fail("the lower MAC did not build");
    if (!AwaitSetupComplete()) Fail("start-up did not complete");
    if (emRegisterHandlerForEvent(context.lowerFp->eventManager, kStepEvent, kLinkQualityServiceId, RxFrameStep) !=
        NDIS_STATUS_SUCCESS)
      Fail("no step event");
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InstallLowerStandIn();
  return 0;
}

// Steps: a selector byte, two length bytes (little-endian, cut at the input's end), then
// that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Lower* lower = new Lower();
  FlowProcessor* fp = lower->context.lowerFp;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t selector = data[at];
    size_t n = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
    at += 3;
    if (n > size - at) n = size - at;
    // Exact-size copies: a read past the step's bytes is caught.
    std::unique_ptr<UCHAR[]> bytes(new UCHAR[n ? n : 1]);
    if (n) std::memcpy(bytes.get(), data + at, n);
    at += n;
    switch (selector % 4) {
      case 0:  // the notification, at whatever length it came
        if (n) {
          bytes[0] = StatisticsNotification;
          mmacAlCbNotification(fp, bytes.get(), static_cast<ULONG>(n));
        }
        break;
      case 1: {  // the event itself, its record claiming no more than the packet holds
        MmacNotificationRecord record{n ? bytes.get() : nullptr, static_cast<ULONG>(n)};
        fpStartFlowWithEvent(fp, MMAC_EV_UCODE_STATISTICS, 0, &record, (selector & 0x80) ? 4 : sizeof(record));
        break;
      }
      case 2: {  // a received MPDU record over the bytes as its frame, any length it claims
        MpduDesc mpdu{};
        mpdu.frame = n ? bytes.get() : nullptr;
        mpdu.frameLength = static_cast<USHORT>(n);
        mpdu.phy.rateCode = n ? bytes[n - 1] : 0;
        mpdu.phy.rateFlags = (selector >> 2) & 0x3;
        mpdu.phy.rssi = selector;
        MrxCrcRecord record{nullptr, &mpdu, 0, 0};
        g_rxEvent = MacEvent{(selector & 0x40) ? MMAC_EV_RX_CRC_BAD : MMAC_EV_RX_CRC_OK, 0, &record,
                             static_cast<ULONG>((selector & 0x80) ? sizeof(record) - 1 : sizeof(record)), nullptr};
        fpStartFlowWithEvent(fp, kStepEvent, 0, nullptr, 0);
        break;
      }
      case 3: {  // MMAC_CMD_LINK_STATISTICS of any kind and buffer
        OidEventRequest request{};
        ULONG written = 0, needed = 0;
        request.oid = MMAC_CMD_LINK_STATISTICS;
        request.buffer = n ? bytes.get() : nullptr;
        request.bufferLength = static_cast<ULONG>(n);
        request.outputLength = request.bufferLength;
        request.kind = static_cast<USHORT>((selector >> 2) % 9);
        request.bytesWritten = &written;
        request.bytesNeeded = &needed;
        fpStartFlowWithEvent(fp, MMAC_EV_LINK_STATISTICS, 1, &request, kOidEventRequestLength);
        if (written > request.bufferLength) Fail("more bytes reported written than the buffer holds");
        break;
      }
    }
    sched::AdvanceUs(static_cast<uint64_t>(selector) * 1000);
    sched::RunPending();
  }
  return 0;
}
