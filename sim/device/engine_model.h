// The platform's management engine as the adapter shows it: register 0x000 bit 22 reads
// back as the host wrote it only while the engine leaves the adapter to the host; bit 27
// asks the engine to let go, which it does at the n-th ownership claim after that ask (or
// never); a write of 0x10 to register 0x088 makes it let go when told to honour it.
#pragma once

#include <cstdint>

#include "sim/device/sim_adapter.h"

namespace sim::device {

class EngineModel {
 public:
  struct Config {
    bool keeps = false;          // the engine holds the adapter at first
    int releaseAtClaim = 0;      // after a wake request: let go at this claim (0 = never)
    bool releaseOnRegister088 = false;
  };
  EngineModel(SimAdapter& device, Config config);
  EngineModel(const EngineModel&) = delete;
  EngineModel& operator=(const EngineModel&) = delete;

  bool Keeps() const { return keeps_; }
  bool WakeRequested() const { return wake_; }
  int ClaimsSinceWake() const { return claims_; }

 private:
  Config config_;
  bool keeps_;
  bool wake_ = false;
  int claims_ = 0;
};

}  // namespace sim::device
