// The burst step of the connect scenario: data MSDUs to the associated access point.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/nbl.h"
#include "sim/air/medium.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"

// A data frame to the access point `bssid` from `own`: to the DS, a QoS data frame of
// `tid` when it is not negative, then an LLC/SNAP header of `ethertype` and `body` bytes
// of `fill`.
std::vector<uint8_t> DataFrame(const unsigned char* bssid, const unsigned char* own, ULONG body, UCHAR fill, int tid,
                               uint16_t ethertype);

// One data MSDU as the upper transmit service hands it down: an NBL of the whole frame
// and a scatter-gather list over bus memory; its first `header` bytes (MAC header and
// LLC) are the header copy, the rest the payload.
struct TxMsdu {
  TxMsdu(NDIS_HANDLE adapter, const std::vector<uint8_t>& frame, ULONG header);
  ~TxMsdu();
  TxMsdu(const TxMsdu&) = delete;
  TxMsdu& operator=(const TxMsdu&) = delete;
  MacTxPacketBlock block{};
  std::unique_ptr<platform::ndis::TestNbl> nbl;
  std::vector<uint8_t> sg;
  NDIS_HANDLE adapter = nullptr;
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa{};
  ULONG length = 0;
};

// Sends `count` data MSDUs to the simulated access point `bssid` on `channel` through the
// lower MAC of `family` over `medium`, prints their completions and the transmit
// statistics (and `capture`, the file the medium writes, when it is not empty). 0, or 1
// when an MSDU did not complete.
int RunBurst(FlowProcessor* fp, sim::ucode::SimNic& nic, NDIS_HANDLE adapter, sim::device::Family family,
             const unsigned char* bssid, unsigned short channel, int count, sim::air::Medium& medium,
             const std::string& capture);
