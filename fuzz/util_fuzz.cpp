// Arbitrary bytes as received elements, frames and packets: the element walkers, the rate
// parsers, the frame layout and the packet classification must stay within the input.
// Built once per entry point: FUZZ_ENTRY_ie (elements, rates of elements, frame layout),
// FUZZ_ENTRY_rate (rate codes and tables), FUZZ_ENTRY_packet (LLC and packet parsing).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ndis/nbl.h"
#include "win_driver/framework/trace.h"
#include "win_driver/framework/util.h"

namespace {

// Lists the elements of a body that lie wholly inside it, as the management-frame
// service fills a descriptor from a received frame.
void FillDescriptor(IeDescriptor* d, uint8_t* body, size_t length) {
  for (size_t at = 0; at + 2 <= length && at + 2 + body[at + 1] <= length; at += 2 + body[at + 1]) {
    ULONG list = IeKindTable[body[at]];
    if (body[at] == kIeIdVendor && body[at + 1] >= 4 && body[at + 5] == 0x33) list = kIeListHtCapabilities;
    utilAppendAnIePtrIntoIeDesc(nullptr, &d->lists[list], body + at);
  }
}

[[maybe_unused]] void Elements(const uint8_t* data, size_t size) {
  char text[kIeIdListTextLength];
  utilFormatIeIdList(data, static_cast<ULONG>(size), text);

  std::vector<uint8_t> body(data, data + size);
  IeDescriptor d{};
  FillDescriptor(&d, body.data(), body.size());
  RateMask mask = 0;
  ULONG foreign = 0;
  for (ULONG band = 0; band < 3; ++band) utilGetRatesFromIeDesc(&d, band, &mask, &foreign);
  for (const IeListNode* n = d.lists[kIeListSupportedRates].first; n != nullptr; n = n->next) {
    ULONG compatible = 0;
    for (ULONG kind = 0; kind < 4; ++kind) utilAreRatesCompatible(mask, kind, kind & 1, n->element, &compatible);
  }
  ULONG mbps = 0;
  utilGetMaxRate(mask, &mbps);
  utilGetHighestCommonRate(mask, ~mask, &mbps);

  // A received Aironet element copied into a frame under construction.
  {
    UCHAR build[kIeMaxLength];
    MgmtFrameDescriptor built{};
    built.writePosition = build;
    built.bodyEnd = build + sizeof(build);
    utilAddAiroNetIe(nullptr, &d, &built);
    utilClearIeDesc(&built.ie);
  }

  // Lay the elements out behind a header into an output whose capacity the input picks.
  MgmtFrameDescriptor frame{};
  frame.ie = d;
  frame.header.frameControl = size > 0 ? static_cast<USHORT>(data[0]) : 0;
  std::vector<uint8_t> out(size + 24);
  ULONG capacity = size > 1 ? static_cast<ULONG>((data[1] * out.size()) / 255) : 0;
  utilOrderMgmtFrame(&frame, out.data(), capacity, 1);
  utilClearIeDesc(&frame.ie);
}

[[maybe_unused]] void Rates(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    ULONG code;
    memcpy(&code, data + i, 4);
    utilUCodeRateToMbps(code);
    utilUCodeToRateIndex(code);
    RateStatOrdinals record{};
    record.band = data[i] % 3;
    record.preamble = data[i + 1] & 1;
    utilGetRateStatOrdinals(code, data[i + 2], &record);
    UtilRateBits bits;
    utilFromIntToRate(data[i + 3] & 1, code & 0xFF, &bits);
    const ExpectedTptEntry* e = nullptr;
    if (utilGetExpectTptEntryByRssi(static_cast<LONG>(code), data[i] & 3, data[i + 1] & 3, data[i + 2] & 1,
                                    data[i + 3] & 1, data[i + 3] & 2, &e) == NDIS_STATUS_SUCCESS) {
      ULONG v;
      utilGetTptFromEntry(e, code & 1, code & 2, code & 4, code & 8, code & 16, &v);
    }
  }
}

[[maybe_unused]] void Packets(const uint8_t* data, size_t size) {
  ULONG et = 0, offset = 0;
  PacketClassification pc;
  ParseLLCHeader(data, static_cast<ULONG>(size), &et, &pc, &offset);
  offset = 0;
  ndis5x::ParseLLCHeader(data, static_cast<ULONG>(size), &et, &pc, &offset);
  UtilGetClassType(size >= 2 ? data : nullptr);

  // The first two bytes choose where the packet is cut into up to three buffers.
  if (size < 2) return;
  size_t a = data[0] % (size - 1), b = a + data[1] % (size - 1 - a + 1);
  const uint8_t* p = data + 2;
  size_t n = size - 2;
  a = a < n ? a : n;
  b = b < n ? b : n;
  std::vector<std::vector<uint8_t>> pieces = {{p, p + a}, {p + a, p + b}, {p + b, p + n}};
  platform::ndis::TestNbl packet(pieces);
  CePacketParse(packet.nbl(), &pc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dbgLogConstruct();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so that a read past it is caught.
  std::vector<uint8_t> input(data, data + size);
  const uint8_t* p = input.empty() ? nullptr : input.data();
#if defined(FUZZ_ENTRY_ie)
  Elements(p, size);
#elif defined(FUZZ_ENTRY_rate)
  Rates(p, size);
#elif defined(FUZZ_ENTRY_packet)
  Packets(p, size);
#else
#error "FUZZ_ENTRY_ie, FUZZ_ENTRY_rate or FUZZ_ENTRY_packet"
#endif
  return 0;
}
