// The Calvex radio calibrated at start-up through the host: with "CalibrationActive"
// naming slots 0, 1, 3, 4 and 5 the firmware gets the filter, LO leakage, TX IQ, TX gain
// and RX IQ results in slot order before NIC set-up completes, and they recover the
// impairments the simulated radio was given.
#include <gtest/gtest.h>

#include <vector>

#include "sim/ucode/alive_microcode.h"
#include "tests/e2e/assoc_fixture.h"

namespace e2e {
namespace {

TEST(CalvexCalibrationTest, StartUpCalibratesTheRadioThroughTheHost) {
  for (sim::device::Family family : {sim::device::Family::CalvexB, sim::device::Family::CalvexA}) {
    SCOPED_TRACE(static_cast<int>(family));
    StackOptions o;
    o.family = family;
    o.registry = [](platform::ndis::ConfigStore& r) { r.SetInt("CalibrationActive", 0x3B); };
    AssociatedStack s(o);
    ASSERT_TRUE(s.ok()) << s.error();
    const auto& model = s.microcode().commands().Calib();
    std::vector<std::pair<int, size_t>> results;
    for (const auto& r : model.Radio().Results()) results.emplace_back(r.type, r.data.size() + 4);
    using R = std::pair<int, size_t>;
    EXPECT_EQ(results, (std::vector<R>{{16, 8}, {9, 508}, {11, 88}, {17, 46}, {12, 340}}));
    const bool oneByTwo = family == sim::device::Family::CalvexA;
    EXPECT_LE(model.Radio().LoResidual({0, 1, 2}), 1);
    EXPECT_LE(model.Radio().TxIqResidual(oneByTwo ? std::vector<int>{1} : std::vector<int>{0, 1, 2}), 1);
    EXPECT_EQ(model.Radio().FilterResidual(), 0);
    ASSERT_EQ(s.host().Restart(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(s.Associate(), NDIS_STATUS_SUCCESS) << "the calibrated adapter connects";
  }
}

}  // namespace
}  // namespace e2e
