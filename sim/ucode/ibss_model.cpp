/*
 * Runs the beaconing of an IBSS as a chain of events on the scheduler's virtual clock. A timing
 * command sets the TSF base, Refresh starts the chain, and each beacon sent schedules its
 * successor and, with an ATIM window, one awake report. What the microcode holds is fetched anew
 * through the source at each event, so a changed or ended IBSS takes effect at the next one. At
 * most one beacon event and one awake event are pending, an id of 0 meaning none.
 */
#include "sim/ucode/ibss_model.h"

#include "platform/sched/sched.h"
#include "sim/air/medium.h"

namespace sim::ucode {

namespace {
constexpr uint32_t kFilterAssociated = 0x20;
constexpr uint8_t kDeviceIbss = 4;
constexpr size_t kTimestampAt = 24;  // behind the 802.11 header
constexpr uint64_t kTuUs = 1024;

// Little-endian read of n bytes, at most 8. The caller must have checked the length.
uint64_t Le(Bytes b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}
}  // namespace

IbssModel::~IbssModel() {
  // The pending callbacks capture this, so they must not outlive the model.
  if (beaconEvent_) sched::CancelDeviceEvent(beaconEvent_);
  if (awakeEvent_) sched::CancelDeviceEvent(awakeEvent_);
}

bool IbssModel::ApplyTiming(Bytes b) {
  if (b.size() < 12) return false;
  IbssTiming t;
  t.tsfUs = Le(b, 0, 8);
  t.intervalTu = static_cast<uint16_t>(Le(b, 8, 2));
  t.atimWindowTu = static_cast<uint16_t>(Le(b, 10, 2));
  t.setAt = sched::Now();
  timing_ = t;
  // The clock moved: the next beacon time follows the new one.
  if (beaconEvent_) sched::CancelDeviceEvent(beaconEvent_);
  // Clearing the id lets the next Refresh start a schedule; until that call no beacon is due.
  beaconEvent_ = 0;
  return true;
}

bool IbssModel::ApplyAtimRequest(Bytes b) {
  // A count of 0 is valid and empties the list; bytes beyond the count are ignored.
  if (b.size() < 4 || b.size() < 4u + b[0]) return false;
  atim_.assign(b.begin() + 4, b.begin() + 4 + b[0]);
  atimRequests_++;
  return true;
}

uint64_t IbssModel::TsfNowUs() const {
  if (!timing_) return 0;
  return timing_->tsfUs + static_cast<uint64_t>(sched::Now() - timing_->setAt) / sched::kTicksPerUs;
}

void IbssModel::SetDozing(uint8_t station, bool dozing) {
  if (dozing)
    dozing_.insert(station);
  else
    dozing_.erase(station);
}

bool IbssModel::Up(Held* held) const {
  // An interval of 0 is refused here because ScheduleNext divides by it.
  if (!source_ || !timing_ || timing_->intervalTu == 0) return false;
  *held = source_();
  return held->rxOn && held->beacon && held->rxOn->deviceType == kDeviceIbss &&
         (held->rxOn->filter & kFilterAssociated);
}

void IbssModel::Refresh() {
  Held held;
  if (beaconEvent_ || !Up(&held)) return;
  ScheduleNext();
}

void IbssModel::ScheduleNext() {
  const uint64_t period = uint64_t{timing_->intervalTu} * kTuUs;
  const uint64_t now = TsfNowUs();
  // Picks the next multiple strictly after now. With 100 TU the period is 102,400 us, so at TSF
  // 250,000 the next is 307,200, a wait of 57,200 us. On an exact multiple it takes the one after,
  // so Fire cannot schedule itself again for the same moment.
  const uint64_t next = (now / period + 1) * period;
  const int64_t due = sched::Now() + static_cast<int64_t>(next - now) * sched::kTicksPerUs;
  beaconEvent_ = sched::ScheduleDeviceEvent(due, [this] {
    beaconEvent_ = 0;
    Fire();
  });
}

void IbssModel::Fire() {
  Held held;
  if (!Up(&held)) return;  // the IBSS ended: the schedule stops until the next one
  const TxBeacon& b = *held.beacon;
  AiredBeacon aired;
  aired.time = sched::Now();
  aired.channel = held.rxOn->channel;
  aired.rate = b.tx.rate;
  aired.tsfUs = TsfNowUs();
  aired.frame = b.frame;
  // The command's length can only shorten the template; 0 keeps it whole.
  if (b.tx.frameLength && b.tx.frameLength < aired.frame.size()) aired.frame.resize(b.tx.frameLength);
  if (aired.frame.size() >= kTimestampAt + 8)
    for (int i = 0; i < 8; i++) aired.frame[kTimestampAt + i] = static_cast<uint8_t>(aired.tsfUs >> (8 * i));
  // The microcode numbers each beacon it sends.
  if (aired.frame.size() >= kTimestampAt) {
    // The sequence number fills the upper 12 bits, leaving fragment number 0: 0x123 becomes
    // 0x1230, stored as 30 12.
    const uint16_t sc = static_cast<uint16_t>(air::TransmitModel::NextSequence() << 4);
    aired.frame[22] = static_cast<uint8_t>(sc);
    aired.frame[23] = static_cast<uint8_t>(sc >> 8);
  }
  if (air_) air_(aired.channel, aired.rate, aired.frame);
  BeaconStatusNtf status;
  status.result.rate = b.tx.rate;
  status.timestamp = aired.tsfUs;
  status.state = 1;
  // The record is moved away here, so the air callback and the status must have read it before.
  beacons_.push_back(std::move(aired));
  if (sink_) sink_(kBeaconStatusNotificationId, EncodeBeaconStatus(generation_, status));
  // A window longer than the interval would overlap the next beacon; the pending event is kept
  // rather than doubled.
  if (timing_->atimWindowTu && !awakeEvent_) {
    const int64_t due = sched::Now() + static_cast<int64_t>(timing_->atimWindowTu * kTuUs) * sched::kTicksPerUs;
    awakeEvent_ = sched::ScheduleDeviceEvent(due, [this] {
      awakeEvent_ = 0;
      SendAwake();
    });
  }
  ScheduleNext();
}

void IbssModel::SendAwake() {
  Held held;
  if (!Up(&held)) return;
  uint32_t mask = 0;
  for (uint8_t station : held.stations)
    if (station < 32 && !dozing_.count(station)) mask |= 1u << station;
  // The ATIM list overrides dozing and stays in force for later windows until another request or
  // Forget replaces it. Stations from 32 up have no bit in the mask.
  for (uint8_t station : atim_)
    if (station < 32) mask |= 1u << station;
  awakeMasks_.push_back(mask);
  if (sink_) sink_(kWhoIsAwakeNotificationId, {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
                                                static_cast<uint8_t>(mask >> 16), static_cast<uint8_t>(mask >> 24)});
}

// The recorded beacons and masks, the request count, the dozing set and the callbacks survive.
void IbssModel::Forget() {
  if (beaconEvent_) sched::CancelDeviceEvent(beaconEvent_);
  if (awakeEvent_) sched::CancelDeviceEvent(awakeEvent_);
  beaconEvent_ = awakeEvent_ = 0;
  timing_.reset();
  atim_.clear();
}

}  // namespace sim::ucode
