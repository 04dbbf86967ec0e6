#include "sim/device/sim_adapter.h"

#include <cstring>
#include <memory>

#include "platform/sched/sched.h"

namespace sim::device {

namespace {
// Register offsets of the window.
constexpr ULONG kHwConfig = 0x000, kCause = 0x008, kMask = 0x00C, kCause2 = 0x010, kPowerStatus = 0x018,
                kResetCtl = 0x020, kGpCtl = 0x024, kRevision = 0x028, kEepAccess = 0x02C, kEepCtl = 0x030,
                kSleep = 0x054, kIctAddr = 0x0A0, kHwStep = 0x22C, kIndRdAddr = 0x40C, kIndWrAddr = 0x410,
                kIndWrData = 0x418, kIndRdData = 0x41C, kPeriWrAddr = 0x444, kPeriRdAddr = 0x448,
                kPeriWrData = 0x44C, kPeriRdData = 0x450;

constexpr uint32_t kSemBit = 1u << 21;
constexpr uint32_t kDataMemBase = 0x800000;
constexpr uint32_t kPeriPowerSource = 0x300C;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

struct SimAdapter::Scope {
  SimAdapter& a;
  explicit Scope(SimAdapter& adapter) : a(adapter) {
    a.m_.lock();
    a.depth_++;
  }
  ~Scope() {
    bool notify = false, message = false;
    if (--a.depth_ == 0) {
      notify = a.want_notify_;
      message = a.want_message_;
      a.want_notify_ = a.want_message_ = false;
    }
    a.m_.unlock();
    if (message) platform::ndis::SignalMessage(&a, 0);
    if (notify) platform::ndis::NotifyInterrupt(&a);
  }
};

SimAdapter::SimAdapter(Family family, uint64_t window_base)
    : family_(family), window_base_(window_base), config_(4096, 0), regs_(kWindowBytes / 4, 0),
      imem_(InstructionMemoryBytes(family), 0), dmem_(DataMemoryBytes(family), 0) {
  // Configuration space: ids, command (memory + bus master), revision, BAR0, subsystem.
  const uint16_t device_id = IsBrisel(family) ? 0x4220 : family == Family::Tolvar ? 0x4229 : 0x4232;
  config_[0] = 0x5E;
  config_[1] = 0x1A;
  config_[2] = static_cast<uint8_t>(device_id);
  config_[3] = static_cast<uint8_t>(device_id >> 8);
  config_[4] = 0x06;
  config_[8] = 0x02;
  config_[0x0B] = 0x02;  // network controller
  config_[0x0A] = 0x80;  // other network controller
  uint32_t bar = static_cast<uint32_t>(window_base_) & ~0xFu;
  std::memcpy(&config_[0x10], &bar, 4);
  config_[0x2C] = 0x5E;
  config_[0x2D] = 0x1A;
  config_[0x2E] = 0x01;
  config_[0x3C] = 11;
  config_[0x3D] = 1;
  config_[0xF0] = 0x02;
  regs_[kRevision / 4] = (RevisionCode(family) << 4) | (family == Family::Tolvar ? 0x2 : 0x0);
  regs_[kHwStep / 4] = IsCalvex(family) ? 0x00020000 : 0x4;
  regs_[kResetCtl / 4] = 0x1;
  eeprom_ = BuildEepromImage(family);
  InstallHandlers();
}

SimAdapter::~SimAdapter() {
  std::lock_guard<std::recursive_mutex> g(m_);
  CancelEvents();
}

void SimAdapter::CancelEvents() {
  for (uint64_t id : events_) sched::CancelDeviceEvent(id);
  events_.clear();
}

void SimAdapter::Schedule(uint32_t delay_us, std::function<void()> fn) {
  auto id = std::make_shared<uint64_t>(0);
  *id = sched::ScheduleDeviceEvent(sched::Now() + static_cast<sched::Ticks>(delay_us) * sched::kTicksPerUs,
                                   [this, id, fn] {
                                     Scope s(*this);
                                     events_.erase(*id);
                                     fn();
                                   });
  events_.insert(*id);
}

void* SimAdapter::Dma(uint64_t bus, uint64_t length) { return platform::ndis::ResolveBusAddress(bus, length); }

// ---- Configuration space ---------------------------------------------------------------

ULONG SimAdapter::ConfigRead(ULONG offset, void* buffer, ULONG length) {
  Scope s(*this);
  if (offset >= config_.size()) return 0;
  ULONG n = std::min<ULONG>(length, static_cast<ULONG>(config_.size()) - offset);
  std::memcpy(buffer, &config_[offset], n);
  return n;
}

ULONG SimAdapter::ConfigWrite(ULONG offset, const void* buffer, ULONG length) {
  Scope s(*this);
  if (offset >= config_.size()) return 0;
  ULONG n = std::min<ULONG>(length, static_cast<ULONG>(config_.size()) - offset);
  for (ULONG i = 0; i < n; i++) {
    ULONG at = offset + i;
    bool read_only = at < 4 || (at >= 8 && at < 0x0C) || (at >= 0x10 && at < 0x28) || (at >= 0xC8 && at < 0xCC);
    if (!read_only) config_[at] = static_cast<const uint8_t*>(buffer)[i];
  }
  UpdateInterruptLocked();
  return n;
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
  if (offset >= 0x400 && !MacOk()) mac_violations_++;
  auto it = handlers_.find(offset);
  uint32_t stored = regs_[offset / 4];
  if (it != handlers_.end() && it->second.read) return it->second.read(stored);
  return stored;
}

void SimAdapter::RegisterWrite(ULONG offset, ULONG value) {
  Scope s(*this);
  if (offset >= kWindowBytes || (offset & 3)) sched::Fatal("register write at 0x%x outside the window", offset);
  if (offset >= 0x400 && !MacOk()) mac_violations_++;
  auto it = handlers_.find(offset);
  uint32_t old = regs_[offset / 4];
  if (it != handlers_.end() && it->second.write)
    regs_[offset / 4] = it->second.write(old, value);
  else
    regs_[offset / 4] = value;
}

void SimAdapter::SetRegHandler(ULONG offset, RegHandler h) {
  Scope s(*this);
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
  uint32_t v = regs_.at(offset / 4);
  if (offset == kGpCtl) v |= (clock_ready_ ? 1u : 0u) | ((pending_ || asleep_) ? 0x10u : 0u);
  if (offset == kResetCtl && master_stopped_) v |= 0x100;
  if (offset == kHwConfig) v = (v & ~kSemBit) | (sem_held_ ? kSemBit : 0);
  if (offset == kSleep) v = (v & ~1u) | (asleep_ ? 1u : 0u);
  if (offset == kPowerStatus) v = (v & ~0x200u) | (on_main_power_ ? 0x200u : 0u);
  return v;
}

void SimAdapter::SetReg(ULONG offset, uint32_t value) {
  Scope s(*this);
  regs_.at(offset / 4) = value;
}

uint32_t SimAdapter::RxCause() const { return IsBrisel(family_) ? 0x80000008u : 0x80000000u; }

void SimAdapter::InstallHandlers() {
  handlers_[kHwConfig] = {[this](uint32_t v) { return (v & ~kSemBit) | (sem_held_ ? kSemBit : 0); },
                          [this](uint32_t, uint32_t v) {
                            if (v & kSemBit) {
                              if (!fail_sem_) sem_held_ = true;
                            } else {
                              sem_held_ = false;
                            }
                            return v & ~kSemBit;
                          }};
  handlers_[kCause] = {nullptr, [this](uint32_t old, uint32_t v) {
                         regs_[kCause / 4] = old & ~v;
                         UpdateInterruptLocked();
                         return old & ~v;
                       }};
  handlers_[kCause2] = {nullptr, [](uint32_t old, uint32_t v) { return old & ~v; }};
  handlers_[kMask] = {nullptr, [this](uint32_t, uint32_t v) {
                        regs_[kMask / 4] = v;
                        UpdateInterruptLocked();
                        return v;
                      }};
  handlers_[kPowerStatus] = {[this](uint32_t v) { return (v & ~0x200u) | (on_main_power_ ? 0x200u : 0u); },
                             [](uint32_t old, uint32_t) { return old; }};
  handlers_[kRevision] = {nullptr, [](uint32_t old, uint32_t) { return old; }};
  handlers_[kHwStep] = {nullptr, [](uint32_t old, uint32_t) { return old; }};
  handlers_[kSleep] = {[this](uint32_t v) { return (v & ~1u) | (asleep_ ? 1u : 0u); },
                       [](uint32_t old, uint32_t v) { return (v & ~1u) | (old & 1u); }};

  handlers_[kResetCtl] = {[this](uint32_t v) { return (v & ~0x100u) | (master_stopped_ ? 0x100u : 0u); },
                          [this](uint32_t old, uint32_t v) {
                            uint32_t stored = v & ~0x180u;
                            if (!(old & 0x200) && (v & 0x200)) {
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
                           Schedule(asleep_ ? timing_.wake_us : timing_.mac_grant_us, [this, gen] {
                             if (gen != grant_gen_ || fail_mac_) return;
                             if (asleep_) {
                               asleep_ = false;
                               RaiseLocked(0x2);  // awake again
                             }
                             grant_due_ = true;
                             MaybeGrantLocked();
                           });
                         } else if ((old & 8) && !(v & 8)) {
                           grant_gen_++;
                           pending_ = false;
                           granted_ = false;
                           grant_due_ = false;
                         }
                         return stored;
                       }};

  handlers_[kEepAccess] = {nullptr, [this](uint32_t, uint32_t v) {
                             if (!IsBrisel(family_) && !sem_held_) sem_violations_++;
                             uint32_t word = (v >> 2) & 0x3FFF;
                             if (v & 2) {  // write request
                               uint16_t data = static_cast<uint16_t>(v >> 16);
                               if (!eeprom_present_) return v;
                               regs_[kEepCtl / 4] |= 0x200;
                               if (eeprom_write_budget_ == 0) {
                                 eeprom_stuck_ = true;
                                 return v;
                               }
                               if (eeprom_write_budget_ > 0) eeprom_write_budget_--;
                               uint64_t gen = ++eeprom_gen_;
                               Schedule(timing_.eeprom_write_us, [this, gen, word, data] {
                                 if (word < eeprom_.size()) eeprom_[word] = data;
                                 if (gen == eeprom_gen_ && !eeprom_stuck_) regs_[kEepCtl / 4] &= ~0x200u;
                               });
                               return v;
                             }
                             uint32_t stored = v & ~1u;
                             if (eeprom_present_ && !fail_eeprom_read_) {
                               uint64_t gen = ++eeprom_gen_;
                               Schedule(timing_.eeprom_read_us, [this, gen, word] {
                                 if (gen != eeprom_gen_) return;
                                 uint16_t data = word < eeprom_.size() ? eeprom_[word] : 0xFFFF;
                                 regs_[kEepAccess / 4] = (regs_[kEepAccess / 4] & 0xFFFCu) | 1u |
                                                         (static_cast<uint32_t>(data) << 16);
                               });
                             }
                             return stored & 0xFFFFu;
                           }};
  handlers_[kEepCtl] = {[this](uint32_t v) { return (v & ~0x6u) | (eeprom_present_ ? 0x2u : 0u); },
                        [](uint32_t old, uint32_t v) { return (v & ~0x206u) | (old & 0x200u); }};

  handlers_[kIctAddr] = {nullptr, [this](uint32_t, uint32_t v) {
                           if (IsCalvex(family_)) {
                             ict_bus_ = static_cast<uint64_t>(v & 0x00FFFFFFu) << 12;
                             ict_on_ = (v & 0x80000000u) != 0;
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
                              PeriWrite(peri_write_word_ & 0xFFFFF, (peri_write_word_ >> 24) & 3, v);
                              return v;
                            }};
  handlers_[kPeriRdAddr] = {nullptr, [this](uint32_t, uint32_t v) {
                              peri_read_word_ = v;
                              return v;
                            }};
  handlers_[kPeriRdData] = {[this](uint32_t) { return PeriRead(peri_read_word_ & 0xFFFFF, (peri_read_word_ >> 24) & 3); },
                            nullptr};

  // Receive DMA.
  const bool nl = HasNewLayout(family_);
  const ULONG restock = nl ? 0x1BC8 : 0xC20, config = nl ? 0x1C00 : 0xC00, idle = nl ? 0x1C44 : 0xCC4;
  handlers_[restock] = {nullptr, [this](uint32_t, uint32_t v) {
                          if (rx_running_)
                            RxRestockLocked(v);
                          else
                            rx_restock_ = v;
                          return v;
                        }};
  handlers_[config] = {nullptr, [this, config, idle](uint32_t, uint32_t v) {
                         if (v & 0x80000000u) {
                           regs_[config / 4] = v;
                           regs_[idle / 4] &= ~(1u << 24);
                           RxStartLocked();
                         } else {
                           rx_running_ = false;
                           Schedule(timing_.rx_idle_us, [this, idle] {
                             if (!rx_running_) regs_[idle / 4] |= 1u << 24;
                           });
                         }
                         return v;
                       }};
  handlers_[idle] = {nullptr, [](uint32_t old, uint32_t) { return old; }};
}

// ---- MAC access, reset, sleep -------------------------------------------------------------

void SimAdapter::MaybeGrantLocked() {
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
void SimAdapter::SetEepromPresent(bool on) {
  Scope s(*this);
  eeprom_present_ = on;
}
void SimAdapter::FailEepromSemaphore(bool on) {
  Scope s(*this);
  fail_sem_ = on;
}
void SimAdapter::FailEepromRead(bool on) {
  Scope s(*this);
  fail_eeprom_read_ = on;
}
void SimAdapter::FailEepromWriteAfter(int words) {
  Scope s(*this);
  eeprom_write_budget_ = words;
  eeprom_stuck_ = false;
}
void SimAdapter::SetEeprom(const std::vector<uint16_t>& words) {
  Scope s(*this);
  eeprom_ = words;
}
void SimAdapter::SetEepromWord(uint32_t word, uint16_t value) {
  Scope s(*this);
  eeprom_.at(word) = value;
}
uint16_t SimAdapter::EepromWord(uint32_t word) {
  Scope s(*this);
  return eeprom_.at(word);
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
uint64_t SimAdapter::eeprom_semaphore_violations() {
  Scope s(*this);
  return sem_violations_;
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
  for (uint32_t i = 0; i <= width_code; i++) {
    auto it = periphery_.find((address + i) & 0xFFFFF);
    v |= static_cast<uint32_t>(it == periphery_.end() ? 0 : it->second) << (8 * i);
  }
  return v;
}

void SimAdapter::PeriWrite(uint32_t address, uint32_t width_code, uint32_t value) {
  for (uint32_t i = 0; i <= width_code; i++) periphery_[(address + i) & 0xFFFFF] = static_cast<uint8_t>(value >> (8 * i));
  if (address == kPeriPowerSource && width_code == 3) {
    bool main = ((value >> 24) & 3) == 0;
    Schedule(timing_.power_switch_us, [this, main] { on_main_power_ = main; });
  }
}

uint32_t SimAdapter::Periphery(uint32_t address) {
  Scope s(*this);
  return PeriRead(address, 3);
}
void SimAdapter::SetPeriphery(uint32_t address, uint32_t value) {
  Scope s(*this);
  for (int i = 0; i < 4; i++) periphery_[(address + i) & 0xFFFFF] = static_cast<uint8_t>(value >> (8 * i));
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
    mem_violations_++;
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
    mem_violations_++;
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
  if (causes & RxCause()) regs_[kCause2 / 4] |= 0x40010000u;
  if (causes & (1u << 27)) regs_[kCause2 / 4] |= 0x41u;
  msg_pending_ |= causes;
  ict_pending_ |= causes;
  UpdateInterruptLocked();
}

void SimAdapter::RaiseCauses(uint32_t causes) {
  Scope s(*this);
  RaiseLocked(causes);
}

void SimAdapter::WriteIct(uint32_t c) {
  uint32_t entry = (c & 0xFFu) | ((c >> 16) & 0xFF00u);
  if (!entry) return;
  auto* table = static_cast<uint32_t*>(Dma(ict_bus_, 4096));
  table[ict_w_] |= entry;
  ict_w_ = (ict_w_ + 1) % 1024;
}

void SimAdapter::UpdateInterruptLocked() {
  const uint32_t mask = regs_[kMask / 4];
  const uint32_t active = regs_[kCause / 4] & mask;
  if (ict_on_) {
    uint32_t e = ict_pending_ & mask;
    if (e) {
      WriteIct(e);
      ict_pending_ &= ~e;
    }
  }
  ict_pending_ &= regs_[kCause / 4] | ~mask;  // acknowledged events are gone
  if (message_) {
    if (msg_pending_ & mask) {
      msg_pending_ &= ~mask;
      interrupts_signalled_++;
      want_message_ = true;
    }
  } else if (active && !(config_[5] & 0x04)) {
    interrupts_signalled_++;
    want_notify_ = true;
  }
}

bool SimAdapter::LineAsserted() {
  Scope s(*this);
  return !message_ && !(config_[5] & 0x04) && (regs_[kCause / 4] & regs_[kMask / 4]) != 0;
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
    if (count > 1) StartInterruptStorm(causes, period_us, count - 1);
  });
}

uint64_t SimAdapter::IctBusAddress() {
  Scope s(*this);
  return ict_bus_;
}
uint32_t SimAdapter::IctWriteIndex() {
  Scope s(*this);
  return ict_w_;
}

// ---- Receive DMA ---------------------------------------------------------------------------

uint64_t SimAdapter::RbdToBus(uint32_t v) const {
  return HasNewLayout(family_) ? static_cast<uint64_t>(v) << 8 : static_cast<uint64_t>(v);
}

uint32_t SimAdapter::RbdEntry(uint32_t index) {
  auto* table = static_cast<uint32_t*>(Dma(rx_rbd_bus_, static_cast<uint64_t>(rx_size_) * 4));
  return table[index];
}

void SimAdapter::RxStartLocked() {
  const bool nl = HasNewLayout(family_);
  uint32_t cfg = regs_[(nl ? 0x1C00 : 0xC00) / 4];
  rx_size_ = 1u << ((cfg >> 20) & 0xF);
  rx_rbd_bus_ = nl ? static_cast<uint64_t>(regs_[0x1BC4 / 4]) << 8 : regs_[0xC04 / 4];
  rx_status_bus_ = nl ? static_cast<uint64_t>(regs_[0x1BC0 / 4]) << 4 : regs_[0xC24 / 4];
  rx_dev_w_ = 0;
  rx_filled_ = 0;
  rx_owned_.clear();
  rx_running_ = true;
  uint32_t restock = rx_restock_;
  rx_restock_ = 0;
  RxRestockLocked(restock);
}

void SimAdapter::RxRestockLocked(uint32_t new_index) {
  if (new_index >= rx_size_) {
    restock_violations_++;
    return;
  }
  for (uint32_t e = rx_restock_; e != new_index; e = (e + 1) % rx_size_) {
    uint64_t bus = RbdToBus(RbdEntry(e));
    if ((bus & 4095) || !platform::ndis::IsBusRangeValid(bus, kRxBufferBytes) || rx_owned_.count(bus))
      restock_violations_++;
    else
      rx_owned_.insert(bus);
  }
  rx_restock_ = new_index;
}

bool SimAdapter::RxFillLocked(const std::vector<uint8_t>& buffer) {
  if (!rx_running_ || rx_dev_w_ == rx_restock_) return false;
  uint64_t bus = RbdToBus(RbdEntry(rx_dev_w_));
  if (!rx_owned_.count(bus)) {
    restock_violations_++;
    return false;
  }
  std::memcpy(Dma(bus, kRxBufferBytes), buffer.data(), std::min<size_t>(buffer.size(), kRxBufferBytes));
  rx_owned_.erase(bus);
  rx_dev_w_ = (rx_dev_w_ + 1) % rx_size_;
  rx_filled_++;
  // The index goes out after the buffer, as the device's DMA orders them.
  __atomic_store_n(static_cast<uint32_t*>(Dma(rx_status_bus_, 4)), rx_dev_w_, __ATOMIC_RELEASE);
  RaiseLocked(RxCause());
  return true;
}

bool SimAdapter::DeliverRx(const std::vector<RxPacket>& packets, bool end_marker) {
  Scope s(*this);
  std::vector<uint8_t> buf(kRxBufferBytes, 0);
  size_t at = 0;
  size_t n = HasNewLayout(family_) ? packets.size() : std::min<size_t>(1, packets.size());
  for (size_t i = 0; i < n; i++) {
    const RxPacket& p = packets[i];
    size_t len = 8 + p.body.size();
    if (at + len > kRxBufferBytes) sched::Fatal("DeliverRx: packets do not fit one receive buffer");
    Put32(buf, at, static_cast<uint32_t>(len) & 0x3FFF);
    buf[at + 4] = p.id;
    buf[at + 5] = p.flags;
    buf[at + 6] = static_cast<uint8_t>(p.sequence);
    buf[at + 7] = static_cast<uint8_t>(p.sequence >> 8);
    std::memcpy(&buf[at + 8], p.body.data(), p.body.size());
    at = (at + len + 64) & ~size_t{63};
  }
  if (end_marker && HasNewLayout(family_) && at + 4 <= kRxBufferBytes) Put32(buf, at, kRxEndMarker);
  return RxFillLocked(buf);
}

bool SimAdapter::DeliverRawRx(const std::vector<uint8_t>& bytes) {
  Scope s(*this);
  std::vector<uint8_t> buf(kRxBufferBytes, 0);
  std::memcpy(buf.data(), bytes.data(), std::min<size_t>(bytes.size(), kRxBufferBytes));
  return RxFillLocked(buf);
}

void SimAdapter::ForceStatusWriteIndex(uint32_t value) {
  Scope s(*this);
  *static_cast<uint32_t*>(Dma(rx_status_bus_, 4)) = value;
  RaiseLocked(RxCause());
}

bool SimAdapter::RxRunning() {
  Scope s(*this);
  return rx_running_;
}
uint32_t SimAdapter::RxRingSize() {
  Scope s(*this);
  return rx_size_;
}
uint32_t SimAdapter::RxDeviceWriteIndex() {
  Scope s(*this);
  return rx_dev_w_;
}
uint32_t SimAdapter::RxRestockIndex() {
  Scope s(*this);
  return rx_restock_;
}
size_t SimAdapter::RxBuffersOwned() {
  Scope s(*this);
  return rx_owned_.size();
}
size_t SimAdapter::RxBuffersFilled() {
  Scope s(*this);
  return rx_filled_;
}

}  // namespace sim::device
