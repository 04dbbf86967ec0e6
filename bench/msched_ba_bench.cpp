// The firmware's compressed block-ack report (0xC5) of a transmit session with 252 MPDUs
// outstanding, from the hardware layer's sequence-report upcall to the completion events:
// each report acknowledges through its bitmap and moves the window by one, completing the
// oldest MPDU (which the next iteration commits again at the tail, as a fixture: the
// transmit road of block-ack MPDUs is not built).
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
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
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/msys.h"
#include "win_driver/lower_mac/data_path/mtx.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

#include "bench/lower_mac_fixture.h"

namespace {

using bench_lower::Associate;
using bench_lower::kAp;
using bench_lower::LowerMac;

void BM_FirmwareReportAt252Outstanding(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  // Lets 200 ms of scheduler time pass in 1 ms steps, running the pending work after each, before
  // the station associates.
  for (int ms = 0; ms < 200; ms++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
  Associate(mac.fp());
  constexpr UCHAR kTid = 0;
  UCHAR ht[12] = {};
  std::memcpy(ht + 6, kAp.data(), 6);
  fpStartFlowWithEvent(mac.fp(), MMAC_EV_HT_ADDBA, 0, ht, sizeof(ht));
  UCHAR response[kAddbaResponseBytes] = {};
  // Buffer size 64 from bit 6, TID 0 from bit 2 and the immediate policy in bit 1 make 0x1002.
  const USHORT ps = static_cast<USHORT>(64 << 6 | kTid << 2 | 2);
  std::memcpy(response + 2, &ps, 2);
  response[6] = 1;
  std::memcpy(response + 7, kAp.data(), 6);
  ULONG read = 0, needed = 0;
  // The status is not looked at here; the test of the TID's state and resource below decides
  // whether a session came up.
  mmacAlMpSetInformation(mac.fp(), MMAC_CMD_ADDBA_RESPONSE, response, sizeof(response), &read, &needed);
  Mib* mib = mac.fp()->mib;
  void* record = nullptr;
  void* field = nullptr;
  if (mibStaTblGet(mib->staTable, kAp.data(), 1, &record) != NDIS_STATUS_SUCCESS ||
      mibStaTblGetFld(mib->staTable, kMmacStaFieldTx, record, &field) != NDIS_STATUS_SUCCESS) {
    state.SkipWithError("no station");
    return;
  }
  TidContext* context = &static_cast<StationTxField*>(field)->tid[kTid];
  auto* resource = static_cast<HTBackResourceContext*>(context->baResource);
  // Both conditions are needed: the state says that the session is up, and the resource is
  // dereferenced right after.
  if (context->state != TID_STATE_HT_BACK || !resource) {
    state.SkipWithError("no session");
    return;
  }
  SchedAckScheduler& a = resource->scheduler;
  constexpr int kOutstanding = 252;
  // Both vectors get their full size here and are never resized, because the outstanding queue and
  // the packets keep pointers to their elements.
  std::vector<TxPacketInfo> infos(kOutstanding);
  std::vector<MacPacket> packets(kOutstanding);
  std::deque<int> order;  // slots in commit order: the front completes next
  USHORT next = 0;
  // Resets slot i and appends it to the scheduler's queue and to `order` together, so both list
  // the slots in the same order. A slot may be committed again only once its packet has left the
  // outstanding queue, since the reset overwrites the packet in place.
  auto commit = [&](int i) {
    TxPacketInfo& info = infos[i];
    info = TxPacketInfo{};
    info.headerCopyLength = 24;
    info.headerCopy[22] = static_cast<UCHAR>(next);
    info.headerCopy[23] = static_cast<UCHAR>(next >> 8);
    info.blockAckState = kBaStateInAggregate;
    packets[i] = MacPacket{};
    packets[i].info = &info;
    packetQueuePushBack(&a.outstanding, &packets[i]);
    order.push_back(i);
    // The low four bits of the sequence control are the fragment number, so adding 16 moves on by
    // one sequence number. After 4095 (0xFFF0) the 16-bit sum wraps to 0, just as the sequence
    // space does.
    next = static_cast<USHORT>(next + 16);
  };
  for (int i = 0; i < kOutstanding; i++) commit(i);
  std::vector<UCHAR> report(4 + 24, 0);
  report[0] = 0xC5;
  std::memcpy(report.data() + 4, kAp.data(), 6);
  report[4 + 9] = kTid;
  // All 64 bits of the bitmap are set, so every report acknowledges the 64 MPDUs from its starting
  // sequence on.
  std::memset(report.data() + 4 + 12, 0xFF, 8);
  USHORT ssn = 0;
  bench::DriverMeter meter(mac.device());
  meter.Start();
  for (auto _ : state) {
    // The starting sequence is written in sequence-control form, shifted by four, while the field
    // at 22 takes the plain number after the increment. With ssn at 17, bytes 10 and 11 get 0x10,
    // 0x01 and bytes 22 and 23 get 0x12, 0x00.
    const USHORT ssc = static_cast<USHORT>(ssn << 4);
    report[4 + 10] = static_cast<UCHAR>(ssc);
    report[4 + 11] = static_cast<UCHAR>(ssc >> 8);
    ssn = static_cast<USHORT>((ssn + 1) & 0xFFF);
    report[4 + 22] = static_cast<UCHAR>(ssn);
    report[4 + 23] = static_cast<UCHAR>(ssn >> 8);
    mmacAlCbSequenceReport(mac.fp(), report.data(), static_cast<ULONG>(report.size()));
    // The report should have completed the oldest slot, which `order` has at its front. Committing
    // it again at the tail brings the count back to 252 for the next iteration.
    const int done = order.front();
    order.pop_front();
    commit(done);
  }
  meter.Stop();
  meter.Report(state, state.iterations(), "driver: one 0xC5 report, 252 outstanding");
  // Each iteration commits one packet, so the count is still 252 only if the reports removed as
  // many as were added.
  if (a.outstanding.count != kOutstanding) state.SkipWithError("the reports did not complete one MPDU each");
  // The packets live in local vectors that are destroyed before `mac`, which was declared first.
  // Emptying the queue keeps the scheduler from holding pointers into freed memory during
  // teardown.
  a.outstanding = PacketQueue{};
}
BENCHMARK(BM_FirmwareReportAt252Outstanding);

}  // namespace

BENCHMARK_MAIN();
