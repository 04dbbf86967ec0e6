/*
 * Runs the lower MAC with calibration switched on and prints, for each calibration slot, the
 * commands and virtual time it took, the head of its result and, where one is computed, the error
 * left against the simulated radio. RunCalibrate picks a mask and a slot table by family, a
 * prepare hook plants the setting and the EEPROM contents, and the body polls the model's list of
 * results. A result of a row's type marks the end of that slot, and differences between successive
 * marks give the figures printed.
 */
#include "tools/wlansim/calibrate.h"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/device/eeprom_image.h"
#include "sim/ucode/fw_nic.h"
#include "win_driver/framework/status.h"
#include "tools/wlansim/upper_standin.h"

namespace wlansim {
namespace {

// Rows must stand in the order the slots finish: each row's figures are differences from the row
// before, and the last row ends the wait. The two types differ where a slot sends several results:
// Calvex TX IQ ends with type 17, but the head of type 11 is printed.
struct SlotRow {
  const char* name;
  unsigned slot;
  uint8_t lastType;  // the slot's last result
  uint8_t shownType;  // the result whose head is printed
};
constexpr SlotRow kCalvexSlots[] = {
    {"filter", 0, 16, 16}, {"LO leakage", 3, 9, 9}, {"TX IQ", 4, 17, 11}, {"RX IQ", 5, 12, 12}};
// The Calvex MAC with the Ostrel radio (Calvex C): framework type 4.
constexpr SlotRow kOstrelSlots[] = {
    {"filter", 0, 16, 16}, {"DC", 2, 8, 8}, {"LO leakage", 3, 9, 9}, {"TX IQ", 4, 11, 11}, {"RX IQ", 5, 12, 12}};
// Brisel: framework type 0, host-side calibrations.
constexpr SlotRow kBriselSlots[] = {{"filter", 0, 2, 2}, {"DC", 2, 0, 0}, {"TX IQ", 4, 3, 3}, {"RX IQ", 5, 4, 4}};
// Tolvar: framework type 1. The filter, voltage, crosstalk and attenuation slots send no
// result (the first row counts the filter's commands too); TX IQ sends the LO table
// (type 1) and then its own (type 3).
constexpr SlotRow kTolvarSlots[] = {{"filter, DC", 2, 0, 0}, {"TX IQ", 4, 3, 3}, {"RX IQ", 5, 4, 4}};
// The Brisel image's receive IQ words: a marker and the five group words.
constexpr std::array<uint16_t, 5> kBriselRxIq = {0x1203, 0xFEF0, 0x80FF, 0x7F80, 0x0001};

// Adds up the sizes of six logs, the radio's results among them. Because results count as
// commands, the polling loop can correct a total by the number of results that came later.
size_t CommandsSoFar(const sim::ucode::CalibModel& m) {
  return m.MibAccesses().size() + m.RadioAccesses().size() + m.Tunes().size() + m.Configs().size() +
         m.StartsAndEnds().size() + m.Radio().Results().size();
}

std::string Head(const std::vector<uint8_t>& data) {
  std::string s;
  // Room for two hex digits, a space and the terminator. Exactly eight bytes print without dots; a
  // ninth adds them.
  char b[4];
  for (size_t i = 0; i < data.size() && i < 8; i++) {
    std::snprintf(b, sizeof(b), "%02x ", data[i]);
    s += b;
  }
  return s + (data.size() > 8 ? "..." : "");
}

}  // namespace

int RunCalibrate(sim::device::Family family) {
  const bool brisel = family == sim::device::Family::Brisel;
  const bool tolvar = family == sim::device::Family::Tolvar;
  if (!brisel && !tolvar && !sim::device::IsCalvex(family)) {
    std::fprintf(stderr, "wlansim: --calibrate runs the Calvex scripts or the Brisel or Tolvar calibrations: choose one of those families\n");
    return 2;
  }
  const bool ostrel = family == sim::device::Family::CalvexC;
  // The slot numbers in each table are bits set in that family's mask: 0x3B has bits 0, 1, 3, 4
  // and 5, and 0x3F adds bit 2, which goes with the extra DC row. A mask bit need not have a row.
  const uint32_t mask = tolvar ? 0x1177 : brisel ? 0x37 : ostrel ? 0x3F : 0x3B;
  const SlotRow* slots = tolvar ? kTolvarSlots : brisel ? kBriselSlots : ostrel ? kOstrelSlots : kCalvexSlots;
  // The table was reduced to a pointer above, so its length needs the same choice again; the two
  // chains must stay in step.
  const size_t slotCount = tolvar   ? std::size(kTolvarSlots)
                           : brisel ? std::size(kBriselSlots)
                           : ostrel ? std::size(kOstrelSlots)
                                    : std::size(kCalvexSlots);
  bool setUp = false;
  // Installed before the lower MAC starts, so that the set-up status cannot be missed. It refers
  // to the local `setUp` and is therefore removed before the function returns.
  if (tolvar)
    SetStatusObserver([&setUp](ULONG code, const void*, ULONG) {
      if (code == MMAC_STATUS_NIC_SETUP_COMPLETE) setUp = true;
    });
  LowerMacOptions options;
  options.prepare = [brisel, tolvar, mask](sim::ucode::SimNic& nic, platform::ndis::Adapter& adapter) {
    adapter.config().SetInt("CalibrationActive", static_cast<int>(mask));
    if (tolvar) {
      sim::device::EepromFields fields;
      fields.tolvar_rx_iq_version = 5;
      std::array<uint8_t, 96> records{};
      // The cast keeps the low byte: record 0 is 0x70, record 1 is 0x77 and record 21 wraps to
      // 0x03. All 96 bytes differ, so a misplaced one can be told apart.
      for (size_t k = 0; k < records.size(); k++) records[k] = static_cast<uint8_t>(k * 7 + 0x70);
      fields.tolvar_rx_iq_records = records;
      nic.device.SetEeprom(sim::device::BuildEepromImage(sim::device::Family::Tolvar, fields));
      // This replaces the whole truth, so the voltage has to be set after it or it would be
      // overwritten.
      nic.microcode.commands().Calib().Tolvar().Truth() = sim::ucode::TolvarTruth::Spread(2);
      nic.microcode.commands().Calib().Tolvar().Truth().voltage = 4;
    }
    if (brisel) {
      sim::device::EepromFields fields;
      fields.brisel_rx_iq_marker = 0x0102;
      fields.brisel_rx_iq_groups = kBriselRxIq;
      nic.device.SetEeprom(sim::device::BuildEepromImage(sim::device::Family::Brisel, fields));
    }
  };
  const int rcMac = RunLowerMac(family, options, [&](LowerMac& mac) {
    const sim::ucode::CalibModel& model = mac.nic.microcode.commands().Calib();
    // Both figures are running values, a command total and an absolute time in microseconds, not
    // the slot's own share.
    struct Mark {
      size_t commands = 0;
      uint64_t us = 0;
      bool seen = false;
    };
    std::vector<Mark> marks(slotCount);
    size_t seenResults = 0;
    const uint64_t start = static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs;
    // Tolvar's last slots (crosstalk, attenuation) send no result: wait for set-up too.
    for (int step = 0; step < 600000 && !(marks.back().seen && (!tolvar || setUp)); step++) {
      sched::AdvanceUs(100);
      sched::RunPending();
      const auto& results = model.Radio().Results();
      // `seenResults` lasts across steps, so each result is examined once, and only the first of a
      // type sets a mark. If the list grows from 5 to 7 in one step and index 5 matches, 7 - 1 - 5
      // = 1 is taken off the total.
      for (; seenResults < results.size(); seenResults++)
        for (size_t k = 0; k < marks.size(); k++)
          if (results[seenResults].type == slots[k].lastType && !marks[k].seen)
            // Results after this one in the same step are commands of later slots.
            marks[k] = {CommandsSoFar(model) - (results.size() - 1 - seenResults),
                        static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs, true};
    }
    std::printf("family %s%s, CalibrationActive 0x%02lX\n", sim::device::FamilyName(family),
                ostrel ? " (Ostrel radio, framework type 4)" : tolvar ? " (framework type 1)" : "",
                static_cast<unsigned long>(mask));
    std::printf("%-11s %5s %9s %10s  %-28s %s\n", "slot", "", "commands", "time (ms)", "result head", "residual");
    // Totals at the last slot that was seen: marks of 40 and 100 commands print 40 and 60. A
    // missing slot leaves them unchanged, so its work falls into the next row.
    size_t commands = 0;
    uint64_t at = start;
    int rc = 0;
    for (size_t k = 0; k < marks.size(); k++) {
      const SlotRow& row = slots[k];
      if (!marks[k].seen) {
        std::printf("%-11s %5u  no results\n", row.name, row.slot);
        rc = 1;
        continue;
      }
      const auto* data = model.Radio().Applied(row.shownType);
      // -1 means that nothing was compared and prints as a dash, while 0 is a real residual.
      // Residuals are informative only and never change the return code.
      int residual = -1;
      const bool oneByTwo = family == sim::device::Family::CalvexA;
      if (ostrel) {
        // The filter byte is the factory's: no truth to meet. DC: the largest |mean| left.
        if (row.slot == 2 && data) residual = static_cast<int>(model.Ostrel().DcResidual(*data) + 0.5);
        if (row.slot == 3 && data) residual = model.Ostrel().LoResidual(*data);
        if (row.slot == 4 && data) residual = model.Ostrel().TxIqResidual(*data);
      } else if (brisel) {
        const sim::ucode::BriselRadio& radio = model.Brisel();
        if (row.slot == 0 && data) residual = radio.FilterResidual(*data);
        // Started on 2.4 GHz: 5 GHz in the first half, the 2.4 GHz copies in the second.
        if (row.slot == 2 && data) residual = radio.DcResidual(*data, 1, 0);
        if (row.slot == 4 && data) residual = radio.TxIqResidual(*data);
      } else {
        if (row.slot == 0) residual = model.Radio().FilterResidual();
        if (row.slot == 3) residual = model.Radio().LoResidual({0, 1, 2});
        if (row.slot == 4) residual = model.Radio().TxIqResidual(oneByTwo ? std::vector<int>{1} : std::vector<int>{0, 1, 2});
      }
      std::printf("%-11s %5u %9zu %10.1f  %-28s %s\n", row.name, row.slot, marks[k].commands - commands,
                  (marks[k].us - at) / 1000.0, data ? Head(*data).c_str() : "-",
                  residual < 0 ? "-" : std::to_string(residual).c_str());
      commands = marks[k].commands;
      at = marks[k].us;
    }
    // The last slots have no row of their own, so their commands show up only in this overall
    // total. Set-up that never completed fails the run even when every row has its result.
    if (tolvar) {
      std::printf("filter setting %u, measurements %u, %zu commands in all, set-up %s at %.1f ms\n",
                  model.RadioRegister(0x77) & 0x0Fu, model.Measurements(), CommandsSoFar(model),
                  setUp ? "complete" : "NOT complete",
                  (static_cast<uint64_t>(sched::Now()) / sched::kTicksPerUs - start) / 1000.0);
      if (!setUp) rc = 1;
    }
    return rc;
  });
  if (tolvar) SetStatusObserver(nullptr);
  return rcMac;
}

}  // namespace wlansim
