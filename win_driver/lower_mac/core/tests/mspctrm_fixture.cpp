/*
 * Drives the lower MAC through its query, set and event entries and keeps what comes back where a
 * test can read it. Query and Set put the request in buffer_ and let the driver answer in that
 * same memory, with the byte counts in written_ and needed_. Events that reach RecordPosted are
 * copied into one list shared by the whole process, which SetUp empties.
 */
#include "win_driver/lower_mac/core/tests/mspctrm_fixture.h"

#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace mmactest {

std::vector<SpectrumPosted>& PostedEvents() {
  static std::vector<SpectrumPosted> events;
  return events;
}

NDIS_STATUS RecordPosted(MacService*, FlowContext*, MacEvent* event) {
  const auto* d = static_cast<const UCHAR*>(event->data);
  // The bytes are copied so that a test can read them after the flow has ended; an event without
  // data gives an empty vector.
  PostedEvents().push_back({event->id, d ? std::vector<UCHAR>(d, d + event->length) : std::vector<UCHAR>{}});
  return NDIS_STATUS_SUCCESS;
}

void SpectrumTest::SetUp() {
  McnctTest::SetUp();
  PostedEvents().clear();
}

void SpectrumTest::TearDown() { McnctTest::TearDown(); }

void SpectrumTest::Subscriptions() {
  McnctTest::Subscriptions();
  // Calibration's and measurement's places (their rows are stand-ins).
  Subscribe(MMAC_EV_CHANNEL_POWER_CHANGE, 11, RecordPosted);
  Subscribe(MMAC_EV_CHANNEL_GETS_PASSIVE, 18, RecordPosted);
  Subscribe(MMAC_EV_RXON_CMD_UPDATED, 9, RecordPosted);
}

ULONG SpectrumTest::RegistryInt(const char* name) {
  const auto* v = registry().Find(name);
  // A stored value of 0xFFFFFFFF cannot be told from a missing one.
  return v ? v->integer : 0xFFFFFFFFu;
}

NDIS_STATUS SpectrumTest::Query(ULONG oid, std::vector<UCHAR> bytes) {
  buffer_ = std::move(bytes);
  // A count the call leaves alone keeps this marker, so a check for 0 or for a length fails.
  written_ = needed_ = 0xFFFF;
  return mmacAlMpQueryInformation(fp(), oid, buffer_.empty() ? nullptr : buffer_.data(),
                                  static_cast<ULONG>(buffer_.size()), &written_, &needed_);
}

NDIS_STATUS SpectrumTest::Set(ULONG oid, std::vector<UCHAR> bytes) {
  buffer_ = std::move(bytes);
  written_ = needed_ = 0xFFFF;
  return mmacAlMpSetInformation(fp(), oid, buffer_.empty() ? nullptr : buffer_.data(),
                                static_cast<ULONG>(buffer_.size()), &written_, &needed_);
}

NDIS_STATUS SpectrumTest::Post(ULONG eventId, const void* data, ULONG length) {
  return fpStartFlowWithEvent(fp(), eventId, 0, data, length);
}

void SpectrumTest::SetRxon(ULONG slot, const RxOnParams& rxon) {
  // A failed assertion returns only from this helper; the test that called it goes on.
  ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), slot, sizeof(rxon), &rxon), NDIS_STATUS_SUCCESS);
}

RxOnParams SpectrumTest::Rxon(ULONG slot) {
  RxOnParams r{};
  EXPECT_EQ(mibOrdVarLenTblGetLocked(mib(), slot, sizeof(r), &r), NDIS_STATUS_SUCCESS);
  return r;
}

size_t SpectrumTest::PostedCount(ULONG id) const {
  size_t n = 0;
  for (const auto& p : PostedEvents()) n += p.id == id ? 1 : 0;
  return n;
}

}  // namespace mmactest
