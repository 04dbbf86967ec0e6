// The command-19 parameter sets as the microcode reads them (the same 36 bytes on every
// generation): u32 flags, then per access category {u16 CWmin, u16 CWmax, AIFSN byte,
// reserved byte, u16 TXOP}.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "sim/device/dma_tx.h"
#include "sim/ucode/command_model.h"

namespace sim::ucode {

struct QosAcSet {
  uint16_t cw_min = 0;
  uint16_t cw_max = 0;
  uint8_t aifsn = 0;
  uint16_t txop = 0;
  bool operator==(const QosAcSet&) const = default;
};
struct QosSet {
  uint32_t flags = 0;
  std::array<QosAcSet, 4> ac{};  // best effort, background, video, voice
};

// False for a payload shorter than 36 bytes.
bool DecodeQosParams(const std::vector<uint8_t>& payload, QosSet* out);
// Every command-19 set among the commands the device took, in order.
std::vector<QosSet> QosSetsOf(const std::vector<device::TxDma::Command>& commands);

}  // namespace sim::ucode
