// Channel validity checks of the upper MAC's measurement and spectrum services: whether
// a channel may be measured, switched to or used at 40 MHz, asked of the lower MAC's
// channel table through MMAC_CMD_SUPPORTED_CHANNELS.
#pragma once

#include "platform/ndis/ndis.h"
#include "win_driver/framework/flow.h"

constexpr ULONG MMAC_CMD_SUPPORTED_CHANNELS_QUERY = 0xFF000101;

// ChannelListRequest: the buffer of MMAC_CMD_SUPPORTED_CHANNELS in the lower MAC's layout
// (u32 band; u32 list type; byte count out; byte channel; 2 spare; the records from 12).
constexpr ULONG kChannelListBand = 0;
constexpr ULONG kChannelListType = 4;
constexpr ULONG kChannelListCount = 8;
constexpr ULONG kChannelListChannel = 9;
constexpr ULONG kChannelListRecords = 12;
constexpr ULONG kChannelListInfoSize = 1204;      // a channel's current information
constexpr ULONG kChannelListAllLength = 307040;   // list types 1 and 2
constexpr ULONG kChannelListFatLength = 24;       // list type 11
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
