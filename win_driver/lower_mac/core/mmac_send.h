// Host commands from the lower MAC's services down to the hardware layer.
#pragma once

#include "win_driver/hardware/mhiff_generic.h"
#include "win_driver/hardware/txq_queue.h"
#include "win_driver/lower_mac/core/mmac.h"

// Host commands that a MAC type does not take (dropped with success).
constexpr UCHAR HOST_CMD_REMOVE_STA = 0x19;
constexpr UCHAR HOST_CMD_RATE_SCALE = 71;
constexpr UCHAR HOST_CMD_COEX_PRIORITY_TABLE = 90;
constexpr UCHAR HOST_CMD_TX_ANTENNAS = 152;
constexpr UCHAR HOST_CMD_RX_GAINS = 177;
constexpr UCHAR HOST_CMD_DBM_CONFIG = 242;
constexpr UCHAR HOST_CMD_RESERVED_255 = 255;

// The IBSS connection service's ATIM request (sent as built: count, 3 zero bytes, stations).
constexpr UCHAR HOST_CMD_ATIM_REQUEST = 0x93;

// Drops what the MAC type does not take, fixes the length from the generation's table,
// translates the payload into the sending flow's arena, runs the checker when a check
// argument is given, and queues the command on the hardware layer's command queue.
// From a lower-MAC flow, up to dispatch level; takes the command queue's lock (through
// alonSendCommand). `completion` later gets the reply as a TxReply (pointer and length).
// Returns 0 (also for a dropped command), NDIS_STATUS_FAILURE, the translation's or the
// checker's status, or alonSendCommand's; 0xE0020001 for a missing argument.
NDIS_STATUS mmacAlSendCommandEx(FlowProcessor* fp, HostCommand* command, PVOID checkArgument,
                                PVOID completionContext, TxCompletionCallback completion);

// Pure; any IRQL.
// Whether a MAC type drops a host command without sending it.
bool mmacAlIsCommandDropped(ULONG macType, UCHAR commandId);
