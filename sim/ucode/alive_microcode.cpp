/*
 * Plays the microcode's life cycle on a simulated adapter by watching writes to the reset-control
 * register. A release clears the command model, feeds it EEPROM data, checks the loaded sections
 * and schedules the alive packet; a hold cancels whatever is pending. Host commands are answered
 * by the command model, whose own notifications come back through sinks into the receive ring. The
 * timed callbacks and the sinks take the adapter's lock themselves, while the reset handler
 * already runs under it.
 */
#include "sim/ucode/alive_microcode.h"

#include "platform/sched/sched.h"
#include "sim/ucode/fw_image.h"

namespace sim::ucode {

using device::Family;

namespace {
constexpr uint32_t kDataMemBase = 0x800000;

Generation GenerationOf(Family f) {
  switch (f) {
    case Family::Brisel: return Generation::Brisel;
    case Family::Tolvar: return Generation::Tolvar;
    case Family::CalvexA: return Generation::CalvexA;
    case Family::CalvexB: return Generation::CalvexB;
    case Family::CalvexC: return Generation::CalvexC;
  }
  return Generation::Brisel;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

// The handlers, sources and sinks set here capture this, so the object has to stay at its address
// and outlive their use.
Microcode::Microcode(device::SimAdapter& device, device::TxDma& dma)
    : dev_(device), dma_(dma), generation_(GenerationOf(device.family())) {
  // Reset control: chain the adapter's own handler and watch bit 0 (NIC held).
  device::SimAdapter::RegHandler inner = dev_.GetRegHandler(0x020);
  device::SimAdapter::RegHandler outer;
  outer.read = inner.read;
  outer.write = [this, inner](uint32_t old, uint32_t v) {
    // The adapter's handler runs first and its result decides, not the raw value written. Old 1
    // and stored 0 is a release, old 0 and stored 0 changes nothing, and stored 1 stops a running
    // microcode.
    const uint32_t stored = inner.write ? inner.write(old, v) : v;
    if ((old & 1u) && !(stored & 1u))
      OnRelease();
    else if ((stored & 1u) && running_)  // held again, or the NIC was reset
      OnHold();
    return stored;
  };
  dev_.SetRegHandler(0x020, outer);
  dma_.SetMeasurementSource([this](uint8_t* bytes10) { return commands_.TxPower().Measure(bytes10); });
  dma_.SetPowerReadingSource([this](const std::vector<uint8_t>& command, std::vector<uint8_t>& body) {
    commands_.LegacyTxPower().Reading(command, body);
  });
  dma_.SetCommandResponder([this](uint8_t id, const std::vector<uint8_t>& payload, uint16_t) {
    return Answer(id, payload);
  });
  commands_.Coex().SetSink([this](std::vector<uint8_t> body) {
    dev_.WithLock([&] {
      device::RxPacket p;
      p.id = kCoexNotificationId;
      p.body = std::move(body);
      dma_.InjectPacket(p);
    });
  });
  commands_.Scanner().SetSink([this](uint8_t id, std::vector<uint8_t> body) {
    dev_.WithLock([&] {
      device::RxPacket p;
      p.id = id;
      p.body = std::move(body);
      dma_.InjectPacket(p);
    });
  });
  commands_.Spectrum().SetSink([this](uint8_t id, std::vector<uint8_t> body) {
    dev_.WithLock([&] {
      device::RxPacket p;
      p.id = id;
      p.body = std::move(body);
      dma_.InjectPacket(p);
    });
  });
  // The power model's debug notifications.
  commands_.SetPowerSink([this](uint8_t id, std::vector<uint8_t> body) {
    dev_.WithLock([&] {
      device::RxPacket p;
      p.id = id;
      p.body = std::move(body);
      dma_.InjectPacket(p);
    });
  });
  commands_.Ibss().SetSink([this](uint8_t id, std::vector<uint8_t> body) {
    dev_.WithLock([&] {
      device::RxPacket p;
      p.id = id;
      p.body = std::move(body);
      dma_.InjectPacket(p);
    });
  });
}

Microcode::~Microcode() {
  if (alive_event_) sched::CancelDeviceEvent(alive_event_);
  if (stats_event_) sched::CancelDeviceEvent(stats_event_);
}

void Microcode::SetOwnStatistics(bool on) {
  commands_.SetOwnStatistics(on);
  // Zeroing the handle as well as cancelling lets a later switch-on arm again. Switching on before
  // a release arms nothing here; SendAlive does it then.
  if (!on && stats_event_) {
    sched::CancelDeviceEvent(stats_event_);
    stats_event_ = 0;
  }
  if (on && running_) ArmStatistics();
}

void Microcode::ArmStatistics() {
  if (stats_event_ || !commands_.OwnStatistics() || generation_ == Generation::Brisel) return;
  const auto& timing = commands_.Conn().ContextOf(0).timing;
  // A missing timing and a zero interval both give 100 TU. One TU is 1024 microseconds, so that
  // period is 102,400 microseconds.
  const uint32_t tu = timing && timing->beaconInterval ? timing->beaconInterval : 100;
  stats_event_ = sched::ScheduleDeviceEvent(
      sched::Now() + static_cast<sched::Ticks>(tu) * 1024 * sched::kTicksPerUs, [this] {
        dev_.WithLock([&] {
          // Cleared before ArmStatistics, which would otherwise take the fired event for a pending
          // one and end the cycle. The re-arm happens even when nothing was sent, so reports begin
          // by themselves after an association.
          stats_event_ = 0;
          if (!running_) return;
          SendStatistics();
          ArmStatistics();
        });
      });
}

void Microcode::SendStatistics() {
  constexpr uint32_t kFilterAssociated = 0x20;
  const auto& rxOn = commands_.Conn().ContextOf(0).rxOn;
  if (!rxOn || !(rxOn->filter & kFilterAssociated)) return;
  device::RxPacket p;
  p.id = kStatisticsNotificationId;
  // Channels up to 14 are passed as the 2.4 GHz band. The microsecond time is cut to 32 bits and
  // so wraps about every 71.6 minutes.
  p.body = commands_.Stats().Notification(generation_, rxOn->channel, rxOn->channel <= 14,
                                          static_cast<uint32_t>(sched::Now() / sched::kTicksPerUs));
  dma_.InjectPacket(p);
}

device::TxDma::Reply Microcode::Answer(uint8_t id, const std::vector<uint8_t>& payload) {
  Reply r = commands_.Apply(generation_, id, Bytes(payload.data(), payload.size()));
  device::TxDma::Reply out;
  out.send = r.send;
  out.flags = r.flags;
  out.body = r.body;
  out.flush_queues = r.flushQueues;
  return out;
}

// Stops at the first section that fails and leaves the reason in refusal_. The version outputs and
// booted_image_ are written only when every check passes, so a refused boot keeps the previous
// image index.
bool Microcode::CheckLoaded(uint8_t* major, uint8_t* minor) {
  const Family f = dev_.family();
  const uint8_t code = FamilyCode(f);
  auto inst = CheckSection([this](uint32_t at) { return dev_.DeviceMemory(at); }, device::InstructionMemoryBytes(f));
  auto data = CheckSection([this](uint32_t at) { return dev_.DeviceMemory(kDataMemBase + at); },
                           device::DataMemoryBytes(f));
  if (!inst.valid || inst.kind != SectionKind::Instruction || inst.family_code != code) {
    refusal_ = "instruction section: " + (inst.valid ? std::string("wrong kind or family") : inst.problem);
    return false;
  }
  if (!data.valid || data.kind != SectionKind::Data || data.family_code != code) {
    refusal_ = "data section: " + (data.valid ? std::string("wrong kind or family") : data.problem);
    return false;
  }
  if (!device::IsCalvex(f)) {
    auto boot = CheckSection([this](uint32_t at) { return dev_.Periphery(0x3800 + at); }, 1024);
    if (dev_.Periphery(0x3400) != 0x40000000u || !boot.valid || boot.kind != SectionKind::Bootstrap ||
        boot.family_code != code) {
      refusal_ = "bootstrap not loaded";
      return false;
    }
    if (dev_.Periphery(0x3494) != inst.size || dev_.Periphery(0x349C) != data.size) {
      refusal_ = "bootstrap section sizes";
      return false;
    }
  }
  *major = inst.major;
  *minor = inst.minor;
  booted_image_ = inst.index;
  return true;
}

// Runs inside the reset-control handler (the adapter's lock held): only reads state and
// schedules the alive.
void Microcode::OnRelease() {
  // Set before the sections are checked: a refused image still counts as a boot and leaves
  // Running() true, and what is withheld is the alive.
  running_ = true;
  boots_++;
  boot_time_ = sched::Now();
  refusal_.clear();
  // A booted microcode holds no RXON, timing, power-save record, station or other
  // configuration.
  commands_.Forget();
  if (!IsCalvex(generation_)) {
    std::vector<uint8_t> image(1024);
    for (uint32_t i = 0; i < image.size(); i += 2) {
      const uint16_t w = dev_.EepromWord(i / 2);
      image[i] = static_cast<uint8_t>(w);
      image[i + 1] = static_cast<uint8_t>(w >> 8);
    }
    commands_.LegacyTxPower().SetEeprom(generation_, std::move(image));
  }
  if (IsCalvex(generation_)) {
    // The power amplifier's calibration: the area that section 4 points at.
    const uint32_t start = dev_.EepromWord(103);
    std::vector<uint8_t> area(1372);
    for (size_t i = 0; i < area.size() && start + i / 2 < 2048; i += 2) {
      const uint16_t w = dev_.EepromWord(static_cast<uint32_t>(start + i / 2));
      area[i] = static_cast<uint8_t>(w);
      area[i + 1] = static_cast<uint8_t>(w >> 8);
    }
    commands_.TxPower().SetCalibration(generation_, std::move(area));
  }
  uint8_t major = 0, minor = 0;
  if (!CheckLoaded(&major, &minor) || !alive_.send) return;
  // One nonzero half replaces the whole version: a configured 2.0 reports minor 0 whatever the
  // image says.
  if (alive_.major || alive_.minor) {
    major = alive_.major;
    minor = alive_.minor;
  }
  // An empty error log and event log for the driver's dumps.
  for (uint32_t a = 0; a < 284; a += 4) dev_.SetDeviceMemory(alive_.error_log + a, 0);
  for (uint32_t a = 0; a < 16; a += 4) dev_.SetDeviceMemory(alive_.event_log + a, 0);
  if (alive_event_) sched::CancelDeviceEvent(alive_event_);
  // The version is fixed at release, but SendAlive reads the other fields when it fires, so a
  // radio switch moved during the delay still shows in the alive.
  alive_event_ = sched::ScheduleDeviceEvent(
      sched::Now() + static_cast<sched::Ticks>(alive_.delay_us) * sched::kTicksPerUs, [this, major, minor] {
        dev_.WithLock([&] {
          alive_event_ = 0;
          SendAlive(major, minor);
        });
      });
}

// Apart from the IBSS state, the command model keeps its contents here; the next release clears
// them.
void Microcode::OnHold() {
  running_ = false;
  commands_.Ibss().Forget();  // a held microcode sends no beacons
  if (alive_event_) sched::CancelDeviceEvent(alive_event_);
  alive_event_ = 0;
  if (stats_event_) sched::CancelDeviceEvent(stats_event_);
  stats_event_ = 0;
}

void Microcode::SendAlive(uint8_t major, uint8_t minor) {
  device::RxPacket p;
  p.id = 0x01;
  p.flags = alive_.rf_kill ? 0x02 : 0x00;
  p.sequence = 0x8000;
  p.body.assign(32, 0);
  p.body[0] = minor;
  p.body[1] = major;
  p.body[12] = alive_.subtype;
  Put32(p.body, 16, alive_.event_log);
  Put32(p.body, 20, alive_.error_log);
  Put32(p.body, 28, alive_.good ? 1u : 0u);
  dma_.InjectPacket(p);
  alives_++;
  alive_time_ = sched::Now();
  ArmStatistics();
}

void Microcode::RaiseFirmwareError(const std::vector<ErrorEntry>& entries, uint32_t claimed_count) {
  dev_.SetDeviceMemory(alive_.error_log, claimed_count);
  uint32_t at = alive_.error_log + 4;
  for (const ErrorEntry& e : entries)
    for (uint32_t w : e) {
      // Keeps the words inside the 284-byte log, where 70 fit after the count. The break leaves
      // the inner loop only, yet each later entry stops at its first word because the address no
      // longer moves.
      if (at + 4 > alive_.error_log + 284) break;
      dev_.SetDeviceMemory(at, w);
      at += 4;
    }
  // Raised last so that the log is complete when the driver reacts to the cause.
  dev_.RaiseCauses(1u << 25);
}

void Microcode::SendErrorNotification(const std::vector<uint32_t>& words, size_t length) {
  device::RxPacket p;
  p.id = 0x02;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) p.body.push_back(static_cast<uint8_t>(w >> (8 * i)));
  if (length < p.body.size()) p.body.resize(length);
  dma_.InjectPacket(p);
}

void Microcode::SendNotification(uint8_t id, const std::vector<uint8_t>& body, std::optional<uint32_t> length_word) {
  device::RxPacket p;
  p.id = id;
  p.body = body;
  p.length_word = length_word;
  dma_.InjectPacket(p);
}

void Microcode::SetRadioSwitch(bool on) {
  // Stored even while held, so the next alive reports the switch. The flag word below is 0x10 for
  // on and 0x11 for off.
  alive_.rf_kill = !on;
  if (!running_) return;
  const uint32_t flags = (on ? 0x00u : 0x01u) | 0x10u;
  SendNotification(kCardStateNotification, {static_cast<uint8_t>(flags), static_cast<uint8_t>(flags >> 8),
                                            static_cast<uint8_t>(flags >> 16), static_cast<uint8_t>(flags >> 24)});
}

void Microcode::WriteEventLog(uint32_t count, uint32_t mode, const std::vector<uint32_t>& words) {
  dev_.SetDeviceMemory(alive_.event_log, count);
  dev_.SetDeviceMemory(alive_.event_log + 4, mode);
  dev_.SetDeviceMemory(alive_.event_log + 8, 0);
  dev_.SetDeviceMemory(alive_.event_log + 12, 0);
  uint32_t at = alive_.event_log + 16;
  for (uint32_t w : words) {
    dev_.SetDeviceMemory(at, w);
    at += 4;
  }
}

}  // namespace sim::ucode
