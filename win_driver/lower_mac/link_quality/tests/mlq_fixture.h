// The link-quality service in a lower MAC over the simulated adapter: its context, its
// handlers run in flows of their own, and the power service's view of its vote.
#pragma once

#include <array>
#include <vector>

#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_oids.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/tests/mcnct_fixture.h"
#include "win_driver/lower_mac/link_quality/mlq_internal.h"

namespace mmactest {

constexpr ULONG kLqServiceId = 9;

// Events posted into the recorder's flows, with their data.
std::vector<PostedEvent>& LqPosted();
NDIS_STATUS LqRecord(MacService*, FlowContext*, MacEvent* event);

// The smart sniffer's link command: requester, then the addresses F and S.
std::vector<UCHAR> SnifferLinkRequest(ULONG requester, const std::array<UCHAR, 6>& f, const std::array<UCHAR, 6>& s);
// The little-endian word at `at` of `b`.
ULONG U32(const std::vector<UCHAR>& b, size_t at);

class LqTest : public McnctTest {
 protected:
  void SetUp() override;
  LinkQualityService* Lq() { return reinterpret_cast<LinkQualityService*>(fp()->services->slots[kLqServiceId - 1]); }
  // One of the service's handlers in a flow of its own, for an event of `eventId` with
  // `data`; the flow's status (the clock then runs 2 ms).
  NDIS_STATUS Handle(EventHandler handler, ULONG eventId, void* data = nullptr, ULONG length = 0);
  // Internal commands through the lower MAC's OID entry; the buffer stays in buffer_.
  NDIS_STATUS QueryCmd(ULONG oid, std::vector<UCHAR> bytes);
  NDIS_STATUS SetCmd(ULONG oid, std::vector<UCHAR> bytes);
  size_t LqPostedCount(ULONG id) const;
  // The sniffer indications of `requester` since the status records were last cleared.
  std::vector<std::vector<UCHAR>> SnifferIndications(ULONG requester) const;

  std::vector<UCHAR> buffer_;
  ULONG written_ = 0, needed_ = 0;
};

}  // namespace mmactest
