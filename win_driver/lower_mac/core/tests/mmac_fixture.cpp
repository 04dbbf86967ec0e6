/*
 * Plays the upper MAC and the adapter binding around a lower MAC that runs on a simulated NIC.
 * Status reports, reset and send completions and received packets end up in one shared record
 * behind Upper(), written under a mutex because flows may report from several threads. SetUp
 * resets the driver-wide state and installs the accessors through which the driver reaches the
 * adapter context; Build then constructs the lower MAC, and Destroy halts, cleans up and destroys
 * it in that order. TearDown calls Destroy itself and afterwards checks that packets, memory,
 * mappings and interrupts have all been given back.
 */
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

#include <algorithm>
#include <mutex>

#include "platform/sched/sched.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/status.h"
#include "win_driver/hardware/hw_common.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"

// ---- The upper MAC's entry points, recording ------------------------------------------
// Flows on several processors report at once (the threaded tests).
static std::mutex g_upperLock;

// The bytes are copied during the call, so a test can still read them when the caller's buffer is
// gone. A null `data` gives an empty copy whatever the length says.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor* upperFp, ULONG statusCode, PVOID data, ULONG length) {
  const auto* d = static_cast<const UCHAR*>(data);
  std::lock_guard<std::mutex> hold(g_upperLock);
  mmactest::Upper().statuses.push_back(
      {upperFp, statusCode, data, length, d ? std::vector<UCHAR>(d, d + length) : std::vector<UCHAR>{},
       static_cast<ULONG>(sched::HeldSpinLockCount())});
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG status) {
  std::lock_guard<std::mutex> hold(g_upperLock);
  mmactest::Upper().resetCompletes.push_back(status);
}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor* fp, MacPacket* packet, ULONG status) {
  std::lock_guard<std::mutex> hold(g_upperLock);
  mmactest::UpperCalls& upper = mmactest::Upper();
  upper.sendCompletes.push_back({fp, packet, status});
  // With tracking on, a completion removes one entry from `outstanding`. A second completion of
  // the same packet finds none and is filed as stray, which TearDown reports.
  if (upper.trackCompletions) {
    auto it = std::find(upper.outstanding.begin(), upper.outstanding.end(), packet);
    if (it == upper.outstanding.end())
      upper.strayCompletions.push_back(packet);
    else
      upper.outstanding.erase(it);
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor* fp, PacketQueue* packets) {
  if (!packets) return NDIS_STATUS_SUCCESS;
  std::function<void(MacPacket*)> policy;
  // `next` is read before the packet is answered, because the policy may free the packet or link
  // it into another queue.
  for (MacPacketLinks* l = packets->first, *next = nullptr; l; l = next) {
    next = l->next;
    // The cast relies on the links being at the start of MacPacket.
    auto* packet = reinterpret_cast<MacPacket*>(l);
    const auto* info = static_cast<const RxPacketInfo*>(packet->info);
    {
      // The lock covers the recording only and is released before the policy runs. std::mutex is
      // not recursive, so a policy that caused another upcall on this thread would otherwise
      // deadlock.
      std::lock_guard<std::mutex> hold(g_upperLock);
      mmactest::UpperCalls::Receive r{fp, packet, {}, info ? *info : RxPacketInfo{}};
      if (info && info->frame) r.frame.assign(info->frame, info->frame + info->frameLength);
      mmactest::Upper().receives.push_back(std::move(r));
      policy = mmactest::Upper().receivePolicy;
    }
    if (policy)
      policy(packet);
    else if (packet->freeAtOnce)
      *packet->freeAtOnce = 1;
  }
  return NDIS_STATUS_SUCCESS;
}

namespace mmactest {

// Call this before giving the packet to the driver: a completion that arrives first would find
// nothing outstanding and count as stray.
void UpperCalls::HandDown(MacPacket* packet) {
  std::lock_guard<std::mutex> hold(g_upperLock);
  trackCompletions = true;
  outstanding.push_back(packet);
}

UpperCalls& Upper() {
  static UpperCalls calls;
  return calls;
}

FlowProcessor* UpperFp() {
  static FlowProcessor upper{};
  return &upper;
}

namespace {

Alon* AlonOf(NDIS_HANDLE context) { return context ? static_cast<MiniportAdapterContext*>(context)->alon : nullptr; }

NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE ConfigOf(MiniportAdapterContext* a) { return a ? a->configHandle : nullptr; }
FlowProcessor* UpperOf(MiniportAdapterContext* a) { return a ? a->upperFp : nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}

}  // namespace

void MmacTest::SetUp() {
  sched::Reset();
  // Bus addresses are never reused; Brisel rings hold 32-bit addresses, so each test
  // starts the bus address space afresh (nothing of an earlier test is still mapped).
  platform::ndis::SetBusAddressBase(0x10000000ull);
  platform::PoolClearFaults();
  Upper() = UpperCalls{};
  // Driver-wide words of the hardware layer: each test starts from a fresh driver.
  DbgFlags = 0;
  AlonChipStep = 0;
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);
  // Static storage keeps both accessor tables valid after SetUp has returned.
  static const FlowAdapterAccess flowAccess = {HandleOf, ConfigOf};
  fpSetAdapterAccess(&flowAccess);
  static const MmacAdapterAccess access = {HandleOf, UpperOf, SetLower};
  mmacAlSetAdapterAccess(&access);
  context_.adapterHandle = adapter_.handle();
  context_.upperFp = UpperFp();
}

// Destroy comes first because shutting down may still complete packets, and the two packet checks
// need the final state. The simulated device goes after the driver, and the leak counts come last,
// when pending work, lookaside lists and the log have been released.
void MmacTest::TearDown() {
  Destroy();
  EXPECT_TRUE(Upper().strayCompletions.empty()) << "packets completed twice or never handed down";
  EXPECT_TRUE(Upper().outstanding.empty()) << Upper().outstanding.size() << " packets never completed";
  // Overrides outlive the fixture, so one left in place would replace a service in the next test.
  for (ULONG id = 1; id <= kMmacServiceRows; id++) mmacAlSetServiceOverride(id, nullptr);
  platform::PoolClearFaults();
  if (context_.configHandle) {
    NdisCloseConfiguration(context_.configHandle);
    context_.configHandle = nullptr;
  }
  if (sim_) {
    EXPECT_EQ(sim_->device.DescribeTeardownBreaches(), "") << "the driver broke the device's rules";
    platform::ndis::AttachDevice(adapter_.handle(), nullptr);
    sim_.reset();
  }
  sched::RunPending();
  OsDeleteAllLookasideLists();
  dbgLogRelease();
  EXPECT_EQ(platform::PoolOutstandingBytesAllTags(), 0u);
  if (platform::PoolOutstandingBytesAllTags()) platform::PoolDumpOutstanding();
  EXPECT_EQ(platform::ndis::SharedMemoryOutstanding().blocks, 0u);
  EXPECT_EQ(platform::ndis::MappedWindowCount(), 0);
  EXPECT_EQ(platform::ndis::RegisteredInterruptCount(), 0);
}

NDIS_STATUS MmacTest::Build(Family family) {
  sim_ = std::make_unique<sim::ucode::SimNic>(family);
  // The hook sees the new device before it is attached, so it can prepare conditions the
  // construction will meet.
  if (beforeBuild_) beforeBuild_(*sim_);
  platform::ndis::AttachDevice(adapter_.handle(), &sim_->device);
  context_.configHandle = platform::ndis::OpenConfiguration(adapter_.config());
  platform::ndis::ResourceList resources(adapter_.handle());
  NDIS_STATUS status = mmacAlMpInitialize(&context_, context_.configHandle, resources.get());
  built_ = status == NDIS_STATUS_SUCCESS;
  return status;
}

// The flag makes a second call harmless: a test may destroy the lower MAC itself and TearDown then
// does nothing here. Afterwards fp() returns null.
void MmacTest::Destroy() {
  if (!built_) return;
  built_ = false;
  FlowProcessor* lower = context_.lowerFp;
  mmacAlMpHalt(lower);
  mmacAlMpCleanup(lower);
  mmacAlMpDestroy(lower);
  context_.lowerFp = nullptr;
  context_.alon = nullptr;
}

// Rounds up to whole steps: Run(250) advances at t = 0, 100 and 200, 300 us in total. Run(0) does
// nothing.
void MmacTest::Run(uint64_t us) {
  for (uint64_t t = 0; t < us; t += 100) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

size_t MmacTest::StatusCount(ULONG code) const {
  size_t n = 0;
  for (const auto& s : Upper().statuses) n += s.code == code ? 1 : 0;
  return n;
}

// Looks before each 1 ms step, so it returns without moving the clock if the report is already
// there. A timeout and a repeated report both give STATUS_UNSUCCESSFUL.
NTSTATUS MmacTest::BringUp() {
  for (int ms = 0; ms < 200 && StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 0; ms++) Run(1000);
  return StatusCount(MMAC_STATUS_NIC_SETUP_COMPLETE) == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void MmacTest::Subscribe(ULONG eventId, ULONG serviceId, EventHandler handler) {
  // In a helper, ASSERT_EQ returns from the helper only: the test is marked as failed but carries
  // on.
  ASSERT_EQ(emRegisterHandlerForEvent(fp()->eventManager, eventId, serviceId, handler), NDIS_STATUS_SUCCESS);
}

}  // namespace mmactest
