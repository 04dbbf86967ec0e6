// The NET_BUFFER_LIST packet layer: completing sends and indicating received lists, with
// the upper-MAC counters of the binding (upper ordinals 59 and 60).
#pragma once

#include "platform/ndis/nbl.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"

// Completes each list of the chain alone, with the SendNblList's status and flags, and
// takes 1 off MIB_SENDS_IN_PROGRESS per list. Up to DISPATCH_LEVEL; the adapter lock must
// not be held (NDIS may send again from the completion).
void mpdlMpListSendComplete(FlowProcessor* upperFp, SendNblList* lists);
// Completes one list with `status`; flags bit 0 = DISPATCH_LEVEL. Takes 1 off
// MIB_SENDS_IN_PROGRESS when it is non-zero.
void mpdlMpPacketSendComplete(FlowProcessor* upperFp, NET_BUFFER_LIST* nbl, LONG status, UCHAR flags);
// Indicates one received list on port 0 when the adapter is running (counted in
// MIB_RX_INDICATIONS_OUTSTANDING unless `resources`). Up to DISPATCH_LEVEL; takes the
// adapter lock for the state test only. 0 when indicated, else STATUS_UNSUCCESSFUL (the
// caller frees the list).
NDIS_STATUS mpdlMpIndicateReceivePacket(FlowProcessor* upperFp, NET_BUFFER_LIST* nbl, MacPacket* packet,
                                        UCHAR resources);

// Frees the first NET_BUFFER's MDL and the list (up to DISPATCH_LEVEL).
void mpdlFreePacket(NET_BUFFER_LIST* nbl);

// Takes 1 off an upper ordinal when it is non-zero (compare-and-swap, any IRQL); the value
// it had, or 0 when nothing was taken.
ULONG mpCounterTakeOne(FlowProcessor* upperFp, ULONG ordinal);
// Adds to an upper ordinal (interlocked, any IRQL).
void mpCounterAdd(FlowProcessor* upperFp, ULONG ordinal, LONG addend);
ULONG mpCounterGet(FlowProcessor* upperFp, ULONG ordinal);
