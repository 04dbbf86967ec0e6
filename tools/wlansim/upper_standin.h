// wlansim's stand-in for the upper MAC and the binding: the adapter context the lower MAC
// is built with, and the upper MAC's entry points, which hand each status report to the
// scenario that is running.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/family.h"
#include "win_driver/framework/flow.h"

struct Alon;
struct MacPacket;
namespace sim::ucode {
struct SimNic;
}
namespace platform::ndis {
class Adapter;
}

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  NDIS_HANDLE configHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

namespace wlansim {

// Receives every status the lower MAC indicates to the upper MAC (code, data, length).
using StatusObserver = std::function<void(ULONG code, const void* data, ULONG length)>;
void SetStatusObserver(StatusObserver observer);

// Receives every MSDU the lower MAC indicates; the stand-in keeps nothing of it.
using ReceiveObserver = std::function<void(const MacPacket& packet)>;
void SetReceiveObserver(ReceiveObserver observer);

// Receives every send completion (packet, status).
using SendCompleteObserver = std::function<void(MacPacket* packet, ULONG status)>;
void SetSendCompleteObserver(SendCompleteObserver observer);

// Packets handed down to the lower MAC, each of which must complete exactly once: a
// completion of a packet not outstanding is counted as stray.
void HandDown(MacPacket* packet);
size_t OutstandingPackets();
size_t StrayCompletions();

// Moves the virtual clock `us` in steps of 100 us, running what falls due.
void Run(uint64_t us);
// Moves the clock in 1 ms steps until `done` (200 ms at most), then 2 ms more.
void WaitForSetup(const bool& done);
// A set command through the lower MAC's OID entry, then 2 ms of the clock.
NDIS_STATUS Command(FlowProcessor* fp, ULONG oid, void* buffer, ULONG length);

// The lower MAC built over a simulated adapter, as the scenario's body sees it.
struct LowerMac {
  sim::ucode::SimNic& nic;
  platform::ndis::Adapter& adapter;
  FlowProcessor* fp;
  sched::Ticks initStart;  // just before mmacAlMpInitialize
  sched::Ticks initEnd;    // when it returned
};

struct LowerMacOptions {
  // The upper MAC's flow processor as the binding gives it; none when not set.
  FlowProcessor* (*upperOf)(MiniportAdapterContext*) = nullptr;
  // Runs on the fresh adapter before the lower MAC is initialised.
  std::function<void(sim::ucode::SimNic&, platform::ndis::Adapter&)> prepare;
  // What stderr says when the initialisation fails (with its status).
  const char* failure = "the lower MAC did not build";
};

// Resets the virtual clock and the trace log, installs the binding's entries and adapter
// access, and builds the lower MAC through mmacAlMpInitialize over a fresh adapter of the
// family; runs `body` on it, then halts, cleans up and destroys it. The body's result,
// or 1 when the lower MAC did not build.
int RunLowerMac(sim::device::Family family, const LowerMacOptions& options, const std::function<int(LowerMac&)>& body);

}  // namespace wlansim
