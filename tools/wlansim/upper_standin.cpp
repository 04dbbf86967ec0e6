/*
 * Builds the lower MAC over a simulated NIC, lets a scenario's body drive it and takes it down
 * again, and answers the calls it makes upward. Statuses, received packets and send completions
 * come in through the hmacAlPt functions at the end and go on to observers held in file-wide
 * globals. RunLowerMac clears neither the observers nor the packet counts, so both carry over from
 * one run to the next. Deferred work runs as Run moves the virtual clock, which Command and
 * WaitForSetup do for their callers.
 */
#include "tools/wlansim/upper_standin.h"
#include "tools/wlansim/names.h"
#include "tools/wlansim/trace.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/packet.h"
#include "win_driver/framework/trace.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/test_support/binding_entries.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"
#include "win_driver/lower_mac/core/mmac.h"

namespace wlansim {
namespace {
StatusObserver g_observer;
ReceiveObserver g_receiver;
SendCompleteObserver g_sendComplete;
// Guards g_outstanding and g_stray; the observers above are outside it.
std::mutex g_packetsLock;
std::set<MacPacket*> g_outstanding;
size_t g_stray = 0;

// The accessor table in RunLowerMac is static, so the run's own choice of upper MAC passes through
// this pointer.
FlowProcessor* (*g_upperOf)(MiniportAdapterContext*) = nullptr;
NDIS_HANDLE HandleOf(MiniportAdapterContext* a) { return a ? a->adapterHandle : nullptr; }
NDIS_HANDLE ConfigOf(MiniportAdapterContext* a) { return a ? a->configHandle : nullptr; }
FlowProcessor* UpperOf(MiniportAdapterContext* a) { return g_upperOf ? g_upperOf(a) : nullptr; }
void SetLower(MiniportAdapterContext* a, FlowProcessor* fp, Alon* alon) {
  a->lowerFp = fp;
  a->alon = alon;
}
Alon* AlonOf(NDIS_HANDLE c) { return c ? static_cast<MiniportAdapterContext*>(c)->alon : nullptr; }
}  // namespace

// The distance is rounded up to whole steps: Run(250) moves 300 us, and Run(0) does not even run
// pending work.
void Run(uint64_t us) {
  for (uint64_t t = 0; t < us; t += 100) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

void WaitForSetup(const bool& done) {
  for (int ms = 0; ms < 200 && !done; ms++) Run(1000);
  Run(2000);
}

NDIS_STATUS Command(FlowProcessor* fp, ULONG oid, void* buffer, ULONG length) {
  ULONG read = 0, needed = 0;
  const NDIS_STATUS s = mmacAlMpSetInformation(fp, oid, buffer, length, &read, &needed);
  // The status is the entry's immediate answer; work left pending runs here and cannot change it.
  Run(2000);
  return s;
}

int RunLowerMac(sim::device::Family family, const LowerMacOptions& options, const std::function<int(LowerMac&)>& body) {
  sched::Reset();
  dbgLogConstruct();
  hwtest::InstallBindingEntries(AlonOf);
  g_upperOf = options.upperOf;
  static const FlowAdapterAccess flowAccess = {HandleOf, ConfigOf};
  fpSetAdapterAccess(&flowAccess);
  static const MmacAdapterAccess access = {HandleOf, UpperOf, SetLower};
  mmacAlSetAdapterAccess(&access);
  int rc = 0;
  {
    // The locals of this block die in reverse order, the NIC last, and g_upperOf is cleared after
    // them.
    sim::ucode::SimNic nic(family);
    platform::ndis::Adapter adapter;
    platform::ndis::AttachDevice(adapter.handle(), &nic.device);
    if (options.prepare) options.prepare(nic, adapter);
    MiniportAdapterContext context;
    context.adapterHandle = adapter.handle();
    context.configHandle = platform::ndis::OpenConfiguration(adapter.config());
    platform::ndis::ResourceList resources(adapter.handle());
    const sched::Ticks start = sched::Now();
    const NDIS_STATUS s = mmacAlMpInitialize(&context, context.configHandle, resources.get());
    if (s != NDIS_STATUS_SUCCESS) {
      std::fprintf(stderr, "wlansim: %s: %s\n", options.failure, wlansim::StatusText(s).c_str());
      rc = 1;
    } else {
      FlowProcessor* fp = context.lowerFp;
      LowerMac mac{nic, adapter, fp, start, sched::Now()};
      rc = body(mac);
      mmacAlMpHalt(fp);
      mmacAlMpCleanup(fp);
      mmacAlMpDestroy(fp);
    }
    NdisCloseConfiguration(context.configHandle);
    sched::RunPending();
    // Checked after a failed initialisation too; a breach replaces the body's result with 1.
    const std::string breaches = nic.device.DescribeTeardownBreaches();
    if (!breaches.empty()) {
      std::fprintf(stderr, "wlansim: the driver broke the device's rules:\n%s", breaches.c_str());
      rc = 1;
    }
    platform::ndis::AttachDevice(adapter.handle(), nullptr);
  }
  g_upperOf = nullptr;
  KeepLowerTrace();
  dbgLogRelease();
  return rc;
}

void HandDown(MacPacket* packet) {
  std::lock_guard<std::mutex> hold(g_packetsLock);
  // The set holds a packet once however often it is handed down, so a second completion of it
  // counts as stray.
  g_outstanding.insert(packet);
}
size_t OutstandingPackets() {
  std::lock_guard<std::mutex> hold(g_packetsLock);
  return g_outstanding.size();
}
size_t StrayCompletions() {
  std::lock_guard<std::mutex> hold(g_packetsLock);
  return g_stray;
}

void SetSendCompleteObserver(SendCompleteObserver observer) { g_sendComplete = std::move(observer); }
void SendComplete(MacPacket* packet, ULONG status) {
  {
    // The lock ends before the observer is called, so an observer can call HandDown or
    // OutstandingPackets without deadlocking on the non-recursive mutex.
    std::lock_guard<std::mutex> hold(g_packetsLock);
    if (g_outstanding.erase(packet) == 0) g_stray++;
  }
  if (g_sendComplete) g_sendComplete(packet, status);
}

void SetStatusObserver(StatusObserver observer) { g_observer = std::move(observer); }
void SetReceiveObserver(ReceiveObserver observer) { g_receiver = std::move(observer); }

void Indicate(PacketQueue* packets) {
  for (MacPacketLinks* l = packets ? packets->first : nullptr, *next = nullptr; l; l = next) {
    // Read before the packet is released below: after that its links may no longer be valid.
    next = l->next;
    auto* packet = reinterpret_cast<MacPacket*>(l);
    if (g_receiver) g_receiver(*packet);
    if (packet->freeAtOnce) *packet->freeAtOnce = 1;
  }
}

}  // namespace wlansim

NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID data, ULONG length) {
  if (wlansim::g_observer) wlansim::g_observer(code, data, length);
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket* packet, ULONG status) {
  wlansim::SendComplete(packet, status);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue* packets) {
  wlansim::Indicate(packets);
  return NDIS_STATUS_SUCCESS;
}
