/*
 * Runs link-quality handlers and OID requests in the simulated lower MAC and keeps what they post
 * or answer. Handle calls a handler directly in a flow, while QueryCmd and SetCmd go through the
 * miniport entries and then run the clock 2 ms for work still pending. Posted events gather in one
 * process-wide list, which LqRecord fills and SetUp empties, so a test counts only its own.
 */
#include "win_driver/lower_mac/link_quality/tests/mlq_fixture.h"

#include <cstring>

namespace mmactest {

std::vector<PostedEvent>& LqPosted() {
  static std::vector<PostedEvent> events;
  return events;
}

NDIS_STATUS LqRecord(MacService*, FlowContext*, MacEvent* event) {
  const auto* d = static_cast<const UCHAR*>(event->data);
  // The bytes are copied, so a test can read them after the flow has ended; null data is recorded
  // as empty whatever the length says.
  LqPosted().push_back({event->id, d ? std::vector<UCHAR>(d, d + event->length) : std::vector<UCHAR>{}});
  return NDIS_STATUS_SUCCESS;
}

void LqTest::SetUp() {
  McnctTest::SetUp();
  LqPosted().clear();
}

NDIS_STATUS LqTest::Handle(EventHandler handler, ULONG eventId, void* data, ULONG length) {
  return InFlow([&](FlowContext* flow) {
    MacEvent event{eventId, 0, data, length, nullptr};
    return handler(&Lq()->head, flow, &event);
  });
}

NDIS_STATUS LqTest::QueryCmd(ULONG oid, std::vector<UCHAR> bytes) {
  buffer_ = std::move(bytes);
  // A marker, so that a count written by the request differs from one left untouched.
  written_ = needed_ = 0xFFFF;
  const NDIS_STATUS status = mmacAlMpQueryInformation(fp(), oid, buffer_.empty() ? nullptr : buffer_.data(),
                                                      static_cast<ULONG>(buffer_.size()), &written_, &needed_);
  Run(2000);
  return status;
}

NDIS_STATUS LqTest::SetCmd(ULONG oid, std::vector<UCHAR> bytes) {
  buffer_ = std::move(bytes);
  written_ = needed_ = 0xFFFF;
  const NDIS_STATUS status = mmacAlMpSetInformation(fp(), oid, buffer_.empty() ? nullptr : buffer_.data(),
                                                    static_cast<ULONG>(buffer_.size()), &written_, &needed_);
  Run(2000);
  return status;
}

size_t LqTest::LqPostedCount(ULONG id) const {
  size_t n = 0;
  for (const auto& p : LqPosted()) n += p.id == id ? 1 : 0;
  return n;
}

std::vector<UCHAR> SnifferLinkRequest(ULONG requester, const std::array<UCHAR, 6>& f, const std::array<UCHAR, 6>& s) {
  std::vector<UCHAR> b(16, 0);
  std::memcpy(b.data(), &requester, 4);
  std::memcpy(&b[4], f.data(), 6);
  std::memcpy(&b[10], s.data(), 6);
  return b;
}

ULONG U32(const std::vector<UCHAR>& b, size_t at) {
  ULONG v = 0;
  // Reads 4 bytes unchecked: `at` + 4 must lie within `b`.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::vector<std::vector<UCHAR>> LqTest::SnifferIndications(ULONG requester) const {
  std::vector<std::vector<UCHAR>> out;
  for (const auto& d : StatusData(MMAC_STATUS_SNIFFER_STATS))
    if (d.size() >= 16 && U32(d, 0) == requester) out.push_back(d);
  return out;
}

}  // namespace mmactest
