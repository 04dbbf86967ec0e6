// The IBSS connection service's per-peer work on a running IBSS over a CalvexB adapter:
// a received beacon from a new peer until its station is added (the add-station reply
// in), and one ageing tick over a table of peers, in the driver's CPU time (the model's
// own time taken out) with the pool allocations they cost.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/driver_meter.h"
#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/micnct_internal.h"
#include "win_driver/lower_mac/data_path/mrx.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"

// Drives the lower MAC against a simulated NIC on the virtual clock. Commands enter through
// LowerMac::Set and frames through Receive; the answers come back as status codes that raise
// global counters. A caller therefore copies a counter, starts the work, and steps the clock with
// RunUntil until the counter moves. A benchmark first builds a LowerMac, checks ok() and starts
// the IBSS, and only then creates its DriverMeter and times the part of interest.
struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

namespace {
// Shared by every benchmark in the process. Only g_setupComplete is cleared for a new LowerMac;
// the other two keep counting, so they mean something only against a value taken beforehand.
ULONG g_setupComplete = 0, g_phyConfig = 0, g_changes = 0;
}  // namespace

// The upper MAC only counts the answers it waits for.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID, ULONG) {
  if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete++;
  if (code == MMAC_STATUS_PHY_CONFIG_RESP) g_phyConfig++;
  if (code == MMAC_STATUS_STATION_TABLE_CHANGED) g_changes++;
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

// The opaque handle must be the MiniportAdapterContext itself, not the NDIS adapter handle stored
// inside it.
Alon* AlonOf(NDIS_HANDLE c) { return static_cast<MiniportAdapterContext*>(c)->alon; }
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a->adapterHandle; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
// The one place that fills lowerFp and alon. Until the driver calls it, lowerFp stays null, which
// the destructor takes as nothing to halt.
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

// The join, the beacon template and the peers' frames must all carry this same BSSID, since it is
// what ties a peer's frame to the running IBSS.
constexpr UCHAR kBssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Owns one simulated adapter, its NIC and the lower MAC bound to them. The clock and the access
// tables it sets up are process-wide, so two instances must not be alive together. Test ok()
// before using fp(), Peers() or Set().
class LowerMac {
 public:
  // Brisel holds 25 stations, Tolvar 32, Calvex 16 (peers take indexes 1 to slots - 3).
  explicit LowerMac(sim::device::Family family = sim::device::Family::CalvexB) {
    sched::Reset();
    platform::ndis::SetBusAddressBase(0x10000000ull);
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    // Static, because the driver is handed the address of the table and not a temporary that would
    // end with the constructor.
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, NoUpper, SetLower};
    mmacAlSetAdapterAccess(&access);
    nic_ = std::make_unique<sim::ucode::SimNic>(family);
    platform::ndis::AttachDevice(adapter_.handle(), &nic_->device);
    config_ = platform::ndis::OpenConfiguration(adapter_.config());
    context_.adapterHandle = adapter_.handle();
    platform::ndis::ResourceList resources(adapter_.handle());
    g_setupComplete = 0;
    ok_ = mmacAlMpInitialize(&context_, config_, resources.get()) == NDIS_STATUS_SUCCESS;
    if (!ok_) return;
    mibOrdTblSet(fp()->mib->ordTable, MIB_SCAN_IDLE, 1);
    // Waits at most 200 steps of 1000 us, 200 ms of virtual time, for the setup answer. Another 2
    // ms then lets trailing work finish, and the count must be exactly one: a second setup answer
    // also makes ok() false.
    for (int ms = 0; ms < 200 && !g_setupComplete; ms++) Advance(1000);
    Advance(2000);
    ok_ = g_setupComplete == 1;
  }
  ~LowerMac() {
    // Halt, cleanup and destroy run while the NIC is still attached. After that the device is
    // detached and freed, the remaining queued work is run, and the log is released last so that
    // it outlives all of these steps.
    if (context_.lowerFp) {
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
  static void Advance(uint64_t us) {
    // Moving the clock and then draining the queue lets work that became due run before the caller
    // looks at a counter.
    sched::AdvanceUs(us);
    sched::RunPending();
  }
  bool ok() const { return ok_; }
  FlowProcessor* fp() { return context_.lowerFp; }
  // Peers the IBSS service counts as known to the microcode.
  ULONG Peers() {
    // Service ids start at 1 while the slot array starts at 0, hence the subtraction.
    return reinterpret_cast<IbssConnectionManager*>(fp()->services->slots[kMicnctServiceId - 1])->stationCount;
  }
  sim::device::SimAdapter& device() { return nic_->device; }
  NDIS_STATUS Set(ULONG oid, void* data, ULONG length) {
    ULONG read = 0, needed = 0;
    return mmacAlMpSetInformation(fp(), oid, data, length, &read, &needed);
  }
  // Runs the clock in 1 us steps until `counter` moves; the virtual time it took.
  static sched::Ticks RunUntil(const ULONG& counter, ULONG from) {
    const sched::Ticks start = sched::Now();
    // Gives up after 100000 steps, 100 ms of virtual time, without reporting it, so callers
    // compare the counter again afterwards. If the counter has already moved, the loop is skipped
    // and the result is 0.
    for (int us = 0; us < 100000 && counter == from; us++) Advance(1);
    return sched::Now() - start;
  }

 private:
  platform::ndis::Adapter adapter_;
  std::unique_ptr<sim::ucode::SimNic> nic_;
  NDIS_HANDLE config_ = nullptr;
  MiniportAdapterContext context_;
  bool ok_ = false;
};

std::vector<UCHAR> IbssJoin() {
  // The request is a flat byte buffer, zero wherever no field is set. The fields are copied to
  // their byte offsets with memcpy, so no offset needs to be aligned.
  std::vector<UCHAR> j(kJoinRequestLength, 0);
  const USHORT channel = 6, interval = 100;
  const ULONG kind = kConnectionKindIbss;
  std::memcpy(j.data() + kJoinChannelOffset, &channel, 2);
  std::memcpy(j.data() + kJoinBssidOffset, kBssid, 6);
  std::memcpy(j.data() + kJoinKindOffset, &kind, 4);
  std::memcpy(j.data() + kJoinBeaconIntervalOffset, &interval, 2);
  return j;
}

// Template (fixed fields, SSID, rates, DS), then the IBSS join.
bool StartIbss(LowerMac& mac) {
  // Eight timestamp bytes, beacon interval 100, capability 0x0022, then elements as id, length,
  // data: SSID "adhoc", four rates, and channel 6, which matches the channel in the join.
  std::vector<UCHAR> storage = {0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0x22, 0, 0, 5, 'a', 'd', 'h', 'o', 'c',
                                1, 4, 0x82, 0x84, 0x0B, 0x16, 3, 1, 6};
  MgmtFrameDescriptor d{};
  d.header.frameControl = 0x0080;
  std::memset(d.header.address1, 0xFF, 6);
  std::memcpy(d.header.address3, kBssid, 6);
  d.fixedFields = storage.data();
  d.fixedFieldsLength = kIbssFixedFieldsLength;
  d.writePosition = storage.data() + storage.size();
  // Steps from element to element by 2 header bytes plus the length byte: 12, then 12 + 2 + 5 =
  // 19, then 19 + 2 + 4 = 25, then 25 + 2 + 1 = 28, the end of the buffer. The lists are given
  // pointers into storage, which must outlive the command.
  for (size_t at = kIbssFixedFieldsLength; at + 2 <= storage.size(); at += 2 + storage[at + 1])
    utilAppendAnIePtrIntoIeDesc(nullptr, &d.ie.lists[IeKindTable[storage[at]]], storage.data() + at);
  mac.Set(MMAC_CMD_IBSS_BEACON, &d, sizeof(d));
  utilClearIeDesc(&d.ie);
  auto join = IbssJoin();
  // Taken before the join is sent, so an answer that arrives inside Set itself is still noticed.
  const ULONG before = g_phyConfig;
  mac.Set(MMAC_CMD_JOIN, join.data(), kJoinRequestLength);
  LowerMac::RunUntil(g_phyConfig, before);
  LowerMac::Advance(5000);
  return g_phyConfig != before;
}

void PeerAddress(ULONG i, UCHAR* out) {
  // The number fills the last two bytes: 1 ends in 00:01 and 258 in 01:02. Addresses repeat after
  // 65536 peers.
  const UCHAR a[6] = {0x02, 0x00, 0x00, 0x00, static_cast<UCHAR>(i >> 8), static_cast<UCHAR>(i)};
  std::memcpy(out, a, 6);
}

// A peer's beacon (subtype 8) or a data frame from it, to the IBSS's BSSID.
std::vector<UCHAR> PeerFrame(const UCHAR* peer, bool beacon) {
  const UCHAR body[] = {1, 2, 3, 4, 5, 6, 7, 8, 100, 0, 0x22, 0, 0, 5, 'a', 'd', 'h', 'o', 'c',
                        1, 4, 0x82, 0x84, 0x0B, 0x16, 3, 1, 6};
  // A 24-byte 802.11 header with receiver at 4, sender at 10 and BSSID at 16. A beacon adds the
  // 28-byte body, 52 bytes in total; a data frame is the bare header.
  std::vector<UCHAR> f(24 + (beacon ? sizeof(body) : 0), 0);
  f[0] = beacon ? 0x80 : 0x08;
  std::memset(f.data() + 4, 0xFF, 6);
  std::memcpy(f.data() + 10, peer, 6);
  std::memcpy(f.data() + 16, kBssid, 6);
  if (beacon) std::memcpy(f.data() + 24, body, sizeof(body));
  return f;
}

void Receive(LowerMac& mac, std::vector<UCHAR>& frame) {
  // Descriptor and record live on this stack frame and point at the caller's buffer, so the caller
  // keeps the frame alive while the driver works on it.
  MsduDesc msdu{};
  msdu.data = frame.data();
  msdu.length = static_cast<USHORT>(frame.size());
  MrxMsduEventRecord record{&msdu, 0};
  fpStartFlowWithEvent(mac.fp(), MMAC_EV_RX_MSDU_READY, 0, &record, sizeof(record));
}

// Takes the peer out again so that a long run does not fill the station table: with 16 slots,
// peers get indexes 1 to 13. The 2 ms let the removal finish before the next measurement.
void Forget(LowerMac& mac, const UCHAR* peer) {
  UCHAR address[6];
  std::memcpy(address, peer, 6);
  fpStartFlowWithEvent(mac.fp(), MMAC_EV_DELETE_STATION, 0, address, sizeof(address));
  LowerMac::Advance(2000);
}

void BM_PeerBeaconAddsStation(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok() || !StartIbss(mac)) {
    state.SkipWithError("construction or IBSS start failed");
    return;
  }
  bench::DriverMeter meter(mac.device());
  ULONG i = 0;
  for (auto _ : state) {
    UCHAR peer[6];
    PeerAddress(++i, peer);
    auto frame = PeerFrame(peer, true);
    // Read after the previous round's Forget, so a table change reported for that removal cannot
    // pass for the new station.
    const ULONG before = g_changes;
    meter.Start();
    Receive(mac, frame);
    LowerMac::RunUntil(g_changes, before);
    meter.Stop();
    if (g_changes == before) {
      state.SkipWithError("no station added");
      break;
    }
    Forget(mac, peer);
  }
  meter.Report(state, state.iterations(), "driver: peer beacon to station added");
}
BENCHMARK(BM_PeerBeaconAddsStation);

// The beacon of a peer already known: parsed, its record refreshed, nothing sent.
void BM_KnownPeerBeacon(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok() || !StartIbss(mac)) {
    state.SkipWithError("construction or IBSS start failed");
    return;
  }
  UCHAR peer[6];
  PeerAddress(1, peer);
  auto frame = PeerFrame(peer, true);
  const ULONG before = g_changes;
  // The first beacon adds the peer outside the timed part; the loop then repeats the same frame.
  Receive(mac, frame);
  LowerMac::RunUntil(g_changes, before);
  if (mac.Peers() != 1) {
    state.SkipWithError("the peer was not added");
    return;
  }
  bench::DriverMeter meter(mac.device());
  for (auto _ : state) {
    meter.Start();
    Receive(mac, frame);
    sched::RunPending();
    meter.Stop();
  }
  // Exactly one table change, the initial add, may have happened. More would mean that the loop
  // timed additions or removals instead of refreshes.
  if (mac.Peers() != 1 || g_changes != before + 1) state.SkipWithError("the known peer's beacon changed the table");
  meter.Report(state, state.iterations(), "driver: a known peer's beacon");
}
BENCHMARK(BM_KnownPeerBeacon);

// A join of kind 2 (the template already given) until PhyConfigResponse {0, 0}; each
// iteration first ends the IBSS that the previous one started.
void BM_IbssStartToPhyConfig(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok() || !StartIbss(mac)) {
    state.SkipWithError("construction or IBSS start failed");
    return;
  }
  bench::DriverMeter meter(mac.device());
  auto join = IbssJoin();
  sched::Ticks virtualTicks = 0;
  for (auto _ : state) {
    ULONG before = g_phyConfig;
    // Ending the IBSS is awaited on the same counter as the start, so the counter is read again
    // before the join. With the old value the join's wait would end at once.
    mac.Set(MMAC_CMD_TERMINATION, nullptr, 0);
    LowerMac::RunUntil(g_phyConfig, before);
    LowerMac::Advance(2000);
    before = g_phyConfig;
    meter.Start();
    mac.Set(MMAC_CMD_JOIN, join.data(), kJoinRequestLength);
    virtualTicks += LowerMac::RunUntil(g_phyConfig, before);
    meter.Stop();
    if (g_phyConfig == before) {
      state.SkipWithError("no PhyConfigResponse");
      break;
    }
  }
  meter.Report(state, state.iterations(), "driver: IBSS start to PhyConfigResponse");
  // Average virtual time per start, skipped when no iteration ran so as not to divide by zero.
  if (state.iterations())
    state.counters["virtual_us"] =
        static_cast<double>(virtualTicks) / sched::kTicksPerUs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IbssStartToPhyConfig);

// One tick over `range(0)` peers, each heard from before the tick so none ages out.
void BM_AgeingTick(benchmark::State& state) {
  // The Tolvar table has room for peers 1 to 29; the 13 of the default family would not hold the
  // largest case of 16.
  LowerMac mac(sim::device::Family::Tolvar);
  if (!mac.ok() || !StartIbss(mac)) {
    state.SkipWithError("construction or IBSS start failed");
    return;
  }
  const ULONG peers = static_cast<ULONG>(state.range(0));
  std::vector<std::vector<UCHAR>> data;
  for (ULONG i = 1; i <= peers; ++i) {
    UCHAR peer[6];
    PeerAddress(i, peer);
    auto beacon = PeerFrame(peer, true);
    const ULONG before = g_changes;
    Receive(mac, beacon);
    LowerMac::RunUntil(g_changes, before);
    // Keeps a data frame from this peer for the loop, where it serves as the sign of life before a
    // tick.
    data.push_back(PeerFrame(peer, false));
  }
  if (mac.Peers() != peers) {
    state.SkipWithError("not every peer was added");
    return;
  }
  bench::DriverMeter meter(mac.device());
  for (auto _ : state) {
    // Refreshing the peers is left out of the timing, so the figure is the table walk alone.
    for (auto& frame : data) Receive(mac, frame);
    meter.Start();
    // The ageing event is raised directly, without waiting for its timer, so the clock need not
    // advance between ticks.
    fpStartFlowWithEvent(mac.fp(), MMAC_EV_STATION_TABLE_DAEMON, 0, nullptr, 0);
    sched::RunPending();
    meter.Stop();
  }
  // A lost peer would leave later ticks with a shorter table than the peers counter suggests.
  if (mac.Peers() != peers) state.SkipWithError("a peer aged out during the run");
  meter.Report(state, state.iterations(), "driver: one ageing tick");
  state.counters["peers"] = mac.Peers();
}
BENCHMARK(BM_AgeingTick)->Arg(1)->Arg(8)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
