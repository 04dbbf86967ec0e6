/*
 * Drives the lower MAC's temperature measurement and sensitivity calibration by hand and prints
 * what came of them. An RXON record is stored in the MIB and announced by an event, then the
 * statistics model builds one notification for the same channel and the microcode sends it.
 * Virtual time is moved on after each of the two, so that the work they queue can run. The
 * temperature is then read from the driver's ordinal table, the sensitivity table from the model
 * that received it.
 */
#include "tools/wlansim/rxcal.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/sched/sched.h"
#include "sim/ucode/stats_model.h"
#include "win_driver/framework/mib.h"
#include "win_driver/hardware/mhiff_ordinals.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"

namespace wlansim {

namespace {

// Goes in steps of 100 us, ten to the millisecond, and runs the pending work after each, so work
// falling due is handled near its time; 5 ms makes 50 steps.
void RunMs(int ms) {
  for (int i = 0; i < ms * 10; i++) {
    sched::AdvanceUs(100);
    sched::RunPending();
  }
}

sim::ucode::Generation GenerationOf(sim::device::Family f) {
  switch (f) {
    case sim::device::Family::Brisel: return sim::ucode::Generation::Brisel;
    case sim::device::Family::Tolvar: return sim::ucode::Generation::Tolvar;
    case sim::device::Family::CalvexA: return sim::ucode::Generation::CalvexA;
    case sim::device::Family::CalvexB: return sim::ucode::Generation::CalvexB;
    case sim::device::Family::CalvexC: return sim::ucode::Generation::CalvexC;
  }
  // Reached only by a value outside the five families above.
  return sim::ucode::Generation::CalvexB;
}

}  // namespace

void PrintTemperatureAndSensitivity(sim::ucode::SimNic& nic, FlowProcessor* fp, sim::device::Family family) {
  // The connection service's record of an unassociated RXON on 2.4 GHz channel 6.
  std::vector<UCHAR> rxon(52, 0);
  const ULONG flags = 1;
  const USHORT channel = 6;
  // Only the flags and the channel are written; the rest of the 52 bytes stays zero.
  std::memcpy(rxon.data() + kRxonFlagsOffset, &flags, 4);
  std::memcpy(rxon.data() + kRxonChannelOffset, &channel, 2);
  // The record is stored before the event is raised, so a handler that looks it up in the MIB
  // finds the same bytes the event carries.
  mibOrdVarLenTblSetLocked(fp->mib, MIB_VL_RXON, static_cast<ULONG>(rxon.size()), rxon.data());
  fpStartFlowWithEvent(fp, MMAC_EV_RXON_CMD_SENT, 0, rxon.data(), static_cast<ULONG>(rxon.size()));
  RunMs(5);
  sim::ucode::StatsModel& stats = nic.microcode.commands().Stats();
  // 318 K is 45 °C, set before the notification body is built.
  stats.SetKelvin(318);
  std::vector<uint8_t> body = stats.Notification(GenerationOf(family), channel, true);
  // Brisel's body goes out as exactly 240 bytes, whatever length the model built.
  if (family == sim::device::Family::Brisel) body.resize(240);
  nic.microcode.SendNotification(sim::ucode::kStatisticsNotificationId, body);
  RunMs(5);
  MibOrdinalTable* ord = fp->mib->ordTable;
  if (family == sim::device::Family::Brisel) {
    std::printf("temperature       not measured: Brisel has no temperature calibration\n");
  } else {
    std::printf("temperature       %lu K after a statistics notification at 318 K (CT kill %lu, exit %lu)\n",
              static_cast<unsigned long>(mibOrdTblGet(ord, MIB_TEMPERATURE)),
              static_cast<unsigned long>(mibOrdTblGet(ord, MIB_CT_KILL_THRESHOLD)),
              static_cast<unsigned long>(mibOrdTblGet(ord, MIB_CT_KILL_EXIT_THRESHOLD)));
  }
  const auto& table = stats.LastSensitivity();
  if (!table) {
    std::printf("sensitivity       no table (168) sent\n");
    return;
  }
  std::printf("sensitivity       energy %u/%u, OFDM A-D %u %u %u %u, CCK A-B %u %u, barker %u (%u table%s sent)\n",
              table->energy, table->secondEnergy, table->ofdmA, table->ofdmB, table->ofdmC, table->ofdmD,
              table->cckA, table->cckB, table->barker, stats.SensitivityCommands(),
              stats.SensitivityCommands() == 1 ? "" : "s");
}

}  // namespace wlansim
