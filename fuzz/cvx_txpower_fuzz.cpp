// Calvex transmit power on a lower MAC brought up over the simulated adapter (once per
// process): FUZZ_ENTRY_area puts any bytes into the EEPROM image's calibration area and
// runs the loading, the defaults and both table computations; FUZZ_ENTRY_txres gives
// checkResponse transmit results of any bytes (byte 0: calibration version and flags,
// bytes 1-4: the transmit status), with the closed loop behind it.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/scheduler/msched.h"

#include "fuzz/lower_stand_in.h"

namespace {

FlowProcessor g_upper{};

FlowProcessor* UpperOf(MiniportAdapterContext*) { return &g_upper; }

#if defined(FUZZ_ENTRY_txres)
constexpr sim::device::Family kFamily = sim::device::Family::CalvexC;
#else
constexpr sim::device::Family kFamily = sim::device::Family::CalvexB;
#endif

struct Stack : StandInLower {
  Stack() : StandInLower(kFamily) {
    InstallLowerStandIn(UpperOf);
    if (!InitializeLower(adapter, nic.device, context, &config)) __builtin_trap();
    RunClockMs(200);
    // An RXON on 5 GHz channel 36 in force.
    std::vector<UCHAR> rxon(52, 0);
    rxon[40] = 36;
    mibOrdVarLenTblSetLocked(context.lowerFp->mib, MIB_VL_RXON_SENT, 52, rxon.data());
    auto* calib = reinterpret_cast<CalibService*>(fpGetServiceName(context.lowerFp, "Calibration Service"));
    slot = prvMcalibTxSlot(calib);
    if (!cvxData(slot)) __builtin_trap();
  }
  NDIS_HANDLE config = nullptr;
  CalibSlot* slot = nullptr;
};

#if defined(FUZZ_ENTRY_txres)
void InFlow(Stack* s, void (*f)(Stack*, FlowContext*, const uint8_t*, size_t), const uint8_t* data, size_t size) {
  FlowContext* flow = cfConstruct(s->context.lowerFp);
  if (!flow) return;
  f(s, flow, data, size);
  cfPumpTheEventQueue(flow);
  cfDestruct(flow);
  sched::AdvanceUs(1000);
  sched::RunPending();
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack* stack = new Stack();
  CvxTxPowerData* d = cvxData(stack->slot);
#if defined(FUZZ_ENTRY_txres)
  if (size < 5) return 0;
  InFlow(stack, [](Stack* s, FlowContext* flow, const uint8_t* in, size_t n) {
    CvxTxPowerData* d = cvxData(s->slot);
    d->calibVersion = in[0] & 0x07;
    d->flags = CVX_TXP_MEAS_PENDING | ((in[0] & 0x08) ? 0 : CVX_TXP_ACTIVE) | ((in[0] & 0x10) ? CVX_TXP_SV_MODE : 0);
    d->band = (in[0] >> 5) & 1;
    d->channel = d->band ? 36 : 6;
    TxResult result = {};
    const size_t take = n - 5 < sizeof(result) ? n - 5 : sizeof(result);
    std::memcpy(&result, in + 5, take);
    MmacTxCompleteRecord record = {};
    record.result = &result;
    std::memcpy(&record.status, in + 1, 4);
    mcalibCvxTxCheckResponse(s->slot, &record, sizeof(record), flow);
  }, data, size);
  (void)d;
#else
  Alon* alon = stack->context.alon;
  EepObject* eep = alon ? alon->eepObject : nullptr;
  if (!eep || !eep->image || eep->imageSize < 210) return 0;
  const ULONG start = 2u * (eep->image[206] | (eep->image[207] << 8));
  if (start + kCalibAreaLength > eep->imageSize) return 0;
  std::memset(eep->image + start, 0, kCalibAreaLength);
  std::memcpy(eep->image + start, data, size < kCalibAreaLength ? size : kCalibAreaLength);
  d->flags = CVX_TXP_ACTIVE | (size && (data[size - 1] & 1) ? CVX_TXP_FIXED_MAX : 0);
  mcalibCvxTxSetChannels(stack->slot, nullptr, nullptr);
  // Both computations on whatever was loaded, whichever the version.
  d->flags = CVX_TXP_ACTIVE;
  FillCvxTxPowerCalibCoeffs(stack->slot);
  origCvxTxPowerCalibUpdateChannels(stack->slot);
  cvxCvxTxPowerCalibUpdateChannels(stack->slot);
  prvCvxTxCalibCalcInterpulatedMeas(stack->slot, 1, 165);
  getCvxCurrentTemperature(stack->slot);
#endif
  return 0;
}
