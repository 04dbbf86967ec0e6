// The upper MAC's entry points that the lower MAC calls. The upper MAC implements them.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"

struct MacPacket;

// Each runs on the caller's thread, in the caller's flow context (up to DISPATCH_LEVEL),
// and takes no lock of the lower MAC.
// Runs the upper flow of the status's event (when its StatusEventMap has one) and hands
// the code to the binding's status indication. Nothing for a missing flow processor.
NDIS_STATUS hmacAlPtIndicateStatus(FlowProcessor* upperFp, ULONG statusCode, PVOID data, ULONG length);
// Upper event HMAC_EV_RESET_COMPLETE with the 4-byte status.
void hmacAlPtResetComplete(FlowProcessor* upperFp, ULONG status);
// Upper event HMAC_EV_TX_COMPLETE with {packet, status} on the flow processor given.
NDIS_STATUS hmacAlPtSendComplete(FlowProcessor* fp, MacPacket* packet, ULONG status);
