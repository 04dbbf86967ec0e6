#include "win_driver/lower_mac/aux/tests/coex_fixture.h"

#include <mutex>

namespace coextest {

namespace {

std::mutex g_postedLock;  // the threaded test posts from several processors

NDIS_STATUS RecordPosted(MacService*, FlowContext*, MacEvent* event) {
  std::lock_guard<std::mutex> hold(g_postedLock);
  CoexTest::Posted().push_back(event->id);
  return NDIS_STATUS_SUCCESS;
}

// The neighbours' events, recorded under a stand-in's service id.
constexpr ULONG kRecorded[] = {MMAC_EV_NIC_CALIBRATION, MMAC_EV_RADIO_ON_REQUEST, MMAC_EV_CALIB_RF_ACTIVE,
                               MMAC_EV_COEX_SW_RF_OFF, MMAC_EV_COEX_STATUS_ERROR};
constexpr ULONG kRecorderService = 3;

}  // namespace

std::vector<ULONG>& CoexTest::Posted() {
  static std::vector<ULONG> posted;
  return posted;
}

void CoexTest::Start(ULONG enabled, ULONG mode, const std::string& forcedVector, sim::device::Family family) {
  Posted().clear();
  registry().SetInt("CoexistenceEnabled", enabled);
  registry().SetInt("CoexistenceSystemMode", mode);
  if (!forcedVector.empty()) registry().SetString("CoexistenceForcedVector", forcedVector);
  ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BringUp(), STATUS_SUCCESS);
  // The start-up asked for RF_ON and was granted (in flow with the table disabled, by the
  // arbiter otherwise); closing it leaves the service as the tests' own requests expect.
  // Mode 1 grants RF_ON without an envelope; a disabled service has nothing to close.
  ASSERT_EQ(ReadView().rfOnState(), RF_ON_MEDIUM_GRANTED);
  ASSERT_EQ(model().OpenMask(), enabled && mode != 1 ? 1u << CoexEventKind::RF_ON : 0u);
  if (enabled) {
    ASSERT_EQ(Release(COEX_REL_RF_ON), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(model().OpenMask(), 0u);
    ASSERT_EQ(ReadView().rfOnState(), RF_ON_NO_REQUEST);
  }
  model().ClearEnvelopeLog();
  mmactest::Upper().statuses.clear();
  for (ULONG id : kRecorded) Subscribe(id, kRecorderService, RecordPosted);
  ASSERT_EQ(Post(MMAC_EV_COEX_TABLE_SETUP), NDIS_STATUS_SUCCESS);
}

void CoexTest::Notify(ULONG status, ULONG mask) {
  UCHAR packet[kCoexNotificationLength] = {HOST_NTF_COEX, 0, 0x00, 0x80};
  for (int i = 0; i < 4; i++) {
    packet[4 + i] = static_cast<UCHAR>(status >> (8 * i));
    packet[8 + i] = static_cast<UCHAR>(mask >> (8 * i));
  }
  mmacAlCbNotification(fp(), packet, sizeof(packet));
}

View CoexTest::ReadView() {
  std::vector<char> area(kCoexVornRecordLength + 16, 0x5A);
  PVOID result = nullptr;
  VornAllocBuffer buffer{&result, area.data(), static_cast<ULONG>(area.size()), 16, {}, 0};
  KeInitializeSpinLock(&buffer.lock);
  View v;
  VornAllocBuffer* data = &buffer;
  EXPECT_EQ(Post(MMAC_EV_VORN_COEX, &data, sizeof(data)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(result, area.data() + 16);
  v.bytes.assign(area.begin() + 16, area.end());
  return v;
}

std::vector<ULONG> CoexTest::UpperCodes() const {
  std::vector<ULONG> codes;
  for (const auto& s : mmactest::Upper().statuses)
    if ((s.code & 0xFFFF0000) != MMAC_STATUS_FW_NOTIFICATION) codes.push_back(s.code);
  return codes;
}

ULONG CoexTest::CountUpper(ULONG code) const {
  ULONG n = 0;
  for (ULONG c : UpperCodes()) n += c == code;
  return n;
}

std::vector<UCHAR> CoexTest::LastUpperBytes(ULONG code) const {
  std::vector<UCHAR> bytes;
  for (const auto& s : mmactest::Upper().statuses)
    if (s.code == code) bytes = s.bytes;
  return bytes;
}

}  // namespace coextest
