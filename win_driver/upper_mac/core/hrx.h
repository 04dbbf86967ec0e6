// The upper receive service (service 9, "HmacRxService"): received frame arrays from the
// lower MAC become the build's packets for NDIS, lent until NDIS returns them.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/framework/packet.h"
#include "win_driver/upper_mac/core/htx.h"

// Data of HMAC_EV_RX_DATA and HMAC_EV_RX_DATA_FRAME (HMAC_EV_RX_MGMT_FRAME carries the
// management-frame service's RxMgmtFrameRecord).
struct RxIndicateRecord {
  RxPacketInfo* info;
  UCHAR* frame;
  ULONG frameLength;
};

// Data of HMAC_EV_CCX_FRAME_DATA (read by the policy and the QoS service): the receive
// record, the received frame (802.11 header first), the IAPP message from its LLC/SNAP
// header, that message's length, and the frame's length from its header on.
struct CcxFrameDataRecord {
  const void* receive;
  const UCHAR* frame;
  const UCHAR* body;
  ULONG bodyLength;
  ULONG frameLength;
};
static_assert(sizeof(CcxFrameDataRecord) == 32);

// Data of HMAC_EV_RX_RETURN_PACKET. giveBack is 1 when NDIS returned the list (the packet
// goes back to the lower MAC once its last list is back), 0 when the upper MAC ends the
// packet itself through its done word.
struct RxReturnRecord {
  MacPacket* packet;
  OsPacket* nbl;
  ULONG status;
  ULONG giveBack;
};

constexpr ULONG kHrxServiceId = 9;
constexpr ULONG kHrxBlockBytes = 4096;
constexpr ULONG kHrxQosHeaderBytes = 26;
// The longest A-MSDU subframe body that fits a block behind its 26-byte header.
constexpr ULONG kHrxMaxSubframeBody = kHrxBlockBytes - kHrxQosHeaderBytes;

// Creates the service (PASSIVE_LEVEL): context, its "W3Rx" list pool, the HMAC_EV_INIT
// subscription. 0, or STATUS_INSUFFICIENT_RESOURCES with nothing kept.
NDIS_STATUS hrxAddService(FlowProcessor* fp, ULONG serviceId, MacService** out);
// The indications outstanding (lists with NDIS, not counting the resources-flag ones).
LONG hrxOutstanding(MacService* service);
