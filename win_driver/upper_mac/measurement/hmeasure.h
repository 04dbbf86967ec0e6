// Channel validity checks of the upper MAC's measurement and spectrum services: whether
// a channel may be measured, switched to or used at 40 MHz, asked of the lower MAC's
// channel table through MMAC_CMD_SUPPORTED_CHANNELS.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"
#include "win_driver/lower_mac/core/mmac_oids.h"

// ChannelListRequest, the buffer of MMAC_CMD_SUPPORTED_CHANNELS in the lower MAC's layout:
// the byte offsets of its fields and the buffer lengths of the list types used here.
namespace ChannelListRequest {
constexpr ULONG band = 0;      // u32
constexpr ULONG listType = 4;  // u32
constexpr ULONG count = 8;     // byte, out: records returned
constexpr ULONG channel = 9;   // byte (list types 4, 5, 6, 11)
constexpr ULONG records = 12;
constexpr ULONG kInfoSize = 1204;     // a channel's current information
constexpr ULONG kAllLength = 307040;  // list types 1 and 2
constexpr ULONG kFatLength = 24;      // list type 11
}  // namespace ChannelListRequest
constexpr UCHAR kFatExtensionEither = 4;

// hMeasureUtilCheckValidChannel - *valid := 1 when `channel` is among the channels of
// `listType` (1 active-scan channels, 2 every valid channel) of `band`, else 0.
// Context: a flow of the upper MAC, up to DISPATCH_LEVEL; the 307,040-byte list comes
// from the flow's arena. Returns 0; STATUS_UNSUCCESSFUL (no arena block or argument);
// 0xE0020001 without a lower MAC; the query's status when it fails (valid untouched).
NDIS_STATUS hMeasureUtilCheckValidChannel(FlowProcessor* fp, FlowContext* flow, ULONG band, ULONG channel,
                                          ULONG listType, UCHAR* valid);
// hMeasureUtilCheckChannelForSwitch - the same check with list type 2, except that a
// failed query counts as "not valid". Returns 0 except for a missing buffer or argument
// (STATUS_UNSUCCESSFUL).
NDIS_STATUS hMeasureUtilCheckChannelForSwitch(FlowProcessor* fp, FlowContext* flow, ULONG channel, ULONG band,
                                              UCHAR* valid);
// hMeasureUtilCheckValidFatChannel - *valid := 1 when 40 MHz is allowed on `channel` of
// `band` with the extension channel at `position` (the EEPROM's position 4 allows
// either). Same context and results as hMeasureUtilCheckValidChannel.
NDIS_STATUS hMeasureUtilCheckValidFatChannel(FlowProcessor* fp, FlowContext* flow, ULONG band, ULONG channel,
                                             ULONG position, UCHAR* valid);
