// A Calvex lower MAC on the simulated adapter whose EEPROM holds a transmit-power
// calibration built from named fields, with helpers to send RXONs and read the tables.
#pragma once

#include <cstring>
#include <vector>

#include "sim/device/eeprom_image.h"
#include "sim/ucode/txpower_model.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {

// Layout 4: per group six samples from the weakest to the strongest: index 55 - 10i,
// power 10 + 16i quarter-dB, detector 200 - 30i; group maxima 60 half-dB; sample channels
// 6 (2.4 GHz) and 36, 64, 100, 140, 157, 165.
inline sim::device::CvxCalibArea LinearArea4() {
  sim::device::CvxCalibArea a;
  static constexpr uint8_t kChannels[7] = {6, 36, 64, 100, 140, 157, 165};
  for (auto& chain : a.groups)
    for (int g = 0; g < 7; g++) {
      auto& grp = chain[g];
      for (int i = 0; i < 6; i++)
        grp.samples[i] = {static_cast<uint8_t>(55 - 10 * i), static_cast<int8_t>(10 + 16 * i),
                          static_cast<uint8_t>(200 - 30 * i), 25};
      grp.max_power = 60;
      grp.sample_channel = kChannels[g];
    }
  return a;
}

// Layouts 1-3: five samples, index 50 - 10i and power 6 + 6i half-dB (6..30); groups at
// channels 6, 36, 64, 100, 140 with calibration temperature 30 and maxima 60.
inline sim::device::CvxCalibArea LinearAreaOrig() {
  sim::device::CvxCalibArea a;
  static constexpr uint8_t kChannels[5] = {6, 36, 64, 100, 140};
  for (auto& chain : a.groups_orig)
    for (int g = 0; g < 5; g++) {
      auto& grp = chain[g];
      for (int i = 0; i < 5; i++)
        grp.samples[i] = {static_cast<uint8_t>(50 - 10 * i), static_cast<int8_t>(6 + 6 * i), {1, 1}};
      grp.max_power = 60;
      grp.sample_channel = kChannels[g];
      grp.temperature = 30;
    }
  return a;
}

class CvxTest : public MmacTest {
 protected:
  // Builds and brings up the family with the image's fields.
  void Start(Family family, const sim::device::EepromFields& fields) {
    beforeBuild_ = [family, fields](sim::ucode::SimNic& nic) {
      nic.device.SetEeprom(sim::device::BuildEepromImage(family, fields));
    };
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    ASSERT_NE(data(), nullptr);
  }
  CalibService* calib() { return reinterpret_cast<CalibService*>(fpGetServiceName(fp(), "Calibration Service")); }
  CalibSlot* slot() { return prvMcalibTxSlot(calib()); }
  CvxTxPowerData* data() { return cvxData(slot()); }
  sim::ucode::TxPowerModel& model() { return nic().microcode.commands().TxPower(); }

  // An RXON record as the connection service keeps it (52 bytes).
  static std::vector<UCHAR> Rxon(ULONG channel, bool band24, bool ht40 = false, bool upper = false,
                                 UCHAR deviceType = 3, ULONG filterFlags = 0) {
    std::vector<UCHAR> r(52, 0);
    r[kCvxRxonDeviceType] = deviceType;
    ULONG flags = (band24 ? 1u : 0u) | (ht40 ? 1u << 25 : 0u) | (upper ? 1u << 22 : 0u);
    std::memcpy(&r[kCvxRxonFlags], &flags, 4);
    std::memcpy(&r[kCvxRxonFilterFlags], &filterFlags, 4);
    r[kCvxRxonChannel] = static_cast<UCHAR>(channel);
    return r;
  }
  // Stores the RXON as last sent for its context and posts the RXON-sent event.
  void SendRxon(std::vector<UCHAR> rxon) {
    const UCHAR type = rxon[kCvxRxonDeviceType];
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), type == 7 || type == 8 ? MIB_VL_PAN_RXON_SENT : MIB_VL_RXON_SENT,
                                       static_cast<ULONG>(rxon.size()), rxon.data()),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RXON_CMD_SENT, 0, rxon.data(), static_cast<ULONG>(rxon.size())),
              NDIS_STATUS_SUCCESS);
    Run(1000);
  }
  // The channel table's entry (chain, rate entry) of a channel record.
  ChannelTxPowerEntry* Entry(LONG band, ULONG channel, ULONG chain, ULONG entry, bool ht40 = false) {
    UCHAR* info = ht40 ? mibChTlbGetChannelCurrentInfoFat(mib()->chTable, band, static_cast<UCHAR>(channel))
                       : mibChTlbGetChannelCurrentInfo(mib()->chTable, band, static_cast<UCHAR>(channel));
    return info ? cvxEntry(info, chain, entry) : nullptr;
  }
  // Runs a function in a flow of the lower MAC, then what it posted.
  template <typename F>
  void InFlow(F f) {
    FlowContext* flow = cfConstruct(fp());
    ASSERT_NE(flow, nullptr);
    f(flow);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    Run(1000);
  }
  void SetTemperature(LONG celsius) { mibOrdTblSet(mib()->ordTable, MIB_TEMPERATURE, static_cast<ULONG>(celsius + 273)); }
};

}  // namespace mmactest
