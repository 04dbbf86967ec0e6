// Stands in for the microcode's receive side until its model exists: a frame heard on the
// channel of the main RXON in force goes into the receive ring as the receive
// notifications of the adapter's generation (0x1B on Brisel, 0xC3 on Tolvar, 0xC0 and
// 0xC1 on Calvex), received at 1 Mbit/s CCK on 2.4 GHz or 6 Mbit/s OFDM otherwise. No
// address filtering.
#pragma once

#include <vector>

#include "sim/air/rx_source.h"
#include "sim/ucode/fw_nic.h"

namespace sim::ucode {

// False when the adapter has no RXON, is on another channel or has no free buffer.
inline bool HearOnRxOnChannel(SimNic& nic, uint16_t channel, const std::vector<uint8_t>& frame) {
  const auto& rxOn = nic.microcode.commands().RxOnOf(0);
  if (!rxOn || rxOn->channel != channel) return false;
  air::Reception r;
  r.channel = channel;
  r.band24 = channel <= 14;
  r.cck = r.band24;
  r.rate = r.band24 ? 10 : 0x0D;
  auto packet = [](uint8_t id, std::vector<uint8_t> body) {
    device::RxPacket p;
    p.id = id;
    p.body = std::move(body);
    return p;
  };
  std::vector<device::RxPacket> packets;
  switch (nic.device.family()) {
    case device::Family::Brisel:
      packets = {packet(0x1B, air::Sxl(r, frame))};
      break;
    case device::Family::Tolvar:
      packets = {packet(0xC3, air::RxFrame(1, r, frame))};
      break;
    default: {
      const int macType = nic.device.family() == device::Family::CalvexC ? 3 : 2;
      packets = {packet(0xC0, air::RxPhy(macType, r)), packet(0xC1, air::RxMpdu(frame, r.status))};
    }
  }
  return nic.device.DeliverRx(packets);
}

}  // namespace sim::ucode
