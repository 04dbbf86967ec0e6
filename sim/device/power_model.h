// The adapter's side of the host's power hand-over and of the platform's D3:
// - register 0x058, the host's word on what it leaves behind: 0x20 arms wake-on-WLAN (the
//   running microcode stays alive through D3 on auxiliary power); 0x10 quiets the NIC,
//   after which register 0x054 bit 6 reads 1 (`quiet_us` later);
// - register 0x05C: 0x20 says the host is back, which disarms both;
// - EnterD3(), called by a test in the platform's place: main power goes. Unless
//   wake-on-WLAN is armed on a running NIC, the NIC comes back as from power-on: held in
//   reset (register 0x020 bit 0 set) with its microcode stopped.
#pragma once

#include <cstdint>

#include "sim/device/sim_adapter.h"

namespace sim::device {

class PowerModel {
 public:
  explicit PowerModel(SimAdapter& device, uint32_t quiet_us = 200);
  ~PowerModel();
  PowerModel(const PowerModel&) = delete;
  PowerModel& operator=(const PowerModel&) = delete;

  void EnterD3();

  bool WowArmed();
  bool Quiet();
  // Times EnterD3 found wake-on-WLAN armed and kept the microcode running.
  int D3Survived() const { return survived_; }
  int D3Entries() const { return entries_; }

 private:
  SimAdapter& device_;
  const uint32_t quiet_us_;
  bool armed_ = false;
  bool quiet_ = false;
  uint64_t quiet_event_ = 0;
  int entries_ = 0, survived_ = 0;
};

}  // namespace sim::device
