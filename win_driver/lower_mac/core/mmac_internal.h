// Pieces shared by the lower MAC core's own files.
#pragma once

#include "win_driver/lower_mac/core/mmac.h"

// The upper MAC's flow processor, found through the adapter context; none without one.
FlowProcessor* mmacAlUpperFlowProcessor(FlowProcessor* fp);

// Returned packets whose flow could not start are kept per flow processor and handed to
// the receive service by the next return flow that starts.
bool mmacAlDeliverReturn(FlowProcessor* fp, MacPacket* packet);
void mmacAlKeepReturn(FlowProcessor* fp, MacPacket* packet);
void mmacAlDeliverKeptReturns(FlowProcessor* fp);
// Closes the receive upcalls and waits for those in flight; frames arriving later go
// straight back to the ring.
void mmacAlCloseReceive(FlowProcessor* fp);
ULONG mmacAlKeptReturnCount(FlowProcessor* fp);
// Gives the flow processor a place of its own for kept packets, one per adapter (false
// when the memory for it cannot be had). PASSIVE_LEVEL; takes the table's lock.
bool mmacAlTrackReturns(FlowProcessor* fp);
// Forgets the place and frees it; packets still kept are dropped with a breadcrumb (the
// receive ring they belong to is released with the hardware layer).
void mmacAlForgetReturns(FlowProcessor* fp);

// Replaces the AddService function of a service id (tests stand in for services with
// it); none restores the table's.
void mmacAlSetServiceOverride(ULONG serviceId, AddServiceFn addServiceFn);

// The WirelessMode override of BandType and ModulationType.
void prvMmacAlForceAppStr(Mib* mib);
