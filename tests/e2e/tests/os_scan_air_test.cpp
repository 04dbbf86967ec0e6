// The scan of the OS's connection road on the air: the adapter's probe requests and the
// AP's answers go on the medium, each numbered by its sender, the answers acknowledged.
#include <gtest/gtest.h>

#include <map>

#include "sim/air/tshark.h"
#include "tests/e2e/test_capture.h"
#include "tests/e2e/tests/os_connect_scene.h"

namespace e2e {
namespace {

using namespace os;

// The first two bytes are read little-endian, so mask 0x0C isolates the frame type and 0xFC the
// type with its subtype. The frame must hold at least two bytes.
uint16_t Fc(const std::vector<uint8_t>& f) { return static_cast<uint16_t>(f[0] | f[1] << 8); }
// Copies six bytes without a bounds check; the loop below calls it only once a frame is known to
// hold 24 bytes.
sim::air::Mac At(const std::vector<uint8_t>& f, size_t at) {
  sim::air::Mac m{};
  std::copy(f.begin() + static_cast<std::ptrdiff_t>(at), f.begin() + static_cast<std::ptrdiff_t>(at + 6), m.begin());
  return m;
}

class OsScanAirTest : public ::testing::TestWithParam<sim::device::Family> {};

TEST_P(OsScanAirTest, TheProbeExchangeIsOnTheAirNumberedAndAcknowledged) {
  const TestCapture capture;
  StackOptions o;
  o.family = GetParam();
  OsLink l(o);
  ASSERT_TRUE(l.ok()) << l.stack.error();
  auto& scanner = l.stack.microcode().commands().Scanner();
  // Lends the scanner the AP's own sequence counter, so that frames sent under this BSSID form one
  // series for the step check below.
  scanner.ShareSequence(AssociatedStack::kBssid, [&l] { return l.stack.ap().TakeSequence(); });
  ASSERT_TRUE(l.stack.medium().CaptureTo(capture.path()));
  const size_t from = l.stack.medium().Capture().size();
  const auto r = l.Connect();
  ASSERT_TRUE(l.Connected()) << l.Text(r.connectMark);
  // The callback holds `l` by reference, so it is removed once the connection is done.
  scanner.ShareSequence(AssociatedStack::kBssid, nullptr);

  const auto air = l.stack.medium().Capture();
  const sim::air::Mac own = l.stack.own();
  size_t requests = 0, responses = 0;
  uint16_t lastRequestChannel = 0;
  std::map<sim::air::Mac, int> last;  // each sender's last management sequence number (its data not counted)
  for (size_t i = from; i < air.size(); i++) {
    const auto& f = air[i].bytes;
    // Shorter frames lack a full management header, and nonzero type bits mean control or data.
    if (f.size() < 24 || (Fc(f) & 0x0C) != 0) continue;
    const sim::air::Mac ta = At(f, 10);
    if ((Fc(f) & 0xFC) == 0x40 && ta == own) {
      requests++;
      lastRequestChannel = air[i].channel;
    }
    // The request channel starts at 0, so a response ahead of any request fails the channel
    // comparison.
    if ((Fc(f) & 0xFC) == 0x50 && ta == AssociatedStack::kBssid) {
      responses++;
      EXPECT_EQ(At(f, 4), own);
      EXPECT_EQ(air[i].channel, l.stack.channel());
      EXPECT_EQ(lastRequestChannel, air[i].channel) << "a probe response with no probe request before it";
    }
    // The low four bits are the fragment number: bytes 0x50 0x12 give 0x1250, hence sequence
    // 0x125.
    const int sequence = (f[22] | f[23] << 8) >> 4;
    if (last.count(ta)) {
      // Taken modulo 4096: 4095 then 0 is a step of 1, a repeat is 0, and 5 then 4 is 4095, which
      // fails. Gaps pass, since data frames may use numbers too.
      const int step = (sequence - last[ta]) & 0xFFF;
      EXPECT_TRUE(step > 0 && step < 2048) << "frame " << i << " subtype 0x" << std::hex << (Fc(f) & 0xFC) << std::dec
                                           << ": sequence " << sequence << " after " << last[ta];
    }
    last[ta] = sequence;
  }
  EXPECT_GT(requests, 0u);
  ASSERT_GT(responses, 0u);

  // Each probe response is acknowledged by the adapter on the air.
  EXPECT_EQ(dot11::Disconnect(l.stack.host()).status, NDIS_STATUS_SUCCESS);
  if (!sim::air::Tshark::Available()) return;
  const auto rows = sim::air::Tshark::Fields(capture.path(), {"wlan.fc.type_subtype", "wlan.ra"});
  size_t acked = 0;
  // Counts only an acknowledgement (0x001d) directly following a probe response (0x0005).
  for (size_t i = 1; i < rows.size(); i++)
    acked += rows[i - 1][0] == "0x0005" && rows[i][0] == "0x001d";
  EXPECT_EQ(acked, responses);
  for (const auto& p : sim::air::Tshark::Problems(capture.path())) ADD_FAILURE() << p.severity << ": " << p.text;
}

INSTANTIATE_TEST_SUITE_P(Families, OsScanAirTest,
                         ::testing::Values(sim::device::Family::Brisel, sim::device::Family::Tolvar,
                                           sim::device::Family::CalvexA),
                         [](const auto& info) { return std::string(sim::device::FamilyName(info.param)); });

}  // namespace
}  // namespace e2e
