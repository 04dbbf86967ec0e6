// The reorder buffer of a recipient agreement on the receive road, per MPDU: A-MPDUs of
// 64 MPDUs (one 0xC0, then a 0xC1 per MPDU) under a window-64 agreement, in sequence or
// shuffled inside the window, from the receive-complete upcall to the upper MAC's receive
// entry. Beside the same MPDUs without an agreement (mrx_bench), the difference is the
// reorder buffer's cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/air/rx_source.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mrx_reorder.h"

#include "bench/lower_mac_fixture.h"

namespace {

using bench_lower::Associate;
using bench_lower::kAp;
using bench_lower::LowerMac;

// Puts a four-byte head (id, 0, 0, 0x80) before the payload, so the payload starts at offset 4 of
// the packet.
std::vector<uint8_t> Packet(uint8_t id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p = {id, 0, 0, 0x80};
  sim::air::Append(p, payload);
  return p;
}

// Passes the vector's own bytes to the upcall without copying them here. The loop sends the same
// vector again for the next MPDU, after patching only its sequence control.
void Deliver(FlowProcessor* fp, std::vector<uint8_t>& packet, bool copyRequired) {
  AlonRxIndication ind{};
  ind.returnNow = copyRequired ? 1 : 0;
  ind.packet = packet.data();
  ind.packetLength = static_cast<ULONG>(packet.size());
  mmacAlCbReceiveComplete(fp, &ind);
}

// Writes the sequence control of the MPDU at `at` in the packet.
void Sequence(std::vector<uint8_t>& packet, size_t at, uint16_t sequence, uint8_t fragment) {
  // The sequence number is cut to 12 bits and sits above the four fragment bits, low byte first:
  // sequence 65, fragment 0 gives 0x0410, stored as 0x10, 0x04. The fragment is not masked, so it
  // must stay below 16.
  const uint16_t sc = static_cast<uint16_t>((sequence & 0xFFF) << 4 | fragment);
  packet[at + 22] = static_cast<uint8_t>(sc);
  packet[at + 23] = static_cast<uint8_t>(sc >> 8);
}

void BM_ReceiveAggregateUnderAgreement(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  for (int ms = 0; ms < 200; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  const bool shuffled = state.range(0) != 0;
  const sim::air::Mac own = Associate(mac.fp());
  constexpr UCHAR kTid = 0;
  // The block-ack parameter set holds the buffer size from bit 6, the TID from bit 2 and the
  // immediate policy in bit 1: 64, TID 0 and immediate give 0x1002.
  AddbaRequestParams request{static_cast<USHORT>(64 << 6 | kTid << 2 | 2), 0, 0, {}};
  std::memcpy(request.peer, kAp.data(), 6);
  ULONG read = 0, needed = 0;
  // Without the agreement the loop would time the road that has no reorder buffer, so a refusal
  // ends the run.
  if (mmacAlMpSetInformation(mac.fp(), MMAC_CMD_ADDBA_REQUEST, &request, sizeof(request), &read, &needed) !=
      NDIS_STATUS_SUCCESS) {
    state.SkipWithError("agreement refused");
    return;
  }
  sim::air::Frame80211 f;
  f.frameControl = sim::air::kFcData | sim::air::kFcFromDs;
  f.qos = true;
  // The TID must be that of the agreement, as a block-ack agreement covers one peer and one TID.
  f.tid = kTid;
  f.addr1 = own;
  f.addr2 = kAp;
  f.addr3 = kAp;
  f.body = sim::air::SnapBody(0x0800, 1500 - 34);
  sim::air::Reception rx;
  rx.aggregated = true;
  rx.ht = true;
  std::vector<uint8_t> phy = Packet(0xC0, sim::air::RxPhy(3, rx));
  std::vector<uint8_t> mpdu = Packet(0xC1, sim::air::RxMpdu(sim::air::Build(f), rx.status));
  std::vector<uint16_t> order(64);
  // The fixed seed gives the same series of shuffles in every run, which keeps results comparable.
  std::mt19937 random(1);
  uint16_t base = 0;
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) {
    // No wrap is needed inside a window: base is a multiple of 64 and at most 4032, so the last
    // number is at most 4095.
    for (int i = 0; i < 64; i++) order[i] = static_cast<uint16_t>(base + i);
    // Only the order inside these 64 numbers changes. Each one is still delivered once before the
    // next window begins, so no hole is carried over.
    if (shuffled) std::shuffle(order.begin(), order.end(), random);
    Deliver(mac.fp(), phy, false);
    for (uint16_t q : order) {
      Sequence(mpdu, 8, q, 0);
      Deliver(mac.fp(), mpdu, false);
    }
    // Wraps in the 12-bit sequence space: after base 4032 comes 4096 & 0xFFF = 0.
    base = static_cast<uint16_t>((base + 64) & 0xFFF);
  }
  meter.Stop();
  // One iteration delivers 64 MPDUs, so the count is scaled to make the figures per MPDU.
  meter.Report(state, state.iterations() * 64,
               shuffled ? "driver: A-MPDU member to indication, shuffled in a window of 64"
                        : "driver: A-MPDU member to indication, in order, window 64");
}
BENCHMARK(BM_ReceiveAggregateUnderAgreement)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
