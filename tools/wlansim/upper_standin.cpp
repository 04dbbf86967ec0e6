#include "tools/wlansim/upper_standin.h"

#include <utility>

#include "win_driver/lower_mac/core/hmac_al_calls.h"

namespace wlansim {
namespace {
StatusObserver g_observer;
}  // namespace

void SetStatusObserver(StatusObserver observer) { g_observer = std::move(observer); }

}  // namespace wlansim

NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID data, ULONG length) {
  if (wlansim::g_observer) wlansim::g_observer(code, data, length);
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket*, ULONG) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue*) { return NDIS_STATUS_SUCCESS; }
