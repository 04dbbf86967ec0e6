/*
 * Takes host commands one at a time, checks them, keeps what they set and builds the reply. Apply
 * is the way in: it runs Take, lets the IBSS model follow the new state, then withholds the reply
 * if a test asked for that. Take filters by generation and length, offers the command to the
 * sub-models in a fixed order and handles the rest in a switch. A channel switch ends later, when
 * spectrum_ calls back into CompleteChannelSwitch. Nothing here locks, so calls must not overlap.
 */
#include "sim/ucode/command_model.h"

#include "platform/sched/sched.h"

namespace sim::ucode {

int StationSlots(Generation g) {
  switch (g) {
    case Generation::Brisel: return 25;
    case Generation::Tolvar: return 32;
    default: return 16;
  }
}

CommandModel::CommandModel() {
  // calib_ is given the address of stats_ and the callback below holds `this`, so the object has
  // to stay where it was built.
  calib_.SetSensor(&stats_);
  spectrum_.SetComplete([this](uint32_t status) { return CompleteChannelSwitch(status); });
}

// Leaves taken_ alone, so refused commands do not show in CommandsTaken.
Reply CommandModel::Refuse(uint8_t id, Violations why) {
  Reply r;
  r.id = id;
  r.flags = kReplyRefused;
  r.body.assign(4, 0);
  r.violations = std::move(why);
  return r;
}

Reply CommandModel::Ack(uint8_t id) {
  // Counts the command as taken, so a path calls Ack once, after its checks have passed. Callers
  // rely on the four body bytes to write a status into body[0].
  ++taken_;
  Reply r;
  r.id = id;
  r.body.assign(4, 0);
  return r;
}

namespace {
uint32_t U32(Bytes b, size_t at) {
  // Little-endian and without a bounds check, so the caller must know that four bytes follow `at`.
  // The top byte is widened first, so that 0x80 or more is not shifted into the sign bit of an
  // int.
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24));
}
}  // namespace

void CommandModel::Forget() {
  conn_.Forget();
  quiet_.reset();
  linkQuality_.clear();
  rateScale_.clear();
  lastRateScale_.reset();
  txAntennas_.reset();
  // With this cleared, a completion that still arrives for a switch from before the boot finds
  // nothing pending and yields no notification.
  channelSwitch_.reset();
  scan_.reset();
  measure_.reset();
  beacon_.reset();
  powerVector_.clear();
  nicPm_ = false;
  dbm_.reset();
  breakpoints_.reset();
  svNicDisables_ = 0;
  statisticsRequests_.clear();
  coex_.Forget();
  calib_.Forget();
  ibss_.Forget();
  scanner_.Forget();
  keys_.Forget();
}

Reply CommandModel::Apply(Generation g, uint8_t id, Bytes bytes) {
  // The source needs the generation, which is first known here. It is set once, so the generation
  // of the first command stays in force for ibss_.
  if (!ibssSourced_) {
    ibss_.SetSource(g, [this] {
      IbssModel::Held held;
      // RXON and beacon are passed as pointers into conn_ and beacon_, valid only until a later
      // command or Forget changes them; the station ids are copied.
      held.rxOn = RxOnOf(0) ? &*RxOnOf(0) : nullptr;
      held.beacon = beacon_ ? &*beacon_ : nullptr;
      for (const auto& [station, sta] : conn_.Stations()) held.stations.push_back(station);
      return held;
    });
    ibssSourced_ = true;
  }
  Reply r = Take(g, id, bytes);
  // Has to follow Take, so that the IBSS model sees the RXON, beacon and stations this command
  // left behind.
  ibss_.Refresh();
  auto drop = drop_.find(id);
  if (drop != drop_.end() && drop->second > 0) {
    // The command has already taken effect and only its answer is withheld. A refused command uses
    // up one of the count too.
    drop->second--;
    r.send = false;
  }
  return r;
}

Reply CommandModel::Take(Generation g, uint8_t id, Bytes bytes) {
  if (!Accepts(g, id)) return Refuse(id, {"not taken by this generation"});
  const uint16_t fixed = WireLength(g, id);
  // The cases below cut `bytes` at `fixed`, for the payload after a transmit command and for the
  // power vector, which would run past the end of a shorter command.
  if (bytes.size() < fixed) return Refuse(id, {"short command"});

  if (conn_.TakeRefusal(id)) return Refuse(id, {"refused by the test"});
  // A key modify changes the station's keys only, not the station.
  if (id == cmd::kAddSta && KeyModel::IsKeyCommand(bytes)) {
    // Must come before the connection model, which also takes add-station commands and would treat
    // this one as a change to the station.
    if (!keys_.ApplyStationKey(bytes)) return Refuse(id, {"short command"});
    Reply r = Ack(id);
    r.body[0] = kAddStaAdded;
    return r;
  }
  if (ConnModel::Keeps(id)) {
    Violations why;
    uint8_t status = 0;
    if (!conn_.Apply(g, id, bytes, &why, &status)) return Refuse(id, std::move(why));
    // The timing the connection keeps also sets the beacon clock that switches follow.
    if (id == cmd::kRxOnTiming) {
      spectrum_.ApplyTiming(bytes);
      ibss_.ApplyTiming(bytes);
    }
    Reply r = Ack(id);
    if (id == cmd::kAddSta) r.body[0] = status;
    return r;
  }

  if (LegacyTxPowerModel::Takes(g, id)) {
    if (!legacyTxPower_.Apply(g, id, bytes)) return Refuse(id, {"wrong length"});
    return Ack(id);
  }
  // On other generations these ids go on to the checks and the switch below.
  if (TxPowerModel::Takes(id) && IsCalvex(g)) {
    if (!txPower_.Apply(g, id, bytes)) return Refuse(id, {"short command"});
    return Ack(id);
  }
  if (id == kSensitivityCommand) {
    if (g == Generation::Brisel || !stats_.ApplySensitivity(g, bytes)) return Refuse(id, {"short command"});
    return Ack(id);
  }
  if (CalibModel::Takes(id)) {
    CalibAnswer a = calib_.Apply(g, id, bytes);
    // There are two kinds of failure. A refused command ends in Refuse and is not counted; a
    // failed one is counted and keeps its answer body, with only the refused flag added.
    if (!a.refused.empty()) return Refuse(id, {a.refused});
    Reply r = Ack(id);
    r.body = std::move(a.body);
    if (a.failed) r.flags |= kReplyRefused;
    return r;
  }
  switch (id) {
    case cmd::kTx: {
      auto t = DecodeTx(g, bytes);
      // Before the first main RXON the rules run against a default one. The frame behind the fixed
      // part is checked along with the command.
      Violations v = TxViolations(g, RxOnOf(0).value_or(RxOn{}), *t, bytes.subspan(fixed));
      if (!v.empty()) return Refuse(id, std::move(v));
      Reply r = Ack(id);
      TxResponse response;
      response.rate = t->rate;
      r.body = EncodeTxResponse(g, response);
      return r;
    }
    case cmd::kTxBeacon: {
      auto b = DecodeTxBeacon(g, bytes);
      Violations v = TxViolations(g, RxOnOf(0).value_or(RxOn{}), b->tx, bytes.subspan(fixed));
      if (!v.empty()) return Refuse(id, std::move(v));
      beacon_ = *b;
      return Ack(id);
    }
    case cmd::kLinkQuality: {
      auto q = DecodeLinkQuality(g, bytes);
      Violations v = LinkQualityViolations(g, *q);
      if (!v.empty()) return Refuse(id, std::move(v));
      // A new table replaces the station's earlier one, and only after it has passed the rules.
      linkQuality_[q->station] = *q;
      return Ack(id);
    }
    case cmd::kRateScale: {
      auto t = DecodeRateScale(g, bytes);
      Violations v = RateScaleViolations(*t);
      if (!v.empty()) return Refuse(id, std::move(v));
      rateScale_[t->table] = *t;
      // Only the table id is kept; LastRateScale looks the table up, so it returns the newest
      // contents stored under that id.
      lastRateScale_ = t->table;
      rateScaleLog_.push_back(*t);
      return Ack(id);
    }
    case cmd::kQuietPeriod:
      quiet_ = DecodeQuietPeriods(bytes);
      return Ack(id);
    case cmd::kChanSwitch:
      channelSwitch_ = DecodeChanSwitch(g, bytes);
      // The switch must be stored before it is scheduled, since the completion gives up when
      // channelSwitch_ is empty.
      spectrum_.ScheduleSwitch(g, *channelSwitch_);
      return Ack(id);
    case cmd::kRxOnTiming:
      spectrum_.ApplyTiming(bytes);
      return Ack(id);
    case cmd::kAtimRequest:
      return ibss_.ApplyAtimRequest(bytes) ? Ack(id) : Refuse(id, {"ATIM station count past the command"});
    case cmd::kMeasure:
      measure_ = DecodeMeasure(g, bytes);
      return Ack(id);
    case cmd::kScan: {
      scan_ = DecodeScan(g, bytes);
      Reply r = Ack(id);
      r.body[0] = static_cast<uint8_t>(scanner_.Start(g, *scan_));
      return r;
    }
    case kScanAbortCommand:
      scanner_.Abort();
      return Ack(id);
    case cmd::kPowerVector:
      powerVector_.assign(bytes.begin(), bytes.begin() + fixed);
      powerVectors_.push_back(powerVector_);
      // The five sleep intervals sit in bytes 12 to 31 (12 + 5 * 4 = 32). A shorter vector is
      // logged, but leaves nicPm_ as it was and sends no debug notifications.
      if (powerVector_.size() >= 32) {
        nicPm_ = (powerVector_[0] & 1) != 0;
        if (powerSink_) {
          powerSink_(kPmDebugInfo, {powerVector_[0], powerVector_[1], static_cast<uint8_t>(nicPm_ ? 1 : 0),
                                    powerVector_[3]});
          powerSink_(kPmDebugInfo2, std::vector<uint8_t>(powerVector_.begin() + 12, powerVector_.begin() + 32));
        }
      }
      return Ack(id);
    case cmd::kTxAntennas:
      txAntennas_ = U32(bytes, 0);
      return Ack(id);
    case cmd::kCardState:
      cardStates_.push_back(U32(bytes, 0));
      return Ack(id);
    case cmd::kSvNicDisable:
      svNicDisables_++;
      return Ack(id);
    case cmd::kDbmConfig:
      dbm_ = std::make_pair(U32(bytes, 0), U32(bytes, 4));
      return Ack(id);
    case cmd::kBreakpoints:
      breakpoints_ = std::make_pair(U32(bytes, 0), U32(bytes, 4));
      return Ack(id);
    case cmd::kCoexPriorityTable:
    case cmd::kCoexEnvelope:
      return coex_.Apply(id, bytes) ? Ack(id) : Refuse(id, {"short command"});
    case kQosParamsCommand:
    case kPanQosParamsCommand: {
      // A flags word and four 8-byte records: 4 + 4 * 8 = 36. The last record starts at 28 and its
      // txop ends at byte 35; byte 5 of each record is not read.
      if (bytes.size() < 36) return Refuse(id, {"short command"});
      QosParams q;
      q.flags = U32(bytes, 0);
      for (size_t i = 0; i < 4; i++) {
        const size_t at = 4 + 8 * i;
        q.ac[i].cwMin = static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
        q.ac[i].cwMax = static_cast<uint16_t>(bytes[at + 2] | bytes[at + 3] << 8);
        q.ac[i].aifsn = bytes[at + 4];
        q.ac[i].txop = static_cast<uint16_t>(bytes[at + 6] | bytes[at + 7] << 8);
      }
      qos_[id == kPanQosParamsCommand ? 1 : 0].push_back(q);
      return Ack(id);
    }
    case cmd::kWepKey:
      return keys_.ApplyWepKey(bytes) ? Ack(id) : Refuse(id, {"entries past the command"});
    case cmd::kWowSecurityData:
    case cmd::kWowSecurityParams:
    case cmd::kWowSecurityConfig:
      return keys_.ApplyWow(id, bytes) ? Ack(id) : Refuse(id, {"short command"});
    case kTxQueueFlushCommand: {
      if (bytes.size() < 4) return Refuse(id, {"short command"});
      Reply r = Ack(id);
      // Nothing is emptied here; the mask travels in the reply for the caller to act on.
      r.flushQueues = U32(bytes, 0);
      queueFlushes_.push_back(r.flushQueues);
      return r;
    }
    case cmd::kStatistics: {
      statisticsRequests_.push_back(U32(bytes, 0));
      Reply r = Ack(id);
      r.body = statistics_;
      // Bytes set by a test take precedence over the model's own statistics, and Brisel does not
      // get the latter.
      if (ownStatistics_ && statistics_.empty() && g != Generation::Brisel) {
        const auto& rxOn = conn_.ContextOf(0).rxOn;
        const uint16_t channel = rxOn ? rxOn->channel : 0;
        // Channels 1 to 14 count as 2.4 GHz; 0 means there is no main RXON. The time in
        // microseconds is cut to 32 bits and so wraps after about 71 minutes.
        r.body = stats_.Notification(g, channel, channel != 0 && channel <= 14,
                                     static_cast<uint32_t>(sched::Now() / sched::kTicksPerUs));
      }
      r.body.resize(g == Generation::Brisel ? 240 : 480, 0);
      return r;
    }
    default:
      // An accepted id without a case of its own is acknowledged and counted, but nothing from it
      // is kept.
      return Ack(id);
  }
}

const RateScale* CommandModel::LastRateScale() const {
  if (!lastRateScale_) return nullptr;
  // The pointer returned stays valid while other tables are added, as std::map does not move its
  // entries; Forget ends its life.
  const auto it = rateScale_.find(*lastRateScale_);
  return it == rateScale_.end() ? nullptr : &it->second;
}

std::optional<std::vector<uint8_t>> CommandModel::CompleteChannelSwitch(uint32_t status) {
  if (!channelSwitch_) return std::nullopt;
  const ChanSwitch c = *channelSwitch_;
  // Cleared whatever the status, so a switch completes at most once. A non-zero status uses it up
  // as well, but leaves the RXON on its old channel.
  channelSwitch_.reset();
  if (auto& rxOn = conn_.RxOnSlot(0); status == 0 && rxOn) {
    rxOn->channel = c.channel;
    rxOn->flags = c.flags;
  }
  const uint16_t band = c.band24 ? 1 : 0;
  // Little-endian: a switch to 2.4 GHz channel 6 with status 0 gives 01 00 06 00 00 00 00 00.
  return std::vector<uint8_t>{static_cast<uint8_t>(band), 0, static_cast<uint8_t>(c.channel & 0xFF),
                              static_cast<uint8_t>(c.channel >> 8),     static_cast<uint8_t>(status),
                              static_cast<uint8_t>(status >> 8),       static_cast<uint8_t>(status >> 16),
                              static_cast<uint8_t>(status >> 24)};
}

}  // namespace sim::ucode
