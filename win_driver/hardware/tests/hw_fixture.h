// A hardware layer on a simulated adapter, with stand-ins for the NDIS binding's
// interrupt entries and recording upcalls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/device/sim_adapter.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/hardware/tests/alon_harness.h"

namespace hwtest {

using sim::device::Family;

struct Recorder {
  struct Frame {
    RxBuffer* buffer;
    UCHAR* packet;
    UCHAR id;
    UCHAR lowOnEntry;
    ULONG length;  // the indication's packetLength
  };
  std::vector<Frame> frames;
  std::vector<UCHAR> notifications;
  std::vector<ULONG> nicEvents;
  std::vector<std::string> order;  // what the DPC did, in order
  int meInterrupts = 0;
  int ssnReports = 0;
  bool keepFrames = false;
  std::function<void(AlonRxIndication*)> onFrame;
};

Recorder& Rec();

using hwharness::BindingContext;
using hwharness::InstallBindingEntries;

// A NIC state handler that records every event and accepts it.
NTSTATUS RecordingNicState(Alon* alon, ULONG event);

class HwTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates the Alon on a fresh adapter of `family` (registry values set before).
  NTSTATUS Create(Family family, bool message = false,
                  std::function<void(sim::device::SimAdapter&)> prepare = nullptr);
  void Destroy();
  // Powers the device up (power event 0x4000) so that MAC access works.
  void PowerUp();
  // Programs the receive ring, enables every cause and lets NIC events be recorded.
  void StartReceive();
  // Runs due DPCs.
  void Pump() { sched::RunPending(); }

  sim::device::SimAdapter& dev() { return *sim_; }
  NalObject* nal() { return alon_->nalObject; }
  IsrObject* isr() { return alon_->isrObject; }
  RxQueue* rx() { return alon_->rxQueue; }

  platform::ndis::Adapter adapter_;
  std::unique_ptr<sim::device::SimAdapter> sim_;
  NDIS_HANDLE config_ = nullptr;
  BindingContext context_;
  Alon* alon_ = nullptr;
  AlonUpcalls upcalls_{};
  bool check_leaks_ = true;
};

// Packets as the device writes them.
sim::device::RxPacket Frame(UCHAR id = 0xC3, size_t body = 40);
sim::device::RxPacket Notification(UCHAR id, size_t body = 16);
sim::device::RxPacket Reply(UCHAR id, UCHAR queue, size_t body = 8);

}  // namespace hwtest
