/*
 * Models the adapter as the host sees it: configuration space, a register window, two device
 * memories, a periphery space and interrupts. A host register access goes through RegisterRead or
 * RegisterWrite, which check MAC access and then call the offset's handler; handlers change the
 * model's state and use Schedule for what the hardware finishes later. Raised causes go to
 * UpdateInterruptLocked, which decides on table entry, message or line. One recursive lock guards
 * the state, so handlers and events may call public methods, while the Locked functions expect it
 * held. Broken rules are recorded as breaches and the run goes on.
 */
#include "sim/device/sim_adapter.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "platform/sched/sched.h"
#include "sim/device/sim_adapter_internal.h"

namespace sim::device {
using namespace reg;

uint64_t ModelTick() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// On x86-64 the first call spins for the whole measurement; later ones just multiply. meter()
// calls it after dropping the lock, so that the wait does not hold up the model.
uint64_t ModelTicksToNs(uint64_t ticks) {
#if defined(__x86_64__)
  // The counter's rate, measured once against the steady clock over 20 ms.
  static const double ns_per_tick = [] {
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    const uint64_t c0 = __rdtsc();
    while (clock::now() - t0 < std::chrono::milliseconds(20)) {
    }
    // The time is read again because the loop overshoots a little. With 20,000,000 ns and
    // 60,000,000 ticks the rate is about 0.333 ns per tick.
    const double ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
    return ns / static_cast<double>(__rdtsc() - c0);
  }();
  return static_cast<uint64_t>(static_cast<double>(ticks) * ns_per_tick);
#else
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::duration(ticks)).count();
#endif
}

SimAdapter::SimAdapter(Family family, uint64_t window_base)
    : family_(family), window_base_(window_base), config_(4096, 0), regs_(kWindowBytes / 4, 0),
      imem_(InstructionMemoryBytes(family), 0), dmem_(DataMemoryBytes(family), 0) {
  // Configuration space: ids, command (memory + bus master), revision, BAR0, subsystem.
  config_[0] = 0x5E;
  config_[1] = 0x1A;
  SetWord(2, PciDeviceId(family));
  config_[4] = 0x06;
  config_[8] = 0x02;
  config_[0x0B] = 0x02;  // network controller
  config_[0x0A] = 0x80;  // other network controller
  // The low four bits of a memory BAR are type flags; all zero means a 32-bit, non-prefetchable
  // range.
  uint32_t bar = static_cast<uint32_t>(window_base_) & ~0xFu;
  std::memcpy(&config_[0x10], &bar, 4);
  config_[0x2C] = 0x5E;
  config_[0x2D] = 0x1A;
  SetWord(0x2E, PciSubsystemId(family));
  config_[0x3C] = 11;
  config_[0x3D] = 1;
  config_[0xF0] = 0x02;
  // The revision code sits above a four-bit field: code 0x7 reads as 0x72 on Tolvar and 0x70
  // elsewhere.
  regs_[kRevision / 4] = (RevisionCode(family) << 4) | (family == Family::Tolvar ? 0x2 : 0x0);
  regs_[kHwStep / 4] = IsCalvex(family) ? 0x00020000 : 0x4;
  regs_[kResetCtl / 4] = 0x1;
  eeprom_ = BuildEepromImage(family);
  InstallHandlers();
}

SimAdapter::~SimAdapter() {
  // Pending events capture this object, so they have to be cancelled before its members go.
  std::lock_guard<std::recursive_mutex> g(m_);
  CancelEvents();
}

void SimAdapter::CancelEvents() {
  for (uint64_t id : events_) sched::CancelDeviceEvent(id);
  events_.clear();
}

void SimAdapter::Schedule(uint32_t delay_us, std::function<void()> fn) {
  // The callback needs its own id to leave events_, but the id is known only once the event is
  // scheduled, hence the shared cell. Call this with the lock held: a callback that fires early
  // then waits until the id has been filled in and inserted.
  auto id = std::make_shared<uint64_t>(0);
  *id = sched::ScheduleDeviceEvent(sched::Now() + static_cast<sched::Ticks>(delay_us) * sched::kTicksPerUs,
                                   [this, id, fn] {
                                     Scope s(*this);
                                     // The id goes first, so that fn can schedule again or cancel
                                     // everything without meeting its own spent event.
                                     events_.erase(*id);
                                     fn();
                                   });
  events_.insert(*id);
}

void* SimAdapter::Dma(uint64_t bus, uint64_t length) {
  // After removal the caller still gets writable memory of the size asked for, at least one byte,
  // but host memory is left untouched and nothing is counted.
  if (removed_) return removed_dma_.emplace_back(std::max<uint64_t>(length, 1)).data();
  dma_bytes_ += length;
  return platform::ndis::ResolveBusAddress(bus, length);
}

void SimAdapter::Remove() {
  Scope s(*this);
  removed_ = true;
  // This drops the events made by Schedule. Helpers that call sched directly, such as ImageLoader
  // and PowerModel, keep their own ids and their events still fire.
  CancelEvents();
  want_notify_ = want_message_ = false;
}

bool SimAdapter::removed() {
  Scope s(*this);
  return removed_;
}

std::vector<SimAdapter::RemovedAccess> SimAdapter::accesses_after_removal() {
  Scope s(*this);
  return removed_accesses_;
}

SimAdapter::Meter SimAdapter::meter() {
  Meter m;
  uint64_t ticks;
  {
    std::lock_guard<std::recursive_mutex> g(m_);  // not an entry of its own: not timed
    m.register_reads = reg_reads_;
    m.register_writes = reg_writes_;
    m.interrupts = interrupts_signalled_;
    m.dma_bytes = dma_bytes_;
    m.entries = entries_;
    ticks = model_ticks_;
  }
  m.model_ns = ModelTicksToNs(ticks);
  return m;
}

// ---- Breaches -----------------------------------------------------------------------------

void SimAdapter::RecordBreachLocked(Rule rule, uint64_t where, uint32_t value) {
  // Doorbell, DMA and image-copy breaches have no counter and show up in the list alone.
  switch (rule) {
    case Rule::kMacAccess: mac_violations_++; break;
    case Rule::kEepromSemaphore: sem_violations_++; break;
    case Rule::kDeviceMemory: mem_violations_++; break;
    case Rule::kRingEntry:
    case Rule::kRestockOwned:
    case Rule::kRestockBuffer: restock_violations_++; break;
    default: break;
  }
  breaches_.push_back({rule, where, value});
}

std::vector<SimAdapter::Breach> SimAdapter::breaches() {
  Scope s(*this);
  return breaches_;
}

void SimAdapter::ClearBreaches() {
  Scope s(*this);
  // The violation counters are separate and keep their totals.
  breaches_.clear();
}

const char* SimAdapter::RuleName(Rule rule) {
  switch (rule) {
    case Rule::kMacAccess: return "register access without MAC access";
    case Rule::kDoorbellAsleep: return "write pointer written while the NIC sleeps";
    case Rule::kRingEntry: return "entry past the ring";
    case Rule::kRestockOwned: return "restock of a buffer the device owns";
    case Rule::kRestockBuffer: return "restock of an address outside a receive buffer";
    case Rule::kEepromSemaphore: return "EEPROM access without the semaphore";
    case Rule::kDeviceMemory: return "device memory outside both memories";
    case Rule::kDma: return "DMA outside host memory";
    case Rule::kImageCopy: return "section copy set up wrong";
  }
  return "?";
}

std::string SimAdapter::DescribeLocked(bool teardown_only) {
  std::string out;
  char line[160];
  for (const Breach& b : breaches_) {
    bool teardown = false;
    for (Rule r : kTeardownRules) teardown |= r == b.rule;
    if (teardown_only && !teardown) continue;
    std::snprintf(line, sizeof line, "%s at 0x%llx, value 0x%x\n", RuleName(b.rule),
                  static_cast<unsigned long long>(b.where), b.value);
    out += line;
  }
  return out;
}

std::string SimAdapter::DescribeBreaches() {
  Scope s(*this);
  return DescribeLocked(false);
}

std::string SimAdapter::DescribeTeardownBreaches() {
  Scope s(*this);
  return DescribeLocked(true);
}

// ---- Configuration space ---------------------------------------------------------------

ULONG SimAdapter::ConfigRead(ULONG offset, void* buffer, ULONG length) {
  Scope s(*this);
  if (offset >= config_.size()) return 0;
  // A read across the end is cut short: offset 4094 with length 4 gives 2 bytes. The subtraction
  // cannot wrap, as the offset was checked first.
  ULONG n = std::min<ULONG>(length, static_cast<ULONG>(config_.size()) - offset);
  if (removed_)
    std::memset(buffer, 0xFF, n);
  else
    std::memcpy(buffer, &config_[offset], n);
  return n;
}

ULONG SimAdapter::ConfigWrite(ULONG offset, const void* buffer, ULONG length) {
  Scope s(*this);
  if (offset >= config_.size()) return 0;
  ULONG n = std::min<ULONG>(length, static_cast<ULONG>(config_.size()) - offset);
  if (removed_) return n;
  for (ULONG i = 0; i < n; i++) {
    ULONG at = offset + i;
    // Checked per byte, so a write may take effect in part: four bytes at 0x2E leave 0x2E and 0x2F
    // alone and change 0x30 and 0x31.
    bool read_only = at < 4 || (at >= 8 && at < 0x0C) || (at >= 0x10 && at < 0x30) || (at >= 0xC8 && at < 0xCC);
    if (!read_only) config_[at] = static_cast<const uint8_t*>(buffer)[i];
  }
  // The command word's interrupt-disable bit may just have been cleared with a cause waiting.
  UpdateInterruptLocked();
  return n;
}

void SimAdapter::SetWord(ULONG offset, uint16_t v) {
  config_[offset] = static_cast<uint8_t>(v);
  config_[offset + 1] = static_cast<uint8_t>(v >> 8);
}
void SimAdapter::SetPciDeviceId(uint16_t id) {
  Scope s(*this);
  SetWord(2, id);
}
void SimAdapter::SetTemperatureReading(int32_t value) {
  Scope s(*this);
  const uint32_t reading = static_cast<uint32_t>(value);
  // Replaces both handlers, so a write leaves the register as it was. Negative readings appear in
  // two's complement: -5 reads as 0xFFFFFFFB.
  handlers_[0x060] = {[reading](uint32_t) { return reading; }, [](uint32_t old, uint32_t) { return old; }};
}
void SimAdapter::SetPciSubsystemId(uint16_t id) {
  Scope s(*this);
  SetWord(0x2E, id);
}
void SimAdapter::SetPciRevision(uint8_t r) {
  Scope s(*this);
  config_[8] = r;
}
void SimAdapter::SetHardwareStep(uint32_t v) {
  Scope s(*this);
  regs_[kHwStep / 4] = v;
}
void SimAdapter::SetAuxPowerCapable(bool on) {
  Scope s(*this);
  config_[0xCB] = on ? (config_[0xCB] | 0x80) : (config_[0xCB] & 0x7F);
}
void SimAdapter::SetPciLinkWord(uint16_t v) {
  Scope s(*this);
  config_[0xF0] = static_cast<uint8_t>(v);
  config_[0xF1] = static_cast<uint8_t>(v >> 8);
}
void SimAdapter::SetInterruptDisableBit(bool on) {
  Scope s(*this);
  config_[5] = on ? (config_[5] | 0x04) : (config_[5] & ~0x04);
}
uint8_t SimAdapter::Config8(ULONG offset) {
  Scope s(*this);
  return config_.at(offset);
}

// ---- Register window -------------------------------------------------------------------

ULONG SimAdapter::RegisterRead(ULONG offset) {
  Scope s(*this);
  if (offset >= kWindowBytes || (offset & 3)) sched::Fatal("register read at 0x%x outside the window", offset);
  reg_reads_++;
  if (removed_) {
    removed_accesses_.push_back({offset, false, 0});
    return 0xFFFFFFFF;
  }
  // A read without MAC access is recorded and still answered; a write in the same state is
  // dropped.
  if (offset >= kMacAccessFirst && !MacAwake()) RecordBreachLocked(Rule::kMacAccess, offset);
  auto it = handlers_.find(offset);
  uint32_t stored = regs_[offset / 4];
  if (it != handlers_.end() && it->second.read) return it->second.read(stored);
  return stored;
}

void SimAdapter::RegisterWrite(ULONG offset, ULONG value) {
  Scope s(*this);
  if (offset >= kWindowBytes || (offset & 3)) sched::Fatal("register write at 0x%x outside the window", offset);
  reg_writes_++;
  if (removed_) {
    removed_accesses_.push_back({offset, true, value});
    return;
  }
  // A register the MAC's clock serves takes no write while that clock is stopped: the
  // write is lost, as on the hardware.
  if (offset >= kMacAccessFirst && !MacAwake()) {
    // A doorbell rung while the NIC sleeps gets a rule of its own; when it is awake but MAC access
    // is missing, it is an ordinary MAC breach.
    RecordBreachLocked(asleep_ && offset == kTxWritePointer ? Rule::kDoorbellAsleep : Rule::kMacAccess, offset, value);
    return;
  }
  auto it = handlers_.find(offset);
  uint32_t old = regs_[offset / 4];
  // The handler's return value is stored after it has run and overwrites what it put in regs_
  // itself. A handler that calls code reading the register must therefore store first and return
  // the same value.
  if (it != handlers_.end() && it->second.write)
    regs_[offset / 4] = it->second.write(old, value);
  else
    regs_[offset / 4] = value;
}

void SimAdapter::SetRegHandler(ULONG offset, RegHandler h) {
  Scope s(*this);
  // Both directions are replaced. To extend a register, fetch its handler with GetRegHandler first
  // and call it from the new one, as PowerModel does.
  handlers_[offset] = std::move(h);
}

void SimAdapter::WithLock(const std::function<void()>& fn) {
  Scope s(*this);
  fn();
}

SimAdapter::RegHandler SimAdapter::GetRegHandler(ULONG offset) {
  Scope s(*this);
  auto it = handlers_.find(offset);
  return it == handlers_.end() ? RegHandler{} : it->second;
}

uint32_t SimAdapter::Reg(ULONG offset) {
  Scope s(*this);
  // Handlers, access counts and MAC checks are bypassed, so a look from a test or helper does not
  // disturb the model. The live status bits are merged in by hand below and have to agree with the
  // read handlers in InstallHandlers.
  uint32_t v = regs_.at(offset / 4);
  if (offset == kGpCtl) v |= (clock_ready_ ? 1u : 0u) | ((pending_ || asleep_) ? 0x10u : 0u);
  if (offset == kResetCtl && master_stopped_) v |= 0x100;
  if (offset == kHwConfig) v = (v & ~kSemaphoreBit) | (sem_held_ ? kSemaphoreBit : 0);
  if (offset == kSleep) v = (v & ~1u) | (asleep_ ? 1u : 0u);
  if (offset == kPowerStatus) v = (v & ~kPowerOnMain) | (on_main_power_ ? kPowerOnMain : 0u);
  return v;
}

void SimAdapter::SetReg(ULONG offset, uint32_t value) {
  Scope s(*this);
  regs_.at(offset / 4) = value;
}

uint32_t SimAdapter::RxCause() const { return IsBrisel(family_) ? 0x80000008u : 0x80000000u; }

void SimAdapter::InstallHandlers() {
  InstallEepromHandlers();
  InstallRxHandlers();
  handlers_[kCause] = {nullptr, [this](uint32_t old, uint32_t v) {
                         // Writing ones clears: with 0x80000008 stored, writing 0x8 leaves
                         // 0x80000000. It is stored here as well because UpdateInterruptLocked
                         // reads the register.
                         regs_[kCause / 4] = old & ~v;
                         UpdateInterruptLocked();
                         return old & ~v;
                       }};
  handlers_[kCause2] = {nullptr, [](uint32_t old, uint32_t v) { return old & ~v; }};
  handlers_[kMask] = {nullptr, [this](uint32_t, uint32_t v) {
                        // Stored before the update, so that unmasking a waiting cause can signal
                        // it at once.
                        regs_[kMask / 4] = v;
                        UpdateInterruptLocked();
                        return v;
                      }};
  handlers_[kPowerStatus] = {[this](uint32_t v) { return (v & ~kPowerOnMain) | (on_main_power_ ? kPowerOnMain : 0u); },
                             [](uint32_t old, uint32_t) { return old; }};
  handlers_[kRevision] = {nullptr, [](uint32_t old, uint32_t) { return old; }};
  handlers_[kHwStep] = {nullptr, [](uint32_t old, uint32_t) { return old; }};
  handlers_[kSleep] = {[this](uint32_t v) { return (v & ~1u) | (asleep_ ? 1u : 0u); },
                       [](uint32_t old, uint32_t v) { return (v & ~1u) | (old & 1u); }};

  handlers_[kResetCtl] = {[this](uint32_t v) { return (v & ~0x100u) | (master_stopped_ ? 0x100u : 0u); },
                          [this](uint32_t old, uint32_t v) {
                            // Bit 7 is a command and bit 8 a status, so neither is kept in the
                            // stored word.
                            uint32_t stored = v & ~0x180u;
                            if (!(old & 0x200) && (v & 0x200)) {
                              // Clearing the request raises the counter again, so an event from an
                              // earlier request finds a different number and does nothing. The
                              // clock and grant counters work the same way.
                              uint64_t gen = ++master_gen_;
                              Schedule(timing_.stop_master_us, [this, gen] {
                                if (gen == master_gen_ && !fail_stop_master_ && (regs_[kResetCtl / 4] & 0x200))
                                  master_stopped_ = true;
                              });
                            }
                            if (!(v & 0x200)) {
                              master_gen_++;
                              master_stopped_ = false;
                            }
                            if (v & 0x80) {
                              // NicResetLocked sets bit 0 in the register itself. The word is
                              // stored before and read back after, so that returning it does not
                              // undo the reset: writing 0x80 ends as 0x1.
                              regs_[kResetCtl / 4] = stored;
                              NicResetLocked();
                              stored = regs_[kResetCtl / 4];
                            }
                            return stored;
                          }};

  handlers_[kGpCtl] = {[this](uint32_t v) {
                         return (v & ~0x11u) | (clock_ready_ ? 1u : 0u) | ((pending_ || asleep_) ? 0x10u : 0u);
                       },
                       [this](uint32_t old, uint32_t v) {
                         uint32_t stored = v & ~0x11u;
                         if (!(old & 4) && (v & 4)) {
                           uint64_t gen = ++clock_gen_;
                           Schedule(timing_.clock_ready_us, [this, gen] {
                             if (gen != clock_gen_ || fail_clock_) return;
                             clock_ready_ = true;
                             MaybeGrantLocked();
                           });
                         } else if ((old & 4) && !(v & 4)) {
                           clock_gen_++;
                           clock_ready_ = false;
                         }
                         if (!(old & 8) && (v & 8)) {
                           mac_requests_++;
                           pending_ = true;
                           grant_due_ = false;
                           uint64_t gen = ++grant_gen_;
                           // A sleeping NIC takes the wake time instead and raises the awake
                           // cause. grant_due_ records that this delay is over, since the clock
                           // may still be missing; whichever comes last completes the grant.
                           Schedule(asleep_ ? timing_.wake_us : timing_.mac_grant_us, [this, gen] {
                             if (gen != grant_gen_ || fail_mac_) return;
                             if (asleep_) {
                               asleep_ = false;
                               RaiseLocked(kCauseAwake);
                             }
                             grant_due_ = true;
                             MaybeGrantLocked();
                           });
                         } else if ((old & 8) && !(v & 8)) {
                           // Dropping the request also voids a grant still on its way.
                           grant_gen_++;
                           pending_ = false;
                           granted_ = false;
                           grant_due_ = false;
                         }
                         return stored;
                       }};


  handlers_[kIctAddr] = {nullptr, [this](uint32_t, uint32_t v) {
                           if (IsCalvex(family_)) {
                             // The value holds a page number: 0x80012345 enables the table at bus
                             // address 0x12345000 and restarts at entry 0.
                             ict_bus_ = static_cast<uint64_t>(v & kIctPageMask) << 12;
                             ict_on_ = (v & kIctEnable) != 0;
                             ict_w_ = 0;
                             ict_pending_ = 0;
                           }
                           return v;
                         }};

  handlers_[kIndRdAddr] = {nullptr, [this](uint32_t, uint32_t v) {
                             ind_read_addr_ = v;
                             return v;
                           }};
  handlers_[kIndRdData] = {[this](uint32_t) {
                             uint32_t v = MemRead(ind_read_addr_);
                             // The address advances by itself: after 0x800000 is set, two reads
                             // return the words at 0x800000 and 0x800004.
                             ind_read_addr_ += 4;
                             return v;
                           },
                           nullptr};
  handlers_[kIndWrAddr] = {nullptr, [this](uint32_t, uint32_t v) {
                             ind_write_addr_ = v;
                             return v;
                           }};
  handlers_[kIndWrData] = {nullptr, [this](uint32_t, uint32_t v) {
                             MemWrite(ind_write_addr_, v);
                             ind_write_addr_ += 4;
                             return v;
                           }};
  handlers_[kPeriWrAddr] = {nullptr, [this](uint32_t, uint32_t v) {
                              peri_write_word_ = v;
                              return v;
                            }};
  handlers_[kPeriWrData] = {nullptr, [this](uint32_t, uint32_t v) {
                              // The address word only prepares the access; this write performs it.
                              // 0x0300300C means address 0x300C with width code 3, that is four
                              // bytes. The address does not advance.
                              PeriWrite(peri_write_word_ & kPeriAddressMask, (peri_write_word_ >> kPeriWidthShift) & kPeriWidthMask, v);
                              return v;
                            }};
  handlers_[kPeriRdAddr] = {nullptr, [this](uint32_t, uint32_t v) {
                              peri_read_word_ = v;
                              return v;
                            }};
  handlers_[kPeriRdData] = {[this](uint32_t) { return PeriRead(peri_read_word_ & kPeriAddressMask, (peri_read_word_ >> kPeriWidthShift) & kPeriWidthMask);
                            },
                            nullptr};

}

// ---- MAC access, reset, sleep -------------------------------------------------------------

void SimAdapter::MaybeGrantLocked() {
  // The clock event and the grant event both call this, so the order in which they finish does not
  // matter.
  if (pending_ && grant_due_ && clock_ready_ && !fail_mac_ && !asleep_) {
    pending_ = false;
    granted_ = true;
  }
}

void SimAdapter::NicResetLocked() {
  nic_resets_++;
  clock_gen_++;
  clock_ready_ = false;
  granted_ = false;
  // With the bit cleared, the host's next write of it is a rising edge again and restarts the
  // clock.
  regs_[kGpCtl / 4] &= ~0x4u;
  if (regs_[kGpCtl / 4] & 0x8) {
    pending_ = true;
    grant_due_ = true;  // answered as soon as the clock is back
  }
  regs_[kResetCtl / 4] |= 0x1;
  regs_[kCause / 4] = 0;
  regs_[kMask / 4] = 0;
  regs_[kCause2 / 4] = 0;
  msg_pending_ = ict_pending_ = 0;
  ict_on_ = false;
  rx_running_ = false;
}

void SimAdapter::SetAsleep(bool on) {
  Scope s(*this);
  asleep_ = on;
  if (on) {
    // Access is lost, and a request bit still set counts as waiting, but no wake is scheduled
    // here: that takes a fresh rising edge of the bit.
    granted_ = false;
    if (regs_[kGpCtl / 4] & 0x8) pending_ = true;
  }
}

void SimAdapter::FailMacAccess(bool on) {
  Scope s(*this);
  fail_mac_ = on;
}
void SimAdapter::FailClockReady(bool on) {
  Scope s(*this);
  fail_clock_ = on;
}
void SimAdapter::FailStopMaster(bool on) {
  Scope s(*this);
  fail_stop_master_ = on;
}

bool SimAdapter::MacAccessGranted() {
  Scope s(*this);
  return MacOk();
}
bool SimAdapter::ClockReady() {
  Scope s(*this);
  return clock_ready_;
}
bool SimAdapter::Asleep() {
  Scope s(*this);
  return asleep_;
}
uint64_t SimAdapter::mac_access_violations() {
  Scope s(*this);
  return mac_violations_;
}
uint64_t SimAdapter::memory_violations() {
  Scope s(*this);
  return mem_violations_;
}
uint64_t SimAdapter::rx_restock_violations() {
  Scope s(*this);
  return restock_violations_;
}
uint64_t SimAdapter::interrupts_signalled() {
  Scope s(*this);
  return interrupts_signalled_;
}
uint32_t SimAdapter::mac_access_requests() {
  Scope s(*this);
  return mac_requests_;
}
uint32_t SimAdapter::nic_resets() {
  Scope s(*this);
  return nic_resets_;
}

// ---- Periphery space and device memory ----------------------------------------------------

uint32_t SimAdapter::PeriRead(uint32_t address, uint32_t width_code) {
  uint32_t v = 0;
  // Bytes are assembled low one first, and width code 1 reads two of them. Bytes not yet written
  // read as zero, and the address wraps within the 20-bit space.
  for (uint32_t i = 0; i <= width_code; i++) {
    auto it = periphery_.find((address + i) & kPeriAddressMask);
    v |= static_cast<uint32_t>(it == periphery_.end() ? 0 : it->second) << (8 * i);
  }
  return v;
}

void SimAdapter::AddPeripheryWriteObserver(std::function<void(uint32_t address, uint32_t value)> observer) {
  Scope s(*this);
  // Observers run with the lock held and see four-byte writes made through PeriWrite, not narrower
  // ones or SetPeriphery.
  peri_observers_.push_back(std::move(observer));
}

void SimAdapter::PeriWrite(uint32_t address, uint32_t width_code, uint32_t value) {
  for (uint32_t i = 0; i <= width_code; i++) periphery_[(address + i) & kPeriAddressMask] = static_cast<uint8_t>(value >> (8 * i));
  if (width_code == kPeriWidthMask)
    for (const auto& observer : peri_observers_) observer(address & kPeriAddressMask, value);
  if (address == kPeriPowerSource && width_code == kPeriWidthMask) {
    // Bits 24-25 zero select main power, so 0x02000000 leaves it; the status bit follows after the
    // switch delay.
    bool main = ((value >> kPeriPowerSourceShift) & 3) == 0;
    Schedule(timing_.power_switch_us, [this, main] { on_main_power_ = main; });
  }
}

uint32_t SimAdapter::Periphery(uint32_t address) {
  Scope s(*this);
  return PeriRead(address, kPeriWidthMask);
}
void SimAdapter::SetPeriphery(uint32_t address, uint32_t value) {
  Scope s(*this);
  // Plain storage: no observer is told and the power source does not switch.
  for (int i = 0; i < 4; i++) periphery_[(address + i) & kPeriAddressMask] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t SimAdapter::MemRead(uint32_t a) {
  const std::vector<uint8_t>* m = nullptr;
  uint32_t off = 0;
  if (a + 4 <= imem_.size()) {
    m = &imem_;
    off = a;
  } else if (a >= kDataMemBase && a - kDataMemBase + 4 <= dmem_.size()) {
    m = &dmem_;
    off = a - kDataMemBase;
  }
  if (!m) {
    RecordBreachLocked(Rule::kDeviceMemory, a);
    return 0xDEADBEEF;
  }
  uint32_t v;
  std::memcpy(&v, &(*m)[off], 4);
  return v;
}

void SimAdapter::MemWrite(uint32_t a, uint32_t v) {
  std::vector<uint8_t>* m = nullptr;
  uint32_t off = 0;
  if (a + 4 <= imem_.size()) {
    m = &imem_;
    off = a;
  } else if (a >= kDataMemBase && a - kDataMemBase + 4 <= dmem_.size()) {
    m = &dmem_;
    off = a - kDataMemBase;
  }
  if (!m) {
    RecordBreachLocked(Rule::kDeviceMemory, a, v);
    return;
  }
  std::memcpy(&(*m)[off], &v, 4);
}

uint32_t SimAdapter::DeviceMemory(uint32_t a) {
  Scope s(*this);
  return MemRead(a);
}
void SimAdapter::SetDeviceMemory(uint32_t a, uint32_t v) {
  Scope s(*this);
  MemWrite(a, v);
}

// ---- Interrupts ----------------------------------------------------------------------------

void SimAdapter::RaiseLocked(uint32_t causes) {
  regs_[kCause / 4] |= causes;
  if (causes & RxCause()) regs_[kCause2 / 4] |= kCause2Rx;
  if (causes & kCauseBit27) regs_[kCause2 / 4] |= kCause2Bit27;
  // Message and ICT delivery each use up their own copy of the causes, so one does not hide an
  // event from the other; the cause register keeps its bits until they are acknowledged or the NIC
  // is reset.
  msg_pending_ |= causes;
  ict_pending_ |= causes;
  UpdateInterruptLocked();
}

void SimAdapter::RaiseCauses(uint32_t causes) {
  Scope s(*this);
  RaiseLocked(causes);
}

void SimAdapter::WriteIct(uint32_t c) {
  // Bits 24-31 move down next to bits 0-7: 0x80000008 becomes 0x8008. Causes in bits 8-23 have no
  // place, and if nothing else is set no entry is used.
  uint32_t entry = (c & 0xFFu) | ((c >> 16) & 0xFF00u);
  if (!entry) return;
  // The ISR reads and clears the table without the model's lock.
  __atomic_fetch_or(static_cast<uint32_t*>(Dma(ict_bus_ + 4 * ict_w_, 4)), entry, __ATOMIC_RELEASE);
  ict_w_ = (ict_w_ + 1) % kIctEntries;
}

void SimAdapter::UpdateInterruptLocked() {
  if (removed_) return;  // off the bus: no line, no message, no ICT entry
  const uint32_t mask = regs_[kMask / 4];
  const uint32_t active = regs_[kCause / 4] & mask;
  if (ict_on_) {
    // Masked causes wait in ict_pending_ and get their entry when unmasked; this happens even
    // while interrupts are held.
    uint32_t e = ict_pending_ & mask;
    if (e) {
      WriteIct(e);
      ict_pending_ &= ~e;
    }
  }
  ict_pending_ &= regs_[kCause / 4] | ~mask;  // acknowledged events are gone
  if (hold_interrupts_) return;
  if (message_) {
    if (msg_pending_ & mask) {
      // One message covers every enabled cause pending, and a further one needs a cause not yet
      // reported.
      msg_pending_ &= ~mask;
      interrupts_signalled_++;
      want_message_ = true;
    }
  } else if (active && !(config_[5] & 0x04)) {
    // The line is level-triggered: as long as an enabled cause stands, each update asks for
    // service again.
    interrupts_signalled_++;
    want_notify_ = true;
  }
}

bool SimAdapter::LineAsserted() {
  Scope s(*this);
  // Worked out from current state, so it falls as soon as the cause is acknowledged or masked.
  return !removed_ && !message_ && !hold_interrupts_ && !(config_[5] & 0x04) && (regs_[kCause / 4] & regs_[kMask / 4]) != 0;
}

void SimAdapter::HoldInterrupts(bool on) {
  Scope s(*this);
  hold_interrupts_ = on;
  if (!on) UpdateInterruptLocked();
}

void SimAdapter::SetMessageSignalled(bool on) {
  Scope s(*this);
  message_ = on;
}

void SimAdapter::StartInterruptStorm(uint32_t causes, uint32_t period_us, uint32_t count) {
  Scope s(*this);
  if (count == 0) return;
  Schedule(period_us, [this, causes, period_us, count] {
    RaiseLocked(causes);
    // Each step schedules the next with one less: a count of 3 at 100 us raises at about 100, 200
    // and 300 us. Cancelling events, as Remove does, ends the storm.
    if (count > 1) StartInterruptStorm(causes, period_us, count - 1);
  });
}

uint64_t SimAdapter::IctBusAddress() {
  Scope s(*this);
  return ict_bus_;
}
uint32_t SimAdapter::IctWriteIndex() {
  Scope s(*this);
  // The slot the next entry will use, not the last one written.
  return ict_w_;
}


}  // namespace sim::device
