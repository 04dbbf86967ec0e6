/*
 * Writes synthetic transmit-power calibration into a simulated NIC's EEPROM and prints the power
 * table the lower MAC sends for an RXON on 5 GHz channel 36. The EEPROM must be prepared before
 * the lower MAC reads its calibration. Printing then raises the RXON event in the flow processor,
 * advances the virtual clock and reads the first table the microcode model logged. Calvex families
 * are handled directly and the others by the legacy pair of functions. On request the Calvex path
 * also runs the closed power loop, feeding the model's detector readings back until the output
 * settles.
 */
#include "tools/wlansim/txpower.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/device/eeprom_image.h"
#include "sim/ucode/alive_microcode.h"
#include "win_driver/framework/mib.h"
#include "sim/ucode/txpower_legacy.h"
#include "win_driver/lower_mac/calibration/mcalib_brl_internal.h"
#include "win_driver/lower_mac/calibration/mcalib_cvx_internal.h"
#include "win_driver/lower_mac/calibration/mcalib_tlz_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/scheduler/msched.h"

namespace wlansim {

namespace {

// Moves the virtual clock in steps of 100 us and runs the due work after each one; Advance(2)
// makes 20 steps.
void Advance(int ms) {
  for (int i = 0; i < 10 * ms; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

// An unused chain prints as a dash; for a used one the index must be 0 to 2.
const char* ChainText(int chain, bool used) {
  static const char* kNames[3] = {"A", "B", "C"};
  return used ? kNames[chain] : "-";
}

}  // namespace

// Brisel: five groups sampled at indices 10-50 with 70-30 half-dB, maxima 20 dBm,
// calibration temperature 20 (the register's reading). Tolvar: layout 5 with bands 1-14,
// 34-64, 100-140 and 145-165, measurements {25 C, gain index 20/40/60, 10/15/20 dBm, PA
// 10/40/70} on both chains.
void PrepareLegacyTxPowerEeprom(sim::ucode::SimNic& nic, sim::device::Family family) {
  sim::device::EepromFields f;
  if (family == sim::device::Family::Brisel) {
    sim::device::BriselTxpCalib c;
    static constexpr uint8_t kChannels[5] = {6, 36, 60, 120, 157};
    for (int g = 0; g < 5; g++) {
      // The power falls as the gain index rises: sample 0 is index 10 at 70 half-dB, sample 4 is
      // index 50 at 30 half-dB.
      for (int i = 0; i < 5; i++)
        c.groups[g].samples[i] = {static_cast<uint8_t>(10 + 10 * i), static_cast<int8_t>(70 - 10 * i)};
      c.groups[g].c[3] = 20 << 20;
      c.groups[g].c[4] = 50 << 20;
      c.groups[g].max_power = 40;
      c.groups[g].sample_channel = kChannels[g];
      // Equal to the reading set on the device below, so the calibration and the current
      // temperature do not differ.
      c.groups[g].temperature = 20;
    }
    f.brisel_txp = c;
    nic.device.SetTemperatureReading(20);
  } else {
    sim::device::TlzTxpCalib c;
    c.saturation = {36, 36};
    // The third value is in half-dBm: 20, 30 and 40 are the 10, 15 and 20 dBm named above.
    static constexpr sim::device::TlzTxpMeasurement kM[3] = {{25, 20, 20, 10}, {25, 40, 30, 40}, {25, 60, 40, 70}};
    static constexpr uint8_t kBands[4][2] = {{1, 14}, {34, 64}, {100, 140}, {145, 165}};
    for (int b = 0; b < 4; b++) {
      c.bands[b].first = kBands[b][0];
      c.bands[b].last = kBands[b][1];
      // The two calibrated channels of a band are its edges, and both get the same measurements.
      for (int n = 0; n < 2; n++) {
        c.bands[b].channels[n].channel = kBands[b][n];
        // Six slots take three measurements twice, so slots 0-2 and 3-5 are alike.
        for (int i = 0; i < 6; i++) c.bands[b].channels[n].m[i] = kM[i % 3];
      }
    }
    f.tolvar_txp = c;
  }
  nic.device.SetEeprom(sim::device::BuildEepromImage(family, f));
}

// The first table of an RXON for 5 GHz channel 36 on Brisel or Tolvar.
int PrintLegacyTxPower(sim::ucode::SimNic& nic, FlowProcessor* fp, sim::device::Family family) {
  // Sends one RXON through the lower MAC and prints what comes back. Returns 1 when the
  // transmit-power record is missing or no table was sent.
  auto* calib = reinterpret_cast<CalibService*>(fpGetServiceName(fp, "Calibration Service"));
  CalibSlot* slot = prvMcalibTxSlot(calib);
  if (!slot || !slot->txPowerData) {
    std::printf("tx power          no transmit-power record\n");
    return 1;
  }
  sim::ucode::LegacyTxPowerModel& model = nic.microcode.commands().LegacyTxPower();
  // Earlier tables are dropped, so the front of the log is the answer to the RXON below.
  model.ClearLog();
  std::vector<UCHAR> rxon(52, 0);
  rxon[kCvxRxonDeviceType] = 3;
  rxon[kCvxRxonChannel] = 36;
  // The record is stored before the event is raised, so a handler that looks up the last RXON
  // finds the same bytes the event carries.
  mibOrdVarLenTblSetLocked(fp->mib, MIB_VL_RXON_SENT, static_cast<ULONG>(rxon.size()), rxon.data());
  fpStartFlowWithEvent(fp, MMAC_EV_RXON_CMD_SENT, 0, rxon.data(), static_cast<ULONG>(rxon.size()));
  // The event is only started above; the flow and its command need virtual time before a table can
  // be in the log.
  Advance(2);
  if (family == sim::device::Family::Brisel) {
    if (model.BriselTables().empty()) {
      std::printf("tx power          no table sent for the RXON\n");
      return 1;
    }
    const sim::ucode::BriselPowerTable& t = model.BriselTables().front();
    const BriselTxPowerData* d = brlData(slot);
    std::printf("tx power          calibration %s, temperature %d, first RXON: command 151 (%zu bytes), band byte %u, channel %u\n",
                d->eepromCalValid ? "valid" : "not valid", static_cast<int>(d->temperature), t.bytes.size(), t.band,
                t.channel);
    std::printf("  rate  code  index  radio gain  DSP gain\n");
    // A gain pair that has no index in the model's table for the band prints as -1.
    for (int k = 0; k < 12; k++)
      std::printf("  %4d  %4u  %5d  %#10x  %8u\n", k, t.entries[k][0],
                  sim::ucode::LegacyTxPowerModel::BriselIndexOf(t.band, t.entries[k][1], t.entries[k][2]).value_or(-1),
                  t.entries[k][1], t.entries[k][2]);
    return 0;
  }
  if (model.TolvarTables().empty()) {
    std::printf("tx power          no table sent for the RXON\n");
    return 1;
  }
  const sim::ucode::TlzPowerTable& t = model.TolvarTables().front();
  std::printf("tx power          first RXON: command 151 (%zu bytes), band byte %u, measure request %u, channel %u\n",
              t.bytes.size(), t.band, t.measure, t.channel);
  std::printf("  position  radio gain A/B  DSP gain A/B\n");
  // Each position holds the radio gains of chains A and B first, then their DSP gains.
  for (int r = 0; r < 33; r++)
    std::printf("  %8d  %5u %5u     %4u %4u\n", r, t.positions[r][0], t.positions[r][1], t.positions[r][2],
                t.positions[r][3]);
  return 0;
}

void PrepareTxPowerEeprom(sim::ucode::SimNic& nic, sim::device::Family family) {
  if (!sim::device::IsCalvex(family)) {
    PrepareLegacyTxPowerEeprom(nic, family);
    return;
  }
  sim::device::EepromFields f;
  f.calib_version = 4;
  sim::device::CvxCalibArea a;
  static constexpr uint8_t kChannels[7] = {6, 36, 64, 100, 140, 157, 165};
  // Each chain gets the same seven groups, so differences between chains do not come from the
  // EEPROM.
  for (auto& chain : a.groups)
    for (int g = 0; g < 7; g++) {
      // The samples run from {55, 10, 200, 25} at i = 0 to {5, 90, 50, 25} at i = 5; the second
      // value stays within the signed byte.
      for (int i = 0; i < 6; i++)
        chain[g].samples[i] = {static_cast<uint8_t>(55 - 10 * i), static_cast<int8_t>(10 + 16 * i),
                               static_cast<uint8_t>(200 - 30 * i), 25};
      chain[g].max_power = 60;
      chain[g].sample_channel = kChannels[g];
    }
  f.calib_area = a;
  nic.device.SetEeprom(sim::device::BuildEepromImage(family, f));
}

// Returns 0 without printing when there is no flow processor. With `loop` set, success means that
// the closed loop settled, not just that a table was sent.
int PrintTxPower(sim::ucode::SimNic& nic, FlowProcessor* fp, sim::device::Family family, bool loop) {
  if (!fp) return 0;
  if (!sim::device::IsCalvex(family)) return PrintLegacyTxPower(nic, fp, family);
  auto* calib = reinterpret_cast<CalibService*>(fpGetServiceName(fp, "Calibration Service"));
  CalibSlot* slot = prvMcalibTxSlot(calib);
  CvxTxPowerData* data = cvxData(slot);
  if (!data) {
    std::printf("tx power          no transmit-power record\n");
    return 1;
  }
  sim::ucode::TxPowerModel& model = nic.microcode.commands().TxPower();
  model.ClearLog();
  // The offsets are in half-dB: 6 is the +3 dB and -4 the -2 dB printed below. They make the two
  // amplifiers deviate in opposite directions, so the loop has to correct each chain by itself.
  if (loop) {
    model.SetOffset(0, 6);
    model.SetOffset(1, -4);
  }
  // The connection service's record of an unassociated RXON on 5 GHz channel 36.
  std::vector<UCHAR> rxon(52, 0);
  rxon[kCvxRxonDeviceType] = 3;
  rxon[kCvxRxonChannel] = 36;
  mibOrdVarLenTblSetLocked(fp->mib, MIB_VL_RXON_SENT, static_cast<ULONG>(rxon.size()), rxon.data());
  fpStartFlowWithEvent(fp, MMAC_EV_RXON_CMD_SENT, 0, rxon.data(), static_cast<ULONG>(rxon.size()));
  Advance(2);
  if (model.Tables().empty()) {
    std::printf("tx power          no table sent for the RXON\n");
    return 1;
  }
  const sim::ucode::PowerTable& t = model.Tables().front();
  std::printf("tx power          calibration version %u, chains %u-%u, first RXON: command %u, band byte %u, channel %u\n",
              data->calibVersion, data->firstChain, data->lastChain, t.id, t.band, t.channel);
  std::printf("  entry  radio gain A/B/C  DSP gain A/B/C\n");
  for (int j = 0; j < 26; j++)
    std::printf("  %5d  %4u %4u %4u    %4u %4u %4u\n", j, t.radio[j][0], t.radio[j][1], t.radio[j][2], t.dsp[j][0],
                t.dsp[j][1], t.dsp[j][2]);
  if (!loop) return 0;

  // The closed loop on the detector's readings in the transmit responses that follow.
  std::printf("tx power loop     amplifier offsets +3 dB (A), -2 dB (B); target 30 half-dB on entry 0\n");
  // Each step plays one transmit response: take the detector readings, hand them to the
  // calibration's check, let its events run, and see whether a new table went out. The limit of 25
  // steps ends a loop that does not settle.
  for (int step = 1; step <= 25; step++) {
    UCHAR b[10] = {};
    model.Measure(b);
    TxResult r = {};
    r.calvexByte = b[0];
    // Three bytes form a 24-bit value, lowest byte first: 0x34, 0x12, 0x01 gives 0x011234.
    r.firstValue24 = b[1] | b[2] << 8 | b[3] << 16;
    r.secondValue24 = b[4] | b[5] << 8 | b[6] << 16;
    r.thirdValue24 = b[7] | b[8] << 8 | b[9] << 16;
    // The record only points to the result, so both live on the stack until the step is over.
    MmacTxCompleteRecord record = {};
    record.result = &r;
    // The log is not cleared between steps; a longer one after the step is the sign that a table
    // was sent.
    const size_t before = model.Tables().size();
    FlowContext* flow = cfConstruct(fp);
    if (!flow) return 1;
    mcalibCvxTxCheckResponse(slot, &record, sizeof(record), flow);
    // The queued events must be pumped before the flow is destroyed; the time advanced afterwards
    // lets the resulting command reach the model.
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    Advance(2);
    const bool sent = model.Tables().size() > before;
    std::printf("  step %2d:", step);
    for (int c = 0; c < 3; c++) {
      const bool used = c >= data->firstChain && c <= data->lastChain;
      // The output is in quarter dBm, so 60 prints as 15.00 dBm, which is the target of 30
      // half-dB.
      const auto out = model.TrueOutput(c);
      if (used && out)
        std::printf("  %s index %2d output %5.2f dBm", ChainText(c, used), model.IndexOf(model.Tables().back(), c, 0).value_or(-1),
                    *out / 4.0);
    }
    std::printf("%s\n", sent ? "  (table sent)" : "");
    // No new table alone is not enough, since a measurement may still be pending. The step that
    // finds both conditions met changed nothing and is not counted: settling seen at step 4 is
    // reported as 3 steps.
    if (!sent && !(data->flags & CVX_TXP_MEAS_PENDING)) {
      std::printf("tx power result   on target: ADL_SV_STATUS_TXPWR_CALIB_SUCSESS after %d steps\n", step - 1);
      return 0;
    }
  }
  std::printf("tx power result   no success\n");
  return 1;
}

}  // namespace wlansim
