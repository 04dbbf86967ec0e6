/*
 * Turns a beacon-time stamp into a scheduler event, and that event into a channel-switch
 * notification. The last timing command anchors a microsecond clock that advances with virtual
 * time, and scheduling compares the target with it. Without that anchor, or with a zero interval
 * that could not be divided by, the switch is due immediately.
 */
#include "sim/ucode/spectrum_model.h"

#include "platform/sched/sched.h"

namespace sim::ucode {

namespace {
struct BeaconFormat {
  uint32_t lowMask;
  uint32_t shift;
};
BeaconFormat FormatOf(Generation g) {
  return g == Generation::Brisel ? BeaconFormat{0xFFFFFF, 24} : BeaconFormat{0x3FFFFF, 22};
}
}  // namespace

SpectrumModel::~SpectrumModel() {
  if (event_) sched::CancelDeviceEvent(event_);
}

bool SpectrumModel::ApplyTiming(Bytes b) {
  if (b.size() < 10) return false;
  BeaconClock c;
  for (int i = 0; i < 8; i++) c.tsfUs |= static_cast<uint64_t>(b[i]) << (8 * i);
  c.intervalTu = static_cast<uint16_t>(b[8] | (b[9] << 8));
  c.setAt = sched::Now();
  clock_ = c;
  return true;
}

uint64_t SpectrumModel::NowUs() const {
  if (!clock_) return 0;
  return clock_->tsfUs + static_cast<uint64_t>(sched::Now() - clock_->setAt) / sched::kTicksPerUs;
}

void SpectrumModel::ScheduleSwitch(Generation g, const ChanSwitch& c) {
  if (event_) sched::CancelDeviceEvent(event_);
  event_ = 0;
  int64_t due = sched::Now();
  if (clock_ && clock_->intervalTu) {
    const BeaconFormat f = FormatOf(g);
    const uint64_t interval = uint64_t{clock_->intervalTu} * 1024;
    const uint64_t beacons = 1ull << (32 - f.shift);  // the count wraps at this
    const uint64_t now = NowUs();
    const uint64_t nowBeacon = (now / interval) % beacons;
    const uint64_t nowLow = now % interval;
    const uint64_t targetBeacon = c.switchTime >> f.shift;
    const uint64_t targetLow = c.switchTime & f.lowMask;
    // Modular distance, so a target past the wrap still counts as ahead: with 256 beacons, now at
    // 250 and target 2, this is (2 + 256 - 250) % 256 = 8.
    const uint64_t ahead = (targetBeacon + beacons - nowBeacon) % beacons;
    // Counts in the upper half of the ring lie in the past.
    if (ahead < beacons / 2) {
      // Negative when the target lies earlier in the current interval; `due` then stays at the
      // present.
      const int64_t deltaUs = static_cast<int64_t>(ahead * interval + targetLow) - static_cast<int64_t>(nowLow);
      if (deltaUs > 0) due += deltaUs * sched::kTicksPerUs;
    }
  }
  pendingDue_ = due;
  event_ = sched::ScheduleDeviceEvent(due, [this] {
    // Cleared first, so neither the destructor nor a new schedule cancels an event that has
    // already run.
    event_ = 0;
    Fire();
  });
}

void SpectrumModel::Fire() {
  pendingDue_.reset();
  if (!complete_) return;
  auto body = complete_(status_);
  if (!body) return;
  lastSwitch_ = sched::Now();
  done_++;
  if (sink_) sink_(kChannelSwitchNotificationId, std::move(*body));
}

}  // namespace sim::ucode
