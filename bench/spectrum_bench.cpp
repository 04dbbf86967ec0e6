// The spectrum service per event: a channel switch from the upper MAC's command to the
// switch notification's CHANNEL_SWITCHED (the virtual time of the wait reported apart), and
// a country element applied to both bands, on a lower MAC over the simulated adapter.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/mib.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/mspctrm.h"

// The benchmarks here drive a lower MAC alone: LowerMac brings it up on a simulated NIC, commands
// go in through mmacAlMpSetInformation, and statuses come back to stubs that stand in for the
// upper MAC. This context is the handle the access callbacks receive; SetLower fills in lowerFp
// and alon, which the later calls depend on. The channel switch also needs Associate to have
// succeeded, and it learns of its completion only through g_switched. Virtual time moves only
// where the code advances it, each time followed by a run of the pending work.
struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

// The upper MAC is not measured here.
ULONG g_switched = 0;
// Counts the one status that the switch benchmark waits for; other codes are accepted and dropped,
// so they cannot be mistaken for a completed switch.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID, ULONG) {
  if (code == MMAC_STATUS_CHANNEL_SWITCHED) g_switched++;
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

// Yields null until SetLower has stored the Alon.
Alon* AlonOf(NDIS_HANDLE c) { return static_cast<MiniportAdapterContext*>(c)->alon; }

NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a->adapterHandle; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

constexpr UCHAR kAp[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

// Goes in 1 ms steps rather than one jump, so work that falls due in one step runs before the
// clock moves on.
void Advance(int ms) {
  for (int i = 0; i < ms; i++) {
    sched::AdvanceUs(1000);
    sched::RunPending();
  }
}

// The status is that of the call itself; the 2 ms afterwards let work it left pending run before
// the next command, and the outcome of that work is not in the result.
NDIS_STATUS Command(FlowProcessor* fp, ULONG oid, void* data, ULONG length) {
  ULONG read = 0, needed = 0;
  const NDIS_STATUS status = mmacAlMpSetInformation(fp, oid, data, length, &read, &needed);
  Advance(2);
  return status;
}

// Associated with a 5 GHz access point on channel 36 by the upper MAC's commands to the
// connection service; the post-join's timing starts the microcode's beacon clock and its
// fill gives the spectrum service the beacon interval.
bool Associate(FlowProcessor* fp) {
  // Allocated as 64-bit words because the bytes are later used as a ParsedBeacon, which needs
  // alignment. The size rounds up: 20 bytes would take 3 words.
  std::vector<ULONG64> storage((kBeaconUpdateLength + 7) / 8, 0);
  auto* data = reinterpret_cast<UCHAR*>(storage.data());
  const ULONG index = MIB_VL_CANDIDATE_BEACON;
  std::memcpy(data, &index, 4);
  auto* b = reinterpret_cast<ParsedBeacon*>(data + kBeaconUpdateRecordOffset);
  std::memcpy(b->bssid, kAp, 6);
  b->beaconInterval = 100;
  b->capability = 0x0001;
  b->elements = b->buffer;
  // Three elements as id, length, body: SSID "ap1", eight supported rates, and the DS parameter
  // set with channel 36. Rates are in 500 kbit/s units with the top bit marking a basic rate, so
  // 0x8C is 12 units, a basic 6 Mbit/s.
  const UCHAR elements[] = {0, 3, 'a', 'p', '1', 1, 8, 0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C, 3, 1, 36};
  std::memcpy(b->buffer, elements, sizeof(elements));
  IeDescriptor ie{};
  // Steps by the two header bytes plus the body length: at is 0, 5, 15, then 18, the array's size,
  // which ends the loop.
  for (ULONG at = 0; at + 2 <= sizeof(elements); at += 2 + b->buffer[at + 1])
    utilAppendAnIePtrIntoIeDesc(nullptr, &ie.lists[IeKindTable[b->buffer[at]]], b->buffer + at);
  // A byte copy, so b->ie and ie share whatever the lists point to. That is why ie is cleared only
  // after the command has been given and its 2 ms have run.
  std::memcpy(&b->ie, &ie, sizeof(ie));
  bool ok = Command(fp, MMAC_CMD_BEACON_ORDINAL_UPDATED, data, kBeaconUpdateLength) == NDIS_STATUS_SUCCESS;
  utilClearIeDesc(&ie);
  std::vector<UCHAR> join(kJoinRequestLength, 0);
  const USHORT channel = 36, interval = 100, band = 1;
  const ULONG kind = kConnectionKindInfrastructure;
  std::memcpy(join.data() + kJoinChannelOffset, &channel, 2);
  std::memcpy(join.data() + kJoinBssidOffset, kAp, 6);
  std::memcpy(join.data() + kJoinKindOffset, &kind, 4);
  std::memcpy(join.data() + kJoinBeaconIntervalOffset, &interval, 2);
  std::memcpy(join.data() + kJoinBandOffset, &band, 2);
  // From here on the first failure skips the remaining commands, since each builds on the one
  // before.
  ok = ok && Command(fp, MMAC_CMD_JOIN, join.data(), kJoinRequestLength) == NDIS_STATUS_SUCCESS;
  UCHAR link[kLinkRequestLength] = {};
  std::memcpy(link, kAp, 6);
  link[6] = 1;
  ok = ok && Command(fp, MMAC_CMD_ADD_LINK, link, sizeof(link)) == NDIS_STATUS_SUCCESS;
  USHORT aid = 1;
  ok = ok && Command(fp, MMAC_CMD_POST_JOIN, &aid, sizeof(aid)) == NDIS_STATUS_SUCCESS;
  return ok;
}

// A lower MAC on a CalvexB adapter for the length of one benchmark.
class LowerMac {
 public:
  LowerMac() {
    sched::Reset();
    platform::ndis::SetBusAddressBase(0x10000000ull);
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    // Static, as is the table below, so that they outlive the constructor that hands out their
    // addresses.
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, NoUpper, SetLower};
    mmacAlSetAdapterAccess(&access);
    nic_ = std::make_unique<sim::ucode::SimNic>(sim::device::Family::CalvexB);
    platform::ndis::AttachDevice(adapter_.handle(), &nic_->device);
    config_ = platform::ndis::OpenConfiguration(adapter_.config());
    context_.adapterHandle = adapter_.handle();
    platform::ndis::ResourceList resources(adapter_.handle());
    ok_ = mmacAlMpInitialize(&context_, config_, resources.get()) == NDIS_STATUS_SUCCESS;
    for (int ms = 0; ok_ && ms < 200; ms++) {
      sched::AdvanceUs(1000);
      sched::RunPending();
    }
  }
  ~LowerMac() {
    // Only a lower MAC that initialised is taken down. The device is detached before nic_ is
    // freed, so the adapter is not left pointing at it, and the log is released last.
    if (ok_) {
      mmacAlMpHalt(context_.lowerFp);
      mmacAlMpCleanup(context_.lowerFp);
      mmacAlMpDestroy(context_.lowerFp);
    }
    NdisCloseConfiguration(config_);
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    nic_.reset();
    sched::RunPending();
    dbgLogRelease();
  }
  bool ok() const { return ok_; }
  FlowProcessor* fp() { return context_.lowerFp; }
  sim::device::SimAdapter& device() { return nic_->device; }
  sim::ucode::SimNic& nic() { return *nic_; }

 private:
  platform::ndis::Adapter adapter_;
  std::unique_ptr<sim::ucode::SimNic> nic_;
  NDIS_HANDLE config_ = nullptr;
  MiniportAdapterContext context_;
  bool ok_ = false;
};


// Writes v least significant byte first: 1 becomes 01 00 00 00. The caller must leave four bytes
// from at within b.
void PutU32(std::vector<UCHAR>& b, size_t at, ULONG v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<UCHAR>(v >> (8 * i));
}

void BM_ChannelSwitch(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  FlowProcessor* fp = mac.fp();
  mibOrdTblSet(fp->mib->ordTable, MIB_SCAN_IDLE, 1);
  if (!Associate(fp)) {
    state.SkipWithError("no connection");
    return;
  }
  auto& clock = mac.nic().microcode.commands().Spectrum();
  std::vector<UCHAR> request(kSwitchRequestLength, 0);
  request[kSwitchRequestCount] = 1;
  PutU32(request, kSwitchRequestBand, 1);
  ULONG written = 0, needed = 0;
  sched::Ticks waited = 0;
  bench::DriverMeter meter(mac.device());
  // The connection starts on 36, so beginning with 40 and alternating makes each request a change
  // of channel.
  UCHAR next = 40;
  for (auto _ : state) {
    const uint64_t us = clock.NowUs();
    request[kSwitchRequestChannel] = next;
    // Beacon intervals elapsed go above bit 22, the microseconds into the current one below;
    // 102400 us is the 100 TU interval set in Associate. At 1,000,000 us that is 9 intervals and
    // 78,400 us. The cast keeps ten bits of the count, which wraps after 1024 intervals, about 105
    // s.
    PutU32(request, kSwitchRequestReference, static_cast<ULONG>(((us / 102400) << 22) + us % 102400));
    const ULONG before = g_switched;
    const sched::Ticks asked = sched::Now();
    meter.Start();
    mmacAlMpSetInformation(fp, MMAC_CMD_CHANNEL_SWITCH, request.data(), kSwitchRequestLength, &written, &needed);
    // Gives up after 20 steps of 50 us, 1 ms in all; the check of g_switched below then ends the
    // benchmark if no switch came.
    for (int i = 0; i < 20 && !clock.PendingDue(); i++) {  // the command reaches the microcode
      sched::AdvanceUs(50);
      sched::RunPending();
    }
    meter.Stop();
    // The wait for the switch time, in virtual time only.
    const auto due = clock.PendingDue();
    if (due && *due > sched::Now()) sched::AdvanceTo(*due);
    meter.Start();
    sched::RunPending();  // the notification's delivery and its flow
    meter.Stop();
    waited += sched::Now() - asked;
    // Exactly one notification must have arrived: none, or a second one, stops the run.
    if (g_switched != before + 1) {
      state.SkipWithError("no CHANNEL_SWITCHED");
      break;
    }
    next = next == 40 ? 36 : 40;
  }
  state.counters["virtual_us"] =
      static_cast<double>(waited) / sched::kTicksPerUs / static_cast<double>(state.iterations());
  meter.Report(state, state.iterations(), "driver: switch command to CHANNEL_SWITCHED");
}
BENCHMARK(BM_ChannelSwitch);

void BM_CountryElementBothBands(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  FlowProcessor* fp = mac.fp();
  // "DE ": 1-13 at 20 dBm; 36-64 at 23, 100-140 at 30.
  std::vector<UCHAR> band24{0, 0, 0, 0, 6, 7, 6, 'D', 'E', ' ', 1, 13, 20};
  // The 7 is the country element's id and the 9 its length: three bytes of country string and two
  // triplets of first channel, channel count and power. With channels 4 apart, 36 and 8 reach 64,
  // 100 and 11 reach 140.
  std::vector<UCHAR> band52{1, 0, 0, 0, 36, 7, 9, 'D', 'E', ' ', 36, 8, 23, 100, 11, 30};
  ULONG written = 0, needed = 0;
  bench::DriverMeter meter(mac.device());
  // One span covers the whole loop, so a reported item is a pair of commands, one per band.
  meter.Start();
  for (auto _ : state) {
    mmacAlMpSetInformation(fp, MMAC_CMD_SPECTRUM_108, band24.data(), static_cast<ULONG>(band24.size()), &written,
                           &needed);
    mmacAlMpSetInformation(fp, MMAC_CMD_SPECTRUM_108, band52.data(), static_cast<ULONG>(band52.size()), &written,
                           &needed);
  }
  meter.Stop();
  meter.Report(state, state.iterations(), "driver: a country element on each band");
}
BENCHMARK(BM_CountryElementBothBands);

}  // namespace

BENCHMARK_MAIN();
