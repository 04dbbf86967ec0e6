/*
 * Tracks two pieces of power state, armed and quiet, by wrapping the adapter's handlers for three
 * registers. Each wrapper keeps a copy of the handler it found and still calls it, so construct
 * this after whatever installed those handlers. Host writes change the state, reads of the sleep
 * register show the quiet part, and EnterD3 uses the armed part to choose between leaving the NIC
 * running and resetting it. The adapter's lock guards both flags.
 */
#include "sim/device/power_model.h"

#include "platform/sched/sched.h"
#include "sim/device/registers.h"

namespace sim::device {

namespace {
constexpr ULONG kDriverWordReg = 0x058;
constexpr ULONG kHostBackReg = 0x05C;
constexpr uint32_t kArmWow = 0x20, kQuietNic = 0x10, kHostBack = 0x20;
constexpr uint32_t kQuietBit = 0x40;
constexpr uint32_t kNicHeld = 0x1, kNicResetBit = 0x80;
}  // namespace

PowerModel::PowerModel(SimAdapter& device, uint32_t quiet_us) : device_(device), quiet_us_(quiet_us) {
  SimAdapter::RegHandler word = device.GetRegHandler(kDriverWordReg);
  SimAdapter::RegHandler armed = word;
  armed.write = [this, word](uint32_t old, uint32_t v) {
    if (v == kArmWow) armed_ = true;
    // The id of a pending event blocks a second one, so repeated writes of the quiet word do not
    // restart the delay.
    if (v == kQuietNic && !quiet_ && !quiet_event_) {
      quiet_event_ = sched::ScheduleDeviceEvent(
          sched::Now() + static_cast<sched::Ticks>(quiet_us_) * sched::kTicksPerUs, [this] {
            device_.WithLock([&] {
              quiet_event_ = 0;
              quiet_ = true;
            });
          });
    }
    return word.write ? word.write(old, v) : v;
  };
  device.SetRegHandler(kDriverWordReg, armed);
  SimAdapter::RegHandler back = device.GetRegHandler(kHostBackReg);
  SimAdapter::RegHandler disarm = back;
  disarm.write = [this, back](uint32_t old, uint32_t v) {
    if (v == kHostBack) {
      armed_ = false;
      quiet_ = false;
    }
    return back.write ? back.write(old, v) : v;
  };
  device.SetRegHandler(kHostBackReg, disarm);
  SimAdapter::RegHandler sleep = device.GetRegHandler(reg::kSleep);
  SimAdapter::RegHandler status = sleep;
  status.read = [this, sleep](uint32_t stored) {
    const uint32_t v = sleep.read ? sleep.read(stored) : stored;
    return quiet_ ? (v | kQuietBit) : (v & ~kQuietBit);
  };
  device.SetRegHandler(reg::kSleep, status);
}

PowerModel::~PowerModel() {
  if (quiet_event_) sched::CancelDeviceEvent(quiet_event_);
}

void PowerModel::EnterD3() {
  entries_++;
  // Reg looks at the value without counting as a host access; the reset below goes through
  // RegisterWrite because its handler has to run.
  const bool running = !(device_.Reg(reg::kResetCtl) & kNicHeld);
  bool armed = false;
  device_.WithLock([&] { armed = armed_; });
  if (armed && running) {
    survived_++;
    return;
  }
  // The reset control's own handlers do what a power-on does (and stop the microcode).
  device_.RegisterWrite(reg::kResetCtl, device_.Reg(reg::kResetCtl) | kNicResetBit);
}

bool PowerModel::WowArmed() {
  bool armed = false;
  device_.WithLock([&] { armed = armed_; });
  return armed;
}

bool PowerModel::Quiet() {
  bool quiet = false;
  device_.WithLock([&] { quiet = quiet_; });
  return quiet;
}

}  // namespace sim::device
