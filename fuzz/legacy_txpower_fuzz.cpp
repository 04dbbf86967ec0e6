// Brisel and Tolvar transmit power on a lower MAC brought up over the simulated adapter
// (once per process). FUZZ_ENTRY_brl_area and FUZZ_ENTRY_tlz_area put any bytes into the
// EEPROM image's transmit-power fields and run the loading and the channel computations;
// FUZZ_ENTRY_brl_txres and FUZZ_ENTRY_tlz_txres give checkResponse transmit results of any
// bytes (the first byte: flags of the record, then the result), with the loop behind it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/tx_fragment.h"
#include "win_driver/lower_mac/calibration/mcalib_brl_internal.h"
#include "win_driver/lower_mac/calibration/mcalib_tlz_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/scheduler/msched.h"

#include "fuzz/lower_stand_in.h"

namespace {

FlowProcessor g_upper{};
FlowProcessor* UpperOf(MiniportAdapterContext*) { return &g_upper; }

#if defined(FUZZ_ENTRY_brl_area) || defined(FUZZ_ENTRY_brl_txres)
constexpr bool kBrisel = true;
#else
constexpr bool kBrisel = false;
#endif

struct Stack : StandInLower {
  Stack() : StandInLower(kBrisel ? sim::device::Family::Brisel : sim::device::Family::Tolvar) {
    InstallLowerStandIn(UpperOf);
    if (!InitializeLower(adapter, nic.device, context, &config)) __builtin_trap();
    // A fixed run of the clock, which lets start-up's timed work happen before the tables are
    // written; completion is not checked.
    RunClockMs(200);
    // An RXON on 2.4 GHz channel 6 in force.
    std::vector<UCHAR> rxon(52, 0);
    rxon[32] = 1;
    rxon[40] = 6;
    mibOrdVarLenTblSetLocked(context.lowerFp->mib, MIB_VL_RXON_SENT, 52, rxon.data());
    mibOrdVarLenTblSetLocked(context.lowerFp->mib, MIB_VL_RXON, 52, rxon.data());
    auto* calib = reinterpret_cast<CalibService*>(fpGetServiceName(context.lowerFp, "Calibration Service"));
    slot = prvMcalibTxSlot(calib);
    if (!slot || !slot->txPowerData) __builtin_trap();
  }
  NDIS_HANDLE config = nullptr;
  CalibSlot* slot = nullptr;
};

// Runs f in a fresh flow, then pumps the events it queued while that flow still exists, and only
// afterwards moves the clock 1 ms for deferred work. When no flow can be built, f is skipped.
template <typename F>
void InFlow(Stack* s, F f) {
  FlowContext* flow = cfConstruct(s->context.lowerFp);
  if (!flow) return;
  f(flow);
  cfPumpTheEventQueue(flow);
  cfDestruct(flow);
  sched::AdvanceUs(1000);
  sched::RunPending();
}

// Spreads the input over the stretches of the image the generation reads.
void Fill(Stack* s, const uint8_t* data, size_t size, const ULONG (*stretches)[2], size_t count) {
  Alon* alon = s->context.alon;
  EepObject* eep = alon ? alon->eepObject : nullptr;
  if (!eep || !eep->image) return;
  size_t at = 0;
  for (size_t k = 0; k < count; k++) {
    const ULONG start = stretches[k][0], length = stretches[k][1];
    // A stretch that would pass the image's end is skipped without using up input, so its bytes go
    // to the next one.
    if (start + length > eep->imageSize) continue;
    // The image lasts from input to input, so clearing first keeps an earlier input's bytes out of
    // a short one's stretch.
    std::memset(eep->image + start, 0, length);
    // With lengths 1, 2, 10 and 340, a 5-byte input gives 1, 2, 2 and 0 bytes; the rest of each
    // stretch stays zero.
    const size_t take = at < size ? (size - at < length ? size - at : length) : 0;
    if (take) std::memcpy(eep->image + start, data + at, take);
    at += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Flags, image and clock carry over between inputs, so each branch below sets the slot state it
  // depends on.
  static Stack* stack = new Stack();
  CalibSlot* slot = stack->slot;
#if defined(FUZZ_ENTRY_brl_area)
  // Offset and length pairs, 353 bytes in all; input beyond that is ignored. The first two bytes
  // also serve below, as the fixed-maximum flag and the detector reading.
  static constexpr ULONG kStretches[][2] = {{106, 1}, {320, 2}, {452, 10}, {512, 340}};
  Fill(stack, data, size, kStretches, 4);
  BriselTxPowerData* d = brlData(slot);
  InFlow(stack, [&](FlowContext* flow) {
    d->flags = BRISEL_TXP_ACTIVE | (size && (data[0] & 1) ? BRISEL_TXP_FIXED_MAX : 0);
    mcalibTxSetChannels(slot, flow, nullptr);
    calcRxGains(slot, flow);
    // The computations on whatever was loaded, valid or not.
    d->flags = BRISEL_TXP_ACTIVE;
    txPowerCalibUpdateChannels(slot);
    for (LONG band = 0; band <= 1; band++) {
      // Both bands take every channel, so mismatched pairs such as band 0 with channel 36 are
      // computed too.
      for (LONG channel : {0, 1, 14, 15, 36, 165, 200, 254}) {
        txCalibChangeChannel(slot, band, channel);
        TxPowerMeasurement m = {};
        // Doubling gives even readings from 0 to 510.
        m.detector = static_cast<USHORT>(size > 1 ? data[1] * 2 : 0);
        maclibTxPowerCalibrate(slot, &m, flow);
      }
    }
    d->flags |= BRISEL_TXP_FORCE_TEMPERATURE;
    mcalibCompensateForTemperatureDif(slot, flow);
    // Cleared before InFlow pumps the queue, so events queued above start out with no flag set.
    d->flags = 0;
  });
#elif defined(FUZZ_ENTRY_tlz_area)
  static constexpr ULONG kStretches[][2] = {{364, 2}, {368, 2}, {420, 480}};
  Fill(stack, data, size, kStretches, 3);
  TlzTxPowerData* d = tlzData(slot);
  InFlow(stack, [&](FlowContext* flow) {
    d->flags = 0;
    mcalibTlzTxSetChannels(slot, flow, nullptr);
    for (LONG channel : {1, 6, 14, 36, 38, 165, 200}) {
      TlzEepromData e;
      getTlzEepromData(slot, channel, channel <= 14 ? 1 : 0, channel == 38, 1, &e);
    }
    mcalibTlzTxPowerExecute(slot, flow, 1, 6, 0, 0, kTlzNoRequest, true);
    TxResult r = {};
    r.rateWord = 0xC000 | 13;
    // The byte lands in bits 13 to 20, so 0xFF gives 0x1FE000.
    r.firstValue24 = size > 2 ? data[2] << 13 : 1;
    r.secondValue24 = 1;
    MmacTxCompleteRecord record = {};
    record.result = &r;
    // The count outlives an input, so it is reset to give the response check the same start each
    // time.
    d->measurementCount = 0;
    mcalibTlzTxCheckResponse(slot, &record, sizeof(record), flow);
    mcalibTlzTxPowerWowConfig(slot->service, flow, nullptr, slot);
  });
#else
  if (size < 1) return 0;
  TxResult result = {};
  // A short input leaves the rest of the result zero, and a long one is cut at the structure's
  // size.
  const size_t take = size - 1 < sizeof(result) ? size - 1 : sizeof(result);
  std::memcpy(&result, data + 1, take);
  MmacTxCompleteRecord record = {};
  // A first byte of 0xC3 gives a null result with an aborted status and, through its low bits, on
  // Brisel an active slot on channel 36, band 1.
  record.result = (data[0] & 0x80) ? nullptr : &result;
  record.status = (data[0] & 0x40) ? NDIS_STATUS_REQUEST_ABORTED : 0;
  InFlow(stack, [&](FlowContext* flow) {
#if defined(FUZZ_ENTRY_brl_txres)
    BriselTxPowerData* d = brlData(slot);
    static MmacFragDesc frame = {};
    d->flags = BRISEL_TXP_MEAS_PENDING | ((data[0] & 1) ? BRISEL_TXP_ACTIVE : 0);
    d->channel = (data[0] & 2) ? 36 : 1;
    d->band = (data[0] & 2) ? 1 : 0;
    // The frame is static, so its tag is renewed for each input from the slot's current counter.
    frame.measurementTag = static_cast<ULONG>(d->tagCounter);
    record.descriptor = &frame;
    mcalibTxCheckResponse(slot, &record, sizeof(record), flow);
#else
    TlzTxPowerData* d = tlzData(slot);
    // Plain assignment drops whatever flags the previous input left and marks a measurement as
    // pending again.
    d->flags = TLZ_TXP_MEAS_PENDING | ((data[0] & 1) ? TLZ_TXP_NO_CLOSED_LOOP : 0);
    d->measurementCount = (data[0] & 2) ? 1 : 0;
    mcalibTlzTxCheckResponse(slot, &record, sizeof(record), flow);
#endif
  });
#endif
  return 0;
}
