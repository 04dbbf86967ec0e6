// Internals of the block-ack sessions shared by the scheduler's files.
#pragma once

#include "win_driver/lower_mac/scheduler/msched.h"
#include "win_driver/lower_mac/scheduler/mtid_ba.h"

// A reset begins: every active session's outstanding MPDUs complete with their states.
// Under the scheduler lock (MMAC_EV_RESET_INIT).
void prvMmacSchedAckResetInit(MmacSchedulerContext* s, FlowContext* flow);
// Resets of the sessions: every active session resumes (MMAC_EV_RESET_COMPLETE).
NDIS_STATUS prvMmacSchedAckResetComplete(MmacSchedulerContext* s, FlowContext* flow);
// Posts MMAC_EV_SCHED_ACK_TX_COMPLETE for every packet of the list, in order, the last with
// its completion-seen flag set. Under the scheduler's lock.
void prvMmacSchedAckSchedulerPostTxCompleteEvents(SchedAckScheduler* a, FlowContext* flow, PacketQueue* list);
// Makes the packet a descriptor for the transmit service (MMAC_EV_SCHED_ACK_TX_PACKET);
// on failure the packet is dropped. 0 or STATUS_INSUFFICIENT_RESOURCES.
NDIS_STATUS prvMmacSchedAckSchedulerProccessExtarctedPacket(SchedAckScheduler* a, FlowContext* flow, MacPacket* packet,
                                                             ULONG queueEmpty);
