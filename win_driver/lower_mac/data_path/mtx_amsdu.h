// The aggregate packet of an A-MSDU: a packet of the driver's own whose NET_BUFFER_LIST
// describes one 4,096-byte block of subframes, with the MSDUs packed into it.
#pragma once

#include "platform/ndis/nbl.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"

constexpr ULONG kAmsduDataBytes = 4096;

struct AmsduPacketBlock {
  MacPacket head;
  TxPacketInfo info;
  PacketQueue packed;  // the MSDUs inside, completed with the aggregate
  UCHAR* data;
  MDL* mdl;
  NET_BUFFER_LIST* nbl;
  ULONG magic;
};

// The block of an aggregate packet, or none for any other packet. Any IRQL.
AmsduPacketBlock* mtxAmsduBlockOf(MacPacket* packet);
// The aggregate is done (MMAC_EV_TX_STATUS_224): each packed MSDU goes up once with
// `status`, then the list, MDL, data block and packet block are freed. Up to DISPATCH_LEVEL.
void mtxAmsduComplete(FlowProcessor* lowerFp, MacPacket* packet, ULONG status);
