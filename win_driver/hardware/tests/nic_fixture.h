// A hardware layer on a whole simulated adapter (device, section-copy and transmit DMA
// engines, microcode), with the binding's interrupt entries stood in and recording
// upcalls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/miniport.h"
#include "platform/sched/sched.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/hardware/alon.h"
#include "win_driver/hardware/dbm_dump.h"
#include "win_driver/hardware/isr.h"
#include "win_driver/hardware/nic_state.h"
#include "win_driver/hardware/rx_queue.h"
#include "win_driver/hardware/tests/alon_harness.h"
#include "win_driver/hardware/txq_queue.h"

namespace nictest {

using sim::device::Family;

constexpr Family kAllFamilies[] = {Family::Brisel, Family::Tolvar, Family::CalvexA, Family::CalvexB,
                                   Family::CalvexC};

struct Upcalled {
  std::vector<std::vector<UCHAR>> notifications;  // header and what follows (up to 40 bytes)
  int frames = 0;
};

// One completion as the callback saw it.
struct Completion {
  PVOID context;
  UCHAR id;
  UCHAR flags;
  UCHAR slot;
  UCHAR queue;
  PVOID first;
  PVOID second;
  ULONG length;  // the reply's bytes from its header on
};

class NicTest : public ::testing::TestWithParam<Family> {
 public:
  static NDIS_STATUS RecordCompletion(PVOID context, const TxReply* reply, PVOID* pair);
  static std::vector<Completion>& Completions();
  static size_t CompletionCount();  // safe while completions run on other threads
  static Upcalled& Up();

 protected:
  void SetUp() override;
  void TearDown() override;

  NTSTATUS Create(Family family, bool message = false);
  void Destroy();
  // alonNicConfig(image, 0x14): polled bring-up to active.
  NTSTATUS BringUp(USHORT image = 0);
  bool Active() { return alon_ && alon_->nicStateHandler == nicStateActive; }
  void Pump() { sched::RunPending(); }
  // Moves the virtual clock in 100 us steps (device events, then DPCs) for `us`.
  void Run(uint64_t us);

  sim::ucode::SimNic& nic() { return *nic_; }
  sim::device::SimAdapter& dev() { return nic_->device; }
  ULONG CommandQueue() { return tfdCommandQueueIndex(alon_->mib.hardwareFlags); }
  TxQueue* Queue(ULONG q) { return tfdQueueMgrGetQueue(alon_->txQueueManager, q); }

  platform::ndis::Adapter adapter_;
  std::unique_ptr<sim::ucode::SimNic> nic_;
  NDIS_HANDLE config_ = nullptr;
  hwharness::BindingContext binding_;
  Alon* alon_ = nullptr;
  AlonUpcalls upcalls_{};
  bool check_leaks_ = true;
};

}  // namespace nictest
