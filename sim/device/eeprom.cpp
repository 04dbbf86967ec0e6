// The EEPROM protocol of the simulated adapter: the semaphore bit of 0x000, word reads
// and writes through 0x02C, presence and the write-busy bit in 0x030.
#include "sim/device/sim_adapter_internal.h"

namespace sim::device {
using namespace reg;

namespace {
constexpr uint32_t kEepWordShift = 2, kEepWordMask = 0x3FFF, kEepDataShift = 16;
}  // namespace

// Each write handler returns the value the register keeps, and each read handler turns the kept
// value into what the host sees. Semaphore and presence are therefore made up from fields at read
// time, while the busy bit and read data live in regs_ and change there when a scheduled step
// runs.
void SimAdapter::InstallEepromHandlers() {
  handlers_[kHwConfig] = {[this](uint32_t v) { return (v & ~kSemaphoreBit) | (sem_held_ ? kSemaphoreBit : 0); },
                          [this](uint32_t, uint32_t v) {
                            if (v & kSemaphoreBit) {
                              // A failing semaphore ignores the request, so the bit reads back
                              // clear, but one already held stays held until the host writes the
                              // bit as 0.
                              if (!fail_sem_) sem_held_ = true;
                            } else {
                              sem_held_ = false;
                            }
                            return v & ~kSemaphoreBit;
                          }};
  handlers_[kEepAccess] = {nullptr, [this](uint32_t, uint32_t v) {
                             // Brisel is exempt from the semaphore rule. A breach is only
                             // recorded; the access still goes ahead.
                             if (!IsBrisel(family_) && !sem_held_) RecordBreachLocked(Rule::kEepromSemaphore, kEepAccess, v);
                             // Bits 2-15 carry the word address: 0x0114 gives word 0x45, which is
                             // byte 0x8A.
                             uint32_t word = (v >> kEepWordShift) & kEepWordMask;
                             if (v & kEepWriteRequest) {
                               uint16_t data = static_cast<uint16_t>(v >> kEepDataShift);
                               if (!eeprom_present_) return v;
                               // Busy is raised before the budget check, so a write that finds the
                               // budget used up leaves it set with no completion scheduled.
                               regs_[kEepCtl / 4] |= kEepWriteBusy;
                               if (eeprom_write_budget_ == 0) {
                                 eeprom_stuck_ = true;
                                 return v;
                               }
                               // A negative budget is neither zero nor counted down, so writes are
                               // then unlimited.
                               if (eeprom_write_budget_ > 0) eeprom_write_budget_--;
                               uint64_t gen = ++eeprom_gen_;
                               Schedule(timing_.eeprom_write_us, [this, gen, word, data] {
                                 if (word < eeprom_.size()) eeprom_[word] = data;
                                 // An overtaken write still stores its word, but must not clear
                                 // the busy bit on behalf of a newer one.
                                 if (gen == eeprom_gen_ && !eeprom_stuck_) regs_[kEepCtl / 4] &= ~kEepWriteBusy;
                               });
                               return v;
                             }
                             uint32_t stored = v & ~kEepReadDone;
                             if (eeprom_present_ && !fail_eeprom_read_) {
                               uint64_t gen = ++eeprom_gen_;
                               Schedule(timing_.eeprom_read_us, [this, gen, word] {
                                 if (gen != eeprom_gen_) return;
                                 uint16_t data = word < eeprom_.size() ? eeprom_[word] : 0xFFFF;
                                 // The address bits stay and the data fills the upper half: word
                                 // 0x45 holding 0x1203 gives 0x12030114 plus the done bit.
                                 regs_[kEepAccess / 4] = (regs_[kEepAccess / 4] & 0xFFFCu) | kEepReadDone |
                                                         (static_cast<uint32_t>(data) << kEepDataShift);
                               });
                             }
                             // Dropping the upper half keeps the host from seeing data before the
                             // read completes. With the EEPROM absent or reads failing, no
                             // completion follows and the done bit stays clear.
                             return stored & 0xFFFFu;
                           }};
  handlers_[kEepCtl] = {[this](uint32_t v) { return (v & ~kEepPresentMask) | (eeprom_present_ ? kEepPresent : 0u); },
                        [](uint32_t old, uint32_t v) {
                          // The host cannot change the busy bit; its old state is carried over.
                          return (v & ~(kEepWriteBusy | kEepPresentMask)) | (old & kEepWriteBusy);
                        }};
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
// With 2, two writes complete and the third stays busy; with 0 the first one does.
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
  // Unlike a register write, which ignores a word past the end, this throws std::out_of_range.
  eeprom_.at(word) = value;
}
uint16_t SimAdapter::EepromWord(uint32_t word) {
  Scope s(*this);
  return eeprom_.at(word);
}
uint64_t SimAdapter::eeprom_semaphore_violations() {
  Scope s(*this);
  return sem_violations_;
}

}  // namespace sim::device
