// The Brisel radio calibrated at start-up through the host: with "CalibrationActive" 0x37
// (slots 0, 1, 2, 4 and 5) the firmware gets the filter, DC, TX IQ and RX IQ results in
// slot order before NIC set-up completes, they recover the impairments the simulated
// radio was given, and the calibrated adapter connects.
#include <gtest/gtest.h>

#include <vector>

#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"

namespace e2e {
namespace {

TEST(BriselCalibrationTest, StartUpCalibratesTheRadioThroughTheHost) {
  StackOptions o;
  o.family = sim::device::Family::Brisel;
  o.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("CalibrationActive", 0x37); };
  o.eeprom = [](sim::device::EepromFields& f) {
    f.brisel_rx_iq_marker = 1;
    f.brisel_rx_iq_groups = std::array<uint16_t, 5>{0x0102, 0x0304, 0x0506, 0x0708, 0x090A};
  };
  AssociatedStack s(o);
  ASSERT_TRUE(s.ok()) << s.error();
  const auto& model = s.microcode().commands().Calib();
  std::vector<std::pair<int, size_t>> results;
  for (const auto& r : model.Radio().Results()) results.emplace_back(r.type, r.data.size() + 4);
  using R = std::pair<int, size_t>;
  ASSERT_EQ(results, (std::vector<R>{{2, 8}, {0, 76}, {3, 24}, {4, 84}}));
  const sim::ucode::BriselRadio& radio = model.Brisel();
  EXPECT_EQ(radio.FilterResidual(*model.Radio().Applied(2)), 0);
  EXPECT_EQ(radio.DcResidual(*model.Radio().Applied(0), 1, 0), 0);
  EXPECT_LE(radio.TxIqResidual(*model.Radio().Applied(3)), 1);
  EXPECT_EQ((*model.Radio().Applied(4))[0], 0x01 + 128) << "group 0's high byte plus 128";
  ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS) << "the calibrated adapter connects";
}

}  // namespace
}  // namespace e2e
