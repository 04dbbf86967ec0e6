// The microcode's coexistence arbiter: decodes the priority table (0x5A, 68 bytes) and the
// envelope command (0x5C, 4 bytes), keeps what was configured and which envelopes are
// open, and answers each opened envelope with the coexistence notification (0x5B: u32
// status, 0 busy / 1 active, then the u32 kind mask) as the test chose.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace sim::ucode {

namespace cmd {
constexpr uint8_t kCoexEnvelope = 0x5C;
}
constexpr uint8_t kCoexNotificationId = 0x5B;

struct CoexTable {
  uint8_t flags = 0;
  struct Entry {
    uint8_t rp = 0, wp = 0, reserved = 0, flags = 0;
  };
  std::array<Entry, 16> entries{};
};

struct CoexEnvelopeSeen {
  bool open = false;
  uint8_t kind = 0;
};

// How the arbiter answers an opened envelope.
enum class CoexArbiter {
  Grant,          // active after the answer delay
  Busy,           // busy after the answer delay
  BusyThenGrant,  // busy, then active `second_us` later
  TwiceBusy,      // busy, then busy again `second_us` later
  Silence,        // no answer
  Withdraw,       // active, then busy `second_us` later while the envelope is still open
};

class CoexModel {
 public:
  CoexModel() = default;
  ~CoexModel();
  CoexModel(const CoexModel&) = delete;
  CoexModel& operator=(const CoexModel&) = delete;

  // Where notifications go: the body after the 4-byte header. Set by the microcode.
  using Sink = std::function<void(std::vector<uint8_t> body)>;
  void SetSink(Sink sink) { sink_ = std::move(sink); }

  // The answer to every kind without its own arbiter, and per kind.
  void SetArbiter(CoexArbiter a) { default_ = a; }
  void SetArbiter(uint8_t kind, CoexArbiter a) { perKind_[kind] = a; }
  void SetDelays(uint32_t answer_us, uint32_t second_us) {
    answerUs_ = answer_us;
    secondUs_ = second_us;
  }

  // Decodes 0x5A / 0x5C; false for any other id or a short command.
  bool Apply(uint8_t id, std::span<const uint8_t> bytes);

  const std::optional<CoexTable>& Table() const { return table_; }
  size_t TablesTaken() const { return tables_; }
  const std::vector<CoexEnvelopeSeen>& Envelopes() const { return envelopes_; }
  uint32_t OpenMask() const { return open_; }
  // Forgets the envelopes seen so far; what is open stays open.
  void ClearEnvelopeLog() { envelopes_.clear(); }
  // A boot: the table, the open envelopes and the answers not yet sent are gone; the log
  // and the counts stay.
  void Forget();

  // Sends a notification now (through the sink): a withdrawal, or anything a test wants.
  void Notify(uint32_t status, uint32_t mask);

 private:
  void Later(uint32_t delay_us, std::function<void()> fn);
  void Answer(uint8_t kind);

  Sink sink_;
  CoexArbiter default_ = CoexArbiter::Grant;
  std::map<uint8_t, CoexArbiter> perKind_;
  uint32_t answerUs_ = 1000, secondUs_ = 100000;
  std::optional<CoexTable> table_;
  size_t tables_ = 0;
  std::vector<CoexEnvelopeSeen> envelopes_;
  uint32_t open_ = 0;
  std::vector<uint64_t> pending_;
};

}  // namespace sim::ucode
