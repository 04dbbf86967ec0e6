/*
 * Turns the payloads of QoS parameter commands into sets of channel-access values, one set per
 * command that decodes; other commands and payloads that are too short are left out.
 */
#include "sim/ucode/qos_model.h"

namespace sim::ucode {

bool DecodeQosParams(const std::vector<uint8_t>& p, QosSet* out) {
  if (p.size() < 36 || !out) return false;
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(p[at] | p[at + 1] << 8); };
  out->flags = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
  for (size_t i = 0; i < 4; i++) {
    // Category 2 starts at byte 20; its reserved byte 25 is skipped.
    const size_t at = 4 + 8 * i;
    out->ac[i] = {u16(at), u16(at + 2), p[at + 4], u16(at + 6)};
  }
  return true;
}

std::vector<QosSet> QosSetsOf(const std::vector<device::TxDma::Command>& commands) {
  std::vector<QosSet> out;
  for (const auto& c : commands) {
    QosSet s;
    if (c.id == kQosParamsCommand && DecodeQosParams(c.payload, &s)) out.push_back(s);
  }
  return out;
}

}  // namespace sim::ucode
