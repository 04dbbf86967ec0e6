// The channel validity checks over the lower MAC's channel table.
#include "platform/kernel/kernel.h"
#include "win_driver/framework/trace.h"
#include "win_driver/upper_mac/core/hmac_pt.h"
#include "win_driver/upper_mac/measurement/hmeasure.h"

namespace {

// Stores v least significant byte first, whatever the alignment of p: list type 11 becomes 0B 00
// 00 00.
void wr32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

// Returns null for a null flow as well as for a failed allocation, so callers need one test for
// both. Only band and listType are written here; a list type that takes a channel needs that byte
// set before the query. The block belongs to the flow's arena, hence no release in the callers.
UCHAR* request(FlowContext* flow, ULONG length, ULONG band, ULONG type) {
  auto* buffer = flow ? static_cast<UCHAR*>(cfAllocate(flow, length)) : nullptr;
  if (!buffer) return nullptr;
  wr32(buffer + ChannelListRequest::band, band);
  wr32(buffer + ChannelListRequest::listType, type);
  return buffer;
}

// Query of the list; the adaptation layer gives 0xE0020001 without a lower MAC.
NDIS_STATUS query(FlowProcessor* fp, UCHAR* buffer, ULONG length) {
  const NDIS_STATUS status = hmacAlPtQueryInformation(fp, MMAC_CMD_SUPPORTED_CHANNELS, buffer, length);
  if (status != NDIS_STATUS_SUCCESS) BREADCRUMB();
  return status;
}

// Whether `channel` heads one of the answer's records; the count is held to the records
// the buffer has room for.
UCHAR listed(const UCHAR* buffer, ULONG channel) {
  // (307040 - 12) / 1204 gives 255 whole records with 8 bytes left over. The count is a single
  // byte, so it reaches 255 at most and the last record still ends inside the buffer. A change to
  // either length must keep this bound. The function reads at kAllLength scale, so it must not be
  // given the shorter list type 11 buffer.
  const ULONG room = (ChannelListRequest::kAllLength - ChannelListRequest::records) / ChannelListRequest::kInfoSize;
  const ULONG count = buffer[ChannelListRequest::count] < room ? buffer[ChannelListRequest::count] : room;
  // The first byte of each 1204-byte record is compared with the full ULONG, so a channel above
  // 255 never matches. A count of 0 skips the loop and yields 0.
  for (ULONG i = 0; i < count; i++)
    if (buffer[ChannelListRequest::records + i * ChannelListRequest::kInfoSize] == channel) return 1;
  return 0;
}

}  // namespace

NDIS_STATUS hMeasureUtilCheckValidChannel(FlowProcessor* fp, FlowContext* flow, ULONG band, ULONG channel,
                                          ULONG listType, UCHAR* valid) {
  // Tested before the allocation, so a missing result pointer takes nothing from the arena.
  if (!valid) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR* buffer = request(flow, ChannelListRequest::kAllLength, band, listType);
  if (!buffer) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  const NDIS_STATUS status = query(fp, buffer, ChannelListRequest::kAllLength);
  // Leaves before *valid is written; the caller must look at the status before using the result.
  if (status != NDIS_STATUS_SUCCESS) return status;
  *valid = listed(buffer, channel);
  return NDIS_STATUS_SUCCESS;
}

// Channel comes before band here, the reverse of the other two checks; both are ULONG, so the
// compiler accepts swapped arguments.
NDIS_STATUS hMeasureUtilCheckChannelForSwitch(FlowProcessor* fp, FlowContext* flow, ULONG channel, ULONG band,
                                              UCHAR* valid) {
  if (!valid) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR* buffer = request(flow, ChannelListRequest::kAllLength, band, 2);
  if (!buffer) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // A failed query leaves the count at 0: "not valid".
  if (query(fp, buffer, ChannelListRequest::kAllLength) != NDIS_STATUS_SUCCESS) buffer[ChannelListRequest::count] = 0;
  *valid = listed(buffer, channel);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS hMeasureUtilCheckValidFatChannel(FlowProcessor* fp, FlowContext* flow, ULONG band, ULONG channel,
                                             ULONG position, UCHAR* valid) {
  if (!valid) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  UCHAR* buffer = request(flow, ChannelListRequest::kFatLength, band, 11);
  if (!buffer) return BREADCRUMB(), STATUS_UNSUCCESSFUL;
  // The channel is an input of list type 11 and has to be in place before the query, which uses
  // the same buffer for its answer.
  buffer[ChannelListRequest::channel] = static_cast<UCHAR>(channel);
  const NDIS_STATUS status = query(fp, buffer, ChannelListRequest::kFatLength);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The answer is one short record at offset 12, so info[3] is byte 15 of the 24. Bit 0 of info[0]
  // must be set whatever the position; then, for position 1, an info[3] of 1 or 4 gives 1 and a 3
  // gives 0.
  const UCHAR* info = buffer + ChannelListRequest::records;
  *valid = (info[0] & 1) && (info[3] == position || info[3] == kFatExtensionEither) ? 1 : 0;
  return NDIS_STATUS_SUCCESS;
}
