// Brisel's detector loop and the whole lower MAC: data frames to the simulated access
// point pass the calibration's frame choice on their way to the microcode.
#include "sim/ucode/txpower_legacy.h"
#include "win_driver/framework/status.h"
#include "win_driver/lower_mac/calibration/mcalib_brl_internal.h"
#include "win_driver/lower_mac/calibration/tests/mcalib_brl_fixture.h"
#include "win_driver/lower_mac/data_path/tests/msend_fixture.h"

namespace sendtest {
namespace {

class BrlStackTest : public SendRoadTest {
 protected:
  void SetUp() override {
    SendRoadTest::SetUp();
    sim::device::EepromFields f;
    f.brisel_txp = mmactest::LinearBriselCalib();
    beforeBuild_ = [f](sim::ucode::SimNic& nic) {
      nic.device.SetEeprom(sim::device::BuildEepromImage(mmactest::Family::Brisel, f));
      nic.device.SetTemperatureReading(20);
    };
    // A 5 GHz access point: OFDM rates only, so that the data frames can be measured.
    ap_.channel = 36;
    ap_.band = 1;
    ap_.rates = {0x8C, 0x12, 0x98, 0x24, 0xB0, 0x48, 0x60, 0x6C};
    ap_.extendedRates = {};
    rateScaling_ = true;
    Up(true, mmactest::Family::Brisel);
  }
  BriselTxPowerData* data() {
    return brlData(prvMcalibTxSlot(reinterpret_cast<CalibService*>(fpGetServiceName(fp(), "Calibration Service"))));
  }
  sim::ucode::LegacyTxPowerModel& model() { return nic().microcode.commands().LegacyTxPower(); }
  LONG Index(ULONG rate) {
    UCHAR* info = mibChTlbGetChannelCurrentInfo(mib()->chTable, static_cast<LONG>(ap_.band), ap_.channel);
    return info ? brlEntry(info, rate)->powerIndex : -1;
  }
  // One large frame (long enough for any OFDM rate); true when it was tagged.
  bool SendOne() {
    const size_t frames = nic().dma.Frames().size();
    Send({Packet(1400, 0x5A)});
    bool tagged = false;
    const auto all = nic().dma.Frames();
    for (size_t k = frames; k < all.size(); k++) {
      const auto& c = all[k].command;
      if (c.size() > 8 && (c[6] & 0x02)) tagged = true;  // flag 0x20000
    }
    return tagged;
  }
  std::vector<UCHAR> LastSuccess() {
    for (auto it = mmactest::Upper().statuses.rbegin(); it != mmactest::Upper().statuses.rend(); ++it)
      if (it->code == ADL_SV_STATUS_TXPWR_CALIB_SUCSESS) return it->bytes;
    return {};
  }
};

// The rate scaling starts the access point's data at 1 Mbit/s: a CCK frame first in its
// array stops the search, so the armed loop tags nothing and sends nothing.
TEST_F(BrlStackTest, CckDataFramesAreNotMeasured) {
  BriselTxPowerData* d = data();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->eepromCalValid);
  ASSERT_EQ(d->channel, ap_.channel);
  ASSERT_TRUE(d->flags & BRISEL_TXP_MEASURE_ARMED);
  const size_t tables = model().BriselTables().size();
  const LONG index = Index(0);
  for (int n = 0; n < 3; n++) EXPECT_FALSE(SendOne());
  EXPECT_TRUE(d->flags & BRISEL_TXP_MEASURE_ARMED);
  EXPECT_FALSE(d->flags & BRISEL_TXP_MEAS_PENDING);
  EXPECT_EQ(model().BriselTables().size(), tables);
  EXPECT_EQ(Index(0), index);
  EXPECT_TRUE(LastSuccess().empty());
}

}  // namespace
}  // namespace sendtest
