// A Brisel lower MAC on the simulated adapter whose EEPROM holds a transmit-power
// calibration built from named fields, with helpers for RXONs, OIDs and the loop.
#pragma once

#include <cstring>
#include <optional>
#include <vector>

#include "sim/device/eeprom_image.h"
#include "sim/ucode/txpower_legacy.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/calibration/mcalib_brl_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {

// Every group: samples at indices 10..50 with powers 70..30 half-dB (one index per
// half-dB), maximum 40 half-dB, calibration temperature 20; sample channels 6, 36, 60, 120
// and 157; a VP curve of 10n + 50 (c3 = 20 << 20, c4 = 50 << 20).
inline sim::device::BriselTxpCalib LinearBriselCalib(uint16_t version = 4) {
  sim::device::BriselTxpCalib c;
  c.version = version;
  static constexpr uint8_t kChannels[5] = {6, 36, 60, 120, 157};
  for (int g = 0; g < 5; g++) {
    auto& grp = c.groups[g];
    // Index and power add up to 80, so a target of 15 dBm, which is 30 half-dB, lands on index 50;
    // tests count on that number.
    for (int i = 0; i < 5; i++) grp.samples[i] = {static_cast<uint8_t>(10 + 10 * i), static_cast<int8_t>(70 - 10 * i)};
    // The curve is c3 * n / 2 + c4 in units of 1 << 20: level 30 reads 20 * 30 / 2 + 50 = 350.
    grp.c[3] = 20 << 20;
    grp.c[4] = 50 << 20;
    grp.max_power = 40;
    grp.sample_channel = kChannels[g];
    // Equal to Start's default reading, so the temperature correction is 0 unless a test asks for
    // another.
    grp.temperature = 20;
  }
  c.rx_gains = {40, 41, 42, 43, 44};
  return c;
}

// The helpers that reach the driver need a built adapter, so a test calls Start or StartCalibrated
// before them.
class BrlTest : public MmacTest {
 protected:
  void Start(const sim::device::EepromFields& fields, uint16_t deviceId = 0x4220, int32_t temperature = 20) {
    // Kept for Build to run on the simulated adapter, so that the driver finds the image and the
    // temperature when it first reads them. The captures are copies because the hook outlives this
    // call's arguments.
    beforeBuild_ = [fields, deviceId, temperature](sim::ucode::SimNic& nic) {
      nic.device.SetEeprom(sim::device::BuildEepromImage(Family::Brisel, fields));
      nic.device.SetPciDeviceId(deviceId);
      nic.device.SetTemperatureReading(temperature);
    };
    ASSERT_EQ(Build(Family::Brisel), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    ASSERT_NE(data(), nullptr);
  }
  void StartCalibrated(uint16_t version = 4, uint16_t deviceId = 0x4220) {
    sim::device::EepromFields f;
    f.brisel_txp = LinearBriselCalib(version);
    Start(f, deviceId);
  }
  CalibService* calib() { return reinterpret_cast<CalibService*>(fpGetServiceName(fp(), "Calibration Service")); }
  CalibSlot* slot() { return prvMcalibTxSlot(calib()); }
  BriselTxPowerData* data() { return brlData(slot()); }
  sim::ucode::LegacyTxPowerModel& model() { return nic().microcode.commands().LegacyTxPower(); }

  static std::vector<UCHAR> Rxon(ULONG channel, bool band24, ULONG filterFlags = 0) {
    std::vector<UCHAR> r(52, 0);
    r[kCvxRxonDeviceType] = 3;
    const ULONG flags = band24 ? 1u : 0u;
    std::memcpy(&r[kCvxRxonFlags], &flags, 4);
    std::memcpy(&r[kCvxRxonFilterFlags], &filterFlags, 4);
    r[kCvxRxonChannel] = static_cast<UCHAR>(channel);
    return r;
  }
  void SendRxon(std::vector<UCHAR> rxon) {
    // Both stored copies are replaced before the event, so that operations run by the flow find
    // the new RXON there; Run then gives the queued work time.
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON_SENT, static_cast<ULONG>(rxon.size()), rxon.data()),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mibOrdVarLenTblSetLocked(mib(), MIB_VL_RXON, static_cast<ULONG>(rxon.size()), rxon.data()),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(fpStartFlowWithEvent(fp(), MMAC_EV_RXON_CMD_SENT, 0, rxon.data(), static_cast<ULONG>(rxon.size())),
              NDIS_STATUS_SUCCESS);
    Run(1000);
  }
  // Points into the live channel table, so a test can plant values through it as well as read
  // them.
  UCHAR* Info(LONG band, ULONG channel) {
    return mibChTlbGetChannelCurrentInfo(mib()->chTable, band, static_cast<UCHAR>(channel));
  }
  ChannelTxPowerEntry* Entry(LONG band, ULONG channel, ULONG rate) {
    UCHAR* info = Info(band, channel);
    return info ? brlEntry(info, rate) : nullptr;
  }
  template <typename F>
  void InFlow(F f) {
    // Events that f queues are pumped while the flow still exists, and Run then gives the
    // simulated device time to answer.
    FlowContext* flow = cfConstruct(fp());
    ASSERT_NE(flow, nullptr);
    f(flow);
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    Run(1000);
  }
  // A request of the given kind on `buffer`, run by an operation in a flow.
  NDIS_STATUS Oid(NDIS_STATUS (*op)(CalibSlot*, MacEvent*, FlowContext*), USHORT kind, std::vector<UCHAR>& buffer,
                  ULONG* written = nullptr, ULONG* needed = nullptr) {
    ULONG w = 0, n = 0;
    OidEventRequest r = {};
    r.buffer = buffer.data();
    r.bufferLength = static_cast<ULONG>(buffer.size());
    r.bytesWritten = &w;
    r.bytesNeeded = &n;
    r.kind = kind;
    MacEvent event{0, 0, &r, sizeof(r), nullptr};
    // Stays 0, the success value, if InFlow cannot make a flow; the failed assertion there is then
    // what marks the test.
    NDIS_STATUS status = 0;
    InFlow([&](FlowContext* flow) { status = op(slot(), &event, flow); });
    if (written) *written = w;
    if (needed) *needed = n;
    return status;
  }
  // Counts the tables the model has gathered so far, so tests compare it with an earlier count.
  size_t Tables() { return model().BriselTables().size(); }
};

}  // namespace mmactest
