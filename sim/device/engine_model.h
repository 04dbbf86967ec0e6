// The platform's management engine as the adapter shows it in register 0x000:
// - bit 22 reads back as the host wrote it only while the engine leaves the adapter to
//   the host; the engine holds it from the start when told to keep it, or from Keep();
// - bit 27 asks the engine to let go, which it does at the n-th ownership claim (bit 22
//   set) after that ask, or never;
// - a write of 0x10 to register 0x088 makes it let go when told to honour it;
// - bit 25 reads 1 while the engine holds the adapter (it has taken a released adapter
//   over and is ready for its interrupt), or as a test forces it.
#pragma once

#include <cstdint>
#include <optional>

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

  // The engine takes the adapter (true) or leaves it to the host (false). A new hold
  // needs a new wake request before claims count towards letting go.
  void Keep(bool on);
  // Bit 25 as the test wants it, whatever the hold; none: it follows the hold.
  void ForceStatusBit(std::optional<bool> value);

  bool Keeps() const { return keeps_; }
  bool WakeRequested() const { return wake_; }
  int ClaimsSinceWake() const { return claims_; }

 private:
  SimAdapter& device_;
  Config config_;
  bool keeps_;
  bool wake_ = false;
  int claims_ = 0;
  std::optional<bool> status_;
};

}  // namespace sim::device
