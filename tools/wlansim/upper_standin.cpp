#include "tools/wlansim/upper_standin.h"

#include <utility>

#include "win_driver/framework/packet.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"

namespace wlansim {
namespace {
StatusObserver g_observer;
ReceiveObserver g_receiver;
}  // namespace

void SetStatusObserver(StatusObserver observer) { g_observer = std::move(observer); }
void SetReceiveObserver(ReceiveObserver observer) { g_receiver = std::move(observer); }
SendObserver g_sender;
void SetSendObserver(SendObserver observer) { g_sender = std::move(observer); }

void Indicate(PacketQueue* packets) {
  for (MacPacketLinks* l = packets ? packets->first : nullptr, *next = nullptr; l; l = next) {
    next = l->next;
    auto* packet = reinterpret_cast<MacPacket*>(l);
    if (g_receiver) g_receiver(*packet);
    if (packet->freeAtOnce) *packet->freeAtOnce = 1;
  }
}

}  // namespace wlansim

NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor*, ULONG code, PVOID data, ULONG length) {
  if (wlansim::g_observer) wlansim::g_observer(code, data, length);
  return NDIS_STATUS_SUCCESS;
}
void hmacAlPtResetComplete(FlowProcessor*, ULONG) {}
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor*, MacPacket* packet, ULONG status) {
  if (wlansim::g_sender) wlansim::g_sender(packet, status);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue* packets) {
  wlansim::Indicate(packets);
  return NDIS_STATUS_SUCCESS;
}
