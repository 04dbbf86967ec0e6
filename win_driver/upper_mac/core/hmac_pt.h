// Pt entry points of the upper MAC beyond those the lower MAC calls (hmac_al_calls.h).
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/memory.h"

struct MacPacket;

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

// A query down to the lower MAC (its OID road), up to DISPATCH_LEVEL: `length` bytes at
// `buffer`. The flow's status.
NDIS_STATUS hmacAlPtQueryInformation(FlowProcessor* upperFp, ULONG oid, PVOID buffer, ULONG length);

// Calls down into the lower MAC (its entry points, on the caller's thread, up to
// DISPATCH_LEVEL).
void hmacAlPtSendPackets(FlowProcessor* upperFp, PacketQueue* queue, ULONG count);
void hmacAlPtReturnPacket(FlowProcessor* upperFp, MacPacket* packet);
// A 4-byte lower ordinal's value (0 when it cannot be read).
ULONG hmacAlPtQueryOrdinal(FlowProcessor* upperFp, USHORT ordinal);
// A lower variable-length ordinal, copied under the lower MIB's lock; `length` holds the
// buffer's size and gets the bytes copied (or needed, with 0xC0010014).
NDIS_STATUS hmacAlPtQueryOrdinal(FlowProcessor* upperFp, USHORT ordinal, PVOID buffer, USHORT* length);
// A 4-byte lower ordinal with the status of the read (0, or the lower MAC's refusal with
// *value 0), and its write; up to DISPATCH_LEVEL.
NDIS_STATUS hmacAlPtGetOrdinal(FlowProcessor* upperFp, USHORT ordinal, ULONG* value);
NDIS_STATUS hmacAlPtSetOrdinal(FlowProcessor* upperFp, USHORT ordinal, ULONG value);
// TRUE once the lower MAC reports NIC set-up done.
BOOLEAN hmacAlPtIsNicSetupComplete(FlowProcessor* upperFp);
// Completes a pended NDIS reset (the upper system service calls it when the services
// answered the reset). Up to DISPATCH_LEVEL.
void hmacAlMpResetComplete(FlowProcessor* upperFp, NDIS_STATUS status);
