// wlansim's stand-in for the upper MAC and the binding: the adapter context the lower MAC
// is built with, and the upper MAC's entry points, which hand each status report to the
// scenario that is running.
#pragma once

#include <functional>

#include "platform/ndis/miniport.h"
#include "win_driver/framework/flow.h"

struct Alon;
struct MacPacket;

struct MiniportAdapterContext {
  NDIS_HANDLE adapterHandle = nullptr;
  NDIS_HANDLE configHandle = nullptr;
  FlowProcessor* lowerFp = nullptr;
  Alon* alon = nullptr;
};

namespace wlansim {

// Receives every status the lower MAC indicates to the upper MAC (code, data, length).
using StatusObserver = std::function<void(ULONG code, const void* data, ULONG length)>;
void SetStatusObserver(StatusObserver observer);

// Receives every MSDU the lower MAC indicates; the stand-in keeps nothing of it.
using ReceiveObserver = std::function<void(const MacPacket& packet)>;
void SetReceiveObserver(ReceiveObserver observer);

// Receives every send completion (packet, status).
using SendCompleteObserver = std::function<void(MacPacket* packet, ULONG status)>;
void SetSendCompleteObserver(SendCompleteObserver observer);

// Packets handed down to the lower MAC, each of which must complete exactly once: a
// completion of a packet not outstanding is counted as stray.
void HandDown(MacPacket* packet);
size_t OutstandingPackets();
size_t StrayCompletions();

}  // namespace wlansim
