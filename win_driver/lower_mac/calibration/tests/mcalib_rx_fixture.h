// A lower MAC on the simulated adapter with the temperature, chain-noise and sensitivity
// slots registered, statistics notifications from the model's statistics and a recorder
// on the events these calibrations post.
#pragma once

#include <cstring>
#include <vector>

#include "sim/ucode/stats_model.h"
#include "win_driver/framework/mib.h"
#include "win_driver/lower_mac/calibration/mcalib_rx_internal.h"
#include "win_driver/lower_mac/core/mmac.h"
#include "win_driver/lower_mac/core/mmac_events.h"
#include "win_driver/lower_mac/core/mmac_ordinals.h"
#include "win_driver/lower_mac/core/tests/mmac_fixture.h"

namespace mmactest {

struct RxSeen {
  ULONG id;
  std::vector<UCHAR> data;
};
// One list shared by every source file that includes this header. It outlives a single test, which
// is why SetUp empties it.
inline std::vector<RxSeen>& RxSeens() {
  static std::vector<RxSeen> seen;
  return seen;
}
inline NDIS_STATUS RecordRxEvent(MacService*, FlowContext*, MacEvent* event) {
  const auto* d = static_cast<const UCHAR*>(event->data);
  // Takes a copy of the event's bytes, so a test can look at them after the flow has ended. An
  // event without data is kept with an empty vector.
  RxSeens().push_back({event->id, d ? std::vector<UCHAR>(d, d + event->length) : std::vector<UCHAR>{}});
  return NDIS_STATUS_SUCCESS;
}

class RxCalibTest : public MmacTest {
 protected:
  // A placeholder service's id: none of its rows takes these events.
  static constexpr ULONG kRecorder = 19;
  static constexpr ULONG kTemperatureSlots = 1u << CALIB_SLOT_TEMPERATURE;
  static constexpr ULONG kReceiverSlots = 1u << CALIB_SLOT_CHAIN_NOISE | 1u << CALIB_SLOT_SENSITIVITY;

  void SetUp() override {
    MmacTest::SetUp();
    RxSeens().clear();
  }
  void Start(Family family, ULONG mask) {
    // The mask goes into the registry before Build, so it is in place when the services are
    // created. It has one bit per slot number.
    registry().SetInt("CalibrationActive", mask);
    ASSERT_EQ(Build(family), NDIS_STATUS_SUCCESS);
    // Subscribed between Build and BringUp, so that events posted while the adapter comes up are
    // recorded as well.
    for (ULONG e : {MMAC_EV_TEMPERATURE_CHANGED, MMAC_EV_ANTENNA_STATUS, MMAC_EV_SENSITIVITY_PARAMS_CHANGED})
      Subscribe(e, kRecorder, RecordRxEvent);
    ASSERT_EQ(BringUp(), STATUS_SUCCESS);
    // Picks the layout of the statistics records built later. Any family not named here gets
    // CalvexC's.
    generation_ = family == Family::Tolvar    ? sim::ucode::Generation::Tolvar
                  : family == Family::CalvexA ? sim::ucode::Generation::CalvexA
                  : family == Family::CalvexB ? sim::ucode::Generation::CalvexB
                                              : sim::ucode::Generation::CalvexC;
  }
  // Looked up on each call and not cached, so the helpers built on it stay right when a test
  // destroys the adapter and starts another.
  CalibService* calib() { return reinterpret_cast<CalibService*>(fpGetServiceName(fp(), "Calibration Service")); }
  CalibSlot* slot(ULONG n) { return calib()->slots[n]; }
  SensitivityState* sens() { return mcalibSensitivityState(slot(CALIB_SLOT_SENSITIVITY)); }
  ChainNoiseState* chains() { return mcalibChainNoiseState(slot(CALIB_SLOT_CHAIN_NOISE)); }
  sim::ucode::StatsModel& stats() { return nic().microcode.commands().Stats(); }
  sim::ucode::CalibModel& radio() { return nic().microcode.commands().Calib(); }
  size_t Seen(ULONG id) const {
    size_t n = 0;
    for (const RxSeen& s : RxSeens()) n += s.id == id ? 1 : 0;
    return n;
  }
  void SetOrdinal(ULONG ordinal, ULONG value) { mibOrdTblSet(mib()->ordTable, ordinal, value); }

  // The staged RXON (MIB_VL_RXON) and its MMAC_EV_RXON_CMD_SENT.
  NDIS_STATUS Rxon(USHORT channel, bool associated) {
    UCHAR r[52] = {};
    // Channels up to 14 set the flag and higher ones clear it: channel 6 gives 1, channel 36 gives
    // 0.
    const ULONG flags = channel <= 14 ? 1 : 0;
    const ULONG filter = associated ? kRxonAssociated : 0;
    std::memcpy(r + kRxonFlagsOffset, &flags, 4);
    std::memcpy(r + kRxonFilterFlagsOffset, &filter, 4);
    std::memcpy(r + kRxonChannelOffset, &channel, 2);
    // The table is written before the event is started, so a handler that reads the staged command
    // there sees the same bytes as the event carries.
    mibOrdVarLenTblSet(mib()->varLenTable, MIB_VL_RXON, sizeof(r), r);
    const NDIS_STATUS status = fpStartFlowWithEvent(fp(), MMAC_EV_RXON_CMD_SENT, 0, r, sizeof(r));
    Run(5000);
    return status;
  }
  // One statistics notification from the model through the device and the interrupt.
  void Statistics(USHORT channel = 6, bool valid = true) {
    nic().microcode.SendNotification(sim::ucode::kStatisticsNotificationId,
                                     stats().Notification(generation_, channel, channel <= 14, 0, valid));
    Run(3000);
  }
  // A notification's body posted as MMAC_EV_UCODE_STATISTICS; the flow's status.
  NDIS_STATUS PostStatistics(const std::vector<uint8_t>& body) {
    // Puts a 4-byte header in front of the body, with the notification's id in byte 0 and the rest
    // zero. The packet is a member, so the record's pointer stays valid after the call, until the
    // next packet is built.
    packet_.assign(4, 0);
    packet_[0] = sim::ucode::kStatisticsNotificationId;
    packet_.insert(packet_.end(), body.begin(), body.end());
    MmacNotificationRecord r{packet_.data(), static_cast<ULONG>(packet_.size())};
    return fpStartFlowWithEvent(fp(), MMAC_EV_UCODE_STATISTICS, 0, &r, sizeof(r));
  }
  // The same through the service's routing in a flow of its own; the routing's status.
  NDIS_STATUS Route(const std::vector<uint8_t>& body) {
    packet_.assign(4, 0);
    packet_[0] = sim::ucode::kStatisticsNotificationId;
    packet_.insert(packet_.end(), body.begin(), body.end());
    MmacNotificationRecord r{packet_.data(), static_cast<ULONG>(packet_.size())};
    // Calls the routing directly to get its own status, so the flow that the framework would
    // provide is made here.
    FlowContext* flow = cfConstruct(fp());
    if (!flow) return NDIS_STATUS_RESOURCES;
    MacEvent event{MMAC_EV_UCODE_STATISTICS, 0, &r, sizeof(r), nullptr};
    const NDIS_STATUS status = mcalibRouteStatistics(calib(), flow, &event);
    // Delivers what the routing queued. It has to run before the flow is destructed and while
    // event and r are still in scope.
    cfPumpTheEventQueue(flow);
    cfDestruct(flow);
    return status;
  }
  std::vector<uint8_t> Body(USHORT channel = 6) { return stats().Notification(generation_, channel, channel <= 14); }

  sim::ucode::Generation generation_ = sim::ucode::Generation::Tolvar;
  std::vector<UCHAR> packet_;
};

// Writes v with its lowest byte first: 0x11223344 becomes 44 33 22 11. The vector must already
// reach at + 3, as it is not grown.
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace mmactest
