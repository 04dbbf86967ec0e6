/*
 * Stores the priority table and the open envelopes, and answers openings with notifications that
 * leave later as device events. Apply updates the state and calls Answer, which picks an arbiter
 * and queues up to two Notify calls through Later. The queued functions hold `this`, so the
 * destructor and Forget both cancel them.
 */
#include "sim/ucode/coex_model.h"

#include "platform/sched/sched.h"
#include "sim/ucode/hcmd_decode.h"

namespace sim::ucode {

namespace {
// The entries start at byte 4: 4 + 16 * 4 = 68.
constexpr size_t kTableBytes = 68;
constexpr size_t kEnvelopeBytes = 4;
}  // namespace

CoexModel::~CoexModel() {
  for (uint64_t id : pending_) sched::CancelDeviceEvent(id);
}

bool CoexModel::Apply(uint8_t id, std::span<const uint8_t> b) {
  if (id == cmd::kCoexPriorityTable) {
    if (b.size() < kTableBytes) return false;
    CoexTable t;
    t.flags = b[0];
    for (size_t k = 0; k < 16; k++) {
      const size_t at = 4 + 4 * k;
      t.entries[k] = {b[at], b[at + 1], b[at + 2], b[at + 3]};
    }
    table_ = t;
    tables_++;
    return true;
  }
  if (id == cmd::kCoexEnvelope) {
    if (b.size() < kEnvelopeBytes) return false;
    // Only the value 1 opens; any other first byte closes. Four bits of kind keep the shift below
    // within bits 0 to 15.
    CoexEnvelopeSeen e{b[0] == 1, static_cast<uint8_t>(b[1] & 0x0F)};
    envelopes_.push_back(e);
    const uint32_t bit = 1u << e.kind;
    // Closing cancels nothing: a first answer already queued still goes out.
    if (!e.open) {
      open_ &= ~bit;
      return true;
    }
    open_ |= bit;
    Answer(e.kind);
    return true;
  }
  return false;
}

void CoexModel::Forget() {
  for (uint64_t id : pending_) sched::CancelDeviceEvent(id);
  pending_.clear();
  table_.reset();
  open_ = 0;
}

void CoexModel::Notify(uint32_t status, uint32_t mask) {
  if (!sink_) return;
  // Both words are little-endian: status 1 for kind 3 gives 01 00 00 00 08 00 00 00.
  std::vector<uint8_t> body(8, 0);
  for (int i = 0; i < 4; i++) {
    body[i] = static_cast<uint8_t>(status >> (8 * i));
    body[4 + i] = static_cast<uint8_t>(mask >> (8 * i));
  }
  sink_(std::move(body));
}

// The answer runs as a device event: never inside the command's own delivery.
void CoexModel::Later(uint32_t delay_us, std::function<void()> fn) {
  const uint64_t id =
      sched::ScheduleDeviceEvent(sched::Now() + static_cast<sched::Ticks>(delay_us) * sched::kTicksPerUs, std::move(fn));
  pending_.push_back(id);
}

void CoexModel::Answer(uint8_t kind) {
  auto it = perKind_.find(kind);
  // Chosen when the envelope opens, so a later SetArbiter does not alter queued answers.
  const CoexArbiter a = it != perKind_.end() ? it->second : default_;
  const uint32_t mask = 1u << kind;
  switch (a) {
    case CoexArbiter::Grant: Later(answerUs_, [this, mask] { Notify(1, mask); }); break;
    case CoexArbiter::Busy: Later(answerUs_, [this, mask] { Notify(0, mask); }); break;
    case CoexArbiter::BusyThenGrant:
      Later(answerUs_, [this, mask] { Notify(0, mask); });
      Later(answerUs_ + secondUs_, [this, mask] { Notify(1, mask); });
      break;
    case CoexArbiter::TwiceBusy:
      Later(answerUs_, [this, mask] { Notify(0, mask); });
      Later(answerUs_ + secondUs_, [this, mask] { Notify(0, mask); });
      break;
    case CoexArbiter::Silence: break;
    case CoexArbiter::Withdraw:
      Later(answerUs_, [this, mask] { Notify(1, mask); });
      Later(answerUs_ + secondUs_, [this, mask] {
        // Tested when the event runs, by default 101000 us after the opening, so an envelope
        // closed meanwhile gets no withdrawal.
        if (open_ & mask) Notify(0, mask);
      });
      break;
  }
}

}  // namespace sim::ucode
