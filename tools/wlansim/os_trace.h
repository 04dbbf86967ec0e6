// The OS roads' printing: the connection commands the microcode took, the management
// frames on the air and the connection indications, each with its virtual time.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ndis/host/dot11_connect.h"
#include "sim/air/medium.h"
#include "sim/ucode/alive_microcode.h"

namespace wlansim {

std::string MacText(const uint8_t* a);
double Ms(uint64_t us);

// What a road prints as it goes: new connection commands, management frames (beacons
// and data only counted, the scan's probe exchanges left to the capture) and indications
// since the last look.
class Trace {
 public:
  Trace(platform::ndis::host::HostAdapter& adapter, sim::ucode::Microcode& microcode, sim::air::Medium& medium);
  void Step(const platform::ndis::host::dot11::OsStep& s);
  // Prints what happened since the last call, in time order (commands and indications
  // carry the time of the look, frames their own).
  void Flush();
  size_t DataFrames() const { return data_; }

 private:
  platform::ndis::host::HostAdapter& adapter_;
  sim::ucode::Microcode& microcode_;
  sim::air::Medium& medium_;
  size_t commands_ = 0, frames_ = 0, statuses_ = 0, data_ = 0;
};

}  // namespace wlansim
