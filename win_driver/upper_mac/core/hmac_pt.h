// Pt entry points of the upper MAC beyond those the lower MAC calls (hmac_al_calls.h).
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/memory.h"

// Data of a status-raised upper event.
struct StatusEventRecord {
  ULONG code;
  PVOID data;
  ULONG length;
};

// The hardware and software PHY states of a PHY-state status: the lower MAC's record
// (bytes 8 and 9 of at least 10) or the two-byte form (bytes 0 and 1). False when the data
// holds neither.
bool hmacDecodePhyState(const UCHAR* data, ULONG length, UCHAR* hardware, UCHAR* software);

// Runs HMAC_EV_RX_FRAME_ARRAY with the queue (up to DISPATCH_LEVEL).
NDIS_STATUS hmacAlPtIndicateReceivePacket(FlowProcessor* upperFp, PacketQueue* queue);
// A set down to the lower MAC (its OID road), up to DISPATCH_LEVEL; the flow's status.
NDIS_STATUS hmacAlPtSetInformation(FlowProcessor* upperFp, ULONG oid, PVOID buffer, ULONG length, ULONG* bytesRead,
                                   ULONG* bytesNeeded);
