// The Tolvar radio calibrated at start-up through the host: with "CalibrationActive"
// 0x1177 (filter, DC, TX IQ, RX IQ, voltage, crosstalk and attenuation) the pass ends, NIC
// set-up completes, the firmware gets DC (type 0), LO (1), TX IQ (3) and RX IQ (4) once
// each, and the calibrated adapter connects.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"

namespace e2e {
namespace {

TEST(TolvarCalibrationTest, StartUpPassEndsAndSendsEachResultOnce) {
  StackOptions o;
  o.family = sim::device::Family::Tolvar;
  o.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("CalibrationActive", 0x1177); };
  o.eeprom = [](sim::device::EepromFields& f) {
    f.tolvar_rx_iq_version = 5;
    std::array<uint8_t, 96> records{};
    for (size_t k = 0; k < records.size(); k++) records[k] = static_cast<uint8_t>(k * 7 + 0x70);
    f.tolvar_rx_iq_records = records;
  };
  AssociatedStack s(o);
  ASSERT_TRUE(s.ok()) << s.error();
  const auto& model = s.microcode().commands().Calib();
  std::vector<std::pair<int, size_t>> results;
  for (const auto& r : model.Radio().Results()) results.emplace_back(r.type, r.data.size() + 4);
  using R = std::pair<int, size_t>;
  ASSERT_EQ(results, (std::vector<R>{{0, 484}, {1, 84}, {3, 44}, {4, 244}})) << "no second type 0";
  EXPECT_GT(model.Measurements(), 0u);
  ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS) << "the calibrated adapter connects";
}

}  // namespace
}  // namespace e2e
