// The connection service's two answered commands through the microcode model: add-link
// until its ADD_LINK_RESP, and join until its PHY_CONFIG_RESP, per command in the
// driver's CPU time (the model's own time taken out) and in virtual time, with the pool
// allocations and register accesses they cost, on a CalvexB adapter.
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
#include "win_driver/lower_mac/core/mcnct.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/msys.h"

// Times a request from the set call that hands it to the driver until the status indication that
// answers it, on a lower MAC running over a simulated adapter and a virtual clock. LowerMac brings
// the driver up and takes it down, while the hmacAlPt functions take the upper MAC's place and
// turn indications into global counters. A benchmark notes a counter, sends its request through
// Set and lets RunUntil move the clock until the counter changes. Both benchmarks hand the beacon
// down before they join, and the add-link one also joins before its measured loop.
struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

namespace {
// Only the set-up counter is cleared for a new LowerMac. The other two run on across iterations
// and benchmarks, so a caller compares them with a value noted before its request.
ULONG g_setupComplete = 0, g_phyConfig = 0, g_addLink = 0;
}  // namespace

// The upper MAC only counts the answers it waits for.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID, ULONG) {
  if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) g_setupComplete++;
  if (code == MMAC_STATUS_PHY_CONFIG_RESP) g_phyConfig++;
  if (code == MMAC_STATUS_ADD_LINK_RESP) g_addLink++;
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }

namespace {

Alon* AlonOf(NDIS_HANDLE c) { return static_cast<MiniportAdapterContext*>(c)->alon; }
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a->adapterHandle; }
NDIS_HANDLE NoConfig(MiniportAdapterContext*) { return nullptr; }
FlowProcessor* NoUpper(MiniportAdapterContext*) { return nullptr; }
// The driver hands its flow processor and Alon back through this call. AlonOf and fp() read what
// it stores, and the destructor halts the driver only if lowerFp was set.
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

constexpr UCHAR kAp[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

class LowerMac {
 public:
  LowerMac() {
    sched::Reset();
    platform::ndis::SetBusAddressBase(0x10000000ull);
    dbgLogConstruct();
    hwtest::InstallBindingEntries(AlonOf);
    // Both access tables are static, so they stay valid after the constructor returns even if the
    // driver keeps just the pointer.
    static const FlowAdapterAccess flowAccess = {HandleOf, NoConfig};
    fpSetAdapterAccess(&flowAccess);
    static const MmacAdapterAccess access = {HandleOf, NoUpper, SetLower};
    mmacAlSetAdapterAccess(&access);
    nic_ = std::make_unique<sim::ucode::SimNic>(sim::device::Family::CalvexB);
    platform::ndis::AttachDevice(adapter_.handle(), &nic_->device);
    config_ = platform::ndis::OpenConfiguration(adapter_.config());
    context_.adapterHandle = adapter_.handle();
    platform::ndis::ResourceList resources(adapter_.handle());
    g_setupComplete = 0;
    ok_ = mmacAlMpInitialize(&context_, config_, resources.get()) == NDIS_STATUS_SUCCESS;
    // The destructor still runs after this early return, because the constructor ends normally, so
    // a failed start is cleaned up there.
    if (!ok_) return;
    mibOrdTblSet(fp()->mib->ordTable, MIB_SCAN_IDLE, 1);
    // Waits at most 200 steps of 1 ms of virtual time and stops at the first set-up indication.
    // The 2 ms after it let follow-up work run, and a second indication in that time makes the
    // count 2 and the construction fail.
    for (int ms = 0; ms < 200 && !g_setupComplete; ms++) Advance(1000);
    Advance(2000);
    ok_ = g_setupComplete == 1;
  }
  ~LowerMac() {
    if (context_.lowerFp) {
      mmacAlMpHalt(context_.lowerFp);
      mmacAlMpCleanup(context_.lowerFp);
      mmacAlMpDestroy(context_.lowerFp);
    }
    NdisCloseConfiguration(config_);
    // The device is detached before nic_ is freed, so the adapter is not left pointing at a
    // destroyed model.
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    nic_.reset();
    sched::RunPending();
    dbgLogRelease();
  }
  static void Advance(uint64_t us) {
    sched::AdvanceUs(us);
    sched::RunPending();
  }
  bool ok() const { return ok_; }
  FlowProcessor* fp() { return context_.lowerFp; }
  sim::device::SimAdapter& device() { return nic_->device; }
  NDIS_STATUS Set(ULONG oid, void* data, ULONG length) {
    ULONG read = 0, needed = 0;
    return mmacAlMpSetInformation(fp(), oid, data, length, &read, &needed);
  }
  // Runs the clock in 1 us steps until `counter` moves; the virtual time it took.
  static sched::Ticks RunUntil(const ULONG& counter, ULONG from) {
    // The counter is taken by reference because it changes inside Advance. After 100000 steps, 100
    // ms of virtual time, the wait gives up without an error, so callers must check the counter
    // themselves. An answer already counted during Set gives 0 ticks.
    const sched::Ticks start = sched::Now();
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

// A candidate beacon of an ESS with rates, DS and ERP elements.
std::vector<ULONG64> CandidateBeacon() {
  // ULONG64 storage aligns the buffer for 8-byte fields, and the length is rounded up to whole
  // words: 13 bytes would take 2.
  std::vector<ULONG64> storage((kBeaconUpdateLength + 7) / 8, 0);
  auto* data = reinterpret_cast<UCHAR*>(storage.data());
  const ULONG index = MIB_VL_CANDIDATE_BEACON;
  std::memcpy(data, &index, 4);
  auto* b = reinterpret_cast<ParsedBeacon*>(data + kBeaconUpdateRecordOffset);
  std::memcpy(b->bssid, kAp, 6);
  b->beaconInterval = 100;
  b->capability = 0x0421;
  // This points into the same heap block, which stays put when the vector is moved. A copied
  // vector would still refer to the old block.
  b->elements = b->buffer;
  // The elements take 5 + 10 + 3 + 3 + 6 = 27 bytes, the length both benchmarks pass to
  // ListElements, so change them together.
  const UCHAR elements[] = {0, 3, 'a', 'p', '1', 1, 8, 0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24,
                            3, 1, 6, 42, 1, 0, 50, 4, 0x30, 0x48, 0x60, 0x6C};
  std::memcpy(b->buffer, elements, sizeof(elements));
  return storage;
}

void ListElements(ParsedBeacon* b, ULONG length) {
  // Each step skips the id byte, the length byte and the body: the first element has length 3, so
  // the next starts at 5. The length passed in must end on an element boundary, since only the two
  // leading bytes are checked against it.
  for (ULONG at = 0; at + 2 <= length; at += 2 + b->buffer[at + 1])
    utilAppendAnIePtrIntoIeDesc(nullptr, &b->ie.lists[IeKindTable[b->buffer[at]]], b->buffer + at);
}

std::vector<UCHAR> Join() {
  std::vector<UCHAR> j(kJoinRequestLength, 0);
  const USHORT channel = 6;
  const ULONG kind = kConnectionKindInfrastructure;
  std::memcpy(j.data() + kJoinChannelOffset, &channel, 2);
  // The same address as in the candidate beacon and the add-link request, so all three name one
  // access point.
  std::memcpy(j.data() + kJoinBssidOffset, kAp, 6);
  std::memcpy(j.data() + kJoinKindOffset, &kind, 4);
  return j;
}

void BM_AddLinkToResponse(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  auto beacon = CandidateBeacon();
  auto* b = reinterpret_cast<ParsedBeacon*>(reinterpret_cast<UCHAR*>(beacon.data()) + kBeaconUpdateRecordOffset);
  ListElements(b, 27);
  mac.Set(MMAC_CMD_BEACON_ORDINAL_UPDATED, beacon.data(), kBeaconUpdateLength);
  auto join = Join();
  mac.Set(MMAC_CMD_JOIN, join.data(), kJoinRequestLength);
  // Lets the join's own work run before metering starts, so that it does not count towards the
  // first add-link.
  LowerMac::Advance(2000);
  UCHAR link[kLinkRequestLength] = {};
  std::memcpy(link, kAp, 6);
  link[6] = 1;
  bench::DriverMeter meter(mac.device());
  sched::Ticks virtualTicks = 0;
  for (auto _ : state) {
    // Noted before the request, so an answer that arrives during Set itself is still seen as a
    // change.
    const ULONG before = g_addLink;
    meter.Start();
    mac.Set(MMAC_CMD_ADD_LINK, link, sizeof(link));
    virtualTicks += LowerMac::RunUntil(g_addLink, before);
    meter.Stop();
    if (g_addLink == before) {
      state.SkipWithError("no ADD_LINK_RESP");
      // Leaves the loop instead of returning, so the report and the release of the element lists
      // below still run.
      break;
    }
  }
  meter.Report(state, state.iterations(), "driver: add-link to ADD_LINK_RESP");
  state.counters["virtual_us"] = static_cast<double>(virtualTicks) / sched::kTicksPerUs / state.iterations();
  // Clears the lists while the beacon storage their entries were built from still exists.
  utilClearIeDesc(&b->ie);
}
BENCHMARK(BM_AddLinkToResponse);

void BM_JoinToPhyConfigResponse(benchmark::State& state) {
  LowerMac mac;
  if (!mac.ok()) {
    state.SkipWithError("construction failed");
    return;
  }
  auto beacon = CandidateBeacon();
  auto* b = reinterpret_cast<ParsedBeacon*>(reinterpret_cast<UCHAR*>(beacon.data()) + kBeaconUpdateRecordOffset);
  ListElements(b, 27);
  mac.Set(MMAC_CMD_BEACON_ORDINAL_UPDATED, beacon.data(), kBeaconUpdateLength);
  auto join = Join();
  bench::DriverMeter meter(mac.device());
  sched::Ticks virtualTicks = 0;
  for (auto _ : state) {
    const ULONG before = g_phyConfig;
    meter.Start();
    // Every iteration repeats the same join on one lower MAC, so joins after the first start from
    // an already joined state.
    mac.Set(MMAC_CMD_JOIN, join.data(), kJoinRequestLength);
    virtualTicks += LowerMac::RunUntil(g_phyConfig, before);
    meter.Stop();
    if (g_phyConfig == before) {
      state.SkipWithError("no PHY_CONFIG_RESP");
      break;
    }
    LowerMac::Advance(50);  // the broadcast station's reply, outside the span
  }
  meter.Report(state, state.iterations(), "driver: join to PHY_CONFIG_RESP");
  state.counters["virtual_us"] = static_cast<double>(virtualTicks) / sched::kTicksPerUs / state.iterations();
  utilClearIeDesc(&b->ie);
}
BENCHMARK(BM_JoinToPhyConfigResponse);

}  // namespace

BENCHMARK_MAIN();
