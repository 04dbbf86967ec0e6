// A lower MAC built over a simulated adapter, with a recording stand-in for the upper
// MAC's entry points and the binding's adapter context.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/packet.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_internal.h"

// The binding's adapter context as far as these tests need one.
struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  NDIS_HANDLE configHandle = nullptr;
  FlowProcessor* upperFp = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

namespace mmactest {

using sim::device::Family;

// What the upper MAC stand-in was called with.
struct UpperCalls {
  struct Status {
    FlowProcessor* fp;
    ULONG code;
    PVOID data;
    ULONG length;
    std::vector<UCHAR> bytes;  // the `length` bytes at data, copied as the upper MAC would
    ULONG heldSpinLocks;       // spin locks the indicating thread held
  };
  struct SendComplete {
    FlowProcessor* fp;
    MacPacket* packet;
    ULONG status;
  };
  std::vector<Status> statuses;
  std::vector<ULONG> resetCompletes;
  std::vector<SendComplete> sendCompletes;
  // Once a test hands packets down through HandDown, each must come back exactly once: a
  // completion of a packet not outstanding lands in `strayCompletions`.
  void HandDown(MacPacket* packet);
  std::vector<MacPacket*> outstanding;
  std::vector<MacPacket*> strayCompletions;
  bool trackCompletions = false;
  struct Receive {
    FlowProcessor* fp;
    MacPacket* packet;
    std::vector<UCHAR> frame;  // the MSDU's bytes as indicated
    RxPacketInfo info;
  };
  std::vector<Receive> receives;
  // How the upper side answers each indicated packet; without one it keeps nothing
  // (free-at-once word 1).
  std::function<void(MacPacket*)> receivePolicy;
};
UpperCalls& Upper();

// A stand-in for the upper MAC's flow processor: only its address is used.
FlowProcessor* UpperFp();

class MmacTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the lower MAC on a fresh adapter of the family (registry values set before).
  NDIS_STATUS Build(Family family);
  // The binding's halt: lower halt, cleanup, then destruction.
  void Destroy();

  FlowProcessor* fp() { return context_.lowerFp; }
  Mib* mib() { return fp()->mib; }
  ULONG Ordinal(ULONG ordinal) { return mibOrdTblGet(mib()->ordTable, ordinal); }
  platform::ndis::ConfigStore& registry() { return adapter_.config(); }
  sim::device::SimAdapter& dev() { return sim_->device; }
  sim::ucode::SimNic& nic() { return *sim_; }
  // Runs the virtual clock until the start-up that Build began has reported NIC set-up
  // complete (at most 200 ms). STATUS_SUCCESS when exactly one report came. The upper
  // MAC's records stay for the test to read.
  NTSTATUS BringUp();
  // How often the upper MAC was given a status code.
  size_t StatusCount(ULONG code) const;
  // Moves the virtual clock in 100 us steps, running what falls due.
  void Run(uint64_t us);

  // Subscribes a handler for an event under a service id of the built lower MAC.
  void Subscribe(ULONG eventId, ULONG serviceId, EventHandler handler);

  // Runs on the fresh simulated adapter before the lower MAC is built.
  std::function<void(sim::ucode::SimNic&)> beforeBuild_;

  platform::ndis::Adapter adapter_;
  std::unique_ptr<sim::ucode::SimNic> sim_;
  MiniportAdapterContext context_;
  bool built_ = false;
};

}  // namespace mmactest
