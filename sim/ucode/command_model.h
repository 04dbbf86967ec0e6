// The microcode's host-command side: decodes each command of its generation, applies the
// microcode's checks, keeps what the commands configured and answers with the reply of
// its generation. The queue plumbing that feeds it is the device model's.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sim/ucode/calib_model.h"
#include "sim/ucode/txpower_legacy.h"
#include "sim/ucode/txpower_model.h"
#include "sim/ucode/coex_model.h"
#include "sim/ucode/conn_model.h"
#include "sim/ucode/hcmd_decode.h"
#include "sim/ucode/hcmd_rules.h"
#include "sim/ucode/ibss_model.h"
#include "sim/ucode/key_model.h"
#include "sim/ucode/scan_model.h"
#include "sim/ucode/spectrum_model.h"

namespace sim::ucode {

constexpr uint8_t kReplyRefused = 0x40;  // flags bit of a refused reply

struct Reply {
  uint8_t id = 0;
  uint8_t flags = 0;
  bool send = true;  // false: the microcode leaves the reply out
  std::vector<uint8_t> body;
  Violations violations;  // why the command was refused
  uint32_t flushQueues = 0;  // HOST_CMD_TX_QUEUE_FLUSH: the queues emptied before the reply
  bool Refused() const { return (flags & kReplyRefused) != 0; }
};

// Add-station reply status byte.
constexpr uint8_t kAddStaAdded = 1;
constexpr uint8_t kAddStaRefused = 2;

// HOST_CMD_QOS_PARAMS (19, main context) and HOST_CMD_PAN_QOS_PARAMS (183, second).
struct QosAc {
  uint16_t cwMin = 0, cwMax = 0;
  uint8_t aifsn = 0;
  uint16_t txop = 0;
};
struct QosParams {
  uint32_t flags = 0;
  QosAc ac[4];  // best effort, background, video, voice
};
constexpr uint8_t kQosParamsCommand = 19;
constexpr uint8_t kPanQosParamsCommand = 183;
// HOST_CMD_TX_QUEUE_FLUSH: u32 mask of the data queues whose frames come back flushed.
constexpr uint8_t kTxQueueFlushCommand = 30;

// Firmware station slots of a generation.
int StationSlots(Generation g);

class CommandModel {
 public:
  Reply Apply(Generation g, uint8_t id, Bytes bytes);

  // RXON of context 0 (main) or 1 (second).
  const std::optional<RxOn>& RxOnOf(int context) const { return conn_.ContextOf(context).rxOn; }
  uint16_t Channel() const { return RxOnOf(0) ? RxOnOf(0)->channel : 0; }
  const std::map<uint8_t, AddSta>& Stations() const { return conn_.Stations(); }
  const std::optional<QuietPeriods>& Quiet() const { return quiet_; }
  const std::map<uint8_t, LinkQuality>& LinkQualityTables() const { return linkQuality_; }
  // Brisel's rate-scaling tables (command 71) by table id, and the last one taken (none
  // before the first, or since the last boot), from which the microcode sends.
  const std::map<uint8_t, RateScale>& RateScaleTables() const { return rateScale_; }
  const RateScale* LastRateScale() const;
  // Every command 71 taken since the model was made, in order.
  const std::vector<RateScale>& RateScaleCommands() const { return rateScaleLog_; }
  // HOST_CMD_TX_ANTENNAS; the receive antennas are in each RXON's chain word.
  const std::optional<uint32_t>& TxAntennas() const { return txAntennas_; }
  const std::optional<Apsd>& ApsdRecord() const { return conn_.ApsdRecord(); }
  const std::optional<ChanSwitch>& PendingChannelSwitch() const { return channelSwitch_; }
  const std::optional<Scan>& LastScan() const { return scan_; }
  const std::optional<Measure>& LastMeasure() const { return measure_; }
  const std::optional<TxBeacon>& Beacon() const { return beacon_; }
  const std::vector<uint8_t>& PowerVector() const { return powerVector_; }
  // Every power vector taken since the model was made, in order.
  const std::vector<std::vector<uint8_t>>& PowerVectors() const { return powerVectors_; }
  // The NIC's power-management flag: flags bit 0 of the last power vector.
  bool NicPmEnabled() const { return nicPm_; }
  // Where the power debug notifications go: after each power vector 0x7A {u16 the vector's
  // flags; byte the PM flag; byte the mode byte} and 0x7B {u32 sleep intervals[5]}.
  using PowerSink = std::function<void(uint8_t id, std::vector<uint8_t> body)>;
  void SetPowerSink(PowerSink sink) { powerSink_ = std::move(sink); }
  static constexpr uint8_t kPmDebugInfo = 0x7A, kPmDebugInfo2 = 0x7B;
  size_t CommandsTaken() const { return taken_; }
  // The calibration commands: MIB words, radio registers, tune and the one-shot commands.
  CalibModel& Calib() { return calib_; }
  const CalibModel& Calib() const { return calib_; }
  // The receiver statistics, the temperature and the sensitivity command (168).
  StatsModel& Stats() { return stats_; }
  // The Calvex transmit-power tables and the power amplifier with its detector.
  TxPowerModel& TxPower() { return txPower_; }
  LegacyTxPowerModel& LegacyTxPower() { return legacyTxPower_; }
  const TxPowerModel& TxPower() const { return txPower_; }
  // The coexistence arbiter (priority table and envelopes).
  CoexModel& Coex() { return coex_; }
  // The connection state (RXON, timing, stations, power save) and its test control.
  ConnModel& Conn() { return conn_; }
  const ConnModel& Conn() const { return conn_; }
  // HOST_CMD_CARD_STATE values in the order received.
  const std::vector<uint32_t>& CardStates() const { return cardStates_; }
  // HOST_CMD_SV_NIC_DISABLE commands taken since the last boot.
  uint32_t SvNicDisables() const { return svNicDisables_; }
  // HOST_CMD_DBM_CONFIG {u32 enable mask; u32 periphery enable mask}.
  const std::optional<std::pair<uint32_t, uint32_t>>& Dbm() const { return dbm_; }
  // HOST_CMD_UCODE_DBG_BREAKPOINTS, the two break points.
  const std::optional<std::pair<uint32_t, uint32_t>>& Breakpoints() const { return breakpoints_; }
  // The QoS commands of each context (0 main, 1 second) in the order received.
  const std::vector<QosParams>& QosCommands(int context) const { return qos_[context ? 1 : 0]; }
  // Queue masks of the flush commands taken, in order.
  const std::vector<uint32_t>& QueueFlushes() const { return queueFlushes_; }
  // The flags words of the statistics requests since the last boot.
  const std::vector<uint32_t>& StatisticsRequests() const { return statisticsRequests_; }

  // The microcode booted: everything the commands configured is gone, coexistence
  // envelopes and table included. What was observed (counts, logs) stays for the tests.
  void Forget();

  // Test control: the next `count` commands of `id` get no reply at all.
  void DropReplies(uint8_t id, int count) { drop_[id] = count; }

  // The beacon clock and the switch timing (the switch falls due on its own).
  SpectrumModel& Spectrum() { return spectrum_; }
  // The key table and the wake-on-WLAN security commands.
  KeyModel& Keys() { return keys_; }
  const KeyModel& Keys() const { return keys_; }
  // The IBSS beacons, ATIM requests and who-is-awake.
  IbssModel& Ibss() { return ibss_; }
  // The scan the last ScanReqCommand started, its peers and its notifications.
  ScanModel& Scanner() { return scanner_; }

  // The channel-switch notification body {u16 band, 1 = 2.4 GHz; u16 channel; u32 status};
  // with status 0 applies the pending switch to the main RXON. None without a pending
  // switch.
  std::optional<std::vector<uint8_t>> CompleteChannelSwitch(uint32_t status = 0);

  CommandModel();
  CommandModel(const CommandModel&) = delete;
  CommandModel& operator=(const CommandModel&) = delete;

  // Counters the statistics reply carries (240 bytes on Brisel, 480 on the others; the
  // reply is cut or zero-padded to that length).
  void SetStatistics(std::vector<uint8_t> bytes) { statistics_ = std::move(bytes); }
  // The microcode's own statistics: a notification every beacon interval while the main
  // RXON is associated, and the statistics reply built by Stats() when no test set one.
  // Off by default (the statistics then come only when a test sends them).
  void SetOwnStatistics(bool on) { ownStatistics_ = on; }
  bool OwnStatistics() const { return ownStatistics_; }

  // Test control: the status byte of the next add-station replies.
  void SetAddStaStatus(uint8_t status) { conn_.SetAddStaStatus(status); }

 private:
  Reply Take(Generation g, uint8_t id, Bytes bytes);
  Reply Refuse(uint8_t id, Violations why);
  Reply Ack(uint8_t id);

  std::optional<QuietPeriods> quiet_;
  std::map<uint8_t, LinkQuality> linkQuality_;
  std::map<uint8_t, RateScale> rateScale_;
  std::optional<uint8_t> lastRateScale_;
  std::vector<RateScale> rateScaleLog_;
  std::optional<uint32_t> txAntennas_;
  std::optional<ChanSwitch> channelSwitch_;
  std::optional<Scan> scan_;
  std::optional<Measure> measure_;
  std::optional<TxBeacon> beacon_;
  std::vector<uint8_t> powerVector_;
  std::vector<std::vector<uint8_t>> powerVectors_;
  bool nicPm_ = false;
  PowerSink powerSink_;
  std::vector<uint8_t> statistics_;
  bool ownStatistics_ = false;
  std::vector<uint32_t> cardStates_;
  uint32_t svNicDisables_ = 0;
  std::optional<std::pair<uint32_t, uint32_t>> dbm_, breakpoints_;
  std::vector<uint32_t> statisticsRequests_;
  std::vector<QosParams> qos_[2];
  std::vector<uint32_t> queueFlushes_;
  std::map<uint8_t, int> drop_;
  CoexModel coex_;
  CalibModel calib_;
  StatsModel stats_;
  TxPowerModel txPower_;
  LegacyTxPowerModel legacyTxPower_;
  SpectrumModel spectrum_;
  ScanModel scanner_;
  ConnModel conn_;
  IbssModel ibss_;
  KeyModel keys_;
  bool ibssSourced_ = false;
  size_t taken_ = 0;
};

}  // namespace sim::ucode
