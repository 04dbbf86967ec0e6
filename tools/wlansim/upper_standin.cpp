#include "tools/wlansim/upper_standin.h"

#include <mutex>
#include <set>
#include <utility>

#include "win_driver/framework/packet.h"
#include "win_driver/lower_mac/core/hmac_al_calls.h"

namespace wlansim {
namespace {
StatusObserver g_observer;
ReceiveObserver g_receiver;
SendCompleteObserver g_sendComplete;
std::mutex g_packetsLock;
std::set<MacPacket*> g_outstanding;
size_t g_stray = 0;
}  // namespace

void HandDown(MacPacket* packet) {
  std::lock_guard<std::mutex> hold(g_packetsLock);
  g_outstanding.insert(packet);
}
size_t OutstandingPackets() {
  std::lock_guard<std::mutex> hold(g_packetsLock);
  return g_outstanding.size();
}
size_t StrayCompletions() {
  std::lock_guard<std::mutex> hold(g_packetsLock);
  return g_stray;
}

void SetSendCompleteObserver(SendCompleteObserver observer) { g_sendComplete = std::move(observer); }
void SendComplete(MacPacket* packet, ULONG status) {
  {
    std::lock_guard<std::mutex> hold(g_packetsLock);
    if (g_outstanding.erase(packet) == 0) g_stray++;
  }
  if (g_sendComplete) g_sendComplete(packet, status);
}

void SetStatusObserver(StatusObserver observer) { g_observer = std::move(observer); }
void SetReceiveObserver(ReceiveObserver observer) { g_receiver = std::move(observer); }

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
  wlansim::SendComplete(packet, status);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor*, PacketQueue* packets) {
  wlansim::Indicate(packets);
  return NDIS_STATUS_SUCCESS;
}
