// The upper MAC's entry points that the lower MAC calls. The upper MAC implements them.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"

struct MacPacket;
struct PacketQueue;

// Each runs on the caller's thread, in the caller's flow context (up to DISPATCH_LEVEL),
// and takes no lock of the lower MAC.
// Runs the upper flow of the status's event (when its StatusEventMap has one) and hands
// the code to the binding's status indication. Nothing for a missing flow processor.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor* upperFp, ULONG statusCode, PVOID data, ULONG length);
// Upper event HMAC_EV_RESET_COMPLETE with the 4-byte status.
void hmacAlPtResetComplete(FlowProcessor* upperFp, ULONG status);
// Upper event HMAC_EV_RX_FRAME_ARRAY with the queue of received packets (one MSDU each).
// The upper side writes 1 into a packet's freeAtOnce word when it keeps nothing of it;
// else it hands the packet back later through mmacAlMpReturnPacket, on any thread.
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor* upperFp, PacketQueue* packets);
// Upper event HMAC_EV_TX_COMPLETE with {packet, status} on the flow processor given.
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor* fp, MacPacket* packet, ULONG status);
